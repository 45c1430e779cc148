// The subtitle manager's network side against loopback fakes of the
// shared-subtitles service and the translation endpoint: acceptance of shared
// files (and hostile answers), the sharing rules of offers, the diagnostics
// records, no service configured, grouped English translation, Chinese lines
// and the background Chinese pass (including a newer file written meanwhile).
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <algorithm>

#include "NetFixture.h"
#include "platform/Files.h"
#include "platform/NotificationCenter.h"
#include "platform/Shared.h"
#include "subtitles/records/SubBilingual.h"
#include "subtitles/sharing/SubsService.h"
#include "subtitles/pipeline/SubtitleManager.h"
#include "subtitles/translation/Translator.h"

namespace fs = std::filesystem;
using nettest::drive;
using testsupport::FakeRequest;
using testsupport::FakeResponse;
using nlohmann::json;

namespace {

const std::string kId = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string kPage = "https://user:secret@site.example/watch?v=1&x=%20#t=5";
const std::string kPageSent = "https%3A%2F%2Fsite.example%2Fwatch%3Fv%3D1%26x%3D%2520";
constexpr const char* kSubs = "/subs/v1";
constexpr const char* kDiag = "/diag";
constexpr const char* kTranslate = "/translate_a/single";

FakeResponse jsonBody(const std::string& text, int status = 200) {
  FakeResponse r;
  r.status = status;
  r.body = text;
  r.contentType = "application/json";
  return r;
}

SubLine line(double s, double e, std::string t, std::optional<std::string> en = {},
             std::optional<std::string> zh = {}, std::optional<std::int64_t> g = {}) {
  return SubLine{s, e, std::move(t), std::move(en), g, std::move(zh)};
}

json sharedBody(double dur, json lines, int v = 1) {
  return {{"v", v}, {"lang", "ja"}, {"engine", "whisper-large-v3-turbo-626MB-v1"}, {"dur", dur}, {"lines", lines}};
}

class SharedSubs : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.defaults().set("qv.prefs", {{"lang", "en"}});
    env_.defaults().set(SubsService::kBaseKey, server_.url(""));
    env_.defaults().set(Translator::kEndpointKey, server_.url(""));
    server_.on(kDiag, jsonBody("{}"));
    server_.on(kSubs, jsonBody("not found", 404));
    // The endpoint tags every line with its target language.
    server_.onHandler(kTranslate, [](const FakeRequest& r) {
      return nettest::tagLines(r, r.query.find("tl=zh-CN") != std::string::npos ? "ZH" : "EN");
    });
    manager_ = std::make_unique<SubtitleManager>();
    m().setItemSource(
        [this](const std::string& id) -> std::optional<SubItem> {
          for (const auto& it : items_)
            if (it.id == id) return it;
          return std::nullopt;
        },
        [this] { return items_; });
    m().setNetwork(&translator_, &service_);
    for (const char* name : {plat::kSubsChanged, plat::kPlaybackChanged})
      tokens_.push_back(plat::NotificationCenter::shared().observe(
          name, [this, name](const json&) { notices_.push_back(name); }));
  }
  void TearDown() override { manager_.reset(); }

  SubtitleManager& m() { return *manager_; }

  SubItem& addItem(double duration, std::string page = kPage) {
    SubItem it;
    it.id = kId;
    it.title = "Film";
    it.pageURL = std::move(page);
    it.done = true;
    it.duration = duration;
    fs::create_directories(plat::downloadRoot() / kId);
    items_.push_back(it);
    return items_.back();
  }
  fs::path subsPath() { return plat::downloadRoot() / kId / kSubFileName; }
  void writeSubs(const SubFile& f) { ASSERT_TRUE(plat::writeAtomic(subsPath(), encodeSubFile(f))); }
  std::optional<SubFile> stored() { return SubtitleManager::storedFile(kId); }
  std::string log() { return plat::readFile(plat::downloadRoot() / "debug.log").value_or(""); }
  bool logged(const std::string& msg) { return log().find("subs " + kId + " " + msg + "\n") != std::string::npos; }

  // Runs fetchShared to its end; the result.
  bool fetch() {
    std::optional<bool> r;
    m().fetchShared(kId, [&](bool ok) { r = ok; });
    EXPECT_TRUE(drive(env_, [&] { return r.has_value(); }));
    return r.value_or(false);
  }
  // The diagnostics messages the service received, in order.
  std::vector<std::string> diagMessages() {
    std::vector<std::string> out;
    for (const auto& r : server_.requests())
      if (r.path == kDiag) out.push_back(json::parse(r.body).at("msg").get<std::string>());
    return out;
  }
  std::vector<FakeRequest> requestsTo(const std::string& path) {
    std::vector<FakeRequest> out;
    for (auto& r : server_.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  // Lets in-flight requests (offers, diagnostics) reach the server.
  void flush(int diagCount) {
    drive(env_, [&] { return server_.count(kDiag) >= diagCount; });
  }

  testsupport::TestEnv env_;
  testsupport::FakeHttpServer server_;
  nettest::Gate gate_;
  plat::HttpSession http_;
  NoPlatformTranslation platform_;
  Translator translator_{http_, env_.exec(), platform_};
  SubsService service_{http_, env_.exec()};
  std::unique_ptr<SubtitleManager> manager_;
  std::vector<SubItem> items_;
  std::vector<plat::NotificationCenter::Token> tokens_;
  std::vector<std::string> notices_;
};

}  // namespace

