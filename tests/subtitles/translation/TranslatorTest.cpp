// The translation endpoint client against a loopback endpoint: request form,
// packing of lines into requests, alignment of the answer and its per-line
// fallback, retries and deadlines on virtual time, hostile answers, and the
// English road with its platform fallback (60-line requests put back by
// their identifiers, the 30 s request deadline, the language-pack download).
#include <gtest/gtest.h>

#include <optional>

#include "NetFixture.h"
#include "platform/Http.h"
#include "subtitles/records/SubNet.h"
#include "subtitles/translation/Translator.h"

namespace {

using nettest::drive;
using testsupport::FakeRequest;
using testsupport::FakeResponse;
using Lines = std::vector<std::string>;

constexpr const char* kPath = "/translate_a/single";

FakeResponse body(int status, std::string text) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(text);
  r.contentType = "application/json";
  return r;
}

// A platform layer scripted by the test (the shipped Linux layer makes none).
// Every session answers at once unless its script makes one batch fail or
// never answer; completions never answered are kept in `held`.
class ScriptedPlatform final : public PlatformTranslation {
 public:
  using Reply = std::function<void(plat::Outcome<Responses>)>;
  struct Script {
    std::optional<std::size_t> failAt;  // the batch (0-based) that goes wrong
    std::string error;                  // its error; "": it never answers
  };
  struct Batch {
    bool presented;
    std::vector<Request> requests;
  };

  struct ScriptedSession final : Session {
    ScriptedPlatform& owner;
    bool presented;
    std::size_t sent = 0;
    ScriptedSession(ScriptedPlatform& o, bool p) : owner(o), presented(p) { ++owner.sessionsMade; }
    ~ScriptedSession() override { ++owner.sessionsGone; }
    void translations(std::vector<Request> requests, Reply done) override {
      owner.batches.push_back({presented, requests});
      const Script& script = presented ? owner.presentedScript : owner.installedScript;
      if (script.failAt == sent++) {
        if (script.error.empty()) return owner.held.push_back(std::move(done));
        return done(plat::Outcome<Responses>::failure(std::runtime_error(script.error)));
      }
      done(plat::Outcome<Responses>::success(owner.reply(requests)));
    }
    void prepareTranslation(std::function<void(std::exception_ptr)> done) override {
      ++owner.prepared;
      for (int i = 0; i < owner.readyReports; ++i)
        done(owner.declined ? std::make_exception_ptr(std::runtime_error(*owner.declined)) : nullptr);
    }
  };

  void status(const std::string& s, const std::string& t, std::function<void(Status)> done) override {
    asked.push_back(s + ">" + t);
    done(st);
  }
  std::unique_ptr<Session> installedSession(const std::string&, const std::string&) override {
    ++installed;
    return std::make_unique<ScriptedSession>(*this, false);
  }
  std::unique_ptr<Session> presentedSession(const std::string&, const std::string&) override {
    ++presentedAsked;
    if (!hasWindow) return nullptr;
    return std::make_unique<ScriptedSession>(*this, true);
  }

  // Every request answered under its own identifier with "P:" and its text.
  static Responses echo(const std::vector<Request>& requests) {
    Responses rs;
    for (const auto& r : requests) rs.push_back({r.clientIdentifier, "P:" + r.sourceText});
    return rs;
  }

  Status st = Status::unsupported;
  bool hasWindow = true;
  std::optional<std::string> declined;  // the reason the user gave no language pack
  int readyReports = 1;                 // how often the platform reports the pair ready
  Script installedScript, presentedScript;
  std::function<Responses(const std::vector<Request>&)> reply = echo;
  std::vector<Batch> batches;
  std::vector<Reply> held;
  std::vector<std::string> asked;
  int installed = 0, presentedAsked = 0, prepared = 0, sessionsMade = 0, sessionsGone = 0;
};

// "l0", "l1", ...
Lines numbered(std::size_t n) {
  Lines out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("l" + std::to_string(i));
  return out;
}

