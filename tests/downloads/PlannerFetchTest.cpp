// The planner against a loopback server: candidate probing, variant choice,
// status checks, the single-file fetch with its retries on virtual time, and
// cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include "FakeHttpServer.h"
#include "TestEnv.h"
#include "downloads/DownloadRules.h"
#include "downloads/Planner.h"
#include "platform/Files.h"

namespace {

using testsupport::FakeHttpServer;
using testsupport::FakeResponse;

FakeResponse text(const std::string& body, int status = 200) {
  FakeResponse r;
  r.status = status;
  r.body = body;
  r.contentType = "application/vnd.apple.mpegurl";
  return r;
}

// A media playlist of `n` segments of `seconds` each.
std::string media(int n, double seconds) {
  std::string s = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n";
  for (int i = 0; i < n; ++i) s += "#EXTINF:" + std::to_string(seconds) + ",\ns" + std::to_string(i) + ".ts\n";
  return s + "#EXT-X-ENDLIST\n";
}

const Planner::Headers kHeaders = {{"User-Agent", "UA/1"}, {"Referer", "https://site.example/"},
                                   {"Origin", "https://site.example"}};

class PlannerFetchTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.defaults().set("qv.prefs", {{"lang", "en"}}); }

  // Runs blocking planner work on a worker thread while this (main) thread runs
  // the executor, jumping its clock to each timer (retry waits) when idle.
  // Returns the error message ("" on success).
  std::string onWorker(const std::function<void(std::stop_token)>& work, std::stop_source stop = {}) {
    std::atomic<bool> done{false};
    std::exception_ptr error;
    std::thread t([&] {
      try {
        work(stop.get_token());
      } catch (...) {
        error = std::current_exception();
      }
      done = true;
    });
    const bool finished = env_.exec().waitUntil([&] { return done.load(); }, std::chrono::seconds(20), true);
    t.join();
    EXPECT_TRUE(finished);
    lastError_ = error;
    if (!error) return "";
    try {
      std::rethrow_exception(error);
    } catch (const DLError& e) {
      return e.message();  // in the language of now
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  bool lastWasFatal() const {
    try {
      if (lastError_) std::rethrow_exception(lastError_);
    } catch (const DLError& e) {
      return e.fatal;
    } catch (...) {
    }
    return false;
  }
  template <typename E>
  bool lastIs() const {
    try {
      if (lastError_) std::rethrow_exception(lastError_);
    } catch (const E&) {
      return true;
    } catch (...) {
    }
    return false;
  }

  testsupport::TestEnv env_;
  FakeHttpServer server_;
  std::exception_ptr lastError_;
};

TEST_F(PlannerFetchTest, MasterPlaylistGoesToItsHighestVariant) {
  server_.on("/master.m3u8", text("#EXTM3U\n"
                                  "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nlow/index.m3u8\n"
                                  "#EXT-X-STREAM-INF:BANDWIDTH=2800000,AVERAGE-BANDWIDTH=1\nhigh/index.m3u8\n"
                                  "#EXT-X-STREAM-INF:BANDWIDTH=1400000\nmid/index.m3u8\n"));
  server_.on("/high/index.m3u8", text(media(3, 4)));
  DLPlan plan;
  EXPECT_EQ(onWorker([&](std::stop_token st) { plan = Planner::makePlan(server_.url("/master.m3u8"), kHeaders, st); }),
            "");
  EXPECT_EQ(plan.playlistURL, server_.url("/high/index.m3u8"));
  ASSERT_EQ(plan.segments.size(), 3u);
  EXPECT_EQ(plan.segments[2].remote, server_.url("/high/s2.ts"));
  EXPECT_DOUBLE_EQ(plan.duration, 12);
  // Two requests, each with the three playlist headers.
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("User-Agent"), "UA/1");
    EXPECT_EQ(r.header("Referer"), "https://site.example/");
    EXPECT_EQ(r.header("Origin"), "https://site.example");
  }
}