TEST_F(SharedSubs, AcceptedFileIsStoredAsTheTitlesFile) {
  addItem(1200.6);
  ASSERT_TRUE(plat::writeAtomic(plat::downloadRoot() / kId / "subs.partial.json", "{}"));
  json lines = json::array({{{"s", 1.5}, {"e", 2.5}, {"en", "Hi"}, {"zh", ""}},
                            {{"s", 3}, {"e", 4}, {"t", "やあ"}, {"en", "Yo"}, {"zh", "哟"}, {"g", 9}}});
  server_.on(kSubs, jsonBody(sharedBody(1203.5, lines).dump()));
  env_.exec().runPending();
  notices_.clear();
  ASSERT_TRUE(fetch());
  // The page address goes without its user part and fragment.
  auto gets = requestsTo(kSubs);
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].method, "GET");
  EXPECT_EQ(gets[0].query, "u=" + kPageSent);
  auto f = stored();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->version, 2);
  EXPECT_EQ(f->shared, true);
  EXPECT_EQ(f->lang, "ja");
  EXPECT_EQ(f->engine, kSpeechEngineTag);
  EXPECT_EQ(f->lines, (std::vector<SubLine>{line(1.5, 2.5, "", "Hi"), line(3, 4, "やあ", "Yo", "哟")}));
  EXPECT_FALSE(fs::exists(plat::downloadRoot() / kId / "subs.partial.json"));
  EXPECT_TRUE(logged("shared subs used lines=2 engine=whisper-large-v3-turbo-626MB-v1"));
  env_.exec().runPending();
  EXPECT_EQ(notices_, (std::vector<std::string>{plat::kSubsChanged, plat::kPlaybackChanged}));
}