// What a caller of the platform road gets: every outcome and progress report.
struct Received {
  int outcomes = 0;
  std::optional<plat::Outcome<Lines>> out;
  std::vector<double> progress;
  std::vector<std::string> log;
  Translator::Progress onProgress() {
    return [this](double f) { progress.push_back(f); };
  }
  Translator::Done<Lines> onDone() {
    return [this](plat::Outcome<Lines> o) {
      ++outcomes;
      out = std::move(o);
    };
  }
};

class TranslatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.defaults().set("qv.prefs", {{"lang", "en"}});
    env_.defaults().set(Translator::kEndpointKey, server_.url(""));
  }

  // Runs google on the translator's worker; returns the outcome.
  plat::Outcome<Lines> google(const Lines& lines, const std::string& to, std::vector<double>* progress = nullptr) {
    std::optional<plat::Outcome<Lines>> out;
    tr_.googleAsync(lines, to, [progress](double f) { if (progress) progress->push_back(f); },
                    [&](plat::Outcome<Lines> o) { out = std::move(o); });
    EXPECT_TRUE(drive(env_, [&] { return out.has_value(); }));
    env_.exec().runPending();
    return out ? std::move(*out) : plat::Outcome<Lines>::failure(std::runtime_error("no outcome"));
  }

  void toEnglish(Received& e, const Lines& lines, SubLang lang) {
    tr_.toEnglish(lines, lang, [&e](const std::string& m) { e.log.push_back(m); }, e.onProgress(), e.onDone());
  }

  testsupport::TestEnv env_;
  testsupport::FakeHttpServer server_;
  nettest::Gate gate_;
  plat::HttpSession http_;
  ScriptedPlatform platform_;
  Translator tr_{http_, env_.exec(), platform_};
};

}  // namespace

TEST_F(TranslatorTest, RequestFormAndAnswerConcatenation) {
  server_.onHandler(kPath, [](const FakeRequest& r) { return nettest::tagLines(r, "EN"); });
  auto out = google({"你好 世界", "a&b=c+d/é~"}, "zh-CN");
  ASSERT_TRUE(out.ok()) << out.message();
  EXPECT_EQ(out.value(), (Lines{"EN(你好 世界)", "EN(a&b=c+d/é~)"}));
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].query, "client=gtx&sl=auto&tl=zh-CN&dt=t");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded;charset=utf-8");
  // Every byte outside the unreserved set is escaped, blanks and line feeds too.
  EXPECT_EQ(reqs[0].body, "q=%E4%BD%A0%E5%A5%BD%20%E4%B8%96%E7%95%8C%0Aa%26b%3Dc%2Bd%2F%C3%A9~");
}

TEST_F(TranslatorTest, PackingOfLinesIntoRequests) {
  server_.onHandler(kPath, [](const FakeRequest& r) { return nettest::tagLines(r, "EN"); });
  struct Case {
    const char* name;
    Lines lines;
    std::vector<std::size_t> linesPerRequest;
    std::vector<double> progress;
  };
  const std::string ch(3, 'x');
  std::vector<Case> cases = {
      {"empty", {}, {}, {}},
      {"41 short lines", Lines(41, "hi"), {40, 1}, {40.0 / 41, 1.0}},
      {"1000 + 600 characters", {std::string(1000, 'a'), std::string(600, 'b')}, {1, 1}, {0.5, 1.0}},
      {"749 + 749 characters fill one request", {std::string(749, 'a'), std::string(749, 'b')}, {2}, {1.0}},
      {"2000 characters go alone", {"a", std::string(2000, 'b'), "c"}, {1, 1, 1}, {1.0 / 3, 2.0 / 3, 1.0}},
  };
  // Characters are user-perceived characters: 749 three-byte ones still fit
  // with 749 more.
  std::string han;
  for (int i = 0; i < 749; ++i) han += "字";
  cases.push_back({"749 Chinese + 749 Latin characters", {han, std::string(749, 'a')}, {2}, {1.0}});
  for (const auto& c : cases) {
    server_.clearLog();
    std::vector<double> progress;
    auto out = google(c.lines, "en", &progress);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.message();
    ASSERT_EQ(out.value().size(), c.lines.size()) << c.name;
    for (std::size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(out.value()[i], "EN(" + c.lines[i] + ")") << c.name;
    std::vector<std::size_t> per;
    for (const auto& r : server_.requests()) per.push_back(nettest::splitNL(nettest::formText(r)).size());
    EXPECT_EQ(per, c.linesPerRequest) << c.name;
    EXPECT_EQ(progress, c.progress) << c.name;
  }
}

TEST_F(TranslatorTest, LineFeedInsideALineIsSentAsABlank) {
  server_.onHandler(kPath, [](const FakeRequest& r) { return nettest::tagLines(r, "EN"); });
  auto out = google({"one\ntwo", "three"}, "en");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value(), (Lines{"EN(one two)", "EN(three)"}));
  EXPECT_EQ(server_.count(kPath), 1);
}

