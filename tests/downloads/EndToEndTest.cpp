// The whole engine against a loopback server: the manager with the real HLS
// planner and segment transfer queue, on HLS streams made by ffmpeg at test time.
// The stored folder must decode with ffmpeg, and a download cut off mid-way must
// resume after a restart without fetching any complete segment again. A
// segment over the size cap fails its item at once. Two titles from one host
// both move.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "FakeHttpServer.h"
#include "RequestGate.h"
#include "TestEnv.h"
#include "downloads/BGSession.h"
#include "downloads/DownloadManager.h"
#include "downloads/Planner.h"
#include "platform/Files.h"
#include "store/LibraryStore.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string errorWords(const DownloadItem& it) { return it.error ? it.error->words() : std::string(); }

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }
int sh(const std::string& cmd) { return std::system(("cd /tmp && " + cmd + " >/dev/null 2>&1").c_str()); }

class FakeInhibitor : public SleepInhibitor {
 public:
  bool hold(const std::string&) override { return true; }
  void release() override {}
};

// The engine as one process start makes it: the manager with the real
// planner and transfer queue, against a loopback server.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override { env_.defaults().set("qv.prefs", nlohmann::json{{"lang", "en"}}); }
  void TearDown() override { stop(); }

  // One process start: a manager with the real planner and a transfer queue of its own.
  DownloadManager& launch() {
    BGSession::Options o;
    o.rootDir = [] { return DownloadManager::rootDir(); };
    session_ = std::make_unique<BGSession>(o);
    DownloadManager::Deps d;
    d.planner = &planner_;
    d.transfers = session_.get();
    d.keepAlive = &keepAlive_;
    d.center = &center_;
    d.asyncSaves = false;
    dm_ = std::make_unique<DownloadManager>(std::move(d));
    session_->setListener(dm_.get());
    return *dm_;
  }
  // The process ends: transfers stop without reports, the manager goes.
  void stop() {
    if (dm_) dm_->flushSaves();
    session_.reset();
    dm_.reset();
    env_.exec().runPending();
  }
  bool waitFor(const std::string& id, DLStatus status) {
    return env_.exec().waitUntil(
        [&] {
          auto it = dm_->item(id);
          return it && it->status == status;
        },
        30s, /*jumpTimers=*/true);
  }
  // Waits until the queue has no transfer left, then runs what they posted.
  bool quiet() {
    return env_.exec().waitUntil([&] { return session_->running() == 0; }, 20s) &&
           (env_.exec().runPending(), true);
  }

  testsupport::TestEnv env_;
  testsupport::FakeHttpServer server_;
  FakeInhibitor inhibitor_;
  KeepAlive keepAlive_{&inhibitor_};
  plat::NotificationCenter center_;
  HlsPlanner planner_;
  std::unique_ptr<BGSession> session_;
  std::unique_ptr<DownloadManager> dm_;
};

// Fixture streams, made once: plain TS (with a master playlist over it) and AES-128.
class EndToEnd : public Engine {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    const std::string src =
        "ffmpeg -v error -y -f lavfi -i testsrc=size=160x90:rate=10:duration=8 "
        "-f lavfi -i sine=frequency=440:duration=8 -c:v libx264 -preset ultrafast -g 10 "
        "-c:a aac -b:a 32k -f hls -hls_time 1 -hls_list_size 0 ";
    fs::create_directories(dir() / "plain");
    ok_ = sh(src + "-hls_segment_filename " + q(dir() / "plain" / "s%03d.ts") + " " +
             q(dir() / "plain" / "media.m3u8")) == 0;
    std::ofstream(dir() / "plain" / "master.m3u8")
        << "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\nlow/none.m3u8\n"
           "#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=160x90\nmedia.m3u8\n";
    fs::create_directories(dir() / "aes");
    std::ofstream(dir() / "aes" / "k.bin") << "0123456789abcdef";
    std::ofstream(dir() / "aes" / "keyinfo") << "k.bin\n" << (dir() / "aes" / "k.bin").string() << "\n";
    ok_ = ok_ && sh(src + "-hls_key_info_file " + q(dir() / "aes" / "keyinfo") + " -hls_segment_filename " +
                    q(dir() / "aes" / "s%03d.ts") + " " + q(dir() / "aes" / "media.m3u8")) == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static const fs::path& dir() { return dir_->path(); }

