/*
 * Drives the HTTP session against scripted servers on the loopback address and checks how a
 * request ends: its answer or error code, and what the server really saw. The usual test scripts a
 * path, builds a request with get(), calls the blocking fetch() and compares; tests about timing,
 * cancelling or holding use start() and carry the result out of the callback through a promise.
 * Session callbacks run on the session's worker thread, so what they share with the test is
 * atomic, locked, or read after the result has arrived. Tables of cases set the variants of one
 * rule side by side, and two small tests cover the range parser and percent encoding.
 */
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/Executor.h"
#include "platform/Http.h"
#include "platform/HttpWait.h"
#include "platform/Installed.h"
#include "support/FakeHttpServer.h"
#include "support/TestEnv.h"

using namespace std::chrono_literals;
using plat::HttpErrorCode;
using plat::HttpRequest;
using plat::HttpResponse;
using plat::HttpSession;
using testsupport::FakeHttpServer;
using testsupport::FakeResponse;

namespace {

FakeResponse answer(std::string body, int status = 200) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The body is not empty, so a hop's body that leaked into the final answer would show: the
// redirect chain test expects exactly the 7 bytes of "the end".
FakeResponse redirect(const std::string& location, int status = 302) {
  FakeResponse r;
  r.status = status;
  r.headers = {{"Location", location}};
  r.body = "moved";
  return r;
}

// The seed is fixed, so a failure repeats with the same bytes. It also means that a shorter result
// is the beginning of a longer one: two calls in a test do not give unrelated data.
std::string randomBytes(std::size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// A file that cannot be opened reads as empty too, so a comparison with "" accepts both an empty
// file and an absent one.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives the numeric code and the message, so that a failed assertion shows which error came
// instead of just that one did.
std::string codeName(const std::optional<plat::HttpError>& e) {
  return e ? std::to_string(static_cast<int>(e->code)) + " (" + e->message + ")" : "no error";
}

// Records (received, expected) pairs reported by a request's progress callback.
struct ProgressLog {
  std::mutex mu;
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  // The returned function holds a pointer to this log, so the log must outlive the request that
  // reports to it.
  std::function<void(std::int64_t, std::int64_t)> callback() {
    return [this](std::int64_t r, std::int64_t e) {
      std::lock_guard lock(mu);
      calls.emplace_back(r, e);
    };
  }
};

// Counts requests a handler is answering at once. The first ones wait
// (bounded) until `target` of them are in flight, and every one lingers a
// little, so a limit that lets more through shows up as a peak above it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0;
  int peak = 0;
  int target;
  explicit Gate(int t) : target(t) {}

  // Runs on the server's handler threads, one call per request. The lock guards the counters but
  // is given up for the pause, so other requests can count themselves in meanwhile.
  FakeResponse pass() {
    std::unique_lock lock(mu);
    ++inFlight;
    peak = std::max(peak, inFlight);
    cv.notify_all();
    // Waits on the peak, not on the current count: the peak never falls, so a request that wakes
    // late still passes after the others have left. The two seconds free a request whose partner
    // never comes, and the peak then stays below the target for the test to see.
    cv.wait_for(lock, 2s, [&] { return peak >= target; });
    // Sleeping with the lock held would keep later arrivals from raising the count, and a limit
    // that lets too many through would go unseen.
    lock.unlock();
    std::this_thread::sleep_for(20ms);  // room for more requests to arrive if the limit leaks
    lock.lock();
    --inFlight;
    return answer("ok");
  }
};

// Each test gets a new fixture, so scripted paths, the request log and the session's connections
// do not carry over from one test to the next.
class HttpTest : public ::testing::Test {
 protected:
  // Sets the address alone; the remaining fields keep their defaults, and a test changes just
  // those it is about.
  HttpRequest get(const std::string& path) {
    HttpRequest r;
    r.url = server.url(path);
    return r;
  }

  FakeHttpServer server;
  HttpSession session;  // declared last: stopped before the server goes away
};

}  // namespace

TEST_F(HttpTest, FetchesBodyStatusAndHeaders) {
  FakeResponse r = answer("hello", 201);
  r.headers = {{"X-Thing", "one"}};
  r.contentType = "text/plain";
  server.on("/hello", r);

  // The answer is scripted for the path without its query, while the final URL below must still
  // carry the query.
  const HttpResponse res = session.fetch(get("/hello?a=1"));
  ASSERT_FALSE(res.error) << codeName(res.error);
  EXPECT_EQ(res.status, 201);
  EXPECT_TRUE(res.ok());
  EXPECT_EQ(res.body, "hello");
  EXPECT_EQ(res.bytesReceived, 5);
  // Header names are looked up without regard to case, and an absent header reads as an empty
  // string, not as an error.
  EXPECT_EQ(res.header("x-thing"), "one");
  EXPECT_EQ(res.header("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(res.header("X-Absent"), "");
  EXPECT_EQ(res.finalUrl, server.url("/hello?a=1"));

  // Nothing is scripted for this path, so the fake server answers 404 by itself.
  const HttpResponse missing = session.fetch(get("/nowhere"));
  EXPECT_FALSE(missing.error);  // an HTTP error status is an answer, not a failure
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.ok());
}

// Two separate bounds are at work: the time-out limits a stretch in which no bytes move, the
// resource time-out limits the request as a whole, and 0 ms for the latter means no such limit.
// Both end a request with the same code, so each case is set up so that a single bound can be the
// cause.
TEST_F(HttpTest, TimeOuts) {
  struct Case {
    const char* name;
    FakeResponse response;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds resourceTimeout;
    bool timesOut;
  };
  FakeResponse late = answer("late");
  late.delay = 400ms;
  // The headers and first bytes arrive, then the server pauses for 400 ms, far over the 60 ms
  // allowed. The idle clock must therefore go on counting after the answer has begun.
  FakeResponse stalls = answer(std::string(3000, 'x'));
  stalls.chunkPause = 400ms;
  // Pauses of 10 ms never come near the 2000 ms idle limit, so if this request fails in time, the
  // 80 ms for the whole of it did that.
  FakeResponse trickle = answer(std::string(100 * 1024, 'x'));
  trickle.chunkPause = 10ms;
  // The counterpart that must succeed: many short pauses add up, but none is close to one second,
  // and no limit is set for the whole.
  FakeResponse flowing = answer(std::string(10 * 1024, 'x'));
  flowing.chunkPause = 5ms;
  const Case cases[] = {
      {"no answer within the idle time-out", late, 60ms, 0ms, true},
      {"body stalls after the first bytes", stalls, 60ms, 0ms, true},
      {"bytes keep moving but the whole request is too long", trickle, 2000ms, 80ms, true},
      {"slow but steady transfer is not idle", flowing, 1000ms, 0ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("/t", c.response);
    HttpRequest req = get("/t");
    req.timeout = c.timeout;
    req.resourceTimeout = c.resourceTimeout;
    const HttpResponse res = session.fetch(req);
    if (c.timesOut) {
      ASSERT_TRUE(res.error);
      EXPECT_EQ(res.error->code, HttpErrorCode::TimedOut) << res.error->message;
      EXPECT_FALSE(res.ok());
    } else {
      EXPECT_FALSE(res.error) << codeName(res.error);
      EXPECT_EQ(res.body, c.response.body);
    }
  }
}

// A server that drips a byte now and then never stays idle long enough for
// the idle time-out: the floor under the rate ends the transfer instead,
// without a deadline.
TEST_F(HttpTest, TransferBelowTheMinimumSpeedFails) {
  FakeResponse drip = answer(std::string(50, 'x'));
  drip.chunkBytes = 1;
  drip.chunkPause = 100ms;  // 10 bytes/s, five seconds in all
  server.on("/drip", drip);
  HttpRequest req = get("/drip");
  // Neither a 60 s idle limit nor a whole-request limit of 0 (none) can end a body that takes five
  // seconds, which leaves the speed floor as the only cause.
  req.timeout = 60s;
  req.resourceTimeout = 0ms;
  // At least 1024 bytes/s, judged over one second. The drip gives about 10 bytes/s, so the
  // transfer must fail well before its 50 bytes are through.
  req.minSpeed = {1024, 1s};
  const HttpResponse res = session.fetch(req);
  ASSERT_TRUE(res.error) << "the dripping body was accepted";
  EXPECT_EQ(res.error->code, HttpErrorCode::TimedOut) << res.error->message;
  EXPECT_EQ(res.error->message, "fewer than 1024 bytes/s for 1 s");
  EXPECT_LT(res.bytesReceived, 50);
}

TEST_F(HttpTest, FollowsRedirectChainAndKeepsHeadersOfTheLastAnswerOnly) {
  // The first hop names a relative address and the second an absolute one with a query, so both
  // forms are resolved in one chain, under two different redirect statuses.
  FakeResponse a = redirect("/b", 302);
  a.headers.emplace_back("X-Hop", "a");
  a.headers.emplace_back("X-Only-First", "1");
  server.on("/a", a);
  FakeResponse b = redirect(server.url("/c?x=1"), 301);
  b.headers.emplace_back("X-Hop", "b");
  server.on("/b", b);
  FakeResponse c = answer("the end");
  c.headers = {{"X-Hop", "c"}};
  server.on("/c", c);

  const HttpResponse res = session.fetch(get("/a"));
  ASSERT_FALSE(res.error) << codeName(res.error);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "the end");
  EXPECT_EQ(res.bytesReceived, 7);
  EXPECT_EQ(res.finalUrl, server.url("/c?x=1"));
  EXPECT_EQ(res.header("X-Hop"), "c");
  // Counted in the raw list, because header() returns a single value and would hide a second X-Hop
  // left over from an earlier hop.
  EXPECT_EQ(std::count_if(res.headers.begin(), res.headers.end(), [](auto& h) { return h.first == "X-Hop"; }), 1);
  EXPECT_EQ(res.header("X-Only-First"), "");
  EXPECT_EQ(res.header("Location"), "");
  // Three requests in total: no hop was asked twice.
  EXPECT_EQ(server.count("/a") + server.count("/b") + server.count("/c"), 3);
}

TEST_F(HttpTest, RedirectLimitsAndNoFollow) {
  server.on("/loop", redirect("/loop"));
  HttpRequest req = get("/loop");
  // Three redirects may be followed, so the server sees the first request and three more, 4 in
  // all. The redirect in the fourth answer is the one that breaks the limit.
  req.maxRedirects = 3;
  const HttpResponse looped = session.fetch(req);
  ASSERT_TRUE(looped.error);
  EXPECT_EQ(looped.error->code, HttpErrorCode::TooManyRedirects);
  EXPECT_EQ(server.count("/loop"), 4);

  server.on("/once", redirect("/target"));
  HttpRequest noFollow = get("/once");
  // With following switched off, the 302 is itself the answer: there is no error, its Location
  // header is kept, and the target is never asked.
  noFollow.followRedirects = false;
  const HttpResponse res = session.fetch(noFollow);
  ASSERT_FALSE(res.error) << codeName(res.error);
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.header("Location"), "/target");
  EXPECT_EQ(server.count("/target"), 0);
}