TEST_F(TranslatorTest, MisalignedAnswerFallsBackToOneRequestPerLine) {
  for (int extra : {-1, +1}) {
    server_.clearLog();
    server_.onHandler(kPath, [extra](const FakeRequest& r) {
      auto in = nettest::splitNL(nettest::formText(r));
      if (in.size() == 1) return body(200, nettest::answer({"  " + in[0] + "!\t "}));  // blanks around
      std::vector<std::string> out(in.size() + extra, "merged");
      return body(200, nettest::answer(out));
    });
    auto out = google({"a", "b", "c"}, "en");
    ASSERT_TRUE(out.ok()) << out.message();
    EXPECT_EQ(out.value(), (Lines{"a!", "b!", "c!"})) << extra;
    EXPECT_EQ(server_.count(kPath), 4) << extra;
  }
}

// The endpoint must be reached over https: a redirect to plain http is
// refused before anything is sent there.
TEST_F(TranslatorTest, ARedirectToPlainHttpIsNeverFollowed) {
  testsupport::FakeHttpServer plain;
  plain.onHandler(kPath, [](const FakeRequest& r) { return nettest::tagLines(r, "EN"); });
  FakeResponse moved = body(307, "");
  moved.headers = {{"Location", "http://localhost:" + std::to_string(plain.port()) + kPath}};
  server_.on(kPath, moved);
  auto out = google({"x"}, "en");
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.message().find("redirect away from https was refused"), std::string::npos) << out.message();
  EXPECT_EQ(plain.requests().size(), 0u);
}

TEST_F(TranslatorTest, RetriesTwiceWithWaitsOnTheVirtualClock) {
  // Three refusals: waits of 1.5 s and 3 s, then the third error.
  server_.on(kPath, body(429, "slow down"));
  const auto t0 = env_.exec().elapsed();
  auto out = google({"x"}, "en");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.message(), "HTTP 429");
  EXPECT_EQ(server_.count(kPath), 3);
  EXPECT_EQ(env_.exec().elapsed() - t0, std::chrono::milliseconds(4500));

  // A failure followed by an answer: one wait, then the text.
  server_.clearLog();
  server_.onSequence(kPath, {body(500, ""), body(200, nettest::answer({"ok"}))});
  const auto t1 = env_.exec().elapsed();
  out = google({"x"}, "en");
  ASSERT_TRUE(out.ok()) << out.message();
  EXPECT_EQ(out.value(), Lines{"ok"});
  EXPECT_EQ(env_.exec().elapsed() - t1, std::chrono::milliseconds(1500));
}

