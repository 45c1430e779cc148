// The segment transfer queue against a loopback server: the limit of eight,
// retries ahead of the waiting segments, per-response checks, the MPEG-TS
// clean-up, cancellation per item, that no partial body ever carries a
// segment's name, and the pause of the transfers while the disk is behind
// (also across a kill).
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "FakeHttpServer.h"
#include "RequestGate.h"
#include "TestEnv.h"
#include "downloads/BGSession.h"
#include "downloads/Planner.h"
#include "platform/Executor.h"
#include "platform/Files.h"
#include "store/LibraryStore.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FakeHttpServer;
using testsupport::FakeRequest;
using testsupport::FakeResponse;

const std::string kA = "0A1B2C3D-0000-4000-8000-00000000000A";
const std::string kB = "0A1B2C3D-0000-4000-8000-00000000000B";

std::string tsBody(size_t packets, char fill = 'p') {
  std::string s;
  for (size_t i = 0; i < packets; ++i) s += std::string(1, '\x47') + std::string(187, fill);
  return s;
}

std::string segName(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "seg%05d.ts", i);
  return b;
}

// Segment `i` of the slow-disk tests: `repeat` copies of a run of 349 packets
// filled with a letter of its own (65,612 bytes), so a mixed or cut file shows.
std::string bigUnit(int i) { return tsBody(349, static_cast<char>('a' + i % 26)); }
std::string bigSegment(int i, std::size_t repeat) {
  std::string s;
  const std::string unit = bigUnit(i);
  for (std::size_t k = 0; k < repeat; ++k) s += unit;
  return s;
}
void serveBig(FakeHttpServer& server, int count, std::size_t repeat) {
  for (int i = 0; i < count; ++i) {
    FakeResponse r;
    r.body = bigUnit(i);
    r.repeat = repeat;
    server.on("/big" + std::to_string(i), r);
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

// Resident memory of this process, in bytes.
std::int64_t residentBytes() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

struct Report {
  enum Kind { Done, Http, Error } kind;
  BGSession::Desc desc;
  std::int64_t size = 0;
  int status = 0;
  std::optional<std::string> url;
  std::string error;
};

class Recorder : public BGSession::Listener {
 public:
  void segmentDone(const BGSession::Desc& d, std::int64_t size) override {
    reports.push_back({Report::Done, d, size, 0, std::nullopt, ""});
  }
  void segmentHTTPError(const BGSession::Desc& d, int status, const std::optional<std::string>& url) override {
    reports.push_back({Report::Http, d, 0, status, url, ""});
  }
  void segmentError(const BGSession::Desc& d, const std::optional<std::string>& url, std::exception_ptr e) override {
    std::string what;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
    }
    reports.push_back({Report::Error, d, 0, 0, url, what});
  }
  const Report* find(const std::string& local) const {
    for (const auto& r : reports)
      if (r.desc.local == local) return &r;
    return nullptr;
  }
  std::vector<Report> reports;
};

using Gate = testsupport::RequestGate;

class BGSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.defaults().set("qv.prefs", {{"lang", "en"}});
    fs::create_directories(root_.path() / kA);
    fs::create_directories(root_.path() / kB);
  }
  void TearDown() override {
    gate_.openAll();
    flushes_.openAll();
    writes_.openAll();
    session_.reset();
  }

  BGSession& session(BGSession::Options o = {}) {
    if (!o.rootDir) o.rootDir = [p = root_.path()] { return p; };
    o.syncFiles = true;
    session_ = std::make_unique<BGSession>(o);
    session_->setListener(&rec_);
    return *session_;
  }
  bool waitReports(size_t n) {
    return env_.exec().waitUntil([&] { return rec_.reports.size() >= n; }, std::chrono::seconds(20));
  }
  std::vector<DLEntry> entries(const std::string& prefix, int from, int to) {
    std::vector<DLEntry> out;
    for (int i = from; i < to; ++i) out.push_back({server_.url(prefix + std::to_string(i)), segName(i)});
    return out;
  }
  std::vector<std::string> filesIn(const std::string& id) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_.path() / id)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A session whose flushes wait in flushes_, with `n` (at most eight)
  // segments of item A: the first answer's file is flushing and the other
  // n - 1, answered after it, wait for the next batch. The flush of `failing`
  // fails.
  bool heldFlushes(int n, const std::string& failing = "") {
    gateAll("/f", tsBody(2));
    BGSession::Options o;
    o.syncWorkers = 4;
    o.flush = [this, failing](int, const fs::path& file) {
      const std::string name = file.filename().string();
      flushes_.enter(name);
      return !failing.empty() && name.find(failing) != std::string::npos ? EIO : 0;
    };
    auto& s = session(o);
    s.enqueue(kA, entries("/f", 0, n), headers_, true, 0, 1);
    const auto wait = [&](auto condition) { return env_.exec().waitUntil(condition, std::chrono::seconds(10)); };
    if (!wait([&] { return gate_.inside() == n; })) return false;
    gate_.release(1);
    if (!wait([&] { return flushes_.inside() == 1; })) return false;
    gate_.openAll();
    return wait([&] { return s.awaitingFlush() == n - 1; });
  }
  // A session with `n` segments of item A, then `n` of item B, every answer
  // held: true once eight have reached the server.
  bool twoItemsHeld(int n) {
    gateAll("/a", tsBody(2));
    gateAll("/b", tsBody(2));
    auto& s = session();
    s.enqueue(kA, entries("/a", 0, n), headers_, true, 0, 1);
    s.enqueue(kB, entries("/b", 0, n), headers_, true, 0, 1);
    return env_.exec().waitUntil([&] { return gate_.inside() == 8; }, std::chrono::seconds(10));
  }
  void gateAll(const std::string& prefix, const std::string& body) {
    for (int i = 0; i < 40; ++i)
      server_.onHandler(prefix + std::to_string(i), [this, body](const FakeRequest& r) {
        FakeResponse a;
        a.body = body;
        return gate_.pass(r, a);
      });
  }

  testsupport::TestEnv env_;
  testsupport::TempDir root_;
  FakeHttpServer server_;
  Gate gate_;
  Gate flushes_;  // for tests that hold the flushes of finished bodies
  Gate writes_;   // for tests that hold the writes of bodies
  Recorder rec_;
  std::unique_ptr<BGSession> session_;
  const plat::HttpHeaders headers_ = {{"User-Agent", "UA/2"}, {"Referer", "https://p.example/"},
                                      {"Origin", "https://p.example"}};
};