TEST_F(HttpTest, RedirectToAnotherSchemeIsRefused) {
  // The two spellings of file check that the scheme is compared without regard to case. The other
  // targets point at the fake server's own port, so a connection that was made all the same would
  // have somewhere to arrive.
  const std::string targets[] = {
      "file:///etc/passwd",
      "FILE:///etc/hostname",
      "ftp://127.0.0.1:" + std::to_string(server.port()) + "/x",
      "dict://127.0.0.1:" + std::to_string(server.port()) + "/d:x",
      "gopher://127.0.0.1:" + std::to_string(server.port()) + "/x",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    server.on("/jump", redirect(target));
    server.clearLog();
    // Run with a memory body and with a file body, since the two take their bytes to different
    // places and a refused redirect must leave nothing in either.
    for (bool toFile : {false, true}) {
      testsupport::TempDir dir;
      HttpRequest req = get("/jump");
      if (toFile) req.toFile = dir / "out";
      const HttpResponse res = session.fetch(req);
      ASSERT_TRUE(res.error);
      EXPECT_EQ(res.error->code, HttpErrorCode::UnsupportedScheme) << res.error->message;
      EXPECT_EQ(res.body, "");
      if (toFile) {
        EXPECT_EQ(readAll(req.toFile), "");
      }
    }
    // Whatever reached the server must be the first hop; an entry with another path would mean the
    // redirect had been followed.
    for (const auto& r : server.requests()) EXPECT_EQ(r.path, "/jump");
  }
}

// A service that must stay on https is never redirected to plain http: the
// request to the new address is not sent at all. Test fakes on a loopback
// address (127.0.0.1 written as such) may still be reached when allowed.
TEST_F(HttpTest, HttpsOnlyRedirectsRefusePlainHttpBeforeAnyRequest) {
  // A second server stands for the redirect's target, so its log shows whether a request was sent
  // there, apart from the hop that the first server answers.
  FakeHttpServer other;
  other.on("/x", answer("plain"));
  const std::string port = std::to_string(other.port());
  struct Case {
    std::string target;
    bool httpsOnly, loopbackHttp;
    bool followed;
  } cases[] = {
      {"http://localhost:" + port + "/x", false, false, true},  // the general rule: http is fine
      {"http://localhost:" + port + "/x", true, false, false},
      {"http://127.0.0.1:" + port + "/x", true, false, false},
      {"http://localhost:" + port + "/x", true, true, false},  // a name, not a loopback address
      {"http://127.0.0.1:" + port + "/x", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.httpsOnly ? " https only" : "") + (c.loopbackHttp ? " +loopback" : ""));
    server.on("/jump", redirect(c.target));
    // The server is shared by the cases, so its log is emptied to make the counts below belong to
    // this case.
    other.clearLog();
    HttpRequest req = get("/jump");
    req.httpsRedirectsOnly = c.httpsOnly;
    req.loopbackHttpRedirects = c.loopbackHttp;
    const HttpResponse res = session.fetch(req);
    if (c.followed) {
      ASSERT_FALSE(res.error) << codeName(res.error);
      EXPECT_EQ(res.body, "plain");
      EXPECT_EQ(other.count("/x"), 1);
    } else {
      ASSERT_TRUE(res.error);
      EXPECT_EQ(res.error->code, HttpErrorCode::UnsupportedScheme) << res.error->message;
      // The code is the same as for a scheme that is never supported; the message is what tells
      // the two refusals apart.
      EXPECT_NE(res.error->message.find("redirect away from https was refused"), std::string::npos)
          << res.error->message;
      EXPECT_EQ(res.body, "");
      EXPECT_EQ(other.requests().size(), 0u);
    }
  }
}

// A resumed file body: the request asks for what the file lacks, and only an
// answer that is the file's bytes is written into it.
TEST_F(HttpTest, ResumedFileContinuesReplacesOrStaysAsItWas) {
  // The file starts with 70 KiB of 200 KiB, so a resumed request asks for "bytes=71680-". The
  // cases then differ in how the server answers: with the rest, with the whole, or with an error.
  const std::string body = randomBytes(200 * 1024);
  const std::size_t have = 70 * 1024;
  struct Case {
    const char* name;
    int status;         // 206: the server cuts the body at the asked range
    std::string start;  // what the file holds first
    std::string want;
    std::string range;  // the Range header sent
  } cases[] = {
      {"ranged answer continues", 206, body.substr(0, have), body, "bytes=" + std::to_string(have) + "-"},
      {"whole answer replaces", 200, std::string(have, 'x'), body, "bytes=" + std::to_string(have) + "-"},
      {"error answer is not written", 404, body.substr(0, have), body.substr(0, have),
       "bytes=" + std::to_string(have) + "-"},
      {"empty file asks for everything", 200, "", body, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResponse r = answer(body, c.status);
    // A chunked body is one the server library does not cut to the range: a
    // server that ignores it.
    if (c.status == 200) r.headers = {{"Transfer-Encoding", "chunked"}};
    server.on("/f", r);
    server.clearLog();
    testsupport::TempDir dir;
    {
      std::ofstream f(dir / "part", std::ios::binary);
      f << c.start;
    }
    HttpRequest req = get("/f");
    req.toFile = dir / "part";
    req.resumeFile = true;
    // The cap equals the finished file: 70 KiB present plus 130 KiB received reaches it exactly. A
    // cap that counted the old bytes twice, or refused an exact fit, would fail the first case.
    req.maxFileBytes = body.size();  // the whole file, not this answer
    const HttpResponse res = session.fetch(req);
    ASSERT_FALSE(res.error) << codeName(res.error);
    EXPECT_EQ(res.status, c.status);
    // Compared inside EXPECT_TRUE so that a failure prints the file's size and not 200 KiB of
    // binary data.
    EXPECT_TRUE(readAll(dir / "part") == c.want) << readAll(dir / "part").size();
    ASSERT_EQ(server.requests().size(), 1u);
    // An empty expectation means that no Range header was sent: an empty file leaves nothing to
    // continue from.
    EXPECT_EQ(server.requests()[0].header("Range"), c.range);
  }
}

// A 206 answer that does not start where the partial file ends cannot be
// placed in it: the request fails with RangeMismatch and the file stays as it
// was, for the caller to decide.
TEST_F(HttpTest, ARangedAnswerFromElsewhereLeavesTheFileAlone) {
  const std::string body = randomBytes(100 * 1024);
  // The partial file holds bytes 0 to 30719, so the single acceptable start is 30720. The cases
  // try 0, 30730 and 30719; the last one overlaps by a single byte.
  const std::size_t have = 30 * 1024;
  const std::string total = "/" + std::to_string(body.size());
  struct Case {
    const char* name;
    std::string contentRange;  // empty: none
  } cases[] = {
      {"from the start", "bytes 0-" + std::to_string(body.size() - 1) + total},
      {"past the file's end", "bytes " + std::to_string(have + 10) + "-" + std::to_string(body.size() - 1) + total},
      {"before the file's end", "bytes " + std::to_string(have - 1) + "-" + std::to_string(body.size() - 1) + total},
      {"no range named", ""},
      {"a range that does not parse", "bytes x-y/z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is the whole resource under status 206, so if it were written anywhere in the
    // partial file, the file would change.
    FakeResponse r = answer(body, 206);
    // Chunked, so the server library sends the body and the range as given.
    r.headers = {{"Transfer-Encoding", "chunked"}};
    if (!c.contentRange.empty()) r.headers.emplace_back("Content-Range", c.contentRange);
    server.on("/f", r);
    testsupport::TempDir dir;
    { std::ofstream(dir / "part", std::ios::binary) << body.substr(0, have); }
    HttpRequest req = get("/f");
    req.toFile = dir / "part";
    req.resumeFile = true;
    const HttpResponse res = session.fetch(req);
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->code, HttpErrorCode::RangeMismatch) << res.error->message;
    // The status is still reported along with the error, so a caller can see that the server did
    // answer.
    EXPECT_EQ(res.status, 206);
    // Neither cut nor extended: the file holds exactly what the test put there.
    EXPECT_TRUE(readAll(dir / "part") == body.substr(0, have));
  }
}

// The body of an error answer, however long and fast, is read only up to a
// small cap: the request ends with the status, the body's first bytes and no
// error, and the file the body was meant for never receives it.
TEST_F(HttpTest, ErrorAnswersAreReadOnlyUpToASmallCap) {
  // Taken from a default request, so the case sizes follow the default if it changes.
  const std::size_t cap = HttpRequest{}.maxErrorBodyBytes;
  // Guards the meaning of "small": raising the default above 64 KiB has to be a deliberate change
  // here as well.
  ASSERT_LE(cap, 64u * 1024);
  FakeResponse endless;
  endless.status = 500;
  endless.endless = true;
  endless.body = std::string(16 * 1024, 'e');
  FakeResponse endless416 = endless;
  endless416.status = 416;
  FakeResponse gone = answer("gone", 404);
  gone.headers = {{"Transfer-Encoding", "chunked"}};  // sent as it is, not cut to the range asked for
  FakeResponse movedLong = redirect("/elsewhere");
  // One byte more than the cap, so exactly one byte must be missing from the body that is kept.
  movedLong.body = std::string(cap + 1, 'r');
  // The three destinations behave differently for an error body: memory has no file at all, a
  // plain file is emptied at the start, and a resumed file keeps its content.
  enum class To { memory, file, resumedFile };
  struct Case {
    const char* name;
    FakeResponse response;
    To to;
    std::size_t kept;  // body bytes in the response
  };
  const Case cases[] = {
      {"endless 500, memory body", endless, To::memory, cap},
      {"endless 500, file body", endless, To::file, cap},
      {"endless 500, resumed file", endless, To::resumedFile, cap},
      {"endless 416, resumed file", endless416, To::resumedFile, cap},
      {"short 404 is kept whole", gone, To::resumedFile, 4},
      {"redirect not followed, one byte over", movedLong, To::memory, cap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("/e", c.response);
    testsupport::TempDir dir;
    const std::string partial = "the first bytes";
    { std::ofstream(dir / "part", std::ios::binary) << partial; }
    HttpRequest req = get("/e");
    // Matters for the redirect case alone, where the 302 must count as the final answer for its
    // own body to be kept.
    req.followRedirects = false;
    if (c.to != To::memory) req.toFile = dir / "part";
    req.resumeFile = c.to == To::resumedFile;
    // A backstop only: without the cap an endless body runs into it.
    req.resourceTimeout = 60s;
    const HttpResponse res = session.fetch(req);
    // Hitting the cap is not a failure. The transfer is cut short, but the caller gets the status
    // and the beginning of the body as a normal answer.
    ASSERT_FALSE(res.error) << codeName(res.error);
    EXPECT_EQ(res.status, c.response.status);
    EXPECT_FALSE(res.ok());
    EXPECT_EQ(res.body.size(), c.kept);
    // The scripted endless body is a 16 KiB block that repeats, so the expected text is built to
    // the kept length and not cut from the block, which may be shorter than the cap.
    EXPECT_EQ(res.body, c.response.endless ? std::string(c.kept, 'e') : c.response.body.substr(0, c.kept));
    // Resumed: the old content stays. Plain file: emptied, with no error bytes in it. Memory: the
    // file was never named in the request, so it is untouched.
    EXPECT_EQ(readAll(dir / "part"), c.to == To::resumedFile ? partial : c.to == To::file ? "" : partial);
  }
}

// The connection check sees every connection's address before it is opened.
TEST_F(HttpTest, ConnectGuardSeesEachAddressAndCanRefuse) {
  server.on("/a", answer("ok"));
  std::mutex mu;
  std::vector<std::string> seen;
  // The check applies to the whole process and refers to local variables of this test, so it has
  // to be replaced before the test returns. That is done right after the fetch, ahead of the first
  // assertion that could leave early.
  plat::setConnectGuard([&](const std::string& address) {
    std::lock_guard lock(mu);
    seen.push_back(address);
    return false;
  });
  const HttpResponse refused = session.fetch(get("/a"));
  plat::setConnectGuard(testsupport::loopbackOnlyGuard);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, HttpErrorCode::CannotConnect) << refused.error->message;
  // The address comes as a bare numeric address without the port, and once for the one attempt.
  EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_FALSE(session.fetch(get("/a")).error);
  // A connection beyond this machine fails the running test (a documentation
  // address: nothing is sent, the check refuses it first).
  HttpRequest away;
  away.url = "http://192.0.2.1:9/";
  // The failure is raised on the session's worker thread, not on the test's own. This macro
  // catches failures from all threads; the plain one would let it count against this test.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      EXPECT_EQ(session.fetch(away).error->code, HttpErrorCode::CannotConnect),
      "must point at a loopback fake");
}