  void SetUp() override {
    if (!ok_) GTEST_SKIP() << "ffmpeg could not make the fixture streams";
    Engine::SetUp();
    for (const char* kind : {"plain", "aes"})
      for (const auto& e : fs::directory_iterator(dir() / kind)) serve(kind, e.path());
  }

  void serve(const std::string& kind, const fs::path& file, std::chrono::milliseconds delay = 0ms) {
    testsupport::FakeResponse r;
    r.body = *plat::readFile(file);
    r.delay = delay;
    server_.on("/" + kind + "/" + file.filename().string(), r);
  }
  bool decodes(const std::string& id) {
    return sh("ffmpeg -v error -allowed_extensions ALL -i " + q(dm_->folder(id) / "index.m3u8") +
              " -f null -") == 0;
  }

  static inline testsupport::TempDir* dir_ = nullptr;
  static inline bool ok_ = false;
};

TEST_F(EndToEnd, CandidatesBecomeAPlayableLocalFolder) {
  struct Case {
    const char* kind;
    std::string candidate;
    size_t aux;
  };
  for (const auto& c : {Case{"plain", "/plain/master.m3u8", 0}, Case{"aes", "/aes/media.m3u8", 1}}) {
    auto& dm = launch();
    env_.exec().runPending();
    auto [result, id] = dm.start({server_.url("/missing.m3u8"), server_.url(c.candidate)}, c.kind,
                                 "https://page.example/" + std::string(c.kind), nlohmann::json::object());
    ASSERT_EQ(result, StartResult::started);
    ASSERT_TRUE(waitFor(*id, DLStatus::done)) << c.kind << " " << errorWords(*dm.item(*id));
    auto it = *dm.item(*id);
    auto plan = *dm.loadPlan(*id);
    EXPECT_EQ(plan.aux.size(), c.aux) << c.kind;
    EXPECT_EQ(it.total, static_cast<std::int64_t>(plan.segments.size()));
    EXPECT_GE(it.total, 6);
    EXPECT_EQ(it.completed, it.total);
    EXPECT_NEAR(it.duration, 8.0, 1.0);
    EXPECT_EQ(it.sourceURL, server_.url("/" + std::string(c.kind) + "/media.m3u8"));
    EXPECT_TRUE(decodes(*id)) << c.kind;
    stop();
  }
}

// A playlist server that drips keeps the item probing no longer than the
// whole-request deadline (a setting, small here): the item fails as timed out.
TEST_F(EndToEnd, DrippingPlaylistFailsTheItemAsTimedOut) {
  env_.defaults().set(Planner::kFetchDeadlineKey, 150);
  testsupport::FakeResponse drip;
  drip.body = "#EXTM3U\n" + std::string(200 * 1024, '#') + "\n#EXTINF:1,\na.ts\n";
  drip.chunkPause = 30ms;
  server_.on("/drip/media.m3u8", drip);
  auto& dm = launch();
  env_.exec().runPending();
  auto [result, id] = dm.start({server_.url("/drip/media.m3u8")}, "t", "https://page.example/drip",
                               nlohmann::json::object());
  ASSERT_EQ(result, StartResult::started);
  ASSERT_TRUE(waitFor(*id, DLStatus::failed));
  EXPECT_EQ(errorWords(*dm.item(*id)), "Network timed out. Click Resume to continue");
}