TEST_F(BGSessionTest, EightAtOnceAndRetriesGoFirst) {
  gateAll("/a", tsBody(2));
  server_.onHandler("/retry", [this](const FakeRequest& r) {
    FakeResponse a;
    a.body = tsBody(2);
    return gate_.pass(r, a);
  });
  auto& s = session();
  s.enqueue(kA, entries("/a", 0, 20), headers_, false, 0, 7);
  ASSERT_TRUE(env_.exec().waitUntil([&] { return gate_.inside() == 8; }, std::chrono::seconds(10)));
  EXPECT_EQ(s.running(), 8);
  auto waiting = s.waitingDescs();
  ASSERT_EQ(waiting.size(), 12u);
  EXPECT_EQ(waiting.front(), kA + "|seg00008.ts|0|0|7");
  EXPECT_EQ(waiting.back(), kA + "|seg00019.ts|0|0|7");

  // A retry goes ahead of the twelve waiting segments.
  s.enqueue(kA, {{server_.url("/retry"), "seg00030.ts"}}, headers_, false, 1, 7);
  EXPECT_EQ(s.waitingDescs().front(), kA + "|seg00030.ts|0|1|7");
  gate_.release(1);
  ASSERT_TRUE(env_.exec().waitUntil([&] { return gate_.arrivals().size() == 9; }, std::chrono::seconds(10)));
  EXPECT_EQ(gate_.arrivals()[8], "/retry");

  gate_.openAll();
  ASSERT_TRUE(waitReports(21));
  EXPECT_EQ(gate_.peak(), 8);
  for (const auto& r : rec_.reports) {
    EXPECT_EQ(r.kind, Report::Done) << r.desc.local << " " << r.error;
    EXPECT_EQ(r.desc.generation, 7u);
    EXPECT_EQ(r.size, 376);
  }
  EXPECT_EQ(filesIn(kA).size(), 21u);  // no temporary file left beside them
  // Segments carry the user agent and referrer, not the origin.
  for (const auto& r : server_.requests()) {
    EXPECT_EQ(r.header("User-Agent"), "UA/2");
    EXPECT_EQ(r.header("Referer"), "https://p.example/");
    EXPECT_EQ(r.header("Origin"), "");
    EXPECT_EQ(r.header("Cache-Control"), "");
    EXPECT_EQ(r.header("Pragma"), "");
  }
  EXPECT_EQ(s.running(), 0);
}

// Two items that wait share the eight: a freed place goes to the item with
// the fewest transfers on the wire (among equals, the one whose turn came
// longest ago), so an item queued behind another one's long list starts as
// soon as one transfer ends, not after that list. The server answers the
// requests in the order the test opens them.
TEST_F(BGSessionTest, ItemsThatWaitTakeTurnsForTheEight) {
  ASSERT_TRUE(twoItemsHeld(12));
  auto& s = *session_;
  // A came first, to a free queue: its first eight (in whatever order the
  // connections reach the server).
  auto first = gate_.arrivals();
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"/a0", "/a1", "/a2", "/a3", "/a4", "/a5", "/a6", "/a7"}));
  struct Step {
    std::string answered, next;
  };
  const Step steps[] = {
      {"/a0", "/b0"}, {"/a1", "/b1"}, {"/a2", "/b2"}, {"/a3", "/b3"},  // B has fewer on the wire
      {"/b0", "/b4"},                                                  // 4 of A, 3 of B
      {"/a4", "/a8"},                                                  // 3 of A, 4 of B
      {"/b1", "/b5"}, {"/a5", "/a9"},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    gate_.open(steps[i].answered);
    ASSERT_TRUE(env_.exec().waitUntil([&] { return gate_.arrivals().size() == 9 + i; }, std::chrono::seconds(10)))
        << steps[i].answered;
    EXPECT_EQ(gate_.arrivals().back(), steps[i].next) << "after " << steps[i].answered;
  }
  // A retry goes first among its item's transfers, at the item's turn.
  s.enqueue(kB, {{server_.url("/b30"), segName(30)}}, headers_, true, 1, 1);
  gate_.open("/b2");
  ASSERT_TRUE(env_.exec().waitUntil([&] { return gate_.arrivals().size() == 17; }, std::chrono::seconds(10)));
  EXPECT_EQ(gate_.arrivals().back(), "/b30");

  gate_.openAll();
  ASSERT_TRUE(waitReports(25));
  for (const auto& r : rec_.reports) EXPECT_EQ(r.kind, Report::Done) << r.desc.local << " " << r.error;
  EXPECT_EQ(filesIn(kA).size(), 12u);
  EXPECT_EQ(filesIn(kB).size(), 13u);
  EXPECT_EQ(gate_.peak(), 8);
}