TEST_F(SharedSubs, RefusedAnswersLeaveNothingBehind) {
  const json two = json::array({{{"s", 0}, {"e", 1}, {"en", "a"}}, {{"s", 1}, {"e", 2}, {"en", "b"}}});
  std::string many = "[";
  for (std::size_t i = 0; i <= SubsService::kMaxLines; ++i) many += std::string(i ? "," : "") + R"({"s":0,"e":1})";
  many += "]";
  struct Case {
    const char* name;
    double local;
    FakeResponse answer;
    std::string logLine;  // "" when nothing may be logged
    int gets;
  } cases[] = {
      {"item of exactly 30 s", 30.0, jsonBody(sharedBody(30, two).dump()), "", 0},
      {"durations 3.3 s apart", 1200.9, jsonBody(sharedBody(1204.2, two).dump()),
       "shared subs skipped: dur 1204 vs local 1200", 1},
      {"version 2", 100, jsonBody(sharedBody(100, two, 2).dump()), "", 1},
      {"no lines", 100, jsonBody(sharedBody(100, json::array()).dump()), "", 1},
      {"status 404", 100, jsonBody(sharedBody(100, two).dump(), 404), "", 1},
      {"HTML instead of JSON", 100, jsonBody("<html><body>Welcome</body></html>"), "", 1},
      {"time as text", 100, jsonBody(sharedBody(100, json::array({{{"s", "0"}, {"e", 1}}})).dump()), "", 1},
      {"lines not a list", 100, jsonBody(R"({"v":1,"lang":"ja","engine":"e","dur":100,"lines":{}})"), "", 1},
      {"engine missing", 100, jsonBody(R"({"v":1,"lang":"ja","dur":100,"lines":[{"s":0,"e":1}]})"), "", 1},
      {"text of wrong type", 100, jsonBody(sharedBody(100, json::array({{{"s", 0}, {"e", 1}, {"en", 5}}})).dump()),
       "", 1},
      {"invalid UTF-8", 100, jsonBody("{\"v\":1,\"lang\":\"\xff\",\"engine\":\"e\",\"dur\":100,\"lines\":[{\"s\":0,\"e\":1}]}"),
       "", 1},
      {"too many lines", 100,
       jsonBody(R"({"v":1,"lang":"ja","engine":"e","dur":100,"lines":)" + many + "}"), "", 1},
      {"huge body", 100, jsonBody(std::string(SubsService::kMaxBodyBytes + 100, ' ') + sharedBody(100, two).dump()),
       "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    items_.clear();
    addItem(c.local);
    server_.clearLog();
    server_.on(kSubs, c.answer);
    const std::string before = log();
    EXPECT_FALSE(fetch());
    EXPECT_FALSE(fs::exists(subsPath()));
    EXPECT_EQ(server_.count(kSubs), c.gets);
    const std::string added = log().substr(before.size());
    if (c.logLine.empty()) {
      EXPECT_EQ(added, "");
    } else {
      EXPECT_NE(added.find("subs " + kId + " " + c.logLine + "\n"), std::string::npos) << added;
    }
  }
}

// The service's times are not trusted: a line that ends before it starts or
// lies wholly outside the title is dropped, one that reaches past either end
// is cut to the title; a file with no line left is not stored.
TEST_F(SharedSubs, LinesAreFittedToTheTitle) {
  struct Case {
    const char* name;
    double s, e;
    std::optional<std::pair<double, double>> stored;
  };
  const Case cases[] = {
      {"inside", 10, 12, std::make_pair(10.0, 12.0)},
      {"ends before it starts", 5, 3, std::nullopt},
      {"starts before the title", -2, 1, std::make_pair(0.0, 1.0)},
      {"ends after the title", 98, 105, std::make_pair(98.0, 100.0)},
      {"wholly after the title", 150, 160, std::nullopt},
      {"wholly before the title", -10, -5, std::nullopt},
      {"far beyond", 1e308, 1e308, std::nullopt},
      {"a whole day long", -1e5, 1e5, std::make_pair(0.0, 100.0)},
  };
  addItem(100);
  json lines = json::array();
  std::vector<SubLine> want;
  for (const auto& c : cases) {
    lines.push_back({{"s", c.s}, {"e", c.e}, {"en", c.name}});
    if (c.stored) want.push_back(line(c.stored->first, c.stored->second, "", c.name));
  }
  server_.on(kSubs, jsonBody(sharedBody(100, lines).dump()));
  ASSERT_TRUE(fetch());
  auto f = stored();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->lines, want);
  EXPECT_NE(log().find("shared subs: dropped 4 lines"), std::string::npos) << log();

  // Nothing left: nothing stored.
  json outside = json::array({{{"s", 5}, {"e", 3}, {"en", "a"}}, {{"s", 200}, {"e", 210}, {"en", "b"}}});
  fs::remove(subsPath());
  server_.on(kSubs, jsonBody(sharedBody(100, outside).dump()));
  EXPECT_FALSE(fetch());
  EXPECT_FALSE(fs::exists(subsPath()));
}

TEST_F(SharedSubs, LookedUpOncePerRunAndOnlyWhenNeeded) {
  addItem(100).done = false;
  m().fetchSharedIfNeeded(kId);  // not finished
  items_[0].done = true;
  m().fetchSharedIfNeeded(kId);
  m().fetchSharedIfNeeded(kId);
  drive(env_, [&] { return server_.count(kSubs) >= 1; });
  env_.exec().waitUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(server_.count(kSubs), 1);

  // A title with a file is never looked up.
  const std::string other = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
  SubItem o = items_[0];
  o.id = other;
  items_.push_back(o);
  fs::create_directories(plat::downloadRoot() / other);
  ASSERT_TRUE(plat::writeAtomic(plat::downloadRoot() / other / kSubFileName,
                                encodeSubFile(SubFile{2, "en", {line(0, 1, "a", "a")}, {}, {}})));
  m().fetchSharedIfNeeded(other);
  env_.exec().waitUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(server_.count(kSubs), 1);
}

