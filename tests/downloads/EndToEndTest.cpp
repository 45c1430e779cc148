// The whole engine against a loopback server: the manager with the real HLS
// planner and segment transfer queue, on HLS streams made by ffmpeg at test time.
// The stored folder must decode with ffmpeg, and a download cut off mid-way must
// resume after a restart without fetching any complete segment again.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "FakeHttpServer.h"
#include "TestEnv.h"
#include "downloads/BGSession.h"
#include "downloads/DownloadManager.h"
#include "downloads/Planner.h"
#include "platform/Files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }
int sh(const std::string& cmd) { return std::system(("cd /tmp && " + cmd + " >/dev/null 2>&1").c_str()); }

class FakeInhibitor : public SleepInhibitor {
 public:
  bool hold(const std::string&) override { return true; }
  void release() override {}
};

// Fixture streams, made once: plain TS (with a master playlist over it) and AES-128.
class EndToEnd : public ::testing::Test {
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
    env_.defaults().set("qv.prefs", nlohmann::json{{"lang", "en"}});
    for (const char* kind : {"plain", "aes"})
      for (const auto& e : fs::directory_iterator(dir() / kind)) serve(kind, e.path());
  }
  void TearDown() override { stop(); }

  void serve(const std::string& kind, const fs::path& file, std::chrono::milliseconds delay = 0ms) {
    testsupport::FakeResponse r;
    r.body = *plat::readFile(file);
    r.delay = delay;
    server_.on("/" + kind + "/" + file.filename().string(), r);
  }

  // One process start: a manager with the real planner and a transfer queue of its own.
  DownloadManager& launch() {
    BGSession::Options o;
    o.rootDir = [] { return DownloadManager::rootDir(); };
    session_ = std::make_unique<BGSession>(o);
    DownloadManager::Deps d;
    d.planner = &HlsPlanner::shared();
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
  bool decodes(const std::string& id) {
    return sh("ffmpeg -v error -allowed_extensions ALL -i " + q(dm_->folder(id) / "index.m3u8") +
              " -f null -") == 0;
  }

  testsupport::TestEnv env_;
  testsupport::FakeHttpServer server_;
  FakeInhibitor inhibitor_;
  KeepAlive keepAlive_{&inhibitor_};
  plat::NotificationCenter center_;
  std::unique_ptr<BGSession> session_;
  std::unique_ptr<DownloadManager> dm_;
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
    ASSERT_TRUE(waitFor(*id, DLStatus::done)) << c.kind << " " << dm.item(*id)->error.value_or("");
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
  auto [result, id] = dm.start({server_.url("/plain/media.m3u8")}, "cut", "https://page.example/cut",
                               nlohmann::json::object());
  ASSERT_TRUE(env_.exec().waitUntil([&] { return dm.item(*id)->completed >= 3; }, 20s, true));
  EXPECT_EQ(dm.item(*id)->status, DLStatus::downloading);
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
  ASSERT_TRUE(waitFor(*id, DLStatus::done)) << dm2.item(*id)->error.value_or("");
  EXPECT_EQ(server_.count("/plain/media.m3u8"), 1);  // the stored plan is reused
  for (size_t i = 0; i < segs.size(); ++i) {
    auto name = segs[i].filename().string();
    int after = server_.count("/plain/" + name) - before[name];
    EXPECT_EQ(after, i < 3 ? 0 : 1) << name;
  }
  EXPECT_TRUE(decodes(*id));
}

}  // namespace