// An item whose eight transfers drip (2 KB/s each, above the speed floor) or
// stall (no answer at all) frees no place: turns alone would keep a second
// item waiting as long as the first one's server cares to. The second item,
// from another server, gets its half of the eight once it has waited the
// moment the queue allows (on the main clock), and is done at its own pace
// while the first one still drips; the first one's surplus comes back after.
class BGShareTest : public BGSessionTest {
 protected:
  void secondItemGetsItsShare(bool drip) {
    FakeHttpServer slow, fast;
    FakeResponse slowAnswer;
    slowAnswer.body = tsBody(4000);  // 752,000 bytes: minutes at 2 KB/s
    if (drip) {
      slowAnswer.chunkBytes = 512;
      slowAnswer.chunkPause = std::chrono::milliseconds(250);
    } else {
      slowAnswer.delay = std::chrono::minutes(10);  // no answer until the server goes
    }
    for (int i = 0; i < 12; ++i) slow.on("/a" + std::to_string(i), slowAnswer);
    for (int i = 0; i < 12; ++i)
      fast.onHandler("/b" + std::to_string(i), [this](const FakeRequest& r) {
        FakeResponse a;
        a.body = tsBody(20);
        return gate_.pass(r, a);  // held, to count them on the wire
      });
    BGSession::Options o;
    auto& s = session(o);
    std::vector<DLEntry> a, b;
    for (int i = 0; i < 12; ++i) {
      a.push_back({slow.url("/a" + std::to_string(i)), segName(i)});
      b.push_back({fast.url("/b" + std::to_string(i)), segName(i)});
    }
    s.enqueue(kA, a, headers_, true, 0, 1);
    ASSERT_TRUE(slow.waitForCount("/a7", 1, std::chrono::seconds(20)));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(slow.waitForCount("/a" + std::to_string(i), 1, std::chrono::seconds(20)));
    s.enqueue(kB, b, headers_, true, 0, 1);
    env_.exec().runPending();
    // B waits whole behind A's eight.
    EXPECT_EQ(s.waitingDescs().size(), 4u + 12u);
    EXPECT_EQ(fast.requests().size(), 0u);

    // A moment on the main clock (well within 3 s): half of the eight are B's.
    ASSERT_LE(o.yieldAfter, std::chrono::milliseconds(3000));
    env_.exec().advance(o.yieldAfter);
    ASSERT_TRUE(env_.exec().waitUntil([&] { return gate_.inside() == 4 && s.gaveWay().first == 4; },
                                      std::chrono::seconds(20)));
    EXPECT_EQ(s.backlog().onTheWire, 8);

    gate_.openAll();
    ASSERT_TRUE(env_.exec().waitUntil(
        [&] {
          return std::count_if(rec_.reports.begin(), rec_.reports.end(),
                               [](const Report& r) { return r.desc.id == kB; }) == 12;
        },
        std::chrono::seconds(20)));
    for (const auto& r : rec_.reports) {
      EXPECT_EQ(r.desc.id, kB);  // A's transfers still drip or stall
      EXPECT_EQ(r.kind, Report::Done) << r.desc.local << " " << r.error;
    }
    EXPECT_EQ(gate_.peak(), 4);  // B never took more than its share while A had transfers waiting
    // B is done: A takes the eight again, the four that gave way first.
    ASSERT_TRUE(env_.exec().waitUntil(
        [&] { return s.backlog().onTheWire == 8 && s.waitingDescs().size() == 4u; }, std::chrono::seconds(20)));
    session_.reset();  // before the servers go
  }
};

TEST_F(BGShareTest, AnItemWhoseTransfersDripCannotKeepAnotherWaiting) { secondItemGetsItsShare(true); }
TEST_F(BGShareTest, AnItemWhoseTransfersStallCannotKeepAnotherWaiting) { secondItemGetsItsShare(false); }