TEST_F(HttpTest, NonHttpRequestIsRefusedWithoutAnyRequest) {
  const std::string port = std::to_string(server.port());
  // Beside foreign schemes, the list has addresses with no scheme at all: a bare host and port, an
  // empty string, and one whose colon is missing. They must be refused and not completed by
  // guesswork.
  const std::string urls[] = {
      "file:///etc/passwd", "FILE:///etc/passwd", "ftp://127.0.0.1:" + port + "/ok",
      "dict://127.0.0.1:" + port + "/d:ok", "gopher://127.0.0.1:" + port + "/ok",
      "data:text/plain,hello", "javascript:alert(1)", "127.0.0.1:" + port + "/ok", "", "http//broken",
  };
  server.on("/ok", answer("ok"));
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    HttpRequest req;
    req.url = url;
    const HttpResponse res = session.fetch(req);
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->code, HttpErrorCode::UnsupportedScheme) << res.error->message;
    EXPECT_FALSE(res.error->message.empty());
    // A status of 0 means that no answer was received.
    EXPECT_EQ(res.status, 0);
  }
  EXPECT_TRUE(server.requests().empty());

  // An upper-case scheme is still http and must go through, so the refusal cannot be a plain
  // case-sensitive comparison with "http".
  HttpRequest upper;
  upper.url = "HTTP://127.0.0.1:" + port + "/ok";
  const HttpResponse res = session.fetch(upper);
  EXPECT_FALSE(res.error) << codeName(res.error);
  EXPECT_EQ(res.body, "ok");
}

TEST_F(HttpTest, MemoryBodySizeCap) {
  struct Case {
    const char* name;
    FakeResponse response;
    std::string method;
    std::size_t cap;
    bool tooLarge;
    // An upper bound and not an exact count: what must hold is that a body over its cap is never
    // kept past it.
    std::int64_t receivedAtMost;  // bytes kept before giving up
  };
  FakeResponse announcedHuge = answer(std::string(1 << 20, 'x'));
  announcedHuge.chunkPause = 50ms;  // would take almost a minute if read to the end
  // A chunked body announces no length, so the cap can be enforced only by counting bytes as they
  // come. The paced variant spreads them over many reads.
  FakeResponse unknownLength = answer(std::string(5000, 'x'));
  unknownLength.headers = {{"Transfer-Encoding", "chunked"}};
  FakeResponse unknownLengthPaced = unknownLength;
  unknownLengthPaced.chunkPause = 5ms;
  // 1000 bytes under a cap of 1000 pass and 1001 fail, so the cap itself is still allowed. A HEAD
  // answer may announce 5000 bytes over that same cap, because no body follows it.
  const Case cases[] = {
      {"exactly the cap", answer(std::string(1000, 'x')), "GET", 1000, false, 1000},
      {"one byte over", answer(std::string(1001, 'x')), "GET", 1000, true, 1000},
      // Refused on the announced length, before any byte is kept.
      {"length announced above the cap", announcedHuge, "GET", 4096, true, 0},
      {"no length, grows over the cap", unknownLength, "GET", 1000, true, 1000},
      {"no length, paced, grows over the cap", unknownLengthPaced, "GET", 4000, true, 4000},
      {"HEAD of a large resource", answer(std::string(5000, 'x')), "HEAD", 1000, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("/big", c.response);
    HttpRequest req = get("/big");
    req.method = c.method;
    req.maxBodyBytes = c.cap;
    const HttpResponse res = session.fetch(req);
    EXPECT_LE(res.bytesReceived, c.receivedAtMost);
    if (c.tooLarge) {
      ASSERT_TRUE(res.error);
      EXPECT_EQ(res.error->code, HttpErrorCode::TooLarge) << res.error->message;
      // The part received before the cap was hit is dropped, so a caller cannot take a cut body
      // for a whole one.
      EXPECT_TRUE(res.body.empty());
    } else {
      ASSERT_FALSE(res.error) << codeName(res.error);
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, c.method == "HEAD" ? "" : c.response.body);
    }
  }
}

TEST_F(HttpTest, CancellationCompletesOnceWithCancelled) {
  FakeResponse slow = answer(std::string(200 * 1024, 's'));
  slow.chunkPause = 20ms;  // about four seconds in all
  server.on("/slow", slow);
  FakeResponse late = answer("late");
  late.delay = 5s;
  server.on("/late", late);

  // The modes differ in the moment and the thread of the cancel: before any answer, in mid-body
  // from outside, on the worker itself, while the server holds its answer, for all requests at
  // once, and through the session's end.
  enum class Mode { RightAfterStart, FromAnotherThreadMidBody, FromProgressCallback, WhileWaitingForAnswer, CancelAll, SessionDestroyed };
  for (Mode mode : {Mode::RightAfterStart, Mode::FromAnotherThreadMidBody, Mode::FromProgressCallback,
                    Mode::WhileWaitingForAnswer, Mode::CancelAll, Mode::SessionDestroyed}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // Each mode has its own session, since one of them destroys it and the check at the end needs
    // the worker to be gone.
    auto s = std::make_unique<HttpSession>();
    std::atomic<int> completions{0};
    std::promise<HttpResponse> result;
    std::promise<void> firstProgress;
    std::atomic<bool> progressed{false};
    std::atomic<HttpSession::TaskId> id{0};
    HttpRequest req = get(mode == Mode::WhileWaitingForAnswer ? "/late" : "/slow");
    // Runs on the worker for each report. Just the first one acts, because setting the promise a
    // second time would throw.
    req.progress = [&](std::int64_t, std::int64_t) {
      if (progressed.exchange(true)) return;
      // The worker can get here before start() has returned and its result is stored in id. It
      // waits for a nonzero id, since cancelling 0 would not name this request.
      if (mode == Mode::FromProgressCallback) {
        while (id.load() == 0) std::this_thread::yield();
        s->cancel(id.load());
      }
      firstProgress.set_value();
    };
    id = s->start(req, [&](HttpResponse r) {
      // Counts each completion but fulfils the promise on the first, so a second one shows up in
      // the count below instead of as an exception on the worker.
      if (completions.fetch_add(1) == 0) result.set_value(std::move(r));
    });
    switch (mode) {
      case Mode::RightAfterStart: s->cancel(id); break;
      // The first progress report proves that body bytes are flowing, which puts the cancel in the
      // middle of the transfer.
      case Mode::FromAnotherThreadMidBody: firstProgress.get_future().wait(); s->cancel(id); break;
      case Mode::FromProgressCallback: break;
      case Mode::WhileWaitingForAnswer:
        // The server has the request and holds its answer back.
        EXPECT_TRUE(server.waitForCount("/late", 1, 60s));
        s->cancel(id);
        break;
      case Mode::CancelAll: firstProgress.get_future().wait(); s->cancelAll(); break;
      // No cancel is called here: ending the session must complete the request, and with the same
      // code as a cancel.
      case Mode::SessionDestroyed: firstProgress.get_future().wait(); s.reset(); break;
    }
    const HttpResponse r = result.get_future().get();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, HttpErrorCode::Cancelled);
    EXPECT_FALSE(r.ok());
    // Null after the mode that destroyed the session. In the others, destroying it now makes the
    // count final, because no callback can run once its worker has been joined.
    if (s) {
      s->cancel(id);  // late cancels do nothing
      s->cancelAll();
      s.reset();
    }
    EXPECT_EQ(completions.load(), 1);
  }
}