TEST_F(PlannerFetchTest, NestedMasterIsReadAsMediaWithoutAThirdRequest) {
  server_.on("/a.m3u8", text("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nb.m3u8\n"));
  server_.on("/b.m3u8", text("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nc.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=2\nd.m3u8\n"));
  DLPlan plan;
  EXPECT_EQ(onWorker([&](std::stop_token st) { plan = Planner::makePlan(server_.url("/a.m3u8"), kHeaders, st); }), "");
  ASSERT_EQ(plan.segments.size(), 2u);
  EXPECT_EQ(plan.segments[0].remote, server_.url("/c.m3u8"));
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(PlannerFetchTest, CandidateChoice) {
  struct Case {
    std::string name;
    std::vector<double> seconds;  // one candidate per entry (10 segments of seconds/10)
    size_t want;                  // index of the plan returned
  };
  const std::vector<Case> cases = {
      {"1.0 s longer is not enough", {100, 101}, 0},
      {"more than 1.0 s longer replaces", {100, 101.5}, 1},
      {"compared with the kept plan", {100, 101.5, 102}, 1},
      {"shorter never replaces", {100, 50, 100.9}, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> candidates;
    for (size_t i = 0; i < c.seconds.size(); ++i) {
      const std::string path = "/" + c.name.substr(0, 3) + std::to_string(i) + ".m3u8";
      server_.on(path, text(media(10, c.seconds[i] / 10)));
      candidates.push_back(server_.url(path));
    }
    DLPlan plan;
    EXPECT_EQ(onWorker([&](std::stop_token st) { plan = Planner::choosePlan(candidates, kHeaders, st); }), "");
    EXPECT_EQ(plan.playlistURL, candidates[c.want]) << c.name;
  }
}

TEST_F(PlannerFetchTest, OnlySixCandidatePlacesAreProbed) {
  std::vector<std::string> candidates;
  for (int i = 0; i < 8; ++i) {
    const std::string path = "/c" + std::to_string(i) + ".m3u8";
    server_.on(path, text(media(2, 1 + i * 10)));  // each one clearly longer
    candidates.push_back(server_.url(path));
  }
  candidates[2] = "not an address";  // uses up its place
  candidates[3] = "file:///etc/passwd.m3u8";
  DLPlan plan;
  EXPECT_EQ(onWorker([&](std::stop_token st) { plan = Planner::choosePlan(candidates, kHeaders, st); }), "");
  EXPECT_EQ(plan.playlistURL, candidates[5]);
  EXPECT_EQ(server_.requests().size(), 4u);
  EXPECT_EQ(server_.count("/c6.m3u8") + server_.count("/c7.m3u8"), 0);
}

TEST_F(PlannerFetchTest, CandidateErrors) {
  server_.on("/ok.m3u8", text(media(2, 5)));
  server_.on("/drm.m3u8", text("#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\"\n#EXTINF:5,\na.ts\n"));
  server_.on("/html", text("<html><body>hello</body></html>"));
  server_.on("/gone.m3u8", text("", 410));
  server_.on("/busy.m3u8", text("", 503));
  server_.on("/bad-master.m3u8", text("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nftp://h/v.m3u8\n"));
  server_.on("/utf16.m3u8", text(std::string("#EXTM3U\n\xff\xfe\n", 11)));
  server_.on("/late.m3u8", text("# made by a tool\n#EXTM3U\n#EXTINF:3,\na.ts\n"));
  server_.on("/bom.m3u8", text("\xEF\xBB\xBF#EXTM3U\n#EXTINF:3,\na.ts\n"));
  // Over the playlist cap (64 KiB here; every other body is far below it).
  env_.defaults().set(Planner::kMaxPlaylistBytesKey, 64 * 1024);
  server_.on("/huge.m3u8", text(media(4000, 1)));
  const auto u = [&](const char* p) { return server_.url(p); };
  // The messages in both languages, whether a single fetch stops at once
  // (fatal) and whether trying the item again could mend it (retryable).
  struct Case {
    std::vector<std::string> candidates;
    std::string en, zh;  // "" when a plan comes back
    bool fatal;
    bool retryable = true;
  };
  const std::string expired = "Video link expired (HTTP 410). Open the page again and play the video, then add its "
                              "new playlist address with the same page address and click Download to resume";
  const std::string expiredZh =
      "视频链接过期了 (HTTP 410)。重新打开网页播放这部片，把它新的播放列表地址和原来的网页地址一起填入，再点击「下载」，会接着下";
  const std::string busy = "Server error HTTP 503. Click Resume later to retry";
  const std::string busyZh = "服务器错误 HTTP 503，稍后点击「继续」重试";
  const std::string drm = "This video is DRM-protected (SAMPLE-AES) and can't be downloaded";
  const std::string drmZh = "这部片有 DRM 加密 (SAMPLE-AES)，无法下载";
  const std::string notList =
      "Invalid playlist (not m3u8). A playlist address ends in .m3u8 or is what the page's player loads";
  const std::string notListZh = "视频列表格式不对 (不是 m3u8)。播放列表地址以 .m3u8 结尾，或是网页播放器加载的地址";
  const std::string notFound =
      "Video not found. Open the page and play the video, then add the playlist address it loads";
  const std::string notFoundZh = "没找到视频，请先打开网页播放这部片，再填入它加载的播放列表地址";
  const std::string huge = "The playlist is larger than 64 KiB: this is not a video playlist";
  const std::string hugeZh = "视频列表大于 64 KiB：这不是视频的播放列表";
  const std::vector<Case> cases = {
      {{u("/ok.m3u8"), u("/missing.m3u8")}, "", "", false},
      // "#EXTM3U" anywhere will do; a byte-order mark is not a line of its own.
      {{u("/late.m3u8")}, "", "", false},
      {{u("/bom.m3u8")}, "", "", false},
      // The last error wins: an earlier DRM error is not preferred.
      {{u("/drm.m3u8"), u("/busy.m3u8")}, busy, busyZh, false},
      {{u("/busy.m3u8"), u("/drm.m3u8")}, drm, drmZh, true, true},  // the busy one may mend
      {{u("/drm.m3u8")}, drm, drmZh, true, false},
      {{u("/gone.m3u8")}, expired, expiredZh, true},
      {{u("/html")}, notList, notListZh, false, false},
      {{u("/utf16.m3u8")}, notList, notListZh, false, false},
      {{u("/html"), u("/drm.m3u8")}, drm, drmZh, true, false},
      {{u("/busy.m3u8"), u("/html")}, notList, notListZh, false, true},
      {{u("/bad-master.m3u8")}, "Couldn't read video quality list", "解析清晰度失败", false},
      // Over the cap is final, its own message, not a network error to resume.
      {{u("/huge.m3u8")}, huge, hugeZh, true, false},
      {{u("/html"), u("/huge.m3u8")}, huge, hugeZh, true, false},
      {{u("/busy.m3u8"), u("/huge.m3u8")}, huge, hugeZh, true, true},  // the busy one may mend
      {{u("/huge.m3u8"), u("/busy.m3u8")}, busy, busyZh, false, true},
      {{}, notFound, notFoundZh, false, false},
      {{"", "nope", "file:///x.m3u8"}, notFound, notFoundZh, false, false},
  };
  for (const char* lang : {"en", "zh"}) {
    env_.defaults().set("qv.prefs", {{"lang", lang}});
    for (const auto& c : cases) {
      const std::string where = std::string(lang) + " " + (c.candidates.empty() ? "" : c.candidates[0]);
      DLPlan plan;
      EXPECT_EQ(onWorker([&](std::stop_token st) { plan = Planner::choosePlan(c.candidates, kHeaders, st); }),
                std::string(lang) == "en" ? c.en : c.zh)
          << where;
      EXPECT_EQ(lastWasFatal(), c.fatal) << where;
      EXPECT_EQ(dlrules::isRetryable(lastError_), c.retryable) << where;
      if (c.en.empty()) {
        EXPECT_EQ(plan.segments.size(), c.candidates[0] == u("/ok.m3u8") ? 2u : 1u);
        EXPECT_EQ(plan.localPlaylist.find('\xEF'), std::string::npos);
      }
    }
  }
}

TEST_F(PlannerFetchTest, PlaylistBodiesAreCapped) {
  env_.defaults().set(Planner::kMaxPlaylistBytesKey, 1000);
  server_.on("/big.m3u8", text(media(200, 1)));
  server_.on("/small.m3u8", text(media(2, 1)));
  EXPECT_EQ(onWorker([&](std::stop_token st) { Planner::getText(server_.url("/big.m3u8"), kHeaders, st); }),
            "The playlist is larger than 1000 bytes: this is not a video playlist");
  ASSERT_TRUE(lastIs<DLError>());
  EXPECT_TRUE(lastWasFatal());
  EXPECT_FALSE(dlrules::isRetryable(lastError_));
  EXPECT_EQ(onWorker([&](std::stop_token st) { Planner::getText(server_.url("/small.m3u8"), kHeaders, st); }), "");
}

// A server that keeps sending a little now and then never trips the idle
// time-out; the whole-request deadline (a setting, small here) ends playlist
// and key requests anyway, as timed out. The deadline runs from the request's
// start, so it leaves a busy machine time to bring the request to the server;
// the drip outlasts it many times over.
TEST_F(PlannerFetchTest, DrippingServersMeetTheDeadline) {
  env_.defaults().set(Planner::kFetchDeadlineKey, 1000);
  FakeResponse drip = text("#EXTM3U\n" + std::string(200 * 1024, '#') + "\n" + media(2, 1));
  drip.chunkPause = std::chrono::milliseconds(30);  // 1 KiB per step: six seconds in all
  server_.on("/drip.m3u8", drip);
  FakeResponse dripKey = drip;
  dripKey.contentType = "application/octet-stream";
  server_.on("/drip.key", dripKey);
  const auto timedOut = [&] {
    try {
      if (lastError_) std::rethrow_exception(lastError_);
    } catch (const NetError& e) {
      return e.code == plat::HttpErrorCode::TimedOut;
    } catch (...) {
    }
    return false;
  };

  onWorker([&](std::stop_token st) { Planner::choosePlan({server_.url("/drip.m3u8")}, kHeaders, st); });
  EXPECT_TRUE(timedOut());
  EXPECT_EQ(server_.count("/drip.m3u8"), 1);

  // The key fetch tries four times, each ended by the deadline, then gives up.
  testsupport::TempDir dir;
  onWorker([&](std::stop_token st) { Planner::fetch(server_.url("/drip.key"), dir / "key0.bin", kHeaders, false, st); });
  EXPECT_TRUE(timedOut());
  EXPECT_EQ(server_.count("/drip.key"), 4);
  EXPECT_FALSE(std::filesystem::exists(dir / "key0.bin"));
}

TEST_F(PlannerFetchTest, FetchRetriesOnVirtualTime) {
  struct Case {
    std::string name;
    std::vector<FakeResponse> answers;
    std::string error;
    int requests;
    int waitedMs;
  };
  FakeResponse empty;
  FakeResponse ok;
  ok.body = "0123456789abcdef";
  FakeResponse err500 = text("", 500);
  FakeResponse cut;  // the connection closes in the middle of the body
  cut.body = "0123456789";
  cut.truncateAt = 3;
  // Over the cap (the playlist cap serves keys and maps too): final at once.
  env_.defaults().set(Planner::kMaxPlaylistBytesKey, 4000);
  FakeResponse huge;
  huge.body = std::string(5000, 'k');
  const std::vector<Case> cases = {
      {"404 is fatal", {text("", 404)},
       "Video link expired (HTTP 404). Open the page again and play the video, then add its new playlist address with the same page address and click Download to resume", 1, 0},
      {"500 four times", {err500}, "Server error HTTP 500. Click Resume later to retry", 4, 7000},
      {"empty four times", {empty}, "Received an empty segment", 4, 7000},
      {"third try succeeds", {err500, cut, ok}, "", 3, 2100},
      {"over the cap is final", {huge}, "The key file is larger than 4000 bytes: this is not a video key", 1, 0},
  };
  for (const auto& c : cases) {
    const std::string path = "/k-" + std::to_string(&c - cases.data());
    server_.onSequence(path, c.answers);
    testsupport::TempDir dir;
    const auto start = env_.exec().elapsed();
    std::int64_t n = -1;
    EXPECT_EQ(onWorker([&](std::stop_token st) {
                n = Planner::fetch(server_.url(path), dir / "key0.bin", kHeaders, false, st);
              }),
              c.error)
        << c.name;
    EXPECT_EQ(server_.count(path), c.requests) << c.name;
    EXPECT_EQ((env_.exec().elapsed() - start).count(), c.waitedMs) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(n, 16);
      EXPECT_EQ(plat::readFile(dir / "key0.bin").value_or(""), "0123456789abcdef");
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir / "key0.bin")) << c.name;
    }
  }
}

