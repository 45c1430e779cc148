// The planner and the transfer queue together on real streams made by ffmpeg at
// test time: fMP4 with an initialisation map, byte-range playlists (one file
// holding every segment), and MPEG-TS segments with junk ahead of the sync
// pattern. The stored folder, with its local playlist, must decode with ffmpeg.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "FakeHttpServer.h"
#include "TestEnv.h"
#include "downloads/BGSession.h"
#include "downloads/Planner.h"
#include "platform/Files.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FakeHttpServer;
using testsupport::FakeResponse;

const std::string kId = "5E1F0000-0000-4000-8000-000000000001";

// Quotes a path for the shell, so blanks in it do not split the argument; a single quote inside
// the path would end the quoting early.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }
// Returns the raw status of std::system, where 0 means success. The && chain gives a non-zero
// status when the cd fails too.
int sh(const std::string& cmd) { return std::system(("cd /tmp && " + cmd + " >/dev/null 2>&1").c_str()); }

// Counts how segments end. download() waits for done + failed to reach the number of segments, so
// a failed segment ends the wait at once and does not run into the time limit.
class Counter : public BGSession::Listener {
 public:
  void segmentDone(const BGSession::Desc&, std::int64_t) override { ++done; }
  void segmentHTTPError(const BGSession::Desc&, int, const std::optional<std::string>&) override { ++failed; }
  void segmentError(const BGSession::Desc&, const std::optional<std::string>&, std::exception_ptr) override {
    ++failed;
  }
  int done = 0, failed = 0;
};

class PlannerStreams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    // One encode; every kind is cut from it without re-encoding.
    const fs::path source = dir() / "source.mp4";
    // With "-c copy" ffmpeg can cut only at key frames. The source has 10 frames a second and "-g
    // 10", so one falls on every second and six seconds give about six segments.
    const std::string hls = "ffmpeg -v error -y -i " + q(source) +
                            " -c copy -f hls -hls_time 1 -hls_list_size 0 -hls_playlist_type vod ";
    // All folders must exist beforehand: the ofstream that fills "junk" below creates files but no
    // directories.
    for (const char* k : {"fmp4", "range", "fmp4range", "plain", "junk"}) fs::create_directories(dir() / k);
    // The chain stops at the first command that fails and leaves ok_ false, which makes SetUp skip
    // each test.
    ok_ = sh("ffmpeg -v error -y -f lavfi -i testsrc=size=160x90:rate=10:duration=6 "
             "-f lavfi -i sine=frequency=440:duration=6 -c:v libx264 -preset ultrafast -g 10 "
             "-c:a aac -b:a 32k " + q(source)) == 0 &&
          sh(hls + "-hls_segment_type fmp4 -hls_segment_filename " + q(dir() / "fmp4" / "s%03d.m4s") + " " +
             q(dir() / "fmp4" / "media.m3u8")) == 0 &&
          sh(hls + "-hls_flags single_file " + q(dir() / "range" / "media.m3u8")) == 0 &&
          sh(hls + "-hls_segment_type fmp4 -hls_flags single_file " + q(dir() / "fmp4range" / "media.m3u8")) == 0 &&
          sh(hls + "-hls_segment_filename " + q(dir() / "plain" / "s%03d.ts") + " " +
             q(dir() / "plain" / "media.m3u8")) == 0;
    // SetUp loads and serves everything under dir(), so the uncut source must not stay there.
    fs::remove(source);
    // The same segments, each behind eight bytes of an image header.
    for (const auto& e : fs::directory_iterator(dir() / "plain")) {
      const std::string body = plat::readFile(e.path()).value_or("");
      const bool seg = e.path().extension() == ".ts";
      // The length is passed explicitly and must match the 8 bytes per segment that the junk test
      // adds back. The playlist is copied without a prefix, and its segment names now lead to the
      // prefixed copies.
      std::ofstream(dir() / "junk" / e.path().filename(), std::ios::binary)
          << (seg ? std::string("\x89PNG\r\n\x1a\n", 8) : std::string()) << body;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static const fs::path& dir() { return dir_->path(); }

  void SetUp() override {
    // Skipping returns from SetUp and the test body does not run, so a machine without a working
    // ffmpeg reports skips, not failures.
    if (!ok_) GTEST_SKIP() << "ffmpeg could not make the fixture";
    env_.defaults().set("qv.prefs", {{"lang", "en"}});
    // Every fixture file, served with byte ranges.
    for (const auto& e : fs::recursive_directory_iterator(dir())) {
      if (!e.is_regular_file()) continue;
      FakeResponse r;
      r.body = plat::readFile(e.path()).value_or("");
      // The address is the path below dir(), such as "/fmp4/media.m3u8", which is the form
      // download() asks for.
      server_.on("/" + fs::relative(e.path(), dir()).string(), r);
    }
  }

  // Plans, fetches the key/init files and the segments, writes "index.m3u8".
  // Returns the plan; the folder is store/<id>.
  DLPlan download(const std::string& kind) {
    // One test downloads two kinds under the same id; without emptying the folder, files of the
    // first could pass for those of the second.
    const fs::path folder = store_.path() / kId;
    fs::remove_all(folder);
    fs::create_directories(folder);
    DLPlan plan;
    std::atomic<bool> planned{false};
    std::string error;
    // Planning and the aux fetches run on their own thread while the test thread stays in
    // env_.exec(). An exception leaving a thread function would terminate the process, so its text
    // is carried out in error.
    std::thread worker([&] {
      try {
        plan = Planner::choosePlan({server_.url("/" + kind + "/media.m3u8")}, {}, {});
        for (const auto& e : plan.aux) Planner::fetch(e.remote, folder / e.local, {}, false, {});
      } catch (const std::exception& e) {
        error = e.what();
      }
      // Set after success and failure alike, so the wait below also ends when planning throws.
      planned = true;
    });
    env_.exec().waitUntil([&] { return planned.load(); }, std::chrono::seconds(20), true);
    // Only after the join may this thread read plan and error, which the worker wrote without a
    // lock.
    worker.join();
    EXPECT_EQ(error, "");
    BGSession::Options o;
    o.rootDir = [p = store_.path()] { return p; };
    BGSession session(o);
    Counter counter;
    session.setListener(&counter);
    // The fourth argument asks for the clean-up ahead of the sync pattern. It is true only without
    // key or init files, since encrypted or fMP4 segments need not begin with an MPEG-TS sync
    // byte.
    session.enqueue(kId, plan.segments, {}, plan.aux.empty(), 0, 1);
    const auto total = static_cast<int>(plan.segments.size());
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(env_.exec().waitUntil([&] { return counter.done + counter.failed == total; },
                                      std::chrono::seconds(20)));
    EXPECT_EQ(counter.failed, 0);
    EXPECT_TRUE(plat::writeAtomic(folder / "index.m3u8", plan.localPlaylist));
    return plan;
  }
  // Decodes the stored folder completely and throws the frames away; only the exit status counts.
  bool decodes() {
    return sh("ffmpeg -v error -allowed_extensions ALL -i " + q(store_.path() / kId / "index.m3u8") +
              " -f null -") == 0;
  }
  std::uintmax_t segmentBytes(const DLPlan& plan) {
    std::uintmax_t n = 0;
    for (const auto& e : plan.segments) n += fs::file_size(store_.path() / kId / e.local);
    return n;
  }

  static inline testsupport::TempDir* dir_ = nullptr;
  static inline bool ok_ = false;
  testsupport::TestEnv env_;
  testsupport::TempDir store_;
  FakeHttpServer server_;
};