TEST_F(HttpTest, DestroyingTheSessionAlsoCancelsRequestsItsCompletionsStart) {
  FakeResponse slow = answer(std::string(200 * 1024, 's'));
  slow.chunkPause = 20ms;
  server.on("/slow", slow);
  // A plain pointer and not a unique_ptr: the completion calls start() on the session while it is
  // being destroyed, and a unique_ptr clears its own pointer before it deletes.
  auto* s = new HttpSession();
  std::vector<HttpErrorCode> codes;  // written on the worker, read after it is joined
  std::promise<void> started;
  std::atomic<bool> once{false};
  HttpRequest req = get("/slow");
  req.progress = [&](std::int64_t, std::int64_t) {
    // Set once, at the first body bytes, so the deletion below hits a running transfer.
    if (!once.exchange(true)) started.set_value();
  };
  s->start(req, [&, s](HttpResponse r) {
    // Network stands in for "no error" here, so a request that ended normally would also fail the
    // comparison with Cancelled.
    codes.push_back(r.error ? r.error->code : HttpErrorCode::Network);
    // Started from a completion that the destructor itself caused. The new request must be
    // completed as well and not be left waiting or dropped without a word.
    s->start(get("/slow"), [&](HttpResponse follow) {
      codes.push_back(follow.error ? follow.error->code : HttpErrorCode::Network);
    });
  });
  started.get_future().wait();
  // Returns only when the worker is joined, after both completions have run, so the vector can
  // then be read without a lock.
  delete s;
  EXPECT_EQ(codes, (std::vector<HttpErrorCode>{HttpErrorCode::Cancelled, HttpErrorCode::Cancelled}));
}

TEST_F(HttpTest, ProgressIsMonotoneAndEndsAtTheBodySize) {
  struct Case {
    const char* name;
    bool knownLength;
  };
  for (const Case c : {Case{"with Content-Length", true}, Case{"chunked, length unknown", false}}) {
    SCOPED_TRACE(c.name);
    // The rest of the body waits for the first report, so it is never all in
    // one read.
    std::promise<void> firstReport;
    // A shared future, because the server's hook is copied along with the response and is called
    // again for further chunks.
    auto reported = firstReport.get_future().share();
    std::atomic<bool> once{false};
    FakeResponse r = answer(randomBytes(64 * 1024));
    r.chunkPause = 1ms;
    // Holds the server back until the client has made a report. The bound keeps a client that
    // never reports from blocking the server for good.
    r.beforeChunk = [reported](std::size_t) { reported.wait_for(60s); };
    if (!c.knownLength) r.headers = {{"Transfer-Encoding", "chunked"}};
    server.on("/p", r);
    ProgressLog log;
    HttpRequest req = get("/p");
    req.progress = [&, record = log.callback()](std::int64_t received, std::int64_t expected) {
      record(received, expected);
      // The first report releases the rest of the body; later ones must leave the promise alone.
      if (!once.exchange(true)) firstReport.set_value();
    };
    const HttpResponse res = session.fetch(req);
    ASSERT_FALSE(res.error) << codeName(res.error);
    EXPECT_EQ(res.body, r.body);
    std::lock_guard lock(log.mu);
    // The first report came while the server was still holding bytes back, so at least one more
    // has to follow it.
    ASSERT_GE(log.calls.size(), 2u);  // reported along the way, not only at the end
    // Without a Content-Length the expected total is reported as -1 from the first call to the
    // last.
    const std::int64_t expected = c.knownLength ? 64 * 1024 : -1;
    std::int64_t previous = 0;
    for (const auto& [received, total] : log.calls) {
      // Equal values in a row are allowed; the count may repeat but must not go back.
      EXPECT_GE(received, previous);
      EXPECT_EQ(total, expected);
      previous = received;
    }
    EXPECT_EQ(log.calls.back().first, 64 * 1024);
  }
}

// A callback that throws runs on the session's worker thread: it must fail
// only its own request, and the session must go on serving the others.
TEST_F(HttpTest, ThrowingCallbacksFailOnlyTheirOwnRequest) {
  FakeResponse paced = answer(std::string(8 * 1024, 'p'));
  paced.chunkPause = 1ms;
  server.on("/p", paced);
  server.on("/ok", answer("ok"));

  std::atomic<int> completions{0};
  std::promise<HttpResponse> thrownInProgress;
  HttpRequest req = get("/p");
  // Throws at the first report, while the transfer is running; the request must then end with
  // Network and its completion must still be called.
  req.progress = [](std::int64_t, std::int64_t) { throw std::runtime_error("progress"); };
  session.start(req, [&](HttpResponse r) {
    if (completions.fetch_add(1) == 0) thrownInProgress.set_value(std::move(r));
  });
  const HttpResponse r = thrownInProgress.get_future().get();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, HttpErrorCode::Network) << r.error->message;

  std::promise<void> thrownInCompletion;
  session.start(get("/ok"), [&](HttpResponse) {
    // Signals first and throws afterwards, so the test goes on while the exception is dealt with
    // on the worker. The fetch that follows then shows that the worker still serves requests.
    thrownInCompletion.set_value();
    throw std::runtime_error("completion");
  });
  thrownInCompletion.get_future().wait();

  const HttpResponse next = session.fetch(get("/ok"));
  EXPECT_FALSE(next.error) << codeName(next.error);
  EXPECT_EQ(next.body, "ok");
  // The request whose progress callback threw was completed once, not once for the exception and
  // again for the end of the transfer.
  EXPECT_EQ(completions.load(), 1);
}

TEST_F(HttpTest, StreamsBodyToFile) {
  // 300 KiB are written over an old file of 500 KiB. Without cutting the old file first, 200 KiB
  // of 'o' would remain behind the new body.
  const std::string body = randomBytes(300 * 1024);
  FakeResponse r = answer(body);
  server.on("/file", r);
  testsupport::TempDir dir;
  const auto target = dir / "video.ts";
  {
    std::ofstream old(target);
    old << std::string(500 * 1024, 'o');  // longer than the new body: must be cut
  }
  ::chmod(target.c_str(), 0644);

  HttpRequest req = get("/file");
  req.toFile = target;
  req.maxBodyBytes = 10;  // the cap is for memory bodies only
  ProgressLog log;
  req.progress = log.callback();
  const HttpResponse res = session.fetch(req);
  ASSERT_FALSE(res.error) << codeName(res.error);
  // The body goes to the file and nowhere else; bytesReceived still counts it.
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.bytesReceived, static_cast<std::int64_t>(body.size()));
  EXPECT_TRUE(readAll(target) == body);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The file existed with mode 0644, so the mode has to be tightened on an existing file and not
  // just set when one is created.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(log.calls.back().first, static_cast<std::int64_t>(body.size()));

  // The same check for a file that does not exist yet, where the mode comes from its creation.
  const auto fresh = dir / "fresh.ts";
  req.toFile = fresh;
  ASSERT_FALSE(session.fetch(req).error);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A body handed over in pieces comes whole, in order, each piece with its
