// Memory across rounds of enqueue -> done -> remove: the application's core
// (the composition root with its download manager, transfer queue, planner,
// subtitle manager and loopback server) downloads the same items from an
// in-process loopback server, waits until they are done, removes them, and
// does it again. The resident memory at the start of each round should level
// off after the first rounds (what the process keeps for the items it has
// removed is a leak, however well it is reachable).
//
//   trovane_mem_rounds [rounds] [items] [segments]   (10, 4, 1000)
//
// Prints per round the resident memory and the heap's bytes in use and free
// (glibc's count over all arenas: in use grows with what is kept, free with
// what the allocator holds on to), then the resident growth from round 2 to
// the last (aim: at most 10 MB). Not part of ctest.
#include <httplib.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/AppRoot.h"
#include "app/AppServices.h"
#include "downloads/DownloadManager.h"
#include "platform/Executor.h"

namespace fs = std::filesystem;

namespace {

double residentMB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A small MPEG-TS body: packets that start with the sync byte.
std::string tsBody(std::size_t packets) {
  std::string s;
  s.reserve(packets * 188);
  for (std::size_t i = 0; i < packets; ++i) {
    s += '\x47';
    s.append(187, static_cast<char>('a' + i % 26));
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  const int items = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  const int segments = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1000;

  const std::string body = tsBody(64);
  httplib::Server server;
  server.Get(R"(/p(\d+)/index\.m3u8)", [&](const httplib::Request&, httplib::Response& res) {
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n";
    for (int i = 0; i < segments; ++i) text += "#EXTINF:2.000,\nseg" + std::to_string(i) + ".ts\n";
    text += "#EXT-X-ENDLIST\n";
    res.set_content(text, "application/vnd.apple.mpegurl");
  });
  server.Get(R"(/p(\d+)/seg(\d+)\.ts)",
             [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "video/mp2t"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  char templ[] = "/tmp/trovane-memrounds-XXXXXX";
  if (!::mkdtemp(templ)) return 1;
  const fs::path work = templ;
  int status = 0;
  {
    plat::ManualExecutor exec;
    AppRoot::Options o;
    o.executor = &exec;
    o.prefsFile = work / "prefs.json";
    o.downloadRoot = work / "store";
    AppRoot root(o);
    DownloadManager& dm = root.ensureDownloads();
    services::DownloadsAdapter bridge(dm);  // removals go the way the script side's "remove" goes
    exec.runPending();

    std::vector<double> rss;
    for (int r = 1; r <= rounds && status == 0; ++r) {
      exec.runPending();
      rss.push_back(residentMB());
      const struct mallinfo2 heap = ::mallinfo2();
      std::printf("round %2d rss %7.1f MB  heap in use %7.1f MB  free in the heap %7.1f MB\n", r, rss.back(),
                  double(heap.uordblks + heap.hblkhd) / (1024.0 * 1024.0), double(heap.fordblks) / (1024.0 * 1024.0));
      std::fflush(stdout);
      std::vector<std::string> ids;
      for (int k = 0; k < items; ++k) {
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/p" + std::to_string(k) + "/index.m3u8";
        auto started = dm.start({url}, "Round item " + std::to_string(k), "https://bench.example/" + std::to_string(k),
                                nlohmann::json::object());
        if (started.second) ids.push_back(*started.second);
      }
      const bool over = exec.waitUntil(
          [&] {
            for (const auto& id : ids) {
              const auto it = dm.item(id);
              if (!it || it->status != DLStatus::done) {
                if (it && it->status == DLStatus::failed) return true;
                if (it) return false;
              }
            }
            return true;
          },
          std::chrono::minutes(10), true);
      for (const auto& id : ids) {
        const auto it = dm.item(id);
        if (!over || !it || it->status != DLStatus::done) {
          std::fprintf(stderr, "round %d: an item did not finish\n", r);
          status = 1;
        }
        bridge.remove(id);
      }
      dm.flushSaves();
      exec.waitUntil([] { return false; }, std::chrono::milliseconds(300), true);  // late reports settle
    }
    if (rss.size() >= 2) {
      std::printf("growth from round 2 to round %zu: %.1f MB (aim: at most 10)\n", rss.size(),
                  rss.back() - rss[1]);
    }
  }
  server.stop();
  serving.join();
  std::error_code ec;
  fs::remove_all(work, ec);
  return status;
}
