// The subtitle manager as the download engine, the bridge and the player use it:
// status rule, requests without a speech model, stored lines, preferences and notices.
#include <gtest/gtest.h>

#include "platform/Files.h"
#include "platform/NotificationCenter.h"
#include "platform/Shared.h"
#include "subtitles/pipeline/SubtitleManager.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;

namespace {

// Both identifiers are in upper case on purpose: the request test passes kOther's lower-case
// spelling and expects it to be refused.
const std::string kId = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string kOther = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";

// Each test gets one manager over a throwaway environment and records every subtitle and playback
// notice by name, in order of arrival. Tests fill items_, act through m(), then compare
// takeNotices() with the exact sequence they expect.
class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    // The error texts are compared word for word in English, so the interface language is fixed
    // before the manager exists.
    env_.defaults().set("qv.prefs", {{"lang", "en"}});
    reset();
    // Observers are registered once here and not in reset(), so a test that makes a second manager
    // does not record its notices twice.
    observe();
  }
  // A fresh manager, as in a new process.
  void reset() {
    // emplace destroys the old manager before building the next, while env_ keeps the files,
    // preferences and clock, so only what was held in memory is lost.
    manager_.emplace();
    // Both callbacks read items_ when they are called, so a test may assign the list after SetUp.
    m().setItemSource([this](const std::string& id) -> std::optional<SubItem> {
                        for (const auto& it : items_)
                          if (it.id == id) return it;
                        return std::nullopt;
                      },
                      [this] { return items_; });
  }
  void observe() {
    for (const char* name : {plat::kSubsChanged, plat::kPlaybackChanged})
      tokens_.push_back(plat::NotificationCenter::shared().observe(
          name, [this, name](const nlohmann::json&) { notices_.push_back(name); }));
  }
  // items_ is declared after manager_ and would be destroyed before it. Ending the manager here
  // keeps the list its item source reads alive for as long as the manager is.
  void TearDown() override { manager_.reset(); }

  SubtitleManager& m() { return *manager_; }

  fs::path folder(const std::string& id) {
    fs::path dir = plat::downloadRoot() / id;
    fs::create_directories(dir);
    return dir;
  }
  void writeSubs(const std::string& id, const SubFile& file) {
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(plat::writeAtomic(folder(id) / kSubFileName, encodeSubFile(file)));
  }
  // Runs what waits on the executor first, so notices still queued there are counted, along with
  // any other work queued. The list is emptied, so each call reports only what came since the last
  // one.
  std::vector<std::string> takeNotices() {
    env_.exec().runPending();
    return std::exchange(notices_, {});
  }
  // The JSON text keeps the three kinds of status apart: null, a quoted word or error, and a bare
  // number for progress.
  std::string status(const std::string& id) { return m().statusJson(id).dump(); }

  testsupport::TestEnv env_;
  std::optional<SubtitleManager> manager_;
  std::vector<SubItem> items_;
  std::vector<plat::NotificationCenter::Token> tokens_;
  std::vector<std::string> notices_;
};

SubItem item(const std::string& id, const std::string& title, bool done) {
  SubItem it;
  it.id = id;
  it.title = title;
  it.done = done;
  return it;
}

// Compared as a whole vector: exactly one notice of each kind, the subtitle one first.
const std::vector<std::string> kPair = {plat::kSubsChanged, plat::kPlaybackChanged};

}  // namespace

TEST_F(Manager, RequestWithoutModelRecordsTheError) {
  items_ = {item(kId, "Film", true), item(kOther, "Other", false)};
  m().enqueue("../" + kId, SubLang::en, true);  // not an item identifier
  m().enqueue("7c9e6679-7425-40de-944b-e07fc1f90ae7", SubLang::en, true);
  EXPECT_TRUE(takeNotices().empty());

  // Without the model the error is recorded whatever the download's state:
  // a title still downloading gets it too.
  m().enqueue(kOther, std::nullopt, false);
  EXPECT_EQ(status(kOther), "\"error:Download the high-accuracy model from the player subtitle menu first\"");
  EXPECT_EQ(takeNotices(), kPair);

  // A forced request records its error before the executor has run. The unforced requests on
  // finished titles in the later tests need a run first.
  m().enqueue(kId, SubLang::ja, true);
  EXPECT_EQ(status(kId), "\"error:Download the high-accuracy model from the player subtitle menu first\"");
  EXPECT_EQ(takeNotices(), kPair);
  EXPECT_EQ(m().errors().count(kId), 1u);
  EXPECT_FALSE(m().isBusy(kId));

  auto log = plat::readFile(plat::downloadRoot() / "debug.log").value_or("");
  EXPECT_NE(log.find("subs enqueue " + kOther + " lang=auto force=false"), std::string::npos);
  EXPECT_NE(log.find("subs enqueue " + kId + " lang=ja force=true"), std::string::npos);
}