TEST_F(TranslatorTest, HostileAnswers) {
  struct Case {
    const char* name;
    FakeResponse response;
    std::optional<std::string> text;  // the result, or nothing for a failure
    std::string error;                // part of the message
    int requests;
  } cases[] = {
      {"segments joined, non-string skipped", body(200, R"([[["Hello","x"],[7,"y"],[],"z",["World"]],null])"),
       "HelloWorld", "", 1},
      {"inner array without text", body(200, R"([[[1],[null]]])"), "", "", 1},
      {"top level not an array of arrays", body(200, R"(["x"])"), std::nullopt, "bad response", 3},
      {"object", body(200, R"({"a":[]})"), std::nullopt, "bad response", 3},
      {"empty array", body(200, "[]"), std::nullopt, "bad response", 3},
      {"number past double's range", body(200, R"([[["a"]],-0.8e+309])"), std::nullopt, "bad response", 3},
      {"HTML instead of JSON", body(200, "<html><body>blocked</body></html>"), std::nullopt, "parse", 3},
      {"invalid UTF-8 in a string", body(200, "[[[\"\xff\xfe\"]]]"), std::nullopt, "parse", 3},
      {"huge body", body(200, "[[[\"" + std::string(Translator::kMaxAnswerBytes + 10, 'a') + "\"]]]"),
       std::nullopt, "", 3},
      {"not 200 but a valid body", body(203, nettest::answer({"x"})), std::nullopt, "HTTP 203", 3},
  };
  for (const auto& c : cases) {
    server_.clearLog();
    server_.on(kPath, c.response);
    auto out = google({"q"}, "en");
    EXPECT_EQ(out.ok(), c.text.has_value()) << c.name << ": " << out.message();
    if (c.text && out.ok()) {
      EXPECT_EQ(out.value(), Lines{*c.text}) << c.name;
    }
    if (!c.text) {
      EXPECT_NE(out.message().find(c.error), std::string::npos) << c.name << ": " << out.message();
    }
    EXPECT_EQ(server_.count(kPath), c.requests) << c.name;
  }
}

TEST_F(TranslatorTest, RequestDeadlineOnVirtualTime) {
  // The endpoint never answers: each attempt ends at 30 s of virtual time.
  server_.onHandler(kPath, [this](const FakeRequest&) {
    gate_.pass();
    return body(200, nettest::answer({"late"}));
  });
  std::optional<plat::Outcome<Lines>> out;
  tr_.googleAsync({"x"}, "en", nullptr, [&](plat::Outcome<Lines> o) { out = std::move(o); });
  const auto t0 = env_.exec().elapsed();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(env_.exec().waitUntil([&] { return gate_.arrived() == attempt; }));
    env_.exec().advance(std::chrono::seconds(29));
    env_.exec().runPending();
    EXPECT_FALSE(out.has_value());
    env_.exec().advance(std::chrono::seconds(1));  // the deadline
    if (attempt < 3) {
      ASSERT_TRUE(drive(env_, [&] { return gate_.arrived() == attempt + 1; }));
    }
  }
  ASSERT_TRUE(env_.exec().waitUntil([&] { return out.has_value(); }));
  EXPECT_EQ(out->message(), "timed out");
  EXPECT_EQ(env_.exec().elapsed() - t0, std::chrono::milliseconds(94500));
}

TEST_F(TranslatorTest, EnglishRoadLogsAndQuarterProgress) {
  server_.onHandler(kPath, [](const FakeRequest& r) { return nettest::tagLines(r, "EN"); });
  Received e;
  toEnglish(e, Lines(120, "l"), SubLang::zh);  // three equal batches
  ASSERT_TRUE(drive(env_, [&] { return e.out.has_value(); }));
  ASSERT_TRUE(e.out->ok());
  EXPECT_EQ(e.out->value().size(), 120u);
  EXPECT_EQ(e.log, (Lines{"translate 33%", "translate 66%", "translate 100%", "google translation ok"}));
  EXPECT_EQ(e.progress, (std::vector<double>{1.0 / 3, 2.0 / 3, 1.0}));

  Received empty;
  toEnglish(empty, {}, SubLang::ja);
  ASSERT_TRUE(drive(env_, [&] { return empty.out.has_value(); }));
  EXPECT_TRUE(empty.out->ok());
  EXPECT_EQ(empty.log, Lines{"google translation ok"});
}