TEST_F(EndToEnd, InterruptedDownloadResumesAfterARestartWithoutFetchingTwice) {
  // The first process gets the playlist and the first three segments quickly;
  // the others hang until the process is gone.
  std::vector<fs::path> segs;
  for (const auto& e : fs::directory_iterator(dir() / "plain"))
    if (e.path().extension() == ".ts") segs.push_back(e.path());
  std::sort(segs.begin(), segs.end());
  ASSERT_GE(segs.size(), 6u);
  for (size_t i = 3; i < segs.size(); ++i) serve("plain", segs[i], 3000ms);

  auto& dm = launch();
  env_.exec().runPending();
  auto [result, started] = dm.start({server_.url("/plain/media.m3u8")}, "cut", "https://page.example/cut",
                                    nlohmann::json::object());
  auto id = started;  // a plain variable: lambdas below capture it
  ASSERT_TRUE(env_.exec().waitUntil([&] { return dm.item(*id)->completed >= 3; }, 20s, true));
  EXPECT_EQ(dm.item(*id)->status, DLStatus::downloading);
  // Every hanging request of this process has reached the server before it
  // ends, so none of them is counted as a request of the next process.
  ASSERT_LE(segs.size(), 3u + 8u);
  ASSERT_TRUE(env_.exec().waitUntil(
      [&] {
        for (size_t i = 3; i < segs.size(); ++i)
          if (server_.count("/plain/" + segs[i].filename().string()) == 0) return false;
        return true;
      },
      20s, true));
  stop();

  // Nothing partial counts as present: only complete segments carry their names.
  auto folder = DownloadManager::rootDir() / *id;
  int present = 0;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".ts" && e.path().filename().string().rfind("seg", 0) == 0) ++present;
  EXPECT_EQ(present, 3);

  for (const auto& s : segs) serve("plain", s);
  std::map<std::string, int> before;
  for (const auto& s : segs) before[s.filename().string()] = server_.count("/plain/" + s.filename().string());

  auto& dm2 = launch();
  ASSERT_EQ(dm2.item(*id)->status, DLStatus::downloading);
  ASSERT_TRUE(waitFor(*id, DLStatus::done)) << errorWords(*dm2.item(*id));
  EXPECT_EQ(server_.count("/plain/media.m3u8"), 1);  // the stored plan is reused
  for (size_t i = 0; i < segs.size(); ++i) {
    auto name = segs[i].filename().string();
    int after = server_.count("/plain/" + name) - before[name];
    EXPECT_EQ(after, i < 3 ? 0 : 1) << name;
  }
  EXPECT_TRUE(decodes(*id));
}


// The real transfer queue's worker threads against pause, an expired link and
// delete in the middle of a download: no late report moves the item, nothing
// is lost, and a deleted item leaves nothing on disk.
class EndToEndMidway : public EndToEnd {
 protected:
  std::vector<fs::path> segments() {
    std::vector<fs::path> segs;
    for (const auto& e : fs::directory_iterator(dir() / "plain"))
      if (e.path().extension() == ".ts") segs.push_back(e.path());
    std::sort(segs.begin(), segs.end());
    return segs;
  }
  std::string startPlain(DownloadManager& dm, const std::string& page) {
    auto [result, id] = dm.start({server_.url("/plain/media.m3u8")}, "t", page, nlohmann::json::object());
    return *id;
  }
};

TEST_F(EndToEndMidway, PauseAndResumeWhileSegmentsAreInFlight) {
  auto segs = segments();
  for (size_t i = 2; i < segs.size(); ++i) serve("plain", segs[i], 400ms);
  auto& dm = launch();
  env_.exec().runPending();
  auto id = startPlain(dm, "https://page.example/pause");
  ASSERT_TRUE(env_.exec().waitUntil([&] { return dm.item(id)->completed >= 2; }, 20s, true));
  dm.pause(id);
  auto paused = *dm.item(id);
  ASSERT_TRUE(quiet());
  EXPECT_EQ(dm.item(id)->status, DLStatus::paused);
  EXPECT_EQ(dm.item(id)->completed, paused.completed);  // cancelled transfers report nothing

  dm.resume(id);
  ASSERT_TRUE(waitFor(id, DLStatus::done)) << errorWords(*dm.item(id));
  const DLPlan plan = *dm.loadPlan(id);
  for (const auto& e : plan.segments)
    EXPECT_GT(DownloadManager::fileSize(dm.folder(id) / e.local).value_or(0), 0) << e.local;
  EXPECT_TRUE(decodes(id));
}