// A surplus transfer that gives way keeps what it fetched: the next try asks
// for the rest with a range and takes it only when the answer holds exactly
// that rest; a server that ignores the range (or answers another one) has the
// segment fetched whole again. Either way the segment is stored whole, once,
// as the first try it still is. Each of A's eight sends a first part and
// holds; B's four segments then make four of them give way. The bodies start
// with bytes the strip removes, cut before or after the strip window.
TEST_F(BGSessionTest, ATransferThatGivesWayKeepsWhatItFetchedWhereTheServerAllows) {
  enum class Rest { honoured, ignored, other };
  struct Case {
    const char* name;
    Rest rest;
    std::size_t first;   // bytes of the first answer before it holds
    bool piece = false;  // the segment is a piece of a larger file
  } cases[] = {
      {"ranges honoured, the strip decided", Rest::honoured, 10000},
      {"ranges honoured, the strip not decided yet", Rest::honoured, 4000},
      {"ranges honoured, a piece of a larger file", Rest::honoured, 10000, true},
      {"ranges ignored", Rest::ignored, 10000},
      {"another range answered", Rest::other, 10000},
  };
  const std::string ts = tsBody(400);  // 75,200 bytes
  const std::string junk = "\x89PNG\r\n\x1a\n";
  // Per case, what its server handlers use; kept until the end, as the
  // handlers of answers that gave way may still be on their way out.
  struct Served {
    Gate held;  // the first answers, after their first part
    std::mutex mu;
    std::map<std::string, std::vector<std::string>> ranges;  // per path, the Range of each request
  };
  std::vector<std::unique_ptr<Served>> served;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.reports.clear();
    fs::remove_all(root_.path() / kA);
    fs::create_directories(root_.path() / kA);
    FakeHttpServer other;
    served.push_back(std::make_unique<Served>());
    Gate& held = served.back()->held;
    std::mutex& mu = served.back()->mu;
    auto& ranges = served.back()->ranges;
    // A piece: bytes [188, 188 + 2 * first) of the file, a whole number of first parts.
    const std::string file = c.piece ? ts : junk + ts;
    const std::size_t at = c.piece ? 188 : 0;
    const std::size_t length = c.piece ? 2 * c.first : file.size();
    const std::string want = c.piece ? ts.substr(at, length) : ts;
    for (int i = 0; i < 8; ++i)
      server_.onHandler("/s" + std::to_string(i), [&held, &mu, &ranges, file, c, at](const FakeRequest& r) {
        std::size_t tries;
        {
          std::lock_guard lock(mu);
          ranges[r.path].push_back(r.header("Range"));
          tries = ranges[r.path].size();
        }
        FakeResponse a;
        a.body = file;
        if (!r.header("Range").empty()) a.status = 206;  // the server library cuts the body to it
        if (tries == 1) {
          a.chunkBytes = c.first;
          a.beforeChunk = [&held, at, first = c.first, path = r.path](std::size_t sent) {
            if (sent == at + first) held.enter(path);
          };
          return a;
        }
        if (r.header("Range").empty() || c.rest == Rest::honoured) return a;
        a.headers = {{"Transfer-Encoding", "chunked"}};  // sent as it is
        if (c.rest == Rest::other) {
          a.headers.emplace_back("Content-Range", "bytes 0-" + std::to_string(file.size() - 1) + "/" +
                                                      std::to_string(file.size()));
        } else {
          a.status = 200;
        }
        return a;
      });
    FakeResponse quick;
    quick.body = tsBody(3);
    std::vector<DLEntry> b;
    for (int i = 0; i < 4; ++i) {
      other.on("/b" + std::to_string(i), quick);
      b.push_back({other.url("/b" + std::to_string(i)), segName(i)});
    }
    std::atomic<int> pieces{0};
    BGSession::Options o;
    o.pieceBytes = c.first;  // a first part is one piece, written (or kept as the strip's head) at once
    o.beforeWrite = [&pieces](std::size_t) { ++pieces; };
    auto& s = session(o);
    std::vector<DLEntry> a;
    for (int i = 0; i < 8; ++i) {
      std::string url = server_.url("/s" + std::to_string(i));
      if (c.piece) url += "#bytes=" + std::to_string(at) + "-" + std::to_string(at + length - 1);
      a.push_back({url, segName(i)});
    }
    s.enqueue(kA, a, headers_, true, 0, 1);
    ASSERT_TRUE(env_.exec().waitUntil([&] { return held.inside() == 8 && pieces >= 8; }, std::chrono::seconds(20)));
    s.enqueue(kB, b, headers_, true, 0, 1);
    env_.exec().runPending();
    env_.exec().advance(o.yieldAfter);
    ASSERT_TRUE(waitReports(4));
    held.openAll();
    ASSERT_TRUE(waitReports(12));
    env_.exec().runPending();
    ASSERT_EQ(rec_.reports.size(), 12u);
    for (const auto& r : rec_.reports) {
      EXPECT_EQ(r.kind, Report::Done) << r.desc.local << " " << r.error;
      EXPECT_EQ(r.desc.attempt, 0);  // giving way is no failed try
    }
    for (int i = 0; i < 8; ++i)
      EXPECT_TRUE(plat::readFile(root_.path() / kA / segName(i)).value_or("") == want) << segName(i);
    EXPECT_EQ(filesIn(kA).size(), 8u);  // nothing kept is left behind
    EXPECT_EQ(s.gaveWay(), (std::pair<std::int64_t, std::int64_t>{4, 4}));

    // What each segment's tries asked for.
    std::lock_guard lock(mu);
    int cameBack = 0;
    for (const auto& [path, asked] : ranges) {
      const std::string firstRange =
          c.piece ? "bytes=" + std::to_string(at) + "-" + std::to_string(at + length - 1) : "";
      EXPECT_EQ(asked.front(), firstRange) << path;
      if (asked.size() == 1) continue;
      ++cameBack;
      // The rest: from where the kept bytes end to the segment's last byte.
      const std::string rest = asked[1];
      ASSERT_EQ(rest.rfind("bytes=", 0), 0u) << path << " " << rest;
      const std::size_t dash = rest.find('-');
      const std::size_t from = std::stoul(rest.substr(6, dash - 6));
      EXPECT_EQ(from, at + c.first) << path;
      EXPECT_EQ(rest.substr(dash + 1), std::to_string(at + length - 1)) << path;
      // Another range answered: the segment starts over, as a first request.
      EXPECT_EQ(asked.size(), c.rest == Rest::other ? 3u : 2u) << path;
      if (c.rest == Rest::other) {
        EXPECT_EQ(asked[2], firstRange) << path;
      }
    }
    EXPECT_EQ(cameBack, 4);
  }
}

// An item cancelled while transfers that gave way wait: what they kept goes
// with them.
TEST_F(BGSessionTest, ACancelledItemLeavesNothingOfWhatGaveWay) {
  FakeHttpServer other;
  Gate held;
  const std::string body = tsBody(400);
  for (int i = 0; i < 8; ++i)
    server_.onHandler("/s" + std::to_string(i), [&](const FakeRequest& r) {
      FakeResponse a;
      a.body = body;
      a.chunkBytes = 10000;
      a.beforeChunk = [&held, path = r.path](std::size_t) { held.enter(path); };
      return a;
    });
  for (int i = 0; i < 8; ++i)
    other.onHandler("/b" + std::to_string(i), [this](const FakeRequest& r) {
      FakeResponse a;
      a.body = tsBody(3);
      return gate_.pass(r, a);
    });
  std::atomic<int> pieces{0};
  BGSession::Options o;
  o.pieceBytes = 10000;
  o.beforeWrite = [&pieces](std::size_t) { ++pieces; };
  auto& s = session(o);
  s.enqueue(kA, entries("/s", 0, 8), headers_, true, 0, 1);
  ASSERT_TRUE(env_.exec().waitUntil([&] { return held.inside() == 8 && pieces >= 8; }, std::chrono::seconds(20)));
  std::vector<DLEntry> b;
  for (int i = 0; i < 8; ++i) b.push_back({other.url("/b" + std::to_string(i)), segName(i)});
  s.enqueue(kB, b, headers_, true, 0, 1);
  env_.exec().advance(o.yieldAfter);
  // B holds the four places; A's four that gave way wait with what they kept.
  ASSERT_TRUE(env_.exec().waitUntil(
      [&] { return gate_.inside() == 4 && s.waitingDescs().size() == 4u + 4u && filesIn(kA).size() == 8u; },
      std::chrono::seconds(20)));
  bool cancelled = false;
  s.cancel(kA, [&] { cancelled = true; });
  held.openAll();
  ASSERT_TRUE(env_.exec().waitUntil([&] { return cancelled; }, std::chrono::seconds(20)));
  EXPECT_TRUE(filesIn(kA).empty());
  gate_.openAll();
  ASSERT_TRUE(waitReports(8));
  env_.exec().runPending();
  for (const auto& r : rec_.reports) EXPECT_EQ(r.desc.id, kB);
  EXPECT_TRUE(filesIn(kA).empty());
}