// A removed title leaves nothing behind: its error, progress, cached lines,
// shared look-up mark and interrupted job go, and a queued job of it is dropped.
TEST_F(Manager, ForgettingARemovedTitleKeepsNothingOfIt) {
  items_ = {item(kId, "Film", true), item(kOther, "Other", true)};
  writeSubs(kId, SubFile{2, "en", {}, {}, {}});
  // Loading also fills the cache, which the last check of this test depends on. A file without
  // lines still gives a value, an empty list.
  ASSERT_TRUE(m().lines(kId));
  m().enqueue(kId, std::nullopt, false);  // the shared service first, then the missing model
  m().enqueue(kOther, std::nullopt, false);
  env_.exec().runPending();
  m().setProgress(kId, 0.5, "asr");
  ASSERT_EQ(m().errors().count(kId), 1u);
  ASSERT_EQ(m().sharedTried().count(kId), 1u);
  // Discards the notices of the setup, so that the pair expected below can come only from
  // forget().
  takeNotices();

  m().forget(kId);
  EXPECT_EQ(m().errors().count(kId), 0u);
  EXPECT_EQ(m().progress().count(kId), 0u);
  EXPECT_EQ(m().stage().count(kId), 0u);
  EXPECT_EQ(m().sharedTried().count(kId), 0u);
  EXPECT_EQ(m().errors().count(kOther), 1u);  // other titles keep theirs
  EXPECT_EQ(takeNotices(), kPair);
  // The cached lines went too: with the file gone there are none.
  fs::remove(folder(kId) / kSubFileName);
  EXPECT_FALSE(m().lines(kId));
}

// Climbs the rule from the bottom: no file gives null, a file gives ready, an error hides the
// file, and progress hides the error.
TEST_F(Manager, StatusPrecedence) {
  items_ = {item(kId, "Film", true)};
  EXPECT_EQ(status(kId), "null");
  EXPECT_FALSE(m().status(kId));
  writeSubs(kId, SubFile{2, "en", {}, {}, {}});
  EXPECT_EQ(status(kId), "\"ready\"");
  m().enqueue(kId, std::nullopt, false);  // no model: an error hides the file
  env_.exec().runPending();                // (after the shared service found nothing)
  EXPECT_EQ(status(kId).rfind("\"error:", 0), 0u);
  m().setProgress(kId, 0.25, "asr");  // a running job shows its progress over the error
  EXPECT_EQ(status(kId), "0.25");
  EXPECT_EQ(std::get<double>(*m().status(kId)), 0.25);
  EXPECT_TRUE(m().isBusy(kId));
  EXPECT_EQ(m().stage().at(kId), "asr");
  // An existing but undecodable file still counts as ready.
  ASSERT_TRUE(plat::writeAtomic(folder(kOther) / kSubFileName, std::string("{broken")));
  // Status asks only whether the file exists; lines() and langOf() have to decode it, so they give
  // nothing.
  EXPECT_EQ(status(kOther), "\"ready\"");
  EXPECT_FALSE(m().lines(kOther));
  EXPECT_FALSE(m().langOf(kOther));
}