// answer's status; a consumer that holds the transfer gets nothing more until
// it lets go, and the hold is no idle time that would fail the transfer.
TEST_F(HttpTest, BodyInPiecesAndAConsumerThatHoldsTheTransfer) {
  const std::string body = randomBytes(300 * 1024);
  server.on("/big", answer(body));
  server.on("/gone", answer("gone", 410));
  FakeResponse late = answer("late");
  late.delay = 2500ms;
  server.on("/late", late);

  struct Pieces {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<long, std::string>> got;
    // True once, so the first piece alone makes the consumer hold.
    bool holdNext = true;
  };
  // Shared, because the consumer is copied into two requests and has to find the same record from
  // either.
  auto pieces = std::make_shared<Pieces>();
  const auto consumer = [pieces](long status, std::string piece) {
    std::lock_guard lock(pieces->mu);
    pieces->got.emplace_back(status, std::move(piece));
    pieces->cv.notify_all();
    // The first call swaps true for false and returns false, which holds the transfer. Later calls
    // return true, which lets it go on.
    return !std::exchange(pieces->holdNext, false);
  };

  HttpRequest req = get("/big");
  req.bodyPieces = consumer;
  req.pieceBytes = 64 * 1024;
  // The held transfer may be idle for one second, while the other request takes 2.5 s. A hold that
  // counted as idle time would have ended it by then.
  req.timeout = 1000ms;
  std::promise<HttpResponse> done;
  auto ended = done.get_future();
  const auto id = session.start(req, [&](HttpResponse r) { done.set_value(std::move(r)); });
  {
    std::unique_lock lock(pieces->mu);
    ASSERT_TRUE(pieces->cv.wait_for(lock, 10s, [&] { return !pieces->got.empty(); }));
  }
  // Another request, answered after more than the held one's idle time-out:
  // meanwhile the held transfer neither ended nor handed over more.
  HttpRequest other = get("/late");
  other.timeout = 10s;
  // Its success also shows that a held transfer does not block the session: the worker goes on
  // serving others.
  EXPECT_FALSE(session.fetch(other).error);
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
  {
    std::lock_guard lock(pieces->mu);
    // Still the one piece from before the hold, although the server had the whole body ready to
    // send.
    EXPECT_EQ(pieces->got.size(), 1u);
  }
  // The hold ends only through this call, made from outside the worker with the id that start()
  // returned.
  session.resume(id);
  const HttpResponse r = ended.get();
  ASSERT_FALSE(r.error) << codeName(r.error);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.bytesReceived, static_cast<std::int64_t>(body.size()));
  std::string joined;
  for (const auto& [status, piece] : pieces->got) {
    EXPECT_EQ(status, 200);
    // pieceBytes is an upper bound, so pieces may be smaller; their joined content is what has to
    // match.
    EXPECT_LE(piece.size(), 64u * 1024);
    joined += piece;
  }
  // 300 KiB in pieces of at most 64 KiB need at least 5, as 4 would carry just 256 KiB.
  EXPECT_GE(pieces->got.size(), 5u);
  EXPECT_TRUE(joined == body);

  // The body of an error answer never reaches the consumer: it is the
  // response's, under the error cap.
  pieces->got.clear();
  HttpRequest gone = get("/gone");
  gone.bodyPieces = consumer;
  const HttpResponse g = session.fetch(gone);
  EXPECT_EQ(g.status, 410);
  EXPECT_EQ(g.body, "gone");
  EXPECT_TRUE(pieces->got.empty());

  // A consumer that throws fails its transfer, not the session.
  HttpRequest throwing = get("/big");
  throwing.bodyPieces = [](long, std::string) -> bool { throw std::runtime_error("consumer"); };
  const HttpResponse failed = session.fetch(throwing);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code, HttpErrorCode::Network) << failed.error->message;
  // A 410 without an error is the expected result: the session still works after the consumer's
  // exception.
  EXPECT_FALSE(session.fetch(get("/gone")).error);
}

// The byte cap holds for a body in pieces: an announced length over it fails
// before any byte goes over, and the bytes past it, announced or not, never
// reach the consumer.
TEST_F(HttpTest, PiecesStopAtTheByteCap) {
  constexpr std::size_t kCap = 100 * 1024;
  // One byte over the cap. Its first kCap bytes serve as the body that just fits, so those two
  // cases differ by a single byte.
  const std::string over = randomBytes(kCap + 1);
  FakeResponse endless = answer(randomBytes(16 * 1024));
  endless.endless = true;
  server.on("/over", answer(over));
  server.on("/exact", answer(over.substr(0, kCap)));
  server.on("/endless", endless);
  struct Case {
    const char* path;
    bool fails;
    // Zero for the body whose announced length is already too big: it must fail before a first
    // piece goes over. The endless one may hand over pieces up to the cap and no further.
    std::size_t mostHanded;
  };
  for (const Case c : {Case{"/over", true, 0}, Case{"/exact", false, kCap}, Case{"/endless", true, kCap}}) {
    SCOPED_TRACE(c.path);
    auto got = std::make_shared<std::atomic<std::size_t>>(0);
    HttpRequest req = get(c.path);
    req.maxFileBytes = kCap;
    req.pieceBytes = 8 * 1024;
    req.bodyPieces = [got](long, std::string piece) {
      *got += piece.size();
      return true;
    };
    const HttpResponse r = session.fetch(req);
    if (c.fails) {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->code, HttpErrorCode::TooLarge) << r.error->message;
      EXPECT_LE(got->load(), c.mostHanded);
    } else {
      EXPECT_FALSE(r.error) << codeName(r.error);
      // A body of exactly the cap is complete, and each byte of it reached the consumer.
      EXPECT_EQ(got->load(), kCap);
    }
  }
}

// A transfer that is interrupted (not cancelled) hands its consumer what came
// of the body before it ends, so that a caller can ask for the rest later; a
// cancelled one drops it. The server sends a first part and then holds.
TEST_F(HttpTest, AnInterruptedTransferHandsOverWhatCame) {
  constexpr std::size_t kFirst = 10000;
  const std::string body = randomBytes(64 * 1024);
  std::promise<void> letGo;
  std::shared_future<void> released = letGo.get_future().share();
  FakeResponse held = answer(body);
  held.chunkBytes = kFirst;
  // Keeps the server from sending more than its first 10000 bytes until the test lets go, so the
  // amount that has arrived is known exactly when the transfer is ended.
  held.beforeChunk = [released](std::size_t) { released.wait_for(20s); };
  server.on("/held", held);

  for (const bool interrupt : {true, false}) {
    SCOPED_TRACE(interrupt ? "interrupted" : "cancelled");
    struct Seen {
      std::mutex mu;
      std::condition_variable cv;
      std::size_t arrived = 0;
      std::vector<std::pair<long, std::string>> pieces;
    };
    auto seen = std::make_shared<Seen>();
    HttpRequest req = get("/held");
    // Larger than the whole 64 KiB body, so no piece is handed over for being full. A piece seen
    // below can come only from the end of the transfer.
    req.pieceBytes = 1 << 20;
    // Sees the bytes as they arrive, before they are gathered into a piece. This is how the test
    // knows that the first part is in while the consumer has nothing yet.
    req.onBody = [seen](std::string_view piece) {
      std::lock_guard lock(seen->mu);
      seen->arrived += piece.size();
      seen->cv.notify_all();
    };
    req.bodyPieces = [seen](long status, std::string piece) {
      std::lock_guard lock(seen->mu);
      seen->pieces.emplace_back(status, std::move(piece));
      return true;
    };
    std::promise<HttpResponse> done;
    auto ended = done.get_future();
    const auto id = session.start(req, [&](HttpResponse r) { done.set_value(std::move(r)); });
    {
      std::unique_lock lock(seen->mu);
      // Waits for exactly the first part; ending the transfer earlier would make the size of the
      // handed piece a matter of chance.
      ASSERT_TRUE(seen->cv.wait_for(lock, 20s, [&] { return seen->arrived == kFirst; }));
    }
    if (interrupt)
      session.interrupt(id);
    else
      session.cancel(id);
    const HttpResponse r = ended.get();
    ASSERT_TRUE(r.error);
    // Both ways end with the same code. The difference lies in the piece: handed over after an
    // interrupt, dropped after a cancel.
    EXPECT_EQ(r.error->code, HttpErrorCode::Cancelled);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));  // what the caller goes on from
    std::lock_guard lock(seen->mu);
    if (interrupt) {
      ASSERT_EQ(seen->pieces.size(), 1u);
      EXPECT_EQ(seen->pieces[0].first, 200);
      EXPECT_TRUE(seen->pieces[0].second == body.substr(0, kFirst));
    } else {
      EXPECT_TRUE(seen->pieces.empty());
    }
  }
  // Lets server handlers that still wait in the hook return.
  letGo.set_value();
}