TEST_F(PlannerFetchTest, FetchSendsUserAgentAndRefererOnly) {
  FakeResponse key;
  key.body = "K";
  server_.on("/key", key);
  testsupport::TempDir dir;
  EXPECT_EQ(onWorker([&](std::stop_token st) { Planner::fetch(server_.url("/key"), dir / "k", kHeaders, false, st); }),
            "");
  const auto r = server_.requests().at(0);
  EXPECT_EQ(r.header("User-Agent"), "UA/1");
  EXPECT_EQ(r.header("Referer"), "https://site.example/");
  EXPECT_EQ(r.header("Origin"), "");
  // Nor do cache directives go out: the client keeps no cache to bypass.
  EXPECT_EQ(r.header("Cache-Control"), "");
  EXPECT_EQ(r.header("Pragma"), "");
}

TEST_F(PlannerFetchTest, FetchKeepsWhatStoodThereOnFailureAndStripsWhenAsked) {
  testsupport::TempDir dir;
  ASSERT_TRUE(plat::writeAtomic(dir / "init0.mp4", "old"));
  server_.on("/fail", text("", 403));
  onWorker([&](std::stop_token st) { Planner::fetch(server_.url("/fail"), dir / "init0.mp4", kHeaders, false, st); });
  EXPECT_EQ(plat::readFile(dir / "init0.mp4").value_or(""), "old");

  std::string ts;
  for (int i = 0; i < 3; ++i) ts += std::string(1, '\x47') + std::string(187, 'p');
  FakeResponse junk;
  junk.body = "JUNK!" + ts;
  server_.on("/seg", junk);
  std::int64_t n = 0;
  EXPECT_EQ(onWorker([&](std::stop_token st) { n = Planner::fetch(server_.url("/seg"), dir / "s.ts", kHeaders, true, st); }),
            "");
  EXPECT_EQ(n, static_cast<std::int64_t>(ts.size()));
  EXPECT_EQ(plat::readFile(dir / "s.ts").value_or(""), ts);
}