TEST_F(SharedSubs, NoServiceConfigured) {
  env_.defaults().remove(SubsService::kBaseKey);
  addItem(100);
  EXPECT_FALSE(fetch());
  std::vector<SubLine> ls;
  for (int i = 0; i < 6; ++i) ls.push_back(line(i, i + 1, "t", "e", "中"));
  SubFile f{2, "ja", ls, std::string(kSpeechEngineTag), {}};
  writeSubs(f);
  m().upload(kId, f);
  m().diag(kId, "hello");
  env_.exec().waitUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_NE(log().find("subs shared lookup skipped: no service configured"), std::string::npos);
  EXPECT_NE(log().find("subs shared offer skipped: no service configured"), std::string::npos);
  EXPECT_TRUE(logged("hello"));

  // Addresses that are not an https origin (or a loopback http one) are no service either.
  for (const char* bad : {"http://svc.example", "ftp://127.0.0.1", "https://u:p@svc.example", "https://svc.example/x",
                          "https://svc.example?q", "https://", "https://svc.example:99999"}) {
    env_.defaults().set(SubsService::kBaseKey, bad);
    EXPECT_FALSE(SubsService::base()) << bad;
  }
  for (const char* good : {"https://svc.example", "https://svc.example:8443/", "http://127.0.0.1:9", "http://localhost",
                           "http://[::1]:80"}) {
    env_.defaults().set(SubsService::kBaseKey, good);
    EXPECT_TRUE(SubsService::base()) << good;
  }
}

TEST_F(SharedSubs, OffersFollowTheSharingRules) {
  std::vector<SubLine> five;
  for (int i = 0; i < 5; ++i) five.push_back(line(i, i + 1, "t", "e", "中"));
  std::vector<SubLine> fewZh = five;
  for (int i = 0; i < 3; ++i) fewZh[i].zh.reset();
  const std::string engine = kSpeechEngineTag;
  struct Case {
    const char* name;
    SubFile file;
    double duration;
    std::string page;
    bool sent;
  } cases[] = {
      {"five lines", SubFile{2, "ja", five, engine, {}}, 100, kPage, true},
      {"four lines", SubFile{2, "ja", {five.begin(), five.begin() + 4}, engine, {}}, 100, kPage, false},
      {"from the service", SubFile{2, "ja", five, engine, true}, 100, kPage, false},
      {"shared false", SubFile{2, "ja", five, engine, false}, 100, kPage, true},
      {"other engine", SubFile{2, "ja", five, std::string("other"), {}}, 100, kPage, false},
      {"no engine", SubFile{2, "ja", five, {}, {}}, 100, kPage, false},
      {"30 s", SubFile{2, "ja", five, engine, {}}, 30, kPage, false},
      {"21600 s", SubFile{2, "ja", five, engine, {}}, 21600, kPage, false},
      {"21599 s", SubFile{2, "ja", five, engine, {}}, 21599, kPage, true},
      {"not a web page", SubFile{2, "ja", five, engine, {}}, 100, "file:///x", false},
      {"under 60 % Chinese", SubFile{2, "ja", fewZh, engine, {}}, 100, kPage, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    items_.clear();
    addItem(c.duration, c.page);
    writeSubs(c.file);
    m().dropCache(kId);
    server_.clearLog();
    m().upload(kId, c.file);
    if (c.sent) {
      ASSERT_TRUE(drive(env_, [&] { return server_.count(kDiag) == 1; }));
      EXPECT_EQ(server_.count(kSubs), 1);
      EXPECT_EQ(diagMessages(), std::vector<std::string>{"shared upload HTTP 404"});
    } else {
      env_.exec().waitUntil([] { return false; }, std::chrono::milliseconds(50));
      EXPECT_TRUE(server_.requests().empty());
    }
  }
}

TEST_F(SharedSubs, OfferBody) {
  addItem(1234.5);
  std::vector<SubLine> ls;
  std::string long500;
  for (int i = 0; i < 500; ++i) long500 += "é";  // two bytes, one character
  ls.push_back(line(1.23456, 2.0004, "t0", long500, "中", 3));
  ls.push_back(line(-0.0005, 0.0015, long500, std::nullopt, "中"));
  for (int i = 0; i < 3; ++i) ls.push_back(line(5 + i, 6 + i, "x", "y", "中"));
  SubFile f{2, "ko", ls, std::string(kSpeechEngineTag), {}};
  writeSubs(f);
  server_.on(kSubs, jsonBody("", 201));
  m().upload(kId, f);
  ASSERT_TRUE(drive(env_, [&] { return server_.count(kDiag) == 1; }));
  auto puts = requestsTo(kSubs);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].query, "u=" + kPageSent);
  EXPECT_EQ(puts[0].header("Content-Type"), "application/json");
  json b = json::parse(puts[0].body);
  EXPECT_EQ(b["v"], 1);
  EXPECT_EQ(b["lang"], "ko");
  EXPECT_EQ(b["engine"], kSpeechEngineTag);
  EXPECT_EQ(b["dur"], 1234.5);
  ASSERT_EQ(b["lines"].size(), 5u);
  const json& l0 = b["lines"][0];
  EXPECT_EQ(l0["s"], 1.235);
  EXPECT_EQ(l0["e"], 2.0);
  EXPECT_EQ(l0["en"].get<std::string>(), long500.substr(0, 800));  // 400 characters
  EXPECT_FALSE(l0.contains("g"));
  const json& l1 = b["lines"][1];
  EXPECT_EQ(l1["s"], -0.001);  // halves away from zero
  EXPECT_EQ(l1["e"], 0.002);
  EXPECT_EQ(l1["t"].get<std::string>().size(), 800u);
  EXPECT_EQ(l1["en"], "");
  EXPECT_EQ(diagMessages(), std::vector<std::string>{"shared upload HTTP 201"});
}