TEST_F(Manager, LinesAreLoadedCachedAndFilledForChineseAudio) {
  // The values stand for start, end, spoken text, English, number and Chinese. The first line
  // lacks Chinese and gets it from its spoken text; the second already has some, which must
  // survive.
  writeSubs(kId, SubFile{2, "yue", {SubLine{0, 1, "頭髮", "Hair", 0, std::nullopt}, SubLine{1, 2, "說", {}, 1, "已有"}},
                         kSpeechEngineTag, {}});
  const std::string stored = *plat::readFile(folder(kId) / kSubFileName);
  auto ls = m().lines(kId);
  ASSERT_TRUE(ls);
  ASSERT_EQ(ls->size(), 2u);
  // The traditional 頭髮 is turned into the simplified 头发.
  EXPECT_EQ((*ls)[0].zh, "头发");
  EXPECT_EQ((*ls)[1].zh, "已有");
  EXPECT_EQ(*plat::readFile(folder(kId) / kSubFileName), stored);  // the file is not rewritten
  EXPECT_EQ(m().langOf(kId), SubLang::yue);

  // Cached until a writer drops it, even when the file goes.
  fs::remove(folder(kId) / kSubFileName);
  EXPECT_EQ(m().lines(kId), ls);
  EXPECT_FALSE(m().langOf(kId));  // read afresh
  m().dropCache(kId);
  EXPECT_FALSE(m().lines(kId));

  // Other languages keep their texts; lines come in time order (equal starts
  // keep their stored order).
  writeSubs(kOther, SubFile{2, "en",
                            {SubLine{5, 6, "c", "c", {}, {}}, SubLine{0, 1, "a", "a", {}, {}}, SubLine{5, 7, "d", "d", {}, {}},
                             SubLine{1, 2, "b", "b", {}, {}}},
                            {}, {}});
  auto other = m().lines(kOther);
  ASSERT_TRUE(other);
  std::string order;
  for (const auto& l : *other) order += l.t;
  // The stored starts are 5, 0, 5, 1, so a and b move ahead; c and d both start at 5 and stay in
  // that order, which takes a stable sort.
  EXPECT_EQ(order, "abcd");
  EXPECT_EQ(other->at(0).zh, std::nullopt);
  EXPECT_FALSE(m().lines("not-an-id"));
}

TEST_F(Manager, ChineseShare) {
  // The first `chinese` lines carry Chinese and the rest an empty string, which must not count.
  // The language is ja so that loading fills in nothing itself.
  auto fileWith = [](int chinese, int total) {
    SubFile f{2, "ja", {}, {}, {}};
    for (int i = 0; i < total; ++i) f.lines.push_back(SubLine{double(i), i + 1.0, "t", "e", i, i < chinese ? "中" : ""});
    return f;
  };
  // 6 of 10 is 0.6 and passes, while 5 of 9 is about 0.56 and fails, so the limit lies between
  // them.
  writeSubs(kId, fileWith(6, 10));
  EXPECT_TRUE(m().hasChinese(kId));
  writeSubs(kOther, fileWith(5, 9));
  EXPECT_FALSE(m().hasChinese(kOther));
  const std::string third = "11111111-2222-4333-8444-555555555555";
  // With no lines there is no share to compute, and the answer must be no.
  writeSubs(third, fileWith(0, 0));
  EXPECT_FALSE(m().hasChinese(third));
  EXPECT_FALSE(m().hasChinese("22222222-2222-4333-8444-555555555555"));
}

TEST_F(Manager, Preferences) {
  EXPECT_TRUE(SubtitleManager::showSubs());
  EXPECT_TRUE(SubtitleManager::autoGenerate());
  EXPECT_EQ(SubtitleManager::sizeLevel(), 1);
  env_.defaults().set("subs-show", "false");
  env_.defaults().set("subs-auto", 0);
  env_.defaults().set("subs-size", "2");
  EXPECT_TRUE(SubtitleManager::showSubs());  // not a Boolean: the default
  EXPECT_TRUE(SubtitleManager::autoGenerate());
  EXPECT_EQ(SubtitleManager::sizeLevel(), 1);
  // Reading does not clamp a stored number: 9 comes back as it is, and only the scale stays
  // bounded.
  env_.defaults().set("subs-size", 9);
  EXPECT_EQ(SubtitleManager::sizeLevel(), 9);
  EXPECT_DOUBLE_EQ(SubtitleManager::sizeScale(), 1.3);
  takeNotices();

  SubtitleManager::setSizeLevel(7);
  // The setters clamp before storing: 7 becomes 2 here, and below -3 becomes 0 and display mode 5
  // becomes 2.
  EXPECT_EQ(env_.defaults().object("subs-size"), 2);
  SubtitleManager::setSizeLevel(-3);
  EXPECT_EQ(SubtitleManager::sizeLevel(), 0);
  EXPECT_DOUBLE_EQ(SubtitleManager::sizeScale(), 0.8);
  SubtitleManager::setDisplayMode(5);
  EXPECT_EQ(SubtitleManager::displayMode(), 2);
  SubtitleManager::setShowSubs(false);
  EXPECT_FALSE(SubtitleManager::showSubs());
  SubtitleManager::setPosition(1);
  EXPECT_EQ(SubtitleManager::position(), 1);
  // Five setter calls since the last take, each with one subtitle notice and no playback notice.
  // The automatic-generation switch below posts neither.
  EXPECT_EQ(takeNotices(), std::vector<std::string>(5, plat::kSubsChanged));
  SubtitleManager::setAutoGenerate(false);
  EXPECT_FALSE(SubtitleManager::autoGenerate());
  EXPECT_TRUE(takeNotices().empty());

  // Offsets are kept to a tenth, with halves rounded away from zero: 0.25 gives 0.3 and -0.25
  // gives -0.3. They belong to one title, so kOther still reads 0.
  struct Case {
    double in, stored;
  } cases[] = {{0.25, 0.3}, {-0.25, -0.3}, {0.04, 0}, {0.05, 0.1}, {1.26, 1.3}};
  for (const auto& c : cases) {
    SubtitleManager::setOffset(kId, c.in);
    EXPECT_DOUBLE_EQ(SubtitleManager::offset(kId), c.stored) << c.in;
  }
  EXPECT_DOUBLE_EQ(SubtitleManager::offset(kOther), 0);
}

