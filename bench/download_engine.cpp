// Downloads one HLS stream with the whole engine (download manager, planner,
// transfer queue) into a store folder, the way the application does, and prints
// the wall time and the bytes stored. Used by bench/download_bench.sh.
//
//   trovane_dl_engine <store-folder> <playlist-url> [<playlist-url> ...]
//     downloads every address as an item of its own, all started at once (the
//     manager runs two at a time), and prints for each
//     "seconds <s> bytes <n> segments <k> status <done|failed> folder <dir>",
//     seconds counted from the start of all to the end of that one, then
//     "flush batches <b> files <f>" (how many flushes covered how many segments)
//   trovane_dl_engine --no-sync <store-folder> <playlist-url>...
//     the same with segments not flushed to disk before they get their names
//   trovane_dl_engine --real-clock <store-folder> <playlist-url>...
//     the main clock follows the wall clock (timers fire when they are due)
//     instead of jumping to the next timer once nothing else happens, as the
//     application's does; for runs whose figures depend on the engine's own
//     delays (a title that waits for its share); both options may be given
//   trovane_dl_engine --list <playlist-url>
//     prints the plan's key/init and segment addresses, one a line (for aria2c)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "downloads/BGSession.h"
#include "downloads/DownloadManager.h"
#include "downloads/HlsUrl.h"
#include "downloads/Planner.h"
#include "platform/Executor.h"
#include "platform/Installed.h"
#include "platform/NotificationCenter.h"
#include "platform/Shared.h"
#include "platform/UserDefaults.h"
#include "store/StoreNames.h"

namespace fs = std::filesystem;

namespace {

std::uintmax_t folderBytes(const fs::path& dir) {
  std::uintmax_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  return n;
}

int listPlan(plat::ManualExecutor& exec, const std::string& url) {
  std::atomic<bool> done{false};
  DLPlan plan;
  std::exception_ptr error;
  std::thread worker([&] {
    try {
      plan = Planner::choosePlan({url}, DownloadManager::headers(""), {});
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
  });
  exec.waitUntil([&] { return done.load(); }, std::chrono::minutes(5), true);
  worker.join();
  if (error) {
    std::fprintf(stderr, "planning failed: %s\n", DownloadManager::describe(error).c_str());
    return 1;
  }
  for (const auto* list : {&plan.aux, &plan.segments})
    for (const auto& e : *list) std::printf("%s\n", hls::splitRange(e.remote).url.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s [--no-sync] <store-folder> <playlist-url>... | --list <playlist-url>\n", argv[0]);
    return 2;
  }
  plat::ManualExecutor exec;
  plat::MainExecutor::setMain(&exec);
  if (std::string(argv[1]) == "--list") {
    plat::UserDefaults prefs(fs::temp_directory_path() / "trovane-dl-bench-prefs.json");
    plat::InstallScope<plat::UserDefaults> installed(prefs);
    return listPlan(exec, argv[2]);
  }

  bool sync = true, realClock = false;
  for (;;) {
    const std::string option = argv[1];
    if (option == "--no-sync")
      sync = false;
    else if (option == "--real-clock")
      realClock = true;
    else
      break;
    ++argv;
    --argc;
    if (argc < 3) return 2;
  }
  const fs::path store = fs::absolute(argv[1]);
  fs::create_directories(store);
  // The engine's diagnostics land in the store it fills, as the application's do.
  DebugHooks::setLogFile(store / store::kDebugLogFile);
  plat::UserDefaults prefs(store / "prefs.json");
  plat::InstallScope<plat::UserDefaults> installedPrefs(prefs);
  plat::NotificationCenter center;
  HlsPlanner planner;

  BGSession::Options options;
  options.rootDir = [store] { return store; };
  options.syncFiles = sync;
  BGSession transfers(options);
  KeepAlive keepAlive;
  DownloadManager::Deps deps;
  deps.root = store;
  deps.planner = &planner;
  deps.center = &center;
  deps.transfers = &transfers;
  deps.keepAlive = &keepAlive;
  int status = 1;
  {
    DownloadManager manager(deps);
    transfers.setListener(&manager);
    exec.runPending();

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> ids;
    for (int i = 2; i < argc; ++i)
      ids.push_back(*manager.start({argv[i]}, "bench", "https://bench.example/" + std::to_string(i),
                                   nlohmann::json::object())
                         .second);
    std::vector<double> ended(ids.size(), 0);
    const auto finished = [&] {
      bool all = true;
      for (size_t i = 0; i < ids.size(); ++i) {
        const auto it = manager.item(ids[i]);
        const bool over = !it || it->status == DLStatus::done || it->status == DLStatus::failed;
        if (over && ended[i] == 0)
          ended[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        all = all && over;
      }
      return all;
    };
    if (realClock) {
      // Tasks as they come, timers as they fall due.
      while (!finished() && std::chrono::steady_clock::now() - start < std::chrono::minutes(30)) {
        exec.waitUntil(finished, std::chrono::milliseconds(20));
        const auto behind = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start) - exec.elapsed();
        if (behind.count() > 0) exec.advance(behind);
      }
    } else {
      exec.waitUntil(finished, std::chrono::minutes(30), true);
    }
    manager.flushSaves();
    status = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      const auto item = manager.item(ids[i]);
      const bool done = item && item->status == DLStatus::done;
      const fs::path folder = manager.folder(ids[i]);
      std::printf("seconds %.3f bytes %ju segments %lld status %s folder %s\n", ended[i], folderBytes(folder),
                  static_cast<long long>(item ? item->completed : 0), done ? "done" : "failed", folder.c_str());
      if (item && item->error) std::fprintf(stderr, "error: %s\n", item->error->words().c_str());
      if (!done) status = 1;
    }
    const auto [batches, files] = transfers.flushBatches();
    std::printf("flush batches %lld files %lld\n", static_cast<long long>(batches), static_cast<long long>(files));
    const auto [gave, kept] = transfers.gaveWay();
    std::printf("gave way %lld kept %lld\n", static_cast<long long>(gave), static_cast<long long>(kept));
    transfers.setListener(nullptr);
  }
  return status;
}