TEST_F(TranslatorTest, WebFailureWithoutPlatformServiceNeedsInternet) {
  // Nothing listens: every attempt fails on the wire.
  env_.defaults().set(Translator::kEndpointKey, "http://127.0.0.1:1");
  struct Case {
    SubLang lang;
    const char* ui;
    std::vector<std::string> statusAsked;
    const char* prefix;
  } cases[] = {
      {SubLang::en, "en", {}, "Translation failed (needs internet): "},
      {SubLang::ko, "en", {"ko>en"}, "Translation failed (needs internet): "},
      {SubLang::zh, "zh", {"zh-Hans>en"}, "翻译失败（需要联网）："},
  };
  for (const auto& c : cases) {
    env_.defaults().set("qv.prefs", {{"lang", c.ui}});
    platform_.asked.clear();
    Received e;
    toEnglish(e, {"a"}, c.lang);
    ASSERT_TRUE(drive(env_, [&] { return e.out.has_value(); }));
    ASSERT_FALSE(e.out->ok());
    const std::string msg = e.out->message();
    EXPECT_EQ(msg.rfind(c.prefix, 0), 0u) << msg;
    EXPECT_GT(msg.size(), std::string(c.prefix).size()) << "the web error follows";
    EXPECT_EQ(e.log.front(), "google translation failed: " + msg.substr(std::string(c.prefix).size()));
    EXPECT_EQ(platform_.asked, c.statusAsked);
    if (!c.statusAsked.empty()) {
      EXPECT_EQ(e.log.back(), "apple translation status=unsupported");
    } else {
      EXPECT_EQ(e.log.size(), 1u);
    }
  }
}

TEST_F(TranslatorTest, TheLinuxLayerReportsEveryPairUnsupported) {
  NoPlatformTranslation none;
  for (SubLang l : SubLang::allCases()) {
    auto from = l.translateFrom();
    if (!from) continue;
    std::optional<PlatformTranslation::Status> st;
    none.status(*from, "en", [&](PlatformTranslation::Status s) { st = s; });
    EXPECT_EQ(st, PlatformTranslation::Status::unsupported) << *from;
    EXPECT_EQ(none.installedSession(*from, "en"), nullptr);
    EXPECT_EQ(none.presentedSession(*from, "en"), nullptr);
  }
}

TEST_F(TranslatorTest, OverallWebDeadlineEndsTheWebRoad) {
  // Each request is held 29 s of virtual time, so the 240 s limit passes
  // while the ninth batch is in flight.
  server_.onHandler(kPath, [this](const FakeRequest& r) {
    gate_.pass();
    return nettest::tagLines(r, "EN");
  });
  Received e;
  toEnglish(e, Lines(400, "l"), SubLang::ja);
  int k = 0;
  while (!e.out) {
    ++k;
    ASSERT_TRUE(env_.exec().waitUntil([&] { return gate_.arrived() == k || e.out.has_value(); })) << k;
    if (e.out) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(240)) -
                      env_.exec().elapsed();
    env_.exec().advance(std::min<std::chrono::milliseconds>(std::chrono::seconds(29), left));
    env_.exec().runPending();
    gate_.release(k);
    ASSERT_TRUE(env_.exec().waitUntil([&] { return gate_.arrived() == k + 1 || e.out.has_value(); })) << k;
  }
  EXPECT_EQ(k, 9);
  ASSERT_FALSE(e.out->ok());
  EXPECT_EQ(e.out->message(), "Translation failed (needs internet): timed out");
  EXPECT_EQ(env_.exec().elapsed(), std::chrono::seconds(240));
  // The quarters already logged stay; the web road's end is logged once.
  EXPECT_EQ(e.log, (Lines{"translate 30%", "translate 50%", "translate 80%", "google translation failed: timed out",
                          "apple translation status=unsupported"}));
  gate_.openAll();
  // The web task was stopped: no tenth request, and nothing more reaches the caller.
  env_.exec().waitUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(gate_.arrived(), 9);
  EXPECT_EQ(e.log.size(), 5u);
}