TEST_F(EndToEndMidway, ExpiredLinkFailsAtOnceAndTheRestartFromThePageFinishes) {
  auto segs = segments();
  ASSERT_GE(segs.size(), 6u);
  const std::string expired = "/plain/" + segs[4].filename().string();
  for (size_t i = 5; i < segs.size(); ++i) serve("plain", segs[i], 300ms);
  testsupport::FakeResponse gone;
  gone.status = 403;
  server_.on(expired, gone);

  auto& dm = launch();
  env_.exec().runPending();
  const std::string page = "https://page.example/expired";
  auto id = startPlain(dm, page);
  ASSERT_TRUE(waitFor(id, DLStatus::failed));
  EXPECT_EQ(errorWords(*dm.item(id)),
            "Video link expired (HTTP 403). Open the page again and play the video, then add its new playlist address with the same page address and click Download to resume");
  EXPECT_EQ(server_.count(expired), 1);  // no retry
  ASSERT_TRUE(quiet());
  env_.exec().advance(10s);  // no retry timer left to move it
  EXPECT_EQ(dm.item(id)->status, DLStatus::failed);

  std::set<std::string> onDisk;
  const DLPlan plan = *dm.loadPlan(id);
  for (const auto& e : plan.segments)
    if (DownloadManager::fileSize(dm.folder(id) / e.local).value_or(0) > 0) onDisk.insert(e.remote);
  serve("plain", segs[4]);
  server_.clearLog();
  auto [result, again] = dm.start({server_.url("/plain/media.m3u8")}, "t", page, nlohmann::json::object());
  EXPECT_EQ(result, StartResult::resumed);
  EXPECT_EQ(*again, id);
  ASSERT_TRUE(waitFor(id, DLStatus::done)) << errorWords(*dm.item(id));
  for (const auto& remote : onDisk)
    EXPECT_EQ(server_.count(remote.substr(remote.find("/plain/"))), 0) << remote;
  EXPECT_TRUE(decodes(id));
}

// The queue's threads remove their temporary files while the folder goes; a
// few rounds, since each one is a race between them.
TEST_F(EndToEndMidway, DeleteWhileSegmentsAreInFlightLeavesNothing) {
  auto segs = segments();
  for (size_t i = 1; i < segs.size(); ++i) serve("plain", segs[i], 400ms);
  auto& dm = launch();
  env_.exec().runPending();
  for (int round = 0; round < 6; ++round) {
    auto id = startPlain(dm, "https://page.example/delete/" + std::to_string(round));
    ASSERT_TRUE(env_.exec().waitUntil([&] { return dm.item(id) && dm.item(id)->completed >= 1; }, 20s, true));
    dm.deleteItem(id);
    ASSERT_TRUE(quiet());
    env_.exec().advance(10s);
    EXPECT_FALSE(dm.item(id));
    EXPECT_FALSE(fs::exists(dm.folder(id))) << "round " << round;
    EXPECT_EQ(dm.activeCount(), 0);
  }
  for (const auto& e : fs::directory_iterator(dm.root()))
    EXPECT_TRUE(e.path().filename() == "index.json" || e.path().filename() == "debug.log") << e.path();
}