// A key file is stored only when it holds the 16 bytes of an AES-128 key: a
// sign-in page or a short answer in its place fails the fetch (after its
// retries) and leaves no key behind.
TEST_F(PlannerFetchTest, KeysOtherThanSixteenBytesAreRefused) {
  testsupport::TempDir dir;
  FakeResponse page;
  page.body = "<html><body>Please sign in</body></html>";
  page.contentType = "text/html";
  server_.on("/page.key", page);
  server_.on("/short.key", text("abc"));
  server_.on("/good.key", text("0123456789abcdef"));
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/page.key", "the key is 40 bytes, not 16"},
      {"/short.key", "the key is 3 bytes, not 16"},
      {"/good.key", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::filesystem::path to = dir / ("key" + std::to_string(i) + ".bin");
    EXPECT_EQ(onWorker([&](std::stop_token st) { Planner::fetch(server_.url(cases[i].path), to, kHeaders, false, st); }),
              cases[i].error)
        << cases[i].path;
    EXPECT_EQ(std::filesystem::exists(to), cases[i].error.empty()) << cases[i].path;
  }
  EXPECT_EQ(server_.count("/page.key"), 4) << "a bad answer is retried like a lost connection";
  // Other files fetched the same way keep any size.
  EXPECT_EQ(onWorker([&](std::stop_token st) { Planner::fetch(server_.url("/short.key"), dir / "init0.mp4", kHeaders, false, st); }),
            "");
  EXPECT_EQ(plat::readFile(dir / "init0.mp4").value_or(""), "abc");
}