TEST_F(SharedSubs, OfferWithoutAnswerLogsZero) {
  env_.defaults().set(SubsService::kBaseKey, "http://127.0.0.1:1");
  addItem(100);
  std::vector<SubLine> five;
  for (int i = 0; i < 5; ++i) five.push_back(line(i, i + 1, "t", "e", "中"));
  SubFile f{2, "ja", five, std::string(kSpeechEngineTag), {}};
  writeSubs(f);
  m().upload(kId, f);
  ASSERT_TRUE(drive(env_, [&] { return logged("shared upload HTTP 0"); }));
}

TEST_F(SharedSubs, DiagnosticsRecords) {
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  std::string han2500;
  for (int i = 0; i < 2500; ++i) han2500 += "字";
  struct Case {
    std::string id;
    std::string msg;
    const char* ui;
    std::string sentId;
    std::string sentMsg;
  } cases[] = {
      {kId, "step one", "en", "0F8FAD5B", "step one"},
      {"test", "translate test ok: a | b", "zh", "test", "translate test ok: a | b"},
      {"", "", "en", "", ""},
      {kId, han2500, "en", "0F8FAD5B", han2500.substr(0, 6000)},  // 2000 characters
  };
  for (const auto& c : cases) {
    server_.clearLog();
    env_.defaults().set("qv.prefs", {{"lang", c.ui}});
    m().diag(c.id, c.msg);
    ASSERT_TRUE(drive(env_, [&] { return server_.count(kDiag) == 1; }));
    auto r = requestsTo(kDiag)[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    json b = json::parse(r.body);
    EXPECT_EQ(b.size(), 6u);
    EXPECT_EQ(b["id"], c.sentId);
    EXPECT_EQ(b["msg"], c.sentMsg);
    EXPECT_EQ(b["lang"], c.ui);
    EXPECT_EQ(b["model"], u.machine);
    EXPECT_TRUE(b["ios"].is_string() && !b["ios"].get<std::string>().empty());
    const std::string app = b["app"];
    EXPECT_EQ(app.back(), ')');
    EXPECT_NE(app.find('('), std::string::npos);
    // The local log keeps the whole identifier and message.
    EXPECT_NE(log().find("subs " + c.id + " " + c.msg + "\n"), std::string::npos);
  }
}

// ---- English by sentence groups and Chinese lines

TEST(Distribute, Cuts) {
  struct Case {
    std::string text;
    std::vector<long long> weights;
    std::vector<std::string> parts;
  } cases[] = {
      // Target 3; the words before cuts 3 and 4 end in no punctuation, cut 2 does.
      {"One two. three four five six", {1, 1}, {"One two.", "three four five six"}},
      {"Word", {1, 1, 1}, {"Word", "", ""}},
      {"  keep   the  spaces ", {4}, {"  keep   the  spaces "}},
      {"  alone  ", {1, 1}, {"  alone  ", ""}},
      {"", {}, {""}},
      {"a b c d", {1, 1, 1, 1}, {"a", "b", "c", "d"}},
      {"a b c d e f g h", {3, 1}, {"a b c d e f", "g h"}},
      {"a b c", {1, 1, 1, 1, 1}, {"a", "b", "c", "", ""}},
      {"Yes! no way, sure", {1, 1, 1}, {"Yes!", "no way,", "sure"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SubtitleManager::distribute(c.text, c.weights), c.parts) << c.text;
}

TEST_F(SharedSubs, GroupedTranslation) {
  addItem(100);
  struct Case {
    SubLang lang;
    std::vector<SubLine> in;
    std::vector<std::string> sent;  // one text per group
    std::vector<std::optional<std::string>> en;
    std::vector<double> ends;
  } cases[] = {
      {SubLang::ja,
       {line(0, 1, "あ", {}, {}, 7), line(1, 2, "い", {}, {}, 7), line(2, 3, "う", {}, {}, 8)},
       {"あ，い", "う"},
       {"EN(あ，い)", "", "EN(う)"},  // one word: all of it on the first line, which takes the second's end
       {2, 2, 3}},
      {SubLang::ko,
       {line(0, 1, "가", {}, {}, 1), line(1, 2, "나", {}, {}, std::nullopt), line(2, 3, "다", {}, {}, 1)},
       {"가", "나", "다"},
       {"EN(가)", "EN(나)", "EN(다)"},
       {1, 2, 3}},
      {SubLang::zh,
       {line(0, 1, "一", {}, {}, 5), line(1, 2, "二", {}, {}, 5), line(2, 3, "三", {}, {}, 5), line(3, 4, "四", {}, {}, 5),
        line(4, 5, "五", {}, {}, 5)},
       {"一，二，三，四", "五"},
       {"EN(一，二，三，四)", "", "", "", "EN(五)"},
       {4, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    server_.clearLog();
    std::optional<plat::Outcome<std::vector<SubLine>>> out;
    m().translateGrouped(kId, c.in, c.lang, [&](auto o) { out = std::move(o); });
    ASSERT_TRUE(drive(env_, [&] { return out.has_value(); }));
    ASSERT_TRUE(out->ok()) << out->message();
    std::vector<std::string> sent;
    for (const auto& r : requestsTo(kTranslate))
      for (const auto& l : nettest::splitNL(nettest::formText(r))) sent.push_back(l);
    EXPECT_EQ(sent, c.sent);
    ASSERT_EQ(out->value().size(), c.in.size());
    for (std::size_t i = 0; i < c.in.size(); ++i) {
      EXPECT_EQ(out->value()[i].en, c.en[i]) << i;
      EXPECT_EQ(out->value()[i].e, c.ends[i]) << i;
      EXPECT_EQ(out->value()[i].t, c.in[i].t);
      EXPECT_EQ(out->value()[i].g, c.in[i].g);
    }
    EXPECT_TRUE(logged("translated sentences=" + std::to_string(c.sent.size()) + " lines=" + std::to_string(c.in.size())));
    EXPECT_TRUE(logged("google translation ok"));
  }
}

TEST_F(SharedSubs, SentenceSharedOutByLength) {
  addItem(100);
  server_.onHandler(kTranslate, [](const FakeRequest&) {
    return jsonBody(nettest::answer({"Where are you going. I will stay right here tonight"}));
  });
  std::optional<plat::Outcome<std::vector<SubLine>>> out;
  m().translateGrouped(kId, {line(0, 1, "どこ", {}, {}, 2), line(1, 3, "今夜はここにいる", {}, {}, 2)}, SubLang::ja,
                       [&](auto o) { out = std::move(o); });
  ASSERT_TRUE(drive(env_, [&] { return out.has_value(); }));
  ASSERT_TRUE(out->ok());
  EXPECT_EQ(out->value()[0].en, "Where are you going.");
  EXPECT_EQ(out->value()[1].en, "I will stay right here tonight");
  EXPECT_EQ(out->value()[0].e, 1);
}

TEST_F(SharedSubs, TranslationFailureEndsTheGroupedStep) {
  addItem(100);
  server_.on(kTranslate, jsonBody("no", 503));
  std::optional<plat::Outcome<std::vector<SubLine>>> out;
  m().translateGrouped(kId, {line(0, 1, "あ")}, SubLang::ja, [&](auto o) { out = std::move(o); });
  ASSERT_TRUE(drive(env_, [&] { return out.has_value(); }));
  ASSERT_FALSE(out->ok());
  EXPECT_EQ(out->message(), "Translation failed (needs internet): HTTP 503");
  EXPECT_TRUE(logged("google translation failed: HTTP 503"));
  EXPECT_TRUE(logged("apple translation status=unsupported"));
}

TEST_F(SharedSubs, ChineseLinesAndTheirFailure) {
  addItem(100);
  std::optional<std::vector<SubLine>> out;
  const std::vector<SubLine> in = {line(0, 1, "Hi", "Hi"), line(1, 2, "There", "There")};
  m().addChinese(kId, in, SubLang::en, [&](auto ls) { out = std::move(ls); });
  ASSERT_TRUE(drive(env_, [&] { return out.has_value(); }));
  EXPECT_EQ((*out)[0].zh, "ZH(Hi)");
  EXPECT_EQ((*out)[1].zh, "ZH(There)");
  EXPECT_TRUE(logged("zh ok sample=ZH(Hi) | ZH(There)"));
  EXPECT_NE(requestsTo(kTranslate)[0].query.find("tl=zh-CN"), std::string::npos);

  // No network: the lines come back unchanged and the reason is logged.
  env_.defaults().set(Translator::kEndpointKey, "http://127.0.0.1:1");
  out.reset();
  m().addChinese(kId, in, SubLang::en, [&](auto ls) { out = std::move(ls); });
  ASSERT_TRUE(drive(env_, [&] { return out.has_value(); }));
  EXPECT_EQ(*out, in);
  EXPECT_NE(log().find("subs " + kId + " zh translation failed: "), std::string::npos);
}

TEST_F(SharedSubs, ChinesePassFillsTheStoredFileAndOffersIt) {
  addItem(100);
  std::vector<SubLine> ls;
  for (int i = 0; i < 5; ++i) ls.push_back(line(i, i + 1, "t" + std::to_string(i), "e" + std::to_string(i)));
  SubFile f{2, "en", ls, std::string(kSpeechEngineTag), {}};
  writeSubs(f);
  env_.exec().runPending();
  notices_.clear();
  m().ensureChinese(kId);
  m().ensureChinese(kId);  // a second call while it runs starts nothing
  EXPECT_TRUE(m().addingChinese(kId));
  ASSERT_TRUE(drive(env_, [&] { return !m().addingChinese(kId); }));
  auto after = stored();
  ASSERT_TRUE(after);
  ASSERT_EQ(after->lines.size(), 5u);
  EXPECT_EQ(after->lines[0].zh, "ZH(t0)");
  EXPECT_EQ(after->engine, f.engine);
  EXPECT_EQ(after->lang, "en");
  EXPECT_TRUE(m().hasChinese(kId));
  // Asked again first (404), then offered.
  ASSERT_TRUE(drive(env_, [&] { return server_.count(kSubs) == 2; }));
  EXPECT_EQ(server_.count(kTranslate), 1);
  auto subs = requestsTo(kSubs);
  EXPECT_EQ(subs[0].method, "GET");
  EXPECT_EQ(subs[1].method, "PUT");
  // The upload's answer is reported to the service as well; it may still be
  // on its way when the offer has arrived.
  ASSERT_TRUE(drive(env_, [&] {
    auto d = diagMessages();
    return std::any_of(d.begin(), d.end(), [](const std::string& m) { return m.rfind("shared upload HTTP ", 0) == 0; });
  }));
  env_.exec().runPending();
  EXPECT_EQ(notices_, (std::vector<std::string>{plat::kSubsChanged, plat::kPlaybackChanged, plat::kSubsChanged,
                                                plat::kPlaybackChanged}));

  // With enough Chinese lines nothing happens and nothing is posted.
  notices_.clear();
  server_.clearLog();
  m().ensureChinese(kId);
  EXPECT_FALSE(m().addingChinese(kId));
  env_.exec().runPending();
  EXPECT_TRUE(notices_.empty());
  EXPECT_TRUE(server_.requests().empty());
}

// With no network the pass ends on its own within the translation client's
// bounds (three attempts, waits of 1.5 s and 3 s on the virtual clock), the
// failure logged, and the English file as it was.
TEST_F(SharedSubs, ChinesePassWithoutNetworkEndsAndKeepsTheEnglishFile) {
  addItem(100);
  std::vector<SubLine> ls;
  for (int i = 0; i < 5; ++i) ls.push_back(line(i, i + 1, "t" + std::to_string(i), "e" + std::to_string(i)));
  writeSubs(SubFile{2, "en", ls, std::string(kSpeechEngineTag), {}});
  env_.defaults().set(Translator::kEndpointKey, "http://127.0.0.1:1");
  env_.defaults().set(SubsService::kBaseKey, "http://127.0.0.1:1");
  const auto t0 = env_.exec().elapsed();
  m().ensureChinese(kId);
  ASSERT_TRUE(drive(env_, [&] { return !m().addingChinese(kId); }));
  EXPECT_LE(env_.exec().elapsed() - t0, std::chrono::milliseconds(3 * 30000 + 4500));
  EXPECT_NE(log().find("subs " + kId + " zh translation failed: "), std::string::npos);
  auto after = stored();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->lines.size(), 5u);
  EXPECT_EQ(after->lines[0].en, "e0");
  EXPECT_FALSE(m().hasChinese(kId));
}

TEST_F(SharedSubs, ChinesePassWithoutFileDoesNothing) {
  addItem(100);
  m().ensureChinese(kId);
  EXPECT_FALSE(m().addingChinese(kId));
  env_.exec().runPending();
  EXPECT_TRUE(notices_.empty());
}

TEST_F(SharedSubs, ChinesePassNeverReplacesANewerFile) {
  addItem(100);
  std::vector<SubLine> ls;
  for (int i = 0; i < 5; ++i) ls.push_back(line(i, i + 1, "old", "old"));
  writeSubs(SubFile{2, "en", ls, std::string(kSpeechEngineTag), {}});
  server_.onHandler(kTranslate, [this](const FakeRequest& r) {
    gate_.pass();
    return nettest::tagLines(r, "ZH");
  });
  m().ensureChinese(kId);
  ASSERT_TRUE(drive(env_, [&] { return gate_.arrived() == 1; }));
  // A job writes the title's new file while the translation runs.
  SubFile newer{2, "en", {line(0, 2, "new", "new", "新"), line(2, 3, "new", "new", "新")}, std::string(kSpeechEngineTag), {}};
  writeSubs(newer);
  gate_.release(1);
  ASSERT_TRUE(drive(env_, [&] { return !m().addingChinese(kId); }));
  EXPECT_EQ(stored(), newer);
  EXPECT_EQ(server_.count(kSubs), 1);  // the look-up only: nothing offered
}

TEST_F(SharedSubs, ChinesePassTakesAServiceFileWithChinese) {
  addItem(100);
  writeSubs(SubFile{2, "en", {line(0, 1, "a", "a")}, std::string(kSpeechEngineTag), {}});
  server_.on(kSubs, jsonBody(sharedBody(100, json::array({{{"s", 0}, {"e", 1}, {"en", "A"}, {"zh", "甲"}}})).dump()));
  m().ensureChinese(kId);
  ASSERT_TRUE(drive(env_, [&] { return !m().addingChinese(kId); }));
  EXPECT_EQ(stored()->shared, true);
  EXPECT_EQ(server_.count(kTranslate), 0);
}

TEST_F(SharedSubs, TranslationSelfTestReportsThroughDiagnostics) {
  m().runTranslateTest();
  ASSERT_TRUE(drive(env_, [&] { return log().find("translate test ok") != std::string::npos; }));
  EXPECT_NE(log().find("subs test translate test ok: EN(你怎么还在这里) | EN(师父说今晚不能出门) | EN(这件事你别管了)\n"),
            std::string::npos);
  EXPECT_NE(log().find("subs test google translation ok\n"), std::string::npos);
  env_.defaults().set(Translator::kEndpointKey, "http://127.0.0.1:1");
  m().runTranslateTest();
  ASSERT_TRUE(drive(env_, [&] { return log().find("translate test failed: ") != std::string::npos; }));
  EXPECT_NE(log().find("subs test translate test failed: Translation failed (needs internet): "), std::string::npos);
}