TEST_F(BGSessionTest, EachAnswerIsCheckedAndReportedOnce) {
  const std::string ts = tsBody(3);
  FakeResponse ok;
  ok.body = ts;
  FakeResponse junk;  // bytes ahead of the sync pattern
  junk.body = "\x89PNG\r\n\x1a\n" + ts;
  const std::string longTs = tsBody(100);  // longer than the strip window
  FakeResponse longJunk;
  longJunk.body = "\x89PNG\r\n\x1a\n" + std::string(92, 'j') + longTs;
  FakeResponse partial;
  partial.status = 206;
  partial.body = ts;
  FakeResponse empty;
  FakeResponse onlyJunk;  // nothing but what the strip keeps: too short to strip
  onlyJunk.body = "xyz";
  FakeResponse cut;  // the connection closes in the middle of the body
  cut.body = tsBody(50);
  cut.truncateAt = 1000;
  FakeResponse page;  // a login page answered with 200 in place of the segment
  page.body = "\xEF\xBB\xBF\r\n  <!DOCTYPE html><html><body>Please sign in</body></html>";
  page.contentType = "text/html";
  FakeResponse pageThenTs;  // markup ahead of real packets: the strip keeps the packets
  pageThenTs.body = "<html>" + std::string(500, ' ') + "</html>" + ts;
  FakeResponse notFound;
  notFound.status = 404;
  notFound.body = "gone";
  FakeResponse err;
  err.status = 503;
  err.body = "busy";
  const std::vector<std::pair<std::string, FakeResponse>> answers = {
      {"/ok", ok},       {"/junk", junk},       {"/long-junk", longJunk}, {"/partial", partial},
      {"/empty", empty}, {"/short", onlyJunk},  {"/cut", cut},            {"/page", page},
      {"/page-ts", pageThenTs}, {"/404", notFound}, {"/503", err}};

  struct Case {
    std::string path;
    bool fix;
    Report::Kind kind;
    std::string file;  // content expected on disk ("" = no file)
    int status = 0;
    std::string error = {};
  };
  const std::vector<Case> cases = {
      {"/ok", true, Report::Done, ts},
      {"/junk", true, Report::Done, ts},
      {"/junk", false, Report::Done, junk.body},  // a plan with keys: left as received
      {"/long-junk", true, Report::Done, longTs},
      {"/partial", true, Report::Done, ts},
      {"/short", true, Report::Done, "xyz"},
      {"/empty", true, Report::Error, "", 0, "Received an empty segment"},
      {"/cut", true, Report::Error, ""},
      {"/page", true, Report::Error, "", 0, "the server answered with a web page, not a segment"},
      {"/page", false, Report::Done, page.body},  // a plan with keys: left as received
      {"/page-ts", true, Report::Done, ts},
      {"/404", true, Report::Http, "", 404},
      {"/503", false, Report::Http, "", 503},
      {"/unrouted-but-file-scheme", true, Report::Error, ""},
  };
  // The same answers whole, and sent in small pieces while the writers are
  // behind (every piece holds its transfer until it is written): the strip
  // window then spans many pieces.
  BGSession::Options small;
  small.pieceBytes = 100;
  small.maxUnwrittenBytes = 0;
  for (const bool paced : {false, true}) {
    SCOPED_TRACE(paced ? "small pieces, writers behind" : "whole bodies");
    for (auto [path, answer] : answers) {
      if (paced) {
        answer.chunkBytes = 100;
        answer.chunkPause = std::chrono::milliseconds(1);
      }
      server_.on(path, answer);
    }
    const BGSession::Options options = paced ? small : BGSession::Options{};
    rec_.reports.clear();
    fs::remove_all(root_.path() / kA);
    fs::create_directories(root_.path() / kA);
    auto& s = session(options);
    for (size_t i = 0; i < cases.size(); ++i) {
      std::string url = server_.url(cases[i].path);
      if (i + 1 == cases.size()) url = "file:///etc/hostname";
      s.enqueue(kA, {{url, segName(static_cast<int>(i))}}, headers_, cases[i].fix, 0, 1);
    }
    ASSERT_TRUE(waitReports(cases.size()));
    env_.exec().advance(std::chrono::milliseconds(100));
    EXPECT_EQ(rec_.reports.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      const auto* r = rec_.find(segName(static_cast<int>(i)));
      ASSERT_NE(r, nullptr) << c.path;
      EXPECT_EQ(r->kind, c.kind) << c.path << " " << r->error;
      EXPECT_EQ(r->status, c.status) << c.path;
      if (!c.error.empty()) {
        EXPECT_EQ(r->error, c.error) << c.path;
      }
      if (c.kind != Report::Done) {
        EXPECT_TRUE(r->url.has_value()) << c.path;
      }
      const auto onDisk = plat::readFile(root_.path() / kA / segName(static_cast<int>(i)));
      if (c.file.empty()) {
        EXPECT_FALSE(onDisk.has_value()) << c.path;
      } else {
        EXPECT_TRUE(onDisk.value_or("<none>") == c.file) << c.path;
        EXPECT_EQ(r->size, static_cast<std::int64_t>(c.file.size())) << c.path;
      }
    }
    // Only complete segments are in the folder: no partial or temporary file.
    for (const auto& name : filesIn(kA)) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
  }
}

TEST_F(BGSessionTest, CancelStopsOneItemOnly) {
  ASSERT_TRUE(twoItemsHeld(6));
  auto& s = *session_;

  std::map<std::string, int> counts;
  s.taskCounts([&](std::map<std::string, int> c) { counts = std::move(c); });
  ASSERT_TRUE(env_.exec().waitUntil([&] { return !counts.empty(); }));
  EXPECT_EQ(counts, (std::map<std::string, int>{{kA, 6}, {kB, 6}}));

  bool cancelled = false;
  s.cancel(kA, [&] { cancelled = true; });
  for (const auto& d : s.waitingDescs()) EXPECT_EQ(d.rfind(kB + "|", 0), 0u) << d;
  // The running transfers of A end without waiting for their answers.
  ASSERT_TRUE(env_.exec().waitUntil([&] { return cancelled; }, std::chrono::seconds(10)));
  EXPECT_EQ(s.running(), 6);  // B's six, started in A's place
  gate_.openAll();
  ASSERT_TRUE(waitReports(6));
  env_.exec().waitUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(rec_.reports.size(), 6u);
  for (const auto& r : rec_.reports) {
    EXPECT_EQ(r.desc.id, kB);
    EXPECT_EQ(r.kind, Report::Done);
  }
  EXPECT_TRUE(filesIn(kA).empty());
  EXPECT_EQ(filesIn(kB).size(), 6u);
}