TEST_F(PlannerStreams, Fmp4WithAnInitialisationMap) {
  const DLPlan plan = download("fmp4");
  ASSERT_EQ(plan.aux.size(), 1u);
  EXPECT_EQ(plan.aux[0].local, "init0.mp4");
  EXPECT_EQ(plan.segments.at(0).local, "seg00000.m4s");
  EXPECT_TRUE(decodes());
}

TEST_F(PlannerStreams, ByteRangePiecesAreFetchedOnceEach) {
  // In the fMP4 kind the initialisation piece is an aux file that segmentBytes() leaves out, so
  // the sum may stay below the whole file. Six segments each holding the full file would give six
  // times its size and break the upper bound; the lower one catches pieces that are mostly
  // missing.
  for (const std::string kind : {"range", "fmp4range"}) {
    const DLPlan plan = download(kind);
    ASSERT_GT(plan.segments.size(), 2u) << kind;
    EXPECT_EQ(plan.localPlaylist.find("BYTERANGE"), std::string::npos) << kind;
    // The pieces add up to the one file they came from, not to a copy per segment.
    const std::string file = kind == "range" ? "media.ts" : "media.m4s";
    const auto whole = fs::file_size(dir() / kind / file);
    EXPECT_LE(segmentBytes(plan), whole) << kind;
    EXPECT_GT(segmentBytes(plan) * 2, whole) << kind;
    EXPECT_TRUE(decodes()) << kind;
  }
}

TEST_F(PlannerStreams, JunkAheadOfTheSyncPatternIsStripped) {
  const DLPlan plan = download("junk");
  ASSERT_TRUE(plan.aux.empty());
  for (const auto& e : plan.segments) {
    const std::string body = plat::readFile(store_.path() / kId / e.local).value_or("");
    ASSERT_FALSE(body.empty());
    // 0x47 is the MPEG-TS sync byte, so the stored segment has to start on a packet.
    EXPECT_EQ(body[0], '\x47') << e.local;
  }
  // Proves that exactly the prefix went and no media bytes with it: for six segments, the stored
  // sizes plus 48 must equal the served sizes.
  EXPECT_EQ(segmentBytes(plan) + 8 * plan.segments.size(),
            [&] {
              std::uintmax_t n = 0;
              for (const auto& e : fs::directory_iterator(dir() / "junk"))
                if (e.path().extension() == ".ts") n += fs::file_size(e.path());
              return n;
            }());
  EXPECT_TRUE(decodes());
}

}  // namespace