TEST_F(Manager, ProgressNoticesAreThrottled) {
  m().setProgress(kId, 0.1, "audio");
  env_.exec().advance(plat::Millis(300));
  m().setProgress(kId, 0.2, "asr");
  // Only the call at 0 ms posted. The one at 300 ms was held back although the stage changed, yet
  // its value is stored, as the status shows.
  EXPECT_EQ(takeNotices(), kPair);
  EXPECT_EQ(status(kId), "0.2");
  env_.exec().advance(plat::Millis(400));  // exactly 0.7 s: still quiet
  m().setProgress(kId, 0.3, "asr");
  EXPECT_TRUE(takeNotices().empty());
  // At 701 ms the gap since the last posted notice exceeds 0.7 s, so the next call posts again.
  env_.exec().advance(plat::Millis(1));
  m().setProgress(kId, 0.4, "translate");
  EXPECT_EQ(takeNotices(), kPair);
}

TEST_F(Manager, LanguageGuess) {
  SubItem it = item(kId, "第1集 英语", true);
  it.groupTitle = "粤语剧";
  EXPECT_EQ(m().languageHint(it), SubLang::yue);  // keywords in table order
  // The item's own audio language outranks keywords in its titles.
  it.audioLang = "ko";
  EXPECT_EQ(m().languageHint(it), SubLang::ko);
  it.group = "series-1";
  // A choice stored for the group outranks the audio language; a value that is no known code, such
  // as French below, is passed over.
  env_.defaults().set("subs-whisper-lang-series-1", "ja");
  EXPECT_EQ(m().languageHint(it), SubLang::ja);
  env_.defaults().set("subs-whisper-lang-series-1", "French");
  EXPECT_EQ(m().languageHint(it), SubLang::ko);

  struct Case {
    const char* title;
    std::optional<SubLang> lang;
  } cases[] = {{"Show (英)", SubLang::en}, {"Show （韩）", SubLang::ko}, {"日语版", SubLang::ja},
               {"普通话", SubLang::zh},     {"Plain", std::nullopt},     {"(EN)", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(m().languageHint(item(kOther, c.title, true)), c.lang) << c.title;
  }
  // Where languageHint() has no answer, guessLang() still names a language.
  EXPECT_EQ(m().guessLang(item(kOther, "Plain", true)), SubLang::en);
}

TEST_F(Manager, LaunchLogsAndSchedulesTheSweep) {
  m().onLaunch();
  auto log = plat::readFile(plat::downloadRoot() / "debug.log").value_or("");
  EXPECT_NE(log.find("subs onLaunch os="), std::string::npos);
  EXPECT_NE(log.find(" supported=true test=-"), std::string::npos);
  EXPECT_EQ(env_.exec().pendingTimers(), 1u);
  env_.exec().advance(plat::Millis(8000));
  // The timer fired within 8 s and did not arm itself again, so the count after the second launch
  // below belongs to that launch alone.
  EXPECT_EQ(env_.exec().pendingTimers(), 0u);

  reset();
  env_.defaults().set("qvTestSubs", "");
  m().onLaunch();  // any value of the test hook turns the sweep off
  EXPECT_EQ(env_.exec().pendingTimers(), 0u);
}