TEST_F(PlannerFetchTest, ByteRangeMarkerBecomesARangeRequest) {
  FakeResponse whole;
  whole.body = "0123456789";
  server_.on("/file.mp4", whole);
  testsupport::TempDir dir;
  EXPECT_EQ(onWorker([&](std::stop_token st) {
              Planner::fetch(server_.url("/file.mp4") + "#bytes=2-5", dir / "init0.mp4", kHeaders, false, st);
            }),
            "");
  EXPECT_EQ(server_.requests().at(0).header("Range"), "bytes=2-5");
  EXPECT_EQ(plat::readFile(dir / "init0.mp4").value_or(""), "2345");

  // A server that ignores the range: the piece is cut out of the whole body.
  server_.onHandler("/norange.mp4", [](const testsupport::FakeRequest&) {
    FakeResponse r;
    r.body = "abcdefghij";
    r.headers = {{"Transfer-Encoding", "chunked"}};  // streamed: no range handling in the server
    return r;
  });
  EXPECT_EQ(onWorker([&](std::stop_token st) {
              Planner::fetch(server_.url("/norange.mp4") + "#bytes=3-4", dir / "init1.mp4", kHeaders, false, st);
            }),
            "");
  EXPECT_EQ(plat::readFile(dir / "init1.mp4").value_or(""), "de");
}

