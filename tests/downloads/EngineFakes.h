// Fakes for the download manager's seams and a harness that owns a manager on
// a manual executor. Planner jobs that the manager runs "off the main thread"
// are queued here and run by the test on its own thread, so every interleaving
// (pause during planning, restart during a key fetch) is chosen by the test.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TestEnv.h"
#include "downloads/DownloadManager.h"
#include "platform/Files.h"
#include "platform/NotificationCenter.h"

namespace enginetest {

// The words of an item's error in the language of now, or "" without one.
inline std::string said(const DownloadItem& it) { return it.error ? it.error->words() : std::string(); }

// A plan of `n` segments "seg00000.ts"... with optional key files.
inline DLPlan makePlan(const std::string& base, int n, double segSeconds = 6.0, int keys = 0) {
  DLPlan p;
  p.playlistURL = base + "/media.m3u8";
  std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:6\n";
  for (int k = 0; k < keys; ++k) {
    std::string local = "key" + std::to_string(k) + ".bin";
    p.aux.push_back({base + "/key" + std::to_string(k), local});
    text += "#EXT-X-KEY:METHOD=AES-128,URI=\"" + local + "\"\n";
  }
  for (int i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "seg%05d.ts", i);
    p.segments.push_back({base + "/s" + std::to_string(i) + ".ts", name});
    text += "#EXTINF:" + std::to_string(segSeconds) + ",\n" + name + "\n";
  }
  text += "#EXT-X-ENDLIST\n";
  p.localPlaylist = text;
  p.duration = segSeconds * n;
  return p;
}

class FakePlanner : public PlanSource {
 public:
  // Plans by first candidate; a missing entry throws the scripted error or a DLError.
  std::map<std::string, DLPlan> plans;
  std::map<std::string, std::exception_ptr> errors;
  std::vector<std::vector<std::string>> chooseCalls;
  std::vector<std::string> fetchCalls;
  std::map<std::string, std::exception_ptr> fetchErrors;
  // Bodies by address; any other fetch stores "KEY:" + its address.
  std::map<std::string, std::string> bodies;

  DLPlan choosePlan(const std::vector<std::string>& candidates, const plat::HttpHeaders&,
                    std::stop_token stop) override {
    chooseCalls.push_back(candidates);
    if (stop.stop_requested()) throw Cancelled();
    const std::string key = candidates.empty() ? "" : candidates.front();
    if (auto e = errors.find(key); e != errors.end()) std::rethrow_exception(e->second);
    auto p = plans.find(key);
    if (p == plans.end()) throw DLError(dltext::Text::videoNotFound);
    return p->second;
  }
  std::int64_t fetch(const std::string& remote, const std::filesystem::path& to,
                     const plat::HttpHeaders&, bool, std::stop_token stop) override {
    fetchCalls.push_back(remote);
    if (stop.stop_requested()) throw Cancelled();
    if (auto e = fetchErrors.find(remote); e != fetchErrors.end()) std::rethrow_exception(e->second);
    auto known = bodies.find(remote);
    std::string body = known != bodies.end() ? known->second : "KEY:" + remote;
    plat::writeAtomic(to, body);
    return static_cast<std::int64_t>(body.size());
  }
};

class FakeQueue : public SegmentQueue {
 public:
  struct Enqueue {
    std::string id;
    std::vector<DLEntry> entries;
    plat::HttpHeaders headers;
    bool fix;
    int attempt;
    std::uint64_t generation;
    plat::Millis at;  // virtual time of the call
  };
  std::vector<Enqueue> enqueued;
  std::vector<std::string> cancelled;
  std::map<std::string, int> counts;
  plat::ManualExecutor* exec = nullptr;
  // When set, cancel completions wait in `heldCancels` until the test runs them.
  bool holdCancels = false;
  std::vector<std::function<void()>> heldCancels;

  void enqueue(const std::string& id, const std::vector<DLEntry>& entries,
               const plat::HttpHeaders& headers, bool fix, int attempt,
               std::uint64_t generation) override {
    enqueued.push_back({id, entries, headers, fix, attempt, generation, exec->elapsed()});
  }
  void cancel(const std::string& id, std::function<void()> done) override {
    cancelled.push_back(id);
    if (done && holdCancels)
      heldCancels.push_back(std::move(done));
    else if (done)
      plat::MainExecutor::main().post(std::move(done));
  }
  void taskCounts(std::function<void(std::map<std::string, int>)> done) override {
    auto c = counts;
    plat::MainExecutor::main().post([done, c] { done(c); });
  }
  std::vector<Enqueue> forItem(const std::string& id) const {
    std::vector<Enqueue> out;
    for (const auto& e : enqueued)
      if (e.id == id) out.push_back(e);
    return out;
  }
};