// The platform road: 60 lines per request, one request after another, each
// line sent under its index in the whole list (so the second request of 150
// lines carries "60" to "119"), progress after every request.
TEST_F(TranslatorTest, PlatformRequestsOfSixtyLinesWithProgress) {
  struct Case {
    std::size_t lines;
    std::vector<std::size_t> perRequest;
    std::vector<double> progress;
  } cases[] = {
      {0, {}, {}},
      {60, {60}, {1.0}},
      {61, {60, 1}, {60.0 / 61, 1.0}},
      {150, {60, 60, 30}, {0.4, 0.8, 1.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    platform_.batches.clear();
    auto session = platform_.installedSession("ja", "en");
    const Lines lines = numbered(c.lines);
    Received r;
    tr_.run(*session, lines, r.onProgress(), r.onDone());
    ASSERT_EQ(r.outcomes, 1);
    ASSERT_TRUE(r.out->ok()) << r.out->message();
    Lines want;
    for (const auto& l : lines) want.push_back("P:" + l);
    EXPECT_EQ(r.out->value(), want);
    EXPECT_EQ(r.progress, c.progress);
    std::vector<std::size_t> per;
    std::size_t index = 0;
    for (const auto& b : platform_.batches) {
      per.push_back(b.requests.size());
      for (const auto& q : b.requests) {
        EXPECT_EQ(q.clientIdentifier, std::to_string(index));
        EXPECT_EQ(q.sourceText, lines[index]);
        ++index;
      }
    }
    EXPECT_EQ(per, c.perRequest);
  }
}

// An answer fills the line its identifier names, wherever it stands in the
// list; an identifier that is no decimal number or names no line is skipped,
// and a line without an answer stays "".
TEST_F(TranslatorTest, PlatformAnswersFindTheirLinesByIdentifier) {
  struct Case {
    std::optional<std::string> id;
    int line;  // the line it fills, -1 for none
  } cases[] = {
      {"7", 7}, {"+7", 7}, {"07", 7}, {"0", 0}, {"-0", 0}, {"9", 9},
      {std::nullopt, -1}, {"", -1}, {"+", -1}, {"-", -1}, {"seven", -1}, {"7x", -1}, {" 7", -1}, {"7 ", -1},
      {"7.0", -1}, {"0x7", -1}, {"-1", -1}, {"10", -1}, {"9223372036854775807", -1}, {"-9223372036854775808", -1},
      // Past 64 bits: read with wrap-around these would land on line 7.
      {"18446744073709551623", -1}, {"-18446744073709551609", -1},
  };
  auto session = platform_.installedSession("ja", "en");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or("(no identifier)"));
    platform_.reply = [&c](const std::vector<PlatformTranslation::Request>&) {
      return PlatformTranslation::Responses{{c.id, "X"}};
    };
    Received r;
    tr_.run(*session, numbered(10), r.onProgress(), r.onDone());
    ASSERT_EQ(r.outcomes, 1);
    ASSERT_TRUE(r.out->ok()) << r.out->message();
    Lines want(10);
    if (c.line >= 0) want[std::size_t(c.line)] = "X";
    EXPECT_EQ(r.out->value(), want);
  }

  // Answers in reverse order, one line without an answer, a line answered twice.
  platform_.reply = [](const std::vector<PlatformTranslation::Request>& requests) {
    PlatformTranslation::Responses rs;
    for (auto q = requests.rbegin(); q != requests.rend(); ++q)
      if (q->clientIdentifier != "4") rs.push_back({q->clientIdentifier, "P:" + q->sourceText});
    rs.push_back({std::string("2"), "again"});
    return rs;
  };
  Received r;
  tr_.run(*session, numbered(6), r.onProgress(), r.onDone());
  ASSERT_TRUE(r.out && r.out->ok());
  EXPECT_EQ(r.out->value(), (Lines{"P:l0", "P:l1", "again", "P:l3", "", "P:l5"}));
}