TEST_F(BGSessionTest, ACancelledBodyThatArrivesLateIsNeverWritten) {
  // The rest of the answer comes while the cancel is under way (the server
  // holds it until then): nothing of it lands.
  server_.onHandler("/slow", [this](const FakeRequest&) {
    FakeResponse a;
    a.body = tsBody(20);
    a.chunkPause = std::chrono::milliseconds(1);
    a.beforeChunk = [this](std::size_t) { gate_.enter("/slow"); };
    return a;
  });
  auto& s = session();
  s.enqueue(kA, {{server_.url("/slow"), "seg00000.ts"}}, headers_, true, 0, 1);
  ASSERT_TRUE(env_.exec().waitUntil([&] { return gate_.inside() == 1; }, std::chrono::seconds(10)));
  bool done = false;
  s.cancel(kA, [&] { done = true; });
  gate_.openAll();
  ASSERT_TRUE(env_.exec().waitUntil([&] { return done; }, std::chrono::seconds(10)));
  EXPECT_TRUE(filesIn(kA).empty());
  EXPECT_TRUE(rec_.reports.empty());

  // After the cancel the item's next run works as usual.
  FakeResponse ok;
  ok.body = tsBody(2);
  server_.on("/ok", ok);
  s.enqueue(kA, {{server_.url("/ok"), "seg00000.ts"}}, headers_, true, 0, 2);
  ASSERT_TRUE(waitReports(1));
  EXPECT_EQ(rec_.reports[0].kind, Report::Done);
  EXPECT_EQ(rec_.reports[0].desc.generation, 2u);
}

// Files finished while a flush runs gather and are flushed together next, side
// by side; a segment gets its name and its report only once its flush is over,
// and a failed flush is a write error with no file left.
TEST_F(BGSessionTest, FilesFinishedDuringAFlushAreFlushedTogetherAndCountOnlyOnceFlushed) {
  ASSERT_TRUE(heldFlushes(4, segName(3)));
  env_.exec().runPending();
  EXPECT_TRUE(rec_.reports.empty());
  for (const auto& name : filesIn(kA)) EXPECT_TRUE(store::isPartName(name)) << name;

  flushes_.release(1);
  ASSERT_TRUE(env_.exec().waitUntil([&] { return flushes_.inside() == 3; }, std::chrono::seconds(10)));
  EXPECT_EQ(session_->flushBatches(), (std::pair<std::int64_t, std::int64_t>{2, 4}));
  flushes_.openAll();
  ASSERT_TRUE(waitReports(4));
  for (const auto& r : rec_.reports) {
    EXPECT_EQ(r.kind, r.desc.local == segName(3) ? Report::Error : Report::Done) << r.desc.local;
    if (r.kind == Report::Error) {
      EXPECT_NE(r.error.find("cannot write the segment"), std::string::npos) << r.error;
    }
  }
  EXPECT_EQ(filesIn(kA), (std::vector<std::string>{segName(0), segName(1), segName(2)}));
}

// A cancel's completion waits for the flushes under way: by then none of the
// item's earlier bodies can still get a name (a removal of the folder that
// follows the completion finds nothing arriving after it).
TEST_F(BGSessionTest, ACancelWaitsForTheFlushesUnderWay) {
  ASSERT_TRUE(heldFlushes(3));
  auto& s = *session_;
  bool cancelled = false;
  s.cancel(kA, [&] { cancelled = true; });
  env_.exec().waitUntil([&] { return cancelled; }, std::chrono::milliseconds(300));
  EXPECT_FALSE(cancelled);
  flushes_.openAll();
  ASSERT_TRUE(env_.exec().waitUntil([&] { return cancelled; }, std::chrono::seconds(10)));
  EXPECT_TRUE(filesIn(kA).empty());
  env_.exec().runPending();
  EXPECT_TRUE(rec_.reports.empty());
}

TEST_F(BGSessionTest, LeftoversOfACrashAreSweptAndNeverCount) {
  const fs::path folder = root_.path() / kA;
  ASSERT_TRUE(plat::writeAtomic(folder / ".seg00000.ts.17.part", "torn"));
  ASSERT_TRUE(plat::writeAtomic(folder / ".seg00001.ts.3.cut.part", "torn"));
  FakeResponse ok;
  ok.body = tsBody(2);
  server_.on("/ok", ok);
  auto& s = session();
  s.enqueue(kA, {{server_.url("/ok"), "seg00002.ts"}}, headers_, true, 0, 1);
  ASSERT_TRUE(waitReports(1));
  EXPECT_EQ(filesIn(kA), std::vector<std::string>{"seg00002.ts"});
}

TEST_F(BGSessionTest, FailuresOutsideTheAnswer) {
  FakeResponse big;
  big.body = tsBody(40);  // 7520 bytes
  server_.on("/big", big);
  FakeResponse ok;
  ok.body = tsBody(2);
  server_.on("/ok", ok);
  BGSession::Options o;
  o.maxSegmentBytes = 4000;
  auto& s = session(o);
  // Over the size cap.
  s.enqueue(kA, {{server_.url("/big"), "seg00000.ts"}}, headers_, true, 0, 1);
  // The item's folder is gone: a report all the same, so nothing waits for ever.
  const std::string gone = "0A1B2C3D-0000-4000-8000-0000000000FF";
  server_.on("/ok-gone", ok);
  s.enqueue(gone, {{server_.url("/ok-gone"), "seg00000.ts"}}, headers_, true, 0, 1);
  // Names that are not ours never become paths.
  s.enqueue(kA, {{server_.url("/ok"), "../../escape.ts"}}, headers_, true, 0, 1);
  s.enqueue("../" + kA, {{server_.url("/ok"), "seg00001.ts"}}, headers_, true, 0, 1);
  ASSERT_TRUE(waitReports(4));
  for (const auto& r : rec_.reports) {
    EXPECT_EQ(r.kind, Report::Error) << r.desc.id << " " << r.desc.local;
    if (r.desc.id == kA && r.desc.local == "seg00000.ts") {
      EXPECT_EQ(r.error, "A segment is larger than 4000 bytes: this is not a video segment");
    }
  }
  EXPECT_TRUE(filesIn(kA).empty());
  EXPECT_FALSE(fs::exists(root_.path() / gone));
  EXPECT_FALSE(fs::exists(root_.path().parent_path() / "escape.ts"));
  EXPECT_EQ(server_.count("/ok"), 0);  // the bad names were never requested
}