// A request for the rest of a body in pieces takes a 206 answer only when it
// holds exactly the bytes asked for; anything else fails before a byte of it
// reaches the consumer. A 200 answer (a server that ignores ranges) is the
// whole body, handed over as such.
TEST_F(HttpTest, ARequestForTheRestTakesOnlyThatRest) {
  const std::string body = randomBytes(100 * 1024);
  const std::size_t from = 30000;
  // The body has 102400 bytes, so the rest from 30000 ends at 102399: the last position in a range
  // is inclusive.
  const std::string n = std::to_string(body.size()), last = std::to_string(body.size() - 1);
  struct Case {
    const char* name;
    int status;
    std::string contentRange;  // "": none; "cut": the server library cuts the body itself
    bool taken;
  } cases[] = {
      {"the rest", 206, "cut", true},
      {"the rest, the total not told", 206, "bytes " + std::to_string(from) + "-" + last + "/*", true},
      {"from the start", 206, "bytes 0-" + last + "/" + n, false},
      {"from elsewhere", 206, "bytes " + std::to_string(from + 1) + "-" + last + "/" + n, false},
      {"ending elsewhere", 206, "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 2) + "/" + n,
       false},
      {"of another total", 206, "bytes " + std::to_string(from) + "-" + last + "/" + std::to_string(body.size() + 1),
       false},
      {"no range told", 206, "", false},
      {"the whole body", 200, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The refused 206 cases carry the right bytes, body.substr(from), and differ from a good
    // answer in their Content-Range alone. It is therefore the header that must be checked, before
    // the body is passed on.
    FakeResponse r = answer(c.status == 206 && c.contentRange != "cut" ? body.substr(from) : body, c.status);
    if (c.contentRange != "cut") {
      // Chunked: the server library sends the body and the range as given.
      r.headers = {{"Transfer-Encoding", "chunked"}};
      if (!c.contentRange.empty()) r.headers.emplace_back("Content-Range", c.contentRange);
    }
    server.on("/f", r);
    std::string got;
    long gotStatus = 0;
    HttpRequest req = get("/f");
    req.headers = {{"Range", "bytes=" + std::to_string(from) + "-" + last}};
    // First, last and total of the range asked for. An answer that leaves the total open with "*"
    // is accepted; one that names another total is not, since the resource is then not the same
    // size.
    req.expectRange = plat::ContentRange{from, body.size() - 1, body.size()};
    req.bodyPieces = [&](long status, std::string piece) {
      gotStatus = status;
      got += piece;
      return true;
    };
    const HttpResponse res = session.fetch(req);
    EXPECT_EQ(res.status, c.status);
    if (c.taken) {
      ASSERT_FALSE(res.error) << codeName(res.error);
      EXPECT_EQ(gotStatus, c.status);
      // After a 200 the consumer gets the body from its first byte, not from 30000, and can tell
      // so by the status handed over with the piece.
      EXPECT_TRUE(got == (c.status == 206 ? body.substr(from) : body)) << got.size();
    } else {
      ASSERT_TRUE(res.error);
      EXPECT_EQ(res.error->code, HttpErrorCode::RangeMismatch) << res.error->message;
      EXPECT_TRUE(got.empty());
    }
  }
}

// Positions are inclusive: 0-9/10 covers ten bytes, while 0-9/9 names a position past the end and
// 9-5 runs backwards. Blanks and a line end around the value are tolerated, but other text after
// it is not. A total of "*" gives an empty total, not a failure.
TEST(ContentRange, ReadsOnlyTheWholeForm) {
  struct Case {
    const char* text;
    std::optional<plat::ContentRange> want;
  };
  const Case cases[] = {
      {"bytes 0-9/10", plat::ContentRange{0, 9, 10}},
      {"  bytes 5-9/*\r\n", plat::ContentRange{5, 9, std::nullopt}},
      {"bytes 0-0/1", plat::ContentRange{0, 0, 1}},
      {"bytes 18446744073709551614-18446744073709551614/18446744073709551615", std::nullopt},  // 20 digits
      {"bytes 9-5/10", std::nullopt},
      {"bytes 0-9/9", std::nullopt},
      {"bytes 0-9", std::nullopt},
      {"bytes 0-9/", std::nullopt},
      {"bytes */10", std::nullopt},
      {"bytes -1-9/10", std::nullopt},
      {"bytes 0-9/10x", std::nullopt},
      {"items 0-9/10", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = plat::parseContentRange(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // Nothing to compare when both are empty; the assertion above has already made sure that they
    // agree.
    if (!got) continue;
    EXPECT_EQ(got->first, c.want->first);
    EXPECT_EQ(got->last, c.want->last);
    EXPECT_EQ(got->total, c.want->total);
  }
}

// Only a regular file is written. A link is never followed, and nothing else
// in the file's place is opened for long: a FIFO without a reader would hold
// the open, and with it every transfer of the session, for good.
TEST_F(HttpTest, FileErrors) {
  server.on("/file", answer(std::string(64 * 1024, 'f')));
  testsupport::TempDir dir;
  // The target of the link. Its content shows whether a write went through the link.
  const auto victim = dir / "victim";
  { std::ofstream(victim) << "keep me"; }
  std::filesystem::create_symlink(victim, dir / "link");
  // Points at a name that does not exist, which an open that creates files would bring into being
  // through the link.
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::filesystem::path target;
    // A resumed request opens an existing file to continue it and a plain one starts it anew, so
    // links and FIFOs are tried both ways.
    bool resume;
    std::string message;  // a part of it
  };
  const std::string notAFile = "is not a regular file";
  const Case cases[] = {
      {"symbolic link is not followed", dir / "link", false, notAFile},
      {"symbolic link, resumed", dir / "link", true, notAFile},
      {"dangling link is not created through", dir / "dangling", false, notAFile},
      {"folder does not exist", dir / "missing" / "out", false, "cannot open"},
      {"target is a folder", dir.path(), true, notAFile},
      {"FIFO without a reader", dir / "fifo", false, notAFile},
      {"FIFO without a reader, resumed", dir / "fifo", true, notAFile},
      {"device", "/dev/full", false, notAFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req = get("/file");
    req.toFile = c.target;
    req.resumeFile = c.resume;
    const HttpResponse res = session.fetch(req);
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->code, HttpErrorCode::File) << res.error->message;
    EXPECT_NE(res.error->message.find(c.message), std::string::npos) << res.error->message;
    EXPECT_FALSE(res.ok());
  }
  // The refusals must also leave things as they were: the link's target unchanged, the dangling
  // target not created, and the FIFO still a FIFO.
  EXPECT_EQ(readAll(victim), "keep me");
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  // symlink_status looks at the entry itself, so a link put in the FIFO's place would not pass for
  // one.
  EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(dir / "fifo")));
}

// A write that fails part-way (here: past the process's file-size limit) ends
// the transfer with File.
TEST_F(HttpTest, AFailedWriteEndsTheTransfer) {
  server.on("/file", answer(std::string(256 * 1024, 'f')));
  testsupport::TempDir dir;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // By default SIGXFSZ ends the process, and with it the whole test run; ignored, it turns into an
  // ordinary write error.
  const auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
  rlimit small = before;
  // Lowers the soft limit alone. The hard limit stays, so the old value can be put back without
  // special rights.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  HttpRequest req = get("/file");
  req.toFile = dir / "out";
  // The limit holds for the whole process, so it is restored right after the fetch and before any
  // assertion that could return early.
  const HttpResponse res = session.fetch(req);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, oldSignal);
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->code, HttpErrorCode::File) << res.error->message;
  EXPECT_NE(res.error->message.find("cannot write"), std::string::npos) << res.error->message;
}

TEST_F(HttpTest, PerHostConnectionLimitIsObserved) {
  // Two requests have to meet at the gate, which matches the limit set below: a lower peak means
  // they were served one by one, a higher one that the limit leaked.
  Gate gate(2);
  server.onHandler("/slot", [&](const testsupport::FakeRequest&) { return gate.pass(); });
  HttpSession::Config config;
  config.maxConnectionsPerHost = 2;
  HttpSession limited(config);

  std::vector<std::future<HttpResponse>> results;
  std::vector<std::shared_ptr<std::promise<HttpResponse>>> promises;
  // Started without waiting, so eight requests compete for two connections and six of them have to
  // queue.
  for (int i = 0; i < 8; ++i) {
    auto p = std::make_shared<std::promise<HttpResponse>>();
    results.push_back(p->get_future());
    limited.start(get("/slot"), [p](HttpResponse r) { p->set_value(std::move(r)); });
  }
  for (auto& f : results) {
    const HttpResponse r = f.get();
    EXPECT_FALSE(r.error) << codeName(r.error);
    EXPECT_EQ(r.body, "ok");
  }
  EXPECT_EQ(server.count("/slot"), 8);
  // Exactly 2: the limit was kept, and it was also used to the full.
  EXPECT_EQ(gate.peak, 2);
}

// The sockets of transfers are close-on-exec: a program started while one is
// open does not hold the connection.
TEST_F(HttpTest, TransferSocketsAreCloseOnExec) {
  std::promise<void> release;
  auto released = release.get_future().share();
  FakeResponse stream = answer(std::string(4 * 1024, 's'));
  // Keeps the transfer open while the descriptors are examined; a finished one might already have
  // closed its socket.
  stream.beforeChunk = [released](std::size_t) { released.wait_for(60s); };
  server.on("/stream", stream);
  std::promise<void> streaming;
  std::atomic<bool> once{false};
  HttpRequest req = get("/stream");
  req.progress = [&](std::int64_t, std::int64_t) {
    if (!once.exchange(true)) streaming.set_value();
  };
  std::promise<HttpResponse> done;
  session.start(req, [&](HttpResponse r) { done.set_value(std::move(r)); });
  // The first progress report means the connection exists, so it must be in the system's table by
  // now.
  ASSERT_EQ(streaming.get_future().wait_for(60s), std::future_status::ready);

  // The client's end of the connection: the socket whose peer is the server.
  std::set<std::string> inodes;
  std::ifstream tcp("/proc/self/net/tcp");
  std::string row;
  std::getline(tcp, row);  // the column names
  while (std::getline(tcp, row)) {
    std::istringstream fields(row);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // The remote column has the form address:port in hexadecimal. Matching it against the server's
    // port picks the client's end; the server's own end has that port in the local column.
    if (std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16) == server.port()) inodes.insert(inode);
  }
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor may be gone between the listing and this call, so the error code form is used
    // and such an entry is skipped.
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || !target.starts_with("socket:[")) continue;
    // The link reads like "socket:[12345]". Dropping the 8 characters in front and the closing
    // bracket, 14 - 9 = 5 characters, leaves the inode number "12345" to compare with the table.
    if (!inodes.count(target.substr(8, target.size() - 9))) continue;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    ++checked;
  }
  release.set_value();
  EXPECT_FALSE(done.get_future().get().error);
  // One connection was opened, so one must have been checked; with zero the loop would have passed
  // without testing anything.
  EXPECT_EQ(checked, 1);
}

TEST_F(HttpTest, WaitingForAFreeConnectionIsNotIdleTime) {
  // The first request holds the only connection: the server sends its first
  // bytes, then waits until the test releases it.
  std::promise<void> release;
  auto released = release.get_future().share();
  FakeResponse stream = answer(std::string(4 * 1024, 's'));
  stream.beforeChunk = [released](std::size_t) { released.wait_for(60s); };
  server.on("/stream", stream);
  server.on("/quick", answer("quick"));
  HttpSession::Config config;
  // A single connection forces the second request to queue behind the first, whose end the test
  // controls.
  config.maxConnectionsPerHost = 1;
  HttpSession serial(config);

  std::promise<void> streaming;
  std::promise<HttpResponse> first, second;
  HttpRequest a = get("/stream");
  a.timeout = 10s;  // not what is tested here
  std::atomic<bool> once{false};
  a.progress = [&](std::int64_t, std::int64_t) {
    if (!once.exchange(true)) streaming.set_value();
  };
  serial.start(a, [&](HttpResponse r) { first.set_value(std::move(r)); });
  auto firstDone = first.get_future().share();
  if (streaming.get_future().wait_for(60s) != std::future_status::ready) {
    // Released before the result is asked for; otherwise the message below would have to wait
    // until the server's hold runs out.
    release.set_value();
    FAIL() << "the first request never got its first bytes: " << codeName(firstDone.get().error);
  }

  // The second request waits for the connection well past its idle time-out,
  // then gets its answer.
  HttpRequest b = get("/quick");
  b.timeout = 500ms;
  serial.start(b, [&](HttpResponse r) { second.set_value(std::move(r)); });
  // Twice the idle limit, 1000 ms against 500 ms. If the wait for a connection counted as idle,
  // the second request would have failed before the first is released.
  std::this_thread::sleep_for(2 * b.timeout);
  EXPECT_EQ(server.count("/quick"), 0);  // it really was waiting
  release.set_value();

  const HttpResponse ra = firstDone.get();
  const HttpResponse rb = second.get_future().get();
  EXPECT_FALSE(ra.error) << codeName(ra.error);
  EXPECT_EQ(ra.body, stream.body);
  EXPECT_FALSE(rb.error) << codeName(rb.error);
  EXPECT_EQ(rb.body, "quick");
}