// A request that fails, or passes 30 s of the main clock, ends the road with
// its error, once: nothing partial comes back, no later request is made, and
// a late answer is dropped.
TEST_F(TranslatorTest, PlatformRequestFailureOrDeadlineEndsTheRoadOnce) {
  struct Case {
    const char* name;
    std::size_t lines;
    ScriptedPlatform::Script script;
    std::string error;
    std::vector<double> progress;
  } cases[] = {
      {"second of three fails", 150, {1, "service down"}, "service down", {0.4}},
      {"first of two never answers", 61, {0, ""}, "timed out", {}},
      {"last of three never answers", 150, {2, ""}, "timed out", {0.4, 0.8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.batches.clear();
    platform_.held.clear();
    platform_.installedScript = c.script;
    auto session = platform_.installedSession("ja", "en");
    Received r;
    tr_.run(*session, numbered(c.lines), r.onProgress(), r.onDone());
    const std::size_t sent = platform_.batches.size();
    EXPECT_EQ(sent, *c.script.failAt + 1);
    if (c.script.error.empty()) {
      env_.exec().advance(std::chrono::milliseconds(29999));
      EXPECT_EQ(r.outcomes, 0);
      env_.exec().advance(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(r.outcomes, 1);
    ASSERT_FALSE(r.out->ok());
    EXPECT_EQ(r.out->message(), c.error);
    EXPECT_EQ(r.progress, c.progress);
    for (auto& late : platform_.held)
      late(plat::Outcome<PlatformTranslation::Responses>::success(
          ScriptedPlatform::echo(platform_.batches.back().requests)));
    env_.exec().advance(std::chrono::seconds(60));
    EXPECT_EQ(r.outcomes, 1);
    EXPECT_EQ(r.progress, c.progress);
    EXPECT_EQ(platform_.batches.size(), sent);
  }
}

// After a failed web attempt: an installed pair is translated in place;
// otherwise, or when that fails, through the session that lets the user
// download the language pack. Its errors reach the caller as they are, and
// nothing the platform made for the call outlives it.
TEST_F(TranslatorTest, PlatformFallbackAfterAFailedWebAttempt) {
  env_.defaults().set(Translator::kEndpointKey, "http://127.0.0.1:1");
  using Status = PlatformTranslation::Status;
  const std::string declined = "The user cancelled the download";
  struct Case {
    const char* name;
    const char* ui;
    Status status;
    std::size_t lines;
    std::function<void(ScriptedPlatform&)> setUp;
    std::string error;             // "" for success
    std::vector<std::string> log;  // after the web attempt's line
    std::vector<double> progress;
    std::size_t requests;
    int presented, prepared;
  } cases[] = {
      {"installed pair", "en", Status::installed, 3, {}, "", {"apple translation status=installed", "translate 100%"},
       {1.0}, 1, 0, 0},
      // Quarters logged by the installed session are not logged again.
      {"installed pair fails on its third request", "en", Status::installed, 150,
       [](ScriptedPlatform& p) { p.installedScript = {2, "session lost"}; }, "",
       {"apple translation status=installed", "translate 40%", "translate 80%", "apple translation failed: session lost",
        "translate 100%"},
       {0.4, 0.8, 0.4, 0.8, 1.0}, 6, 1, 1},
      {"supported pair", "en", Status::supported, 61, {}, "",
       {"apple translation status=supported", "translate 98%", "translate 100%"}, {60.0 / 61, 1.0}, 2, 1, 1},
      {"no window to show the download from", "en", Status::supported, 3, [](ScriptedPlatform& p) { p.hasWindow = false; },
       "Couldn't show the translation language download", {"apple translation status=supported"}, {}, 0, 1, 0},
      {"no window, Chinese interface", "zh", Status::installed, 3,
       [](ScriptedPlatform& p) {
         p.hasWindow = false;
         p.installedScript = {0, "busy"};
       },
       "无法弹出翻译语言下载窗口", {"apple translation status=installed", "apple translation failed: busy"}, {}, 1, 1, 0},
      {"language pack declined", "en", Status::supported, 3, [&](ScriptedPlatform& p) { p.declined = declined; },
       "English translation pack not downloaded: " + declined, {"apple translation status=supported"}, {}, 0, 1, 1},
      {"language pack declined, Chinese interface", "zh", Status::supported, 3,
       [&](ScriptedPlatform& p) { p.declined = declined; }, "英文翻译语言包未下载：" + declined,
       {"apple translation status=supported"}, {}, 0, 1, 1},
      {"translation after the download fails", "en", Status::supported, 3,
       [](ScriptedPlatform& p) { p.presentedScript = {0, "no answer"}; },
       "English translation pack not downloaded: no answer", {"apple translation status=supported"}, {}, 1, 1, 1},
      {"pair reported ready twice", "en", Status::supported, 3, [](ScriptedPlatform& p) { p.readyReports = 2; }, "",
       {"apple translation status=supported", "translate 100%"}, {1.0}, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.defaults().set("qv.prefs", {{"lang", c.ui}});
    platform_ = ScriptedPlatform();
    platform_.st = c.status;
    if (c.setUp) c.setUp(platform_);
    const Lines lines = numbered(c.lines);
    Received e;
    toEnglish(e, lines, SubLang::ja);
    ASSERT_TRUE(drive(env_, [&] { return e.out.has_value(); }));
    env_.exec().runPending();
    EXPECT_EQ(e.outcomes, 1);
    EXPECT_EQ(platform_.asked, Lines{"ja>en"});
    ASSERT_FALSE(e.log.empty());
    EXPECT_EQ(e.log[0].rfind("google translation failed: ", 0), 0u) << e.log[0];
    EXPECT_EQ(Lines(e.log.begin() + 1, e.log.end()), c.log);
    EXPECT_EQ(e.progress, c.progress);
    if (c.error.empty()) {
      ASSERT_TRUE(e.out->ok()) << e.out->message();
      Lines want;
      for (const auto& l : lines) want.push_back("P:" + l);
      EXPECT_EQ(e.out->value(), want);
    } else {
      ASSERT_FALSE(e.out->ok());
      EXPECT_EQ(e.out->message(), c.error);
    }
    EXPECT_EQ(platform_.batches.size(), c.requests);
    EXPECT_EQ(platform_.installed, c.status == Status::installed ? 1 : 0);
    EXPECT_EQ(platform_.presentedAsked, c.presented);
    EXPECT_EQ(platform_.prepared, c.prepared);
    EXPECT_EQ(platform_.sessionsGone, platform_.sessionsMade);
  }
}

// A request on the download road that passes 30 s: the caller hears of it
// once, inside the pack message, and the session goes at once although the
// platform still holds the request.
TEST_F(TranslatorTest, DownloadRoadRequestPastItsDeadline) {
  env_.defaults().set(Translator::kEndpointKey, "http://127.0.0.1:1");
  platform_.st = PlatformTranslation::Status::supported;
  platform_.presentedScript = {1, ""};
  Received e;
  toEnglish(e, numbered(100), SubLang::ko);
  ASSERT_TRUE(drive(env_, [&] { return platform_.held.size() == 1; }));
  EXPECT_EQ(e.progress, std::vector<double>{0.6});
  env_.exec().advance(std::chrono::milliseconds(29999));
  EXPECT_FALSE(e.out.has_value());
  env_.exec().advance(std::chrono::milliseconds(1));
  ASSERT_EQ(e.outcomes, 1);
  EXPECT_EQ(e.out->message(), "English translation pack not downloaded: timed out");
  EXPECT_EQ(platform_.sessionsMade, 1);
  EXPECT_EQ(platform_.sessionsGone, 1);

  platform_.held[0](plat::Outcome<PlatformTranslation::Responses>::success(
      ScriptedPlatform::echo(platform_.batches.back().requests)));
  env_.exec().runPending();
  EXPECT_EQ(e.outcomes, 1);
  EXPECT_EQ(platform_.batches.size(), 2u);
  EXPECT_EQ(e.log.back(), "translate 60%");
}