// A segment server that drips a byte now and then fails the transfer on the
// session's speed floor, long before its idle time-out or deadline.
TEST_F(BGSessionTest, ADrippingSegmentFailsOnTheSpeedFloor) {
  FakeResponse drip;
  drip.body = tsBody(1);
  drip.chunkBytes = 1;
  drip.chunkPause = std::chrono::milliseconds(100);  // 10 bytes/s, 19 s in all
  server_.on("/drip", drip);
  BGSession::Options o;
  o.minSpeed = {1024, std::chrono::seconds(1)};
  auto& s = session(o);
  s.enqueue(kA, {{server_.url("/drip"), "seg00000.ts"}}, headers_, true, 0, 1);
  ASSERT_TRUE(waitReports(1));
  EXPECT_EQ(rec_.reports[0].kind, Report::Error) << rec_.reports[0].error;
  EXPECT_TRUE(filesIn(kA).empty());
}

TEST_F(BGSessionTest, ByteRangePieces) {
  std::string whole = tsBody(10);
  FakeResponse file;
  file.body = whole;
  server_.on("/all.ts", file);
  auto& s = session();
  s.enqueue(kA,
            {{server_.url("/all.ts") + "#bytes=0-375", "seg00000.ts"},
             {server_.url("/all.ts") + "#bytes=376-1879", "seg00001.ts"}},
            headers_, true, 0, 1);
  ASSERT_TRUE(waitReports(2));
  EXPECT_EQ(plat::readFile(root_.path() / kA / "seg00000.ts").value_or(""), whole.substr(0, 376));
  EXPECT_EQ(plat::readFile(root_.path() / kA / "seg00001.ts").value_or(""), whole.substr(376, 1504));
  // The report names the address as queued, so a retry asks for the same piece.
  for (const auto& r : server_.requests()) EXPECT_EQ(r.header("Range").rfind("bytes=", 0), 0u);
}