TEST_F(HttpTest, OverallConnectionLimitSpansHosts) {
  FakeHttpServer other;
  Gate gate(2);
  auto handler = [&](const testsupport::FakeRequest&) { return gate.pass(); };
  server.onHandler("/slot", handler);
  other.onHandler("/slot", handler);
  HttpSession::Config config;
  // Six requests can never exceed 6 per host, so the overall limit of 2 is the one that can hold
  // them back.
  config.maxConnectionsPerHost = 6;
  config.maxConnections = 2;
  HttpSession limited(config);

  std::vector<std::future<HttpResponse>> results;
  for (int i = 0; i < 6; ++i) {
    auto p = std::make_shared<std::promise<HttpResponse>>();
    results.push_back(p->get_future());
    HttpRequest req;
    // Alternates between the two servers, three requests each, so the shared gate counts what is
    // in flight across both.
    req.url = (i % 2 ? other : server).url("/slot");
    limited.start(req, [p](HttpResponse r) { p->set_value(std::move(r)); });
  }
  for (auto& f : results) EXPECT_FALSE(f.get().error);
  // A limit kept separately for each server would let two through at either one, and the peak
  // could reach 4.
  EXPECT_EQ(gate.peak, 2);
}

TEST_F(HttpTest, CutOffTransferIsAnError) {
  const std::string body = randomBytes(100 * 1024);
  FakeResponse truncated = answer(body);
  // The server stops after 40 of 100 KiB. With a Content-Length the missing bytes are known from
  // the announced length.
  truncated.truncateAt = 40 * 1024;
  FakeResponse truncatedPaced = truncated;
  truncatedPaced.chunkPause = 1ms;
  FakeResponse truncatedChunked = truncated;
  // Without a length, nothing but the missing final chunk tells that the body is incomplete.
  truncatedChunked.headers = {{"Transfer-Encoding", "chunked"}};
  FakeResponse dropped = answer(body);
  // Closes the connection before any answer, so there is no status either: it stays 0.
  dropped.drop = true;
  struct Case {
    const char* name;
    FakeResponse response;
    bool toFile;
  };
  const Case cases[] = {
      {"Content-Length longer than the body", truncated, false},
      {"cut off while paced", truncatedPaced, false},
      {"cut off into a file", truncated, true},
      {"chunked body without its last chunk", truncatedChunked, false},
      {"connection closed without an answer", dropped, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("/cut", c.response);
    testsupport::TempDir dir;
    HttpRequest req = get("/cut");
    if (c.toFile) req.toFile = dir / "out";
    const HttpResponse res = session.fetch(req);
    ASSERT_TRUE(res.error) << "status " << res.status << ", " << res.bytesReceived << " bytes";
    EXPECT_EQ(res.error->code, HttpErrorCode::Network) << res.error->message;
    EXPECT_FALSE(res.error->message.empty());
    EXPECT_FALSE(res.ok());
    // The count is what really arrived and not what the server announced.
    EXPECT_LT(res.bytesReceived, static_cast<std::int64_t>(body.size()));
    if (c.response.drop) {
      EXPECT_EQ(res.status, 0);
    }
  }
}

TEST_F(HttpTest, RequestHeadersAndUserAgent) {
  server.on("/h", answer("ok"));
  HttpSession::Config config;
  config.userAgent = "TrovaneTest/1.0";
  config.bypassCache = true;
  HttpSession withAgent(config);

  HttpRequest plain = get("/h");
  plain.headers = {{"X-Token", "abc 123"}, {"Referer", "https://example.org/page"}};
  ASSERT_FALSE(withAgent.fetch(plain).error);
  HttpRequest own = get("/h");
  // A header set on the request takes the place of the session's own value, both for the agent and
  // for the cache rule.
  own.headers = {{"User-Agent", "Custom/2"}, {"Cache-Control", "max-age=0"}};
  ASSERT_FALSE(withAgent.fetch(own).error);
  ASSERT_FALSE(session.fetch(get("/h")).error);

  const auto log = server.requests();
  // The fetches block one after another, so the log has them in this order and can be read by
  // index.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].header("User-Agent"), "TrovaneTest/1.0");
  EXPECT_EQ(log[0].header("X-Token"), "abc 123");
  EXPECT_EQ(log[0].header("Referer"), "https://example.org/page");
  EXPECT_EQ(log[0].header("Cache-Control"), "no-cache");
  EXPECT_EQ(log[0].header("Pragma"), "no-cache");
  EXPECT_EQ(log[1].header("User-Agent"), "Custom/2");
  // Counted in the raw list: looking the header up by name would not reveal that the session's
  // agent had been sent as well.
  EXPECT_EQ(std::count_if(log[1].headers.begin(), log[1].headers.end(),
                          [](auto& h) { return h.first == "User-Agent"; }),
            1);
  EXPECT_EQ(log[1].header("Cache-Control"), "max-age=0");
  EXPECT_EQ(log[2].header("Cache-Control"), "");  // the default session leaves caching alone
}

TEST_F(HttpTest, HeaderWithLineBreakIsRefusedBeforeSending) {
  server.on("/h", answer("ok"));
  // A break in a value or a name would end the header line and let the rest be read as another
  // header. A colon in a name or an empty name would also change how the line is split.
  const plat::HttpHeaders bad[] = {
      {{"X-A", "one\r\nX-Injected: yes"}},
      {{"X-A\nX-B", "v"}},
      {{"Bad:Name", "v"}},
      {{"", "v"}},
  };
  for (const auto& headers : bad) {
    HttpRequest req = get("/h");
    req.headers = headers;
    const HttpResponse res = session.fetch(req);
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->code, HttpErrorCode::Network);
  }
  // Checked after the loop, so it covers all four: the whole request is held back, not just the
  // bad header.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpTest, MethodsAndRequestBodies) {
  server.onHandler("/echo", [](const testsupport::FakeRequest& r) {
    FakeResponse res = answer(r.method + ":" + r.body);
    // The answer to HEAD has no body to echo into, so the method is repeated in a header that can
    // be checked for each case.
    res.headers = {{"X-Method", r.method}};
    return res;
  });
  struct Case {
    std::string method;
    std::string body;
    std::string expectedBody;
  };
  // A POST with an empty body must stay a POST, and a HEAD must end normally although its body is
  // empty.
  const Case cases[] = {
      {"GET", "", "GET:"},
      {"POST", "a=1&b=2", "POST:a=1&b=2"},
      {"POST", "", "POST:"},
      {"PUT", "{\"k\":1}", "PUT:{\"k\":1}"},
      {"DELETE", "", "DELETE:"},
      {"HEAD", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    server.clearLog();
    HttpRequest req = get("/echo");
    req.method = c.method;
    req.body = c.body;
    if (c.method == "PUT") req.headers = {{"Content-Type", "application/json"}};
    const HttpResponse res = session.fetch(req);
    ASSERT_FALSE(res.error) << codeName(res.error);
    EXPECT_EQ(res.body, c.expectedBody);
    EXPECT_EQ(res.header("X-Method"), c.method);
    const auto log = server.requests();
    // Asserted before the entry is used, as indexing an empty log would be undefined.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, c.method);
    EXPECT_EQ(log[0].body, c.body);
    if (c.method == "PUT") {
      EXPECT_EQ(log[0].header("Content-Type"), "application/json");
    }
  }
}

TEST_F(HttpTest, ConnectionRefused) {
  // Starts a server to learn a free port and lets it go again, so that nothing should be listening
  // when the request is made.
  int port;
  {
    FakeHttpServer gone;
    port = gone.port();
  }
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  const HttpResponse res = session.fetch(req);
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->code, HttpErrorCode::CannotConnect) << res.error->message;
  EXPECT_EQ(res.status, 0);
}

TEST_F(HttpTest, CompletionMayStartTheNextRequestAndSharedSessionWorks) {
  server.on("/first", answer("1"));
  server.on("/second", answer("2"));
  // The general session is whatever its owner installed; here the test's own.
  plat::InstallScope<HttpSession> installed(session);
  std::promise<std::pair<HttpResponse, HttpResponse>> both;
  HttpSession::shared().start(get("/first"), [&](HttpResponse first) {
    // On the worker thread: the blocking form refuses instead of hanging.
    const HttpResponse nested = HttpSession::shared().fetch(get("/second"));
    // The blocking form waits for a result that this very thread has to produce, so it must return
    // an error at once.
    EXPECT_TRUE(nested.error);
    // The first answer is captured by copy, because this callback has returned by the time the
    // second one runs.
    HttpSession::shared().start(get("/second"), [&, first](HttpResponse second) {
      both.set_value({first, std::move(second)});
    });
  });
  const auto [first, second] = both.get_future().get();
  EXPECT_EQ(first.body, "1");
  EXPECT_EQ(second.body, "2");
  // From the test's own thread the blocking form works on the shared session as usual.
  EXPECT_EQ(HttpSession::shared().fetch(get("/first")).body, "1");
}