class FakeInhibitor : public SleepInhibitor {
 public:
  int holds = 0, releases = 0;
  bool refuse = false;
  bool held = false;
  bool hold(const std::string&) override {
    ++holds;
    if (refuse) return false;
    held = true;
    return true;
  }
  void release() override {
    ++releases;
    held = false;
  }
};

class FakeNotices : public NoticeSender {
 public:
  struct Notice {
    std::string id, title, body;
  };
  std::vector<Notice> posted;
  void post(const std::string& id, const std::string& title, const std::string& body) override {
    posted.push_back({id, title, body});
  }
};

class FakeSubtitles : public SubtitleSeam {
 public:
  bool autoOn = true;
  std::vector<std::string> enqueued;
  std::vector<std::string> statusAtEnqueue;
  std::vector<std::string> forgotten;
  DownloadManager** manager = nullptr;
  bool autoGenerate() override { return autoOn; }
  void enqueue(const std::string& id, const std::optional<std::string>& lang, bool force) override {
    EXPECT_FALSE(lang);
    EXPECT_FALSE(force);
    enqueued.push_back(id);
    if (manager && *manager) {
      auto it = (*manager)->item(id);
      statusAtEnqueue.push_back(it ? toString(it->status) : "gone");
    }
  }
  void forget(const std::string& id) override { forgotten.push_back(id); }
};

class Harness {
 public:
  testsupport::TestEnv env;
  FakePlanner planner;
  FakeQueue queue;
  FakeInhibitor inhibitor;
  KeepAlive keepAlive{&inhibitor};
  FakeNotices notices;
  FakeSubtitles subtitles;
  plat::NotificationCenter center;
  std::deque<std::function<void()>> jobs;      // planner work
  std::deque<std::function<void()>> diskJobs;  // file work (counting, key checks, removals)
  std::deque<std::function<void()>> checkJobs;  // checks of finished titles' files, size records
  std::unique_ptr<DownloadManager> dm;
  DownloadManager* raw = nullptr;

  Harness() {
    queue.exec = &env.exec();
    subtitles.manager = &raw;
  }
  ~Harness() { close(); }

  // Creates the manager (a process start) without running anything yet.
  DownloadManager& open(bool asyncSaves = false) {
    DownloadManager::Deps d;
    d.planner = &planner;
    d.transfers = &queue;
    d.keepAlive = &keepAlive;
    d.notices = &notices;
    d.subtitles = &subtitles;
    d.center = &center;
    d.background = [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
    d.disk = [this](std::function<void()> job) { diskJobs.push_back(std::move(job)); };
    d.checks = [this](std::function<void()> job) { checkJobs.push_back(std::move(job)); };
    d.asyncSaves = asyncSaves;
    dm = std::make_unique<DownloadManager>(std::move(d));
    raw = dm.get();
    return *dm;
  }
  // The process ends: pending planner work is dropped with it.
  void close() {
    if (dm) dm->flushSaves();
    dm.reset();
    raw = nullptr;
    jobs.clear();
    diskJobs.clear();
    checkJobs.clear();
    env.exec().runPending();
  }
  // Runs main-thread tasks, file work and checks (planner jobs stay waiting).
  void runMain() {
    for (;;) {
      env.exec().runPending();
      if (!diskJobs.empty())
        runOne(diskJobs);
      else if (!checkJobs.empty())
        runOne(checkJobs);
      else
        return;
    }
  }
  // Runs main-thread tasks, file work and planner jobs until nothing is left.
  void settle() {
    for (;;) {
      runMain();
      if (jobs.empty()) return;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      job();
    }
  }
  static void runOne(std::deque<std::function<void()>>& queue) {
    auto job = std::move(queue.front());
    queue.pop_front();
    job();
  }
  std::filesystem::path root() const { return dm->root(); }
  DownloadItem get(const std::string& id) const {
    auto it = dm->item(id);
    EXPECT_TRUE(it) << id;
    return it ? *it : DownloadItem{};
  }
  DLStatus status(const std::string& id) const { return get(id).status; }
  std::string idOf(const std::string& pageURL) const {
    for (const auto& it : dm->itemList())
      if (it.pageURL == pageURL) return it.id;
    return "";
  }
  // Writes the segment's file and reports it like the transfer queue does.
  void deliver(const FakeQueue::Enqueue& call, size_t index, std::int64_t size = 1000) {
    const auto& e = call.entries.at(index);
    plat::writeAtomic(dm->folder(call.id) / e.local, std::string(static_cast<size_t>(size), 'x'));
    dm->segmentDone(desc(call, index), size);
  }
  TransferDesc desc(const FakeQueue::Enqueue& call, size_t index) const {
    return TransferDesc{call.id, call.entries.at(index).local, call.fix, call.attempt, call.generation};
  }
  std::optional<std::string> indexFile() const { return plat::readFile(dm->root() / "index.json"); }
};

}  // namespace enginetest