// A segment over the size cap (a setting; 64 KiB here) is no media segment:
// whether its length is announced or counted while it streams, the item fails
// at once with its own message, the segment is not fetched again, and nothing
// of it stays on disk; the item offers no Resume. Resuming it all the same
// (resume all does) tries it once more and fails the same way. A segment of
// exactly the cap is stored.
TEST_F(Engine, ASegmentOverTheSizeCapFailsTheItemAtOnceWithItsOwnMessage) {
  constexpr std::size_t kCap = 64 * 1024;
  env_.defaults().set(BGSession::kMaxSegmentBytesKey, static_cast<double>(kCap));
  const auto body = [](std::size_t n) { return "\x47" + std::string(n - 1, 'v'); };
  testsupport::FakeResponse announced;  // its length says so before any byte
  announced.body = body(kCap + 1);
  testsupport::FakeResponse chunked;  // no length: counted as it comes, without end
  chunked.body = body(4096);
  chunked.endless = true;
  testsupport::FakeResponse exact;
  exact.body = body(kCap);
  struct Case {
    const char* name;
    testsupport::FakeResponse big;
    bool fails;
  };
  const std::vector<Case> cases = {{"announced", announced, true}, {"chunked", chunked, true}, {"exact", exact, false}};
  testsupport::FakeResponse small;
  small.body = body(2000);
  auto& dm = launch();
  env_.exec().runPending();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = std::string("/") + c.name + "/";
    testsupport::FakeResponse list;
    list.body = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\na.ts\n#EXTINF:2.0,\nbig.ts\n"
                "#EXTINF:2.0,\nc.ts\n#EXT-X-ENDLIST\n";
    server_.on(dir + "index.m3u8", list);
    server_.on(dir + "a.ts", small);
    server_.on(dir + "big.ts", c.big);
    server_.on(dir + "c.ts", small);
    auto [result, started] = dm.start({server_.url(dir + "index.m3u8")}, c.name,
                                      std::string("https://page.example/") + c.name, nlohmann::json::object());
    ASSERT_EQ(result, StartResult::started);
    const std::string id = *started;
    const fs::path folder = dm.folder(id);
    if (!c.fails) {
      ASSERT_TRUE(waitFor(id, DLStatus::done)) << errorWords(*dm.item(id));
      EXPECT_EQ(DownloadManager::fileSize(folder / "seg00001.ts"), static_cast<std::int64_t>(kCap));
      continue;
    }
    const std::string message = "A segment is larger than 64 KiB: this is not a video segment";
    for (int tries = 1; tries <= 2; ++tries) {
      if (tries == 2) dm.resume(id);
      ASSERT_TRUE(waitFor(id, DLStatus::failed)) << tries;
      EXPECT_EQ(errorWords(*dm.item(id)), message) << tries;
      EXPECT_FALSE(dm.item(id)->error->retryable) << tries;  // no Resume offered
      ASSERT_TRUE(quiet());
      env_.exec().advance(60s);  // past every retry a failed try could have asked for
      env_.exec().runPending();
      EXPECT_EQ(dm.item(id)->status, DLStatus::failed);
      EXPECT_EQ(server_.count(dir + "big.ts"), tries);
      // Nothing of the refused body is left: no segment, no temporary file.
      EXPECT_FALSE(fs::exists(folder / "seg00001.ts"));
      for (const auto& e : fs::directory_iterator(folder))
        EXPECT_FALSE(store::isPartName(e.path().filename().string())) << e.path();
    }
  }
}

// Two titles from one host at once: the second one's segments do not wait
// for the first one's list. The server holds the segments until the queue
// holds both titles' lists, then answers one at a time: the title that came
// second, with nothing on the wire, takes every place freed until it has its
// share, so its first segment is asked for as soon as one of the other's
// ends (what a user sees: both titles move within a segment's time). Turns
// alone do it: the main clock stands still meanwhile, so no transfer is made
// to give way.
TEST_F(Engine, TwoTitlesFromOneHostBothMove) {
  constexpr int kSegments = 12;
  testsupport::RequestGate gate;
  for (const char* title : {"one", "two"}) {
    std::string list = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    for (int i = 0; i < kSegments; ++i) {
      list += "#EXTINF:1.0,\ns" + std::to_string(i) + ".ts\n";
      server_.onHandler(std::string("/") + title + "/s" + std::to_string(i) + ".ts",
                        [&gate](const testsupport::FakeRequest& r) {
                          testsupport::FakeResponse a;
                          a.body = "\x47" + std::string(187, 's');
                          return gate.pass(r, a);
                        });
    }
    testsupport::FakeResponse playlist;
    playlist.body = list + "#EXT-X-ENDLIST\n";
    server_.on(std::string("/") + title + "/index.m3u8", playlist);
  }
  auto& dm = launch();
  env_.exec().runPending();
  std::map<std::string, std::string> ids;  // title -> item
  for (const char* title : {"one", "two"})
    ids[title] = *dm.start({server_.url(std::string("/") + title + "/index.m3u8")}, title,
                           std::string("https://page.example/") + title, nlohmann::json::object())
                      .second;
  ASSERT_TRUE(env_.exec().waitUntil(
      [&] { return gate.inside() == 8 && session_->running() + session_->waitingDescs().size() == 2 * kSegments; },
      20s));
  for (int released = 1; released <= 4; ++released) {
    gate.release(1);
    ASSERT_TRUE(env_.exec().waitUntil([&] { return gate.arrivals().size() == 8u + released; }, 20s));
  }
  gate.openAll();
  for (const auto& [title, id] : ids) ASSERT_TRUE(waitFor(id, DLStatus::done)) << title;

  // The order in which the server was asked for the segments.
  std::vector<std::string> asked;
  for (const auto& path : gate.arrivals()) asked.push_back(path.substr(1, path.find('/', 1) - 1));
  ASSERT_EQ(asked.size(), 2u * kSegments);
  const std::string first = asked[0], second = first == "one" ? "two" : "one";
  for (int i = 0; i < 8; ++i) EXPECT_EQ(asked[i], first) << i;  // the queue was free
  for (int i = 8; i < 12; ++i) EXPECT_EQ(asked[i], second) << i;
}