// A self-signed certificate for 127.0.0.1 and its key, as PEM files.
static void writeSelfSignedCertificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  // A failed ASSERT returns from this helper only; the caller notices through its own check that
  // the server is valid.
  ASSERT_NE(pkey, nullptr);
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from a minute ago until an hour from now, so neither a small clock difference nor expiry
  // is why it gets refused.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // The issuer is the subject itself, so no trusted authority stands behind the certificate.
  X509_set_issuer_name(x, name);
  // Signed last, since the signature covers the fields set above; a later change would make it
  // invalid.
  ASSERT_GT(X509_sign(x, pkey, EVP_sha256()), 0);
  FILE* f = std::fopen(cert.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key.c_str(), "w");
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  // The certificate keeps its own reference to the key, so both are freed here. The name belongs
  // to the certificate and is not freed by itself.
  X509_free(x);
  EVP_PKEY_free(pkey);
}

TEST_F(HttpTest, UntrustedCertificateIsRefused) {
  testsupport::TempDir dir;
  writeSelfSignedCertificate(dir / "cert.pem", dir / "key.pem");
  httplib::SSLServer tls((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  ASSERT_TRUE(tls.is_valid());
  std::atomic<int> served{0};
  tls.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("secret", "text/plain");
  });
  // Bound before the thread starts, so the port is known for the request's address.
  const int port = tls.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { tls.listen_after_bind(); });
  while (!tls.is_running()) std::this_thread::sleep_for(1ms);

  HttpRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(port) + "/";
  const HttpResponse res = session.fetch(req);
  // Stopped and joined before the first assertion: leaving the test with a thread still joinable
  // would end the process.
  tls.stop();
  thread.join();
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->code, HttpErrorCode::Tls) << res.error->message;
  EXPECT_EQ(res.body, "");
  // The handler never ran, so the connection was given up before the request was answered, not
  // after the content had been read.
  EXPECT_EQ(served.load(), 0);
}

TEST(PercentEncode, EncodesEverythingOutsideTheUnreservedSet) {
  // Works on bytes, not characters: the two characters of the Japanese case are six bytes in UTF-8
  // and give six escapes. Hex digits are upper case. The case with a zero byte gives its length,
  // as the string would otherwise end before it.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b&c=d/e?f#g", "a%20b%26c%3Dd%2Fe%3Ff%23g"},
      {"100%", "100%25"},
      {"日本", "%E6%97%A5%E6%9C%AC"},
      {std::string("\0\xff", 2), "%00%FF"},
      {"+:@!*'()", "%2B%3A%40%21%2A%27%28%29"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(plat::percentEncode(in), out) << in;
}

// The fake server itself: scripted sequences, the request log, and a clean stop.
// Waits timed on the executor's clock (virtual here) end when the clock reaches
// their deadline, not a millisecond before, and say which bound ended them:
// the answer, the deadline or the stop. A wait that ends otherwise withdraws
// its timer.
TEST_F(HttpTest, WaitsOnTheExecutorClockEndAtTheirDeadlineAndSayWhy) {
  FakeResponse never = answer("never");
  never.delay = std::chrono::hours(1);
  server.on("/never", never);
  server.on("/now", answer("now"));
  // Turns a response into a word that says which bound ended the wait, so that answers, time-outs
  // and stops can be compared in one table.
  auto outcome = [](const HttpResponse& r) -> std::string {
    if (!r.error) return "answer " + r.body;
    if (r.error->code == HttpErrorCode::TimedOut) return "timed out";
    if (r.error->code == HttpErrorCode::Cancelled) return "cancelled";
    return "error " + codeName(r.error);
  };
  // The blocking form: it runs on the helper thread and returns the outcome there, with a stop as
  // a possible end.
  auto fetch = [&](const std::string& path) {
    return [&, path](plat::MainExecutor& ex, std::stop_token stop) {
      return outcome(plat::fetchWithin(session, ex, get(path), 1000ms, stop));
    };
  };
  // The posted form: the answer comes on the main thread.
  auto start = [&](const std::string& path) {
    return [&, path](plat::MainExecutor& ex, std::stop_token) {
      std::promise<HttpResponse> answered;
      plat::startWithin(session, ex, get(path), 1000ms, [&](HttpResponse r) {
        // Though the request is started from the helper thread, its answer must be delivered by
        // the executor on the main thread.
        EXPECT_TRUE(ex.isMainThread());
        answered.set_value(std::move(r));
      });
      // The helper thread waits here while the test thread runs the executor; on the main thread
      // this would block the very callback it waits for.
      return outcome(answered.get_future().get());
    };
  };
  auto pause = [](plat::MainExecutor& ex, std::stop_token stop) -> std::string {
    return plat::waitOnClock(ex, 1000ms, stop) ? "waited" : "stopped";
  };
  enum class End { byItself, deadline, stop, deadlineThenStop, stopThenDeadline };
  struct Case {
    const char* name;
    std::function<std::string(plat::MainExecutor&, std::stop_token)> wait;
    End end;
    std::string outcome;
  } cases[] = {
      {"answer before the deadline", fetch("/now"), End::byItself, "answer now"},
      {"no answer by the deadline", fetch("/never"), End::deadline, "timed out"},
      {"stopped while waiting for the answer", fetch("/never"), End::stop, "cancelled"},
      {"the deadline, then a stop", fetch("/never"), End::deadlineThenStop, "timed out"},
      {"a stop, then the deadline", fetch("/never"), End::stopThenDeadline, "cancelled"},
      {"posted, answer before the deadline", start("/now"), End::byItself, "answer now"},
      {"posted, no answer by the deadline", start("/never"), End::deadline, "timed out"},
      {"pause to its end", pause, End::deadline, "waited"},
      {"pause stopped", pause, End::stop, "stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::ManualExecutor ex;
    std::stop_source stop;
    // The wait runs on its own thread so that this one stays the executor's main thread and can
    // move the clock. The future is declared after the executor and joins when it goes, so the
    // executor outlives the wait.
    auto result = std::async(std::launch::async, [&] { return c.wait(ex, stop.get_token()); });
    switch (c.end) {
      case End::byItself:
        break;
      case End::deadline:
        // The clock may move only once the timer is armed. Armed after an advance of 999 ms, it
        // would be due at 1999 ms, and the last millisecond below would not reach it.
        ASSERT_TRUE(ex.waitUntil([&] { return ex.pendingTimers() == 1; }, 60s)) << "no timer armed";
        // One millisecond short of the deadline: the timer must still be pending and the wait
        // unfinished. The next advance completes the 1000 ms.
        ex.advance(999ms);
        EXPECT_EQ(ex.pendingTimers(), 1u) << "the deadline ran out early";
        EXPECT_NE(result.wait_for(0s), std::future_status::ready) << "ended before its deadline";
        ex.advance(1ms);
        break;
      case End::stop:
        ASSERT_TRUE(ex.waitUntil([&] { return ex.pendingTimers() == 1; }, 60s)) << "no timer armed";
        stop.request_stop();
        break;
      case End::deadlineThenStop:
        ASSERT_TRUE(ex.waitUntil([&] { return ex.pendingTimers() == 1; }, 60s)) << "no timer armed";
        // The deadline is reached first, so the stop that follows at once must not turn the
        // time-out into a cancel. The next case checks the reverse order.
        ex.advance(1000ms);
        stop.request_stop();
        break;
      case End::stopThenDeadline:
        ASSERT_TRUE(ex.waitUntil([&] { return ex.pendingTimers() == 1; }, 60s)) << "no timer armed";
        stop.request_stop();
        ex.advance(1000ms);
        break;
    }
    // Keeps running the executor while it waits, since the posted form delivers its answer through
    // it; a plain wait on the future would never see that.
    ASSERT_TRUE(ex.waitUntil([&] { return result.wait_for(0s) == std::future_status::ready; }, 60s));
    EXPECT_EQ(result.get(), c.outcome);
    // Also holds for waits ended by an answer or a stop: their timer must be cancelled, or it
    // would fire later for a wait that is over.
    EXPECT_EQ(ex.pendingTimers(), 0u) << "a timer outlived its wait";
  }
}

TEST(FakeHttpServer, SequencesLogAndUnknownPaths) {
  FakeHttpServer server;
  HttpSession session;
  // One scripted answer per request in order: 503, then 200.
  server.onSequence("/seq", {answer("first", 503), answer("second", 200)});
  HttpRequest req;
  req.url = server.url("/seq?x=1&y=%20");
  EXPECT_EQ(session.fetch(req).status, 503);
  EXPECT_EQ(session.fetch(req).body, "second");
  EXPECT_EQ(session.fetch(req).body, "second");  // the last one repeats
  req.url = server.url("/unknown");
  EXPECT_EQ(session.fetch(req).status, 404);

  const auto log = server.requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/seq");
  // The query is logged as sent, apart from the path and with its escapes not decoded.
  EXPECT_EQ(log[0].query, "x=1&y=%20");
  EXPECT_EQ(log[3].path, "/unknown");
  EXPECT_EQ(server.count("/seq"), 3);
  server.clearLog();
  EXPECT_TRUE(server.requests().empty());
}

TEST(FakeHttpServer, StopsWhileAResponseIsDelayed) {
  // Declared outside the server's scope, so the session is still running when the server goes and
  // can report how its request ended.
  HttpSession session;
  std::promise<HttpResponse> result;
  {
    FakeHttpServer server;
    FakeResponse forever = answer("never");
    forever.delay = std::chrono::hours(1);
    server.on("/wait", forever);
    HttpRequest req;
    req.url = server.url("/wait");
    // The loop after this waits until the server has logged the request. Without that, the server
    // might be gone before the connection is made, and the error would be another one.
    session.start(req, [&](HttpResponse r) { result.set_value(std::move(r)); });
    while (server.count("/wait") == 0) std::this_thread::sleep_for(1ms);
  }  // must not wait for the hour
  const HttpResponse r = result.get_future().get();
  ASSERT_TRUE(r.error);
  // Seen from the client, the server's end is a connection closed without an answer, so the code
  // is Network and neither a time-out nor a cancel.
  EXPECT_EQ(r.error->code, HttpErrorCode::Network);
}