TEST_F(PlannerFetchTest, NonHttpAddressesAreNeverRequested) {
  testsupport::TempDir dir;
  const auto secret = dir / "secret";
  ASSERT_TRUE(plat::writeAtomic(secret, "do not copy"));
  onWorker([&](std::stop_token st) { Planner::fetch("file://" + secret.string(), dir / "key0.bin", kHeaders, false, st); });
  EXPECT_TRUE(lastIs<NetError>());
  EXPECT_FALSE(std::filesystem::exists(dir / "key0.bin"));
  EXPECT_EQ(env_.exec().elapsed().count(), 0);  // refused at once, no retries

  // A redirect to a local file is refused by the client.
  FakeResponse redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", "file://" + secret.string()}};
  server_.on("/redirect.m3u8", redirect);
  onWorker([&](std::stop_token st) { Planner::getText(server_.url("/redirect.m3u8"), kHeaders, st); });
  EXPECT_TRUE(lastIs<NetError>());
}

TEST_F(PlannerFetchTest, CancellationEndsWaitsAndRequests) {
  server_.on("/500", text("", 500));
  FakeResponse slow = text(media(1, 1));
  slow.delay = std::chrono::hours(1);  // only the stop can end the request
  server_.on("/slow.m3u8", slow);
  testsupport::TempDir dir;

  // Stopped during the first retry wait.
  std::stop_source stop;
  env_.exec().post([] {});
  std::atomic<bool> done{false};
  std::exception_ptr error;
  std::thread t([&] {
    try {
      Planner::fetch(server_.url("/500"), dir / "k", kHeaders, false, stop.get_token());
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
  });
  ASSERT_TRUE(env_.exec().waitUntil([&] { return server_.count("/500") == 1 && env_.exec().pendingTimers() == 1; },
                                    std::chrono::seconds(60)));
  stop.request_stop();
  ASSERT_TRUE(env_.exec().waitUntil([&] { return done.load(); }, std::chrono::seconds(60)));
  t.join();
  lastError_ = error;
  EXPECT_TRUE(lastIs<Cancelled>());
  EXPECT_EQ(server_.count("/500"), 1);

  // Stopped while a playlist request is under way: it ends without the answer.
  std::stop_source stop2;
  std::thread canceller([&] {
    while (server_.count("/slow.m3u8") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop2.request_stop();
  });
  onWorker([&](std::stop_token st) { Planner::getText(server_.url("/slow.m3u8"), kHeaders, st); }, stop2);
  canceller.join();
  EXPECT_TRUE(lastIs<Cancelled>());
}

}  // namespace

// The size and time limits take a stored number of at least 1 (capped); any
// other stored value, including a small or negative number, keeps the default.
TEST(DownloadLimits, StoredValuesBelowOneKeepTheDefault) {
  testsupport::TestEnv env;
  struct Case {
    nlohmann::json stored;
    std::int64_t bytes;
  };
  const std::int64_t def = Planner::kDefaultMaxPlaylistBytes;
  const Case cases[] = {
      {nullptr, def}, {0, def},       {0.5, def},           {-5, def}, {"4096", def},
      {true, def},    {1, 1},         {2048.9, 2048},       {1e30, static_cast<std::int64_t>(9.0e18)},
  };
  for (const auto& c : cases) {
    if (c.stored.is_null()) env.defaults().remove(Planner::kMaxPlaylistBytesKey);
    else env.defaults().set(Planner::kMaxPlaylistBytesKey, c.stored);
    EXPECT_EQ(Planner::maxPlaylistBytes(), c.bytes) << c.stored.dump();
  }
}