// A disk slower than a fast server. With every write held, the transfers pause
// once the bytes not yet written pass the bound, so the process holds about
// the bound however much the server could send. With the writes free and the
// flushes held, no transfer starts while the files waiting for a flush are at
// their bound, and none of them has its segment name yet. Once flushed, every
// segment is whole and named. (Test-sized bounds: 4 MiB and 4 files.)
TEST_F(BGSessionTest, ADiskSlowerThanTheNetworkPausesTheTransfersAtTheBound) {
  constexpr std::int64_t kBound = 4 << 20;
  constexpr std::int64_t kPiece = 256 << 10;
  constexpr int kSegments = 16;
  constexpr std::size_t kRepeat = 64;  // 4.2 MB a segment, 67 MB in all
  // Memory the pause may hold beyond the bytes it counts: connections, the
  // threads' stacks, the allocator's own.
  constexpr std::int64_t kSlack = 16 << 20;
  serveBig(server_, kSegments, kRepeat);
  BGSession::Options o;
  o.pieceBytes = static_cast<std::size_t>(kPiece);
  o.maxUnwrittenBytes = kBound;
  o.maxUnflushedFiles = 4;
  o.beforeWrite = [this](std::size_t) { writes_.enter("write"); };
  o.flush = [this](int, const fs::path& file) {
    flushes_.enter(file.filename().string());
    return 0;
  };
  auto& s = session(o);
  const std::int64_t before = residentBytes();
  std::int64_t peakUnwritten = 0, peakResident = before;
  int peakUnnamed = 0;
  const auto sample = [&] {
    const auto b = s.backlog();
    peakUnwritten = std::max(peakUnwritten, b.unwrittenBytes);
    peakUnnamed = std::max(peakUnnamed, b.unnamedFiles);
    peakResident = std::max(peakResident, residentBytes());
  };
  const auto waitFor = [&](auto condition) {
    return env_.exec().waitUntil(
        [&] {
          sample();
          return condition();
        },
        std::chrono::seconds(60));
  };
  // Nothing moves for a while: no new request, no byte counted, no report.
  const auto stays = [&](const char* phase) {
    const size_t requests = server_.requests().size();
    const auto backlog = s.backlog();
    env_.exec().waitUntil([&] { return sample(), false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(server_.requests().size(), requests) << phase;
    EXPECT_EQ(s.backlog().unwrittenBytes, backlog.unwrittenBytes) << phase;
    EXPECT_TRUE(rec_.reports.empty()) << phase;
    for (const auto& name : filesIn(kA)) EXPECT_TRUE(store::isPartName(name)) << phase << " " << name;
  };
  s.enqueue(kA, entries("/big", 0, kSegments), headers_, true, 0, 1);

  // The writer is stuck: every transfer on the wire is held past the bound.
  ASSERT_TRUE(waitFor([&] {
    const auto b = s.backlog();
    return b.unwrittenBytes > kBound && b.onTheWire > 0 && b.held == b.onTheWire;
  }));
  stays("writes held");
  EXPECT_LE(peakUnwritten, kBound + 8 * kPiece);
  EXPECT_LE(peakResident - before, kBound + 8 * kPiece + kSlack);

  // The writes go on, the flushes do not: files wait for their flush with
  // their temporary names, and at the bound no transfer starts (those on the
  // wire end, or stay held until the flushes catch up).
  writes_.openAll();
  ASSERT_TRUE(waitFor([&] {
    const auto b = s.backlog();
    return b.unnamedFiles >= 4 && b.unwrittenBytes == 0 && b.held == b.onTheWire && !s.waitingDescs().empty();
  }));
  stays("flushes held");
  EXPECT_GE(flushes_.inside(), 1);
  // A transfer starts only below the bound; those already on the wire may end
  // past it.
  EXPECT_LE(peakUnnamed, o.maxUnflushedFiles - 1 + 8);

  flushes_.openAll();
  ASSERT_TRUE(waitFor([&] { return rec_.reports.size() >= static_cast<size_t>(kSegments); }));
  EXPECT_LE(peakUnwritten, kBound + 8 * kPiece);
  // (The address sanitizer keeps freed memory resident for a while, so there
  // the bytes written count however soon they were freed.)
  if (!kAddressSanitizer) {
    EXPECT_LE(peakResident - before, kBound + 8 * kPiece + kSlack);
  }
  for (const auto& r : rec_.reports) {
    ASSERT_EQ(r.kind, Report::Done) << r.desc.local << " " << r.error;
    const int i = std::stoi(r.desc.local.substr(3, 5));
    EXPECT_EQ(r.size, static_cast<std::int64_t>(bigSegment(i, kRepeat).size())) << r.desc.local;
    EXPECT_TRUE(plat::readFile(root_.path() / kA / r.desc.local) == bigSegment(i, kRepeat)) << r.desc.local;
  }
  EXPECT_EQ(filesIn(kA).size(), static_cast<size_t>(kSegments));  // no temporary file left
  EXPECT_EQ(s.backlog().unnamedFiles, 0);
}

// The threads of this process.
int threadCount() {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The child of the kill test: its own server and queue; two segments are
// stored, then the writer stops for good a few pieces into the next ones and
// the transfers pause at the bound. Says so on `ready` and waits for its end.
[[noreturn]] void runUntilPausedAndWait(const fs::path& root, int ready, std::size_t repeat) {
  plat::ManualExecutor exec;
  plat::MainExecutor::setMain(&exec);
  FakeHttpServer server;
  serveBig(server, 16, repeat);
  std::atomic<int> pieces{0};
  std::atomic<bool> holdWrites{false};
  BGSession::Options o;
  o.rootDir = [root] { return root; };
  o.syncFiles = true;
  o.pieceBytes = 128 << 10;
  o.maxUnwrittenBytes = 2 << 20;
  o.maxSegmentBytes = 1 << 30;  // no preference store in the child
  o.beforeWrite = [&](std::size_t) {
    if (holdWrites && ++pieces > 3)
      for (;;) ::pause();  // the disk never comes back
  };
  Recorder rec;
  BGSession s(o);
  s.setListener(&rec);
  std::vector<DLEntry> all;
  for (int i = 0; i < 16; ++i) all.push_back({server.url("/big" + std::to_string(i)), segName(i)});
  s.enqueue(kA, {all.begin(), all.begin() + 2}, {}, true, 0, 1);
  if (!exec.waitUntil([&] { return rec.reports.size() == 2; }, std::chrono::seconds(60))) ::_exit(2);
  holdWrites = true;
  s.enqueue(kA, {all.begin() + 2, all.end()}, {}, true, 0, 1);
  const bool paused = exec.waitUntil(
      [&] {
        const auto b = s.backlog();
        return b.unwrittenBytes > o.maxUnwrittenBytes && b.onTheWire > 0 && b.held == b.onTheWire;
      },
      std::chrono::seconds(60));
  if (!paused) ::_exit(3);
  const char byte = 'p';
  if (::write(ready, &byte, 1) != 1) ::_exit(4);
  for (;;) ::pause();
}

// A process killed (SIGKILL) while its transfers wait for a slow disk loses no
// named segment: the named ones are whole, everything else is a temporary
// file, and the next process sweeps those and fetches the rest.
TEST(BGSessionKill, AKillDuringThePauseLosesNoNamedSegment) {
  constexpr std::size_t kRepeat = 16;  // 1 MB a segment
  testsupport::TempDir root;
  const fs::path folder = root.path() / kA;
  fs::create_directories(folder);
  // The queue runs in a child forked while this process has no other thread,
  // so nothing in the child waits for a thread that was not copied.
  ASSERT_EQ(threadCount(), 1);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    runUntilPausedAndWait(root.path(), ready[1], kRepeat);
  }
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char byte = 0;
  const bool paused = ::poll(&p, 1, 120000) == 1 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(paused) << "the child did not reach the pause (status " << status << ")";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  // What the kill left: the two stored segments, whole, and temporary files.
  int parts = 0;
  std::vector<std::string> named;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (store::isPartName(name)) {
      ++parts;
      continue;
    }
    named.push_back(name);
    const int i = std::stoi(name.substr(3, 5));
    EXPECT_TRUE(plat::readFile(e.path()) == bigSegment(i, kRepeat)) << name;
  }
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (std::vector<std::string>{segName(0), segName(1)}));
  EXPECT_GE(parts, 1);  // the kill caught a body half-written

  // The next process: its first transfer of the item sweeps the leftovers.
  testsupport::TestEnv env;
  FakeHttpServer server;
  serveBig(server, 16, kRepeat);
  Recorder rec;
  BGSession::Options o;
  o.rootDir = [&root] { return root.path(); };
  o.syncFiles = true;
  BGSession s(o);
  s.setListener(&rec);
  std::vector<DLEntry> missing;
  for (int i = 2; i < 16; ++i) missing.push_back({server.url("/big" + std::to_string(i)), segName(i)});
  s.enqueue(kA, missing, {}, true, 0, 1);
  ASSERT_TRUE(env.exec().waitUntil([&] { return rec.reports.size() == missing.size(); }, std::chrono::seconds(60)));
  for (const auto& r : rec.reports) EXPECT_EQ(r.kind, Report::Done) << r.desc.local << " " << r.error;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(names[i], segName(i));
    EXPECT_TRUE(plat::readFile(folder / segName(i)) == bigSegment(i, kRepeat)) << segName(i);
  }
  EXPECT_EQ(server.count("/big0") + server.count("/big1"), 0);  // the stored ones were not fetched again
}

}  // namespace