// A title whose eight transfers drip (2 KB/s each, above the speed floor) or
// stall (no answer), then a second title from another server: the second
// one's first segment is asked for a moment after it starts (on the main
// clock, well inside 3 s), and it is done at its own pace while the first one
// still drips or waits. Before, it waited for as long as the first one's
// server held its transfers.
class Sharing : public Engine {
 protected:
  void secondTitleIsNotHeldBack(bool drip) {
    constexpr int kSegments = 12;
    testsupport::FakeHttpServer fast;
    std::string slowList = "#EXTM3U\n#EXT-X-TARGETDURATION:6\n", fastList = slowList;
    std::string big;
    for (int i = 0; i < 4000; ++i) big += "\x47" + std::string(187, 'a');  // 752,000 bytes
    for (int i = 0; i < kSegments; ++i) {
      const std::string name = "s" + std::to_string(i) + ".ts";
      slowList += "#EXTINF:6.0,\n" + name + "\n";
      fastList += "#EXTINF:6.0,\n" + name + "\n";
      testsupport::FakeResponse slow;
      slow.body = big;
      if (drip) {
        slow.chunkBytes = 512;
        slow.chunkPause = 250ms;
      } else {
        slow.delay = 10min;  // until the server goes
      }
      server_.on("/a/" + name, slow);
      testsupport::FakeResponse quick;
      quick.body = "\x47" + std::string(187, 'b');
      fast.on("/b/" + name, quick);
    }
    testsupport::FakeResponse list;
    list.body = slowList + "#EXT-X-ENDLIST\n";
    server_.on("/a/index.m3u8", list);
    list.body = fastList + "#EXT-X-ENDLIST\n";
    fast.on("/b/index.m3u8", list);
    const auto segmentsAsked = [](const testsupport::FakeHttpServer& s) {
      int n = 0;
      for (const auto& r : s.requests()) n += r.path.size() > 3 && r.path.find("/s") == 2;
      return n;
    };

    auto& dm = launch();
    env_.exec().runPending();
    const std::string a = *dm.start({server_.url("/a/index.m3u8")}, "slow", "https://page.example/slow",
                                    nlohmann::json::object())
                               .second;
    ASSERT_TRUE(env_.exec().waitUntil([&] { return segmentsAsked(server_) == 8; }, 20s, true));
    const auto started = env_.exec().elapsed();
    const std::string b = *dm.start({fast.url("/b/index.m3u8")}, "fast", "https://page.example/fast",
                                    nlohmann::json::object())
                               .second;
    ASSERT_TRUE(env_.exec().waitUntil([&] { return segmentsAsked(fast) > 0; }, 20s, true));
    EXPECT_LE(env_.exec().elapsed() - started, 3s);
    ASSERT_TRUE(waitFor(b, DLStatus::done)) << errorWords(*dm.item(b));
    EXPECT_EQ(dm.item(b)->completed, kSegments);
    EXPECT_EQ(dm.item(a)->status, DLStatus::downloading);
    EXPECT_EQ(dm.item(a)->completed, 0);
    stop();
  }
};

TEST_F(Sharing, ATitleThatDripsCannotKeepAnotherWaiting) { secondTitleIsNotHeldBack(true); }
TEST_F(Sharing, ATitleThatStallsCannotKeepAnotherWaiting) { secondTitleIsNotHeldBack(false); }

}  // namespace
