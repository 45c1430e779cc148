// Subtitles in the player: the line for a time (delay, tail, seeks), the
// display modes and the button's title, the subtitle menu as data, the quick
// toggle, recognition requests and the placement of the box.
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "PlayerFixture.h"
#include "FakeSubtitles.h"
#include "RecordingScreen.h"
#include "playback/player/SubtitleLayout.h"
#include "platform/NotificationCenter.h"

namespace {

using testsupport::cue;
using testsupport::FakeSubtitles;
using testsupport::findAction;

class SubsTest : public testsupport::PlayerTest {
 protected:
  testsupport::RecordingScreen screen;
  FakeSubtitles subs;
  void SetUp() override {
    PlayerTest::SetUp();
    host.screen = &screen;
    players.ports().subtitles = &subs;
  }
  void TearDown() override {
    PlayerTest::TearDown();
    players.ports().subtitles = nullptr;
  }
  // The shown text at a time, or "-" when the box is hidden.
  std::string at(PlayerVC& vc, double t) {
    vc.extras().updateSub(t);
    EXPECT_EQ(screen.subVisible, vc.extras().subShown());
    return vc.extras().subShown() ? vc.extras().subText() : "-";
  }
};

TEST_F(SubsTest, TheLineForATimeWithDelayTailAndSeeks) {
  auto it = title("T");
  std::vector<player::SubCue> lines{cue(10, 12, "one"), cue(12.1, 14, "two"), cue(19, 21, "three")};
  for (int i = 0; i < 40; ++i) lines.push_back(cue(100 + i * 5, 103 + i * 5, "late " + std::to_string(i)));
  subs.files[it.id] = lines;
  auto vc = open(it);
  struct Case {
    double delay, time;
    const char* shown;
  } cases[] = {
      {0, 9.9, "-"},    {0, 10, "one"},       {0, 12.05, "one"},  // the tail: 0.3 s past the end
      {0, 12.2, "two"}, {0, 14.29, "two"},    {0, 14.4, "-"},     {0, 300, "-"},
      {0, 20, "three"}, {0, 296, "late 39"},  {0, 20.5, "three"},  // back from 296: found from the start
      {2, 12.5, "one"}, {2, 11.9, "-"},       {-1, 9.5, "one"},   {0, NAN, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.delay << " @ " << c.time);
    subs.offsets[it.id] = c.delay;
    vc->extras().reloadSubs();
    EXPECT_EQ(at(*vc, c.time), c.shown);
  }
  // Walking forward through time, then a seek back from 300 s to 20 s.
  subs.offsets[it.id] = 0;
  vc->extras().reloadSubs();
  for (double t = 0; t < 300; t += 0.15) at(*vc, t);
  EXPECT_EQ(at(*vc, 20), "three");
  // Subtitles off hide the box at the next call, whatever the time.
  subs.show = false;
  EXPECT_EQ(at(*vc, 20.1), "-");
  EXPECT_EQ(vc->extras().subText(), "three");  // kept while hidden
}

TEST_F(SubsTest, DisplayModesAndTheButtonTitle) {
  auto it = title("T");
  auto vc = open(it);
  struct Case {
    std::optional<std::string> lang;
    long long mode;
    bool show;
    const char* title;
    const char* text;  // at 1 s
  } cases[] = {
      {"en", 0, true, "EN ✓", "hello"},
      {"en", 1, true, "中EN ✓", "你好\nhello"},
      {"en", 1, false, "中EN off", "-"},
      {"en", 2, true, "中文 ✓", "你好"},
      {"zh", 2, true, "EN ✓", "hello"},  // Chinese audio: English only
      {"yue", 1, false, "EN off", "-"},
      {std::nullopt, 5, true, "中文 ✓", "你好"},  // a mode out of range counts as the nearest
  };
  subs.files[it.id] = {cue(0, 5, "hello", "你好")};
  subs.chineseDone.insert(it.id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    if (c.lang)
      subs.langs[it.id] = *c.lang;
    else
      subs.langs.erase(it.id);
    subs.mode = c.mode;
    subs.show = c.show;
    vc->extras().reloadSubs();
    EXPECT_EQ(screen.ccTitle, c.title);
    EXPECT_FALSE(screen.ccMenuOnClick);
    EXPECT_EQ(at(*vc, 1), c.text);
  }
  // A line whose text is empty in the mode hides the box.
  subs.files[it.id] = {cue(0, 5, "", "")};
  subs.show = true;
  vc->extras().reloadSubs();
  EXPECT_EQ(at(*vc, 1), "-");
  // Chinese language mode "中英" in Chinese.
  setLanguage("zh");
  subs.files[it.id] = {cue(0, 5, "hello", "你好")};
  subs.langs[it.id] = "en";
  subs.mode = 1;
  subs.show = false;
  vc->extras().reloadSubs();
  EXPECT_EQ(screen.ccTitle, "中英 关");
}

TEST_F(SubsTest, StatusTitlesAndWhatAClickDoes) {
  auto it = title("T");
  auto vc = open(it);
  std::vector<player::SubCue> lines{cue(0, 5, "hello")};
  struct Case {
    const char* name;
    std::function<void()> setUp;
    const char* title;
    bool menuOnClick;
  } cases[] = {
      {"no file", [] {}, "Subs", true},
      {"lines", [&] { subs.files[it.id] = lines; }, "EN ✓", false},
      {"job running", [&] { subs.statuses[it.id] = 0.379; }, "Subs 37%", true},
      {"job at half with lines", [&] { subs.statuses[it.id] = 0.5; }, "Subs 50%", true},
      {"queued", [&] { subs.statuses[it.id] = std::string("queued"); }, "Subs queued", true},
      {"model download", [&] { subs.modelProg = 0.254; }, "Model 25%", true},
      {"title error", [&] { subs.errors[it.id] = "boom", subs.ready = true; }, "Subs !", true},
      // Without the model a title's failure is only that it needs one.
      {"title error without the model", [&] { subs.errors[it.id] = "Download the model first"; }, "EN ✓", false},
      {"model error", [&] { subs.modelErr = "no model"; }, "Subs !", true},
      {"ready again", [&] { subs.statuses[it.id] = std::string("ready"); }, "EN ✓", false},
      {"adding Chinese", [&] { subs.adding.insert(it.id); }, "Adding 中文", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    subs.statuses.clear();
    subs.errors.clear();
    subs.modelProg.reset();
    subs.modelErr.reset();
    subs.adding.clear();
    subs.ready = false;
    c.setUp();
    vc->extras().reloadSubs();
    EXPECT_EQ(screen.ccTitle, c.title);
    EXPECT_EQ(screen.ccMenuOnClick, c.menuOnClick);
  }
}

TEST_F(SubsTest, ReloadStartsTheChinesePassOrTheSharedLookupAndFollowsTheChangeNotice) {
  auto it = title("T");
  auto vc = open(it);
  EXPECT_EQ(subs.calls, (std::vector<std::string>{"fetchShared " + it.id}));  // no file: look it up
  subs.files[it.id] = {cue(0, 5, "hello")};
  for (long long mode : {0, 1, 2}) {
    subs.calls.clear();
    subs.mode = mode;
    vc->extras().reloadSubs();
    EXPECT_EQ(subs.calls.size(), mode == 0 ? 0u : 1u) << mode;
  }
  subs.chineseDone.insert(it.id);
  subs.calls.clear();
  vc->extras().reloadSubs();
  EXPECT_TRUE(subs.calls.empty());
  // A report sent from inside a request reloads once more afterwards, not
  // from within the reload.
  subs.chineseDone.clear();
  subs.mode = 1;
  subs.calls.clear();
  int reported = 0;
  subs.onEnsureChinese = [&] {
    ++reported;
    subs.files[it.id] = {cue(0, 5, "hello", "你好")};
    vc->extras().reloadSubs();  // as a synchronous report would
  };
  vc->extras().reloadSubs();
  EXPECT_EQ(reported, 1);
  // The reload it asked for ran, and did not start the pass again.
  EXPECT_EQ(subs.calls.size(), 1u);
  EXPECT_EQ(vc->extras().subLines()[0].zh, "你好");
  subs.chineseDone.insert(it.id);
  // The pipeline's change notice reloads the lines.
  subs.files[it.id] = {cue(0, 5, "new line")};
  plat::NotificationCenter::shared().post(plat::kSubsChanged);
  run();
  ASSERT_EQ(vc->extras().subLines().size(), 1u);
  EXPECT_EQ(vc->extras().subLines()[0].en, "new line");
}

// A pass that ends without Chinese lines (offline) posts a change notice; the
// reload it causes must not start the pass again, or it runs without end.
// Another display mode or opening the title again asks once more.
TEST_F(SubsTest, TheChinesePassIsAskedOncePerTitleAndMode) {
  auto it = title("T");
  subs.files[it.id] = {cue(0, 5, "hello")};
  subs.mode = 1;
  auto vc = open(it);
  auto passes = [&] { return std::count(subs.calls.begin(), subs.calls.end(), "ensureChinese " + it.id); };
  EXPECT_EQ(passes(), 1);
  for (int i = 0; i < 3; ++i) {
    plat::NotificationCenter::shared().post(plat::kSubsChanged);  // the failed pass's end
    run();
  }
  EXPECT_EQ(passes(), 1);
  findAction(screen.ccMenu, "Chinese")->run();
  EXPECT_EQ(passes(), 2);
  vc->load(title("Other"));
  run();
  vc->load(it);
  run();
  EXPECT_EQ(passes(), 3);
}

// A model download started here tells its failure here, and the menu names
// the step that failed.
TEST_F(SubsTest, AFailedModelDownloadIsToldWhereItWasStarted) {
  auto it = title("T");
  auto vc = open(it);
  findAction(screen.ccMenu, "Download Whisper model · ~626 MB")->run();
  ASSERT_EQ(screen.alerts.size(), 1u);
  screen.alerts[0].confirmed();
  EXPECT_EQ(subs.calls.back(), "prepareModel " + it.id + " -");
  subs.modelProg = 0.0;
  plat::NotificationCenter::shared().post(plat::kSubsChanged);
  run();
  EXPECT_EQ(screen.ccTitle, "Model 0%");
  subs.modelProg.reset();
  const std::string words = "Could not reach the model hub. Check the connection and try again";
  subs.modelErr = words;
  plat::NotificationCenter::shared().post(plat::kSubsChanged);
  run();
  EXPECT_EQ(vc->hudText(), "Model download failed: " + words);
  EXPECT_TRUE(findAction(screen.ccMenu, "Model download failed: " + words));
  EXPECT_FALSE(findAction(screen.ccMenu, "Recognition failed: " + words));
  // A title's own failure keeps its words (with the model there to fail).
  subs.modelErr.reset();
  subs.ready = true;
  subs.errors[it.id] = "no audio";
  vc->extras().rebuildCCMenu();
  EXPECT_TRUE(findAction(screen.ccMenu, "Recognition failed: no audio"));
}

TEST_F(SubsTest, MenuOfATitleWithoutSubtitlesOrDuringAJob) {
  auto it = title("T");
  auto vc = open(it);
  auto titles = [](const player::MenuSpec& m) {
    std::vector<std::string> out;
    for (const auto& a : m.actions) out.push_back(a.title);
    return out;
  };
  vc->extras().rebuildCCMenu();
  EXPECT_EQ(screen.ccMenu.title, "Subtitles (AI)");
  EXPECT_EQ(titles(screen.ccMenu),
            (std::vector<std::string>{"Download Whisper model · ~626 MB", "Audio is another language"}));
  for (const auto& a : screen.ccMenu.actions[1].children) EXPECT_FALSE(a.checked) << a.title;
  EXPECT_EQ(screen.ccMenu.actions[1].children.size(), 5u);

  // A job in the recognition stage: its progress replaces rows 4 to 8.
  subs.files[it.id] = {cue(0, 5, "hello")};
  subs.statuses[it.id] = 0.42;
  subs.stages[it.id] = "asr";
  subs.ready = true;
  vc->extras().rebuildCCMenu();
  EXPECT_EQ(titles(screen.ccMenu), (std::vector<std::string>{"Regenerate with Whisper (auto language)",
                                                             "Generating subtitles… 42%",
                                                             "Wrong language? Regenerate from…"}));
  EXPECT_TRUE(screen.ccMenu.actions[1].disabled);
  EXPECT_EQ(screen.ccMenu.actions[1].subtitle, "Transcribing; keep Trovane open");
  // The marked language: the file's, else the guess.
  const auto& langs = screen.ccMenu.actions[2].children;
  for (const auto& a : langs) EXPECT_EQ(a.checked, a.title == "Korean") << a.title;

  // A failed job and no lines: the message once; the model row shows its progress.
  subs.files.erase(it.id);
  subs.statuses.erase(it.id);
  subs.errors[it.id] = "no audio";
  subs.modelProg = 0.5;
  vc->extras().rebuildCCMenu();
  EXPECT_EQ(titles(screen.ccMenu),
            (std::vector<std::string>{"Downloading / preparing model · 50%", "Recognition failed: no audio",
                                      "Audio is another language"}));
  EXPECT_TRUE(screen.ccMenu.actions[0].disabled);

  // Without the model, the title's failure (that it needs the model) is the
  // first entry's to offer: no line sends the user to this very menu, and the
  // button shows no failure.
  subs.ready = false;
  subs.modelProg.reset();
  subs.errors[it.id] = "Download the high-accuracy model from the player subtitle menu first";
  vc->extras().reloadSubs();
  EXPECT_EQ(titles(screen.ccMenu),
            (std::vector<std::string>{"Download Whisper model · ~626 MB", "Audio is another language"}));
  EXPECT_EQ(screen.ccTitle, "Subs");
}

TEST_F(SubsTest, MenuOfATitleWithLines) {
  auto it = title("T");
  it.group = "series-1";
  subs.files[it.id] = {cue(0, 5, "hello", "你好")};
  subs.langs[it.id] = "zh";
  auto vc = open(it);
  const auto& m = screen.ccMenu;
  std::vector<std::string> rows;
  for (const auto& a : m.actions) rows.push_back(a.title);
  EXPECT_EQ(rows, (std::vector<std::string>{"Download Whisper model · ~626 MB", "Show subtitles", "Subtitle language",
                                            "Subtitle position", "Text size", "Timing (now 0 s)",
                                            "Wrong language? Regenerate from…"}));
  EXPECT_TRUE(m.actions[1].checked);
  // Chinese audio: the mode submenu starts with the disabled note.
  const auto& modes = m.actions[2].children;
  ASSERT_EQ(modes.size(), 4u);
  EXPECT_TRUE(modes[0].disabled);
  EXPECT_EQ(modes[0].subtitle, "The picture already has Chinese subtitles");
  EXPECT_TRUE(modes[1].checked);  // English
  for (const auto& a : m.actions[6].children) EXPECT_EQ(a.checked, a.title == "Mandarin") << a.title;

  // Show subtitles toggles and reloads.
  findAction(m, "Show subtitles")->run();
  EXPECT_FALSE(subs.show);
  EXPECT_EQ(screen.ccTitle, "EN off");
  subs.show = true;

  // A mode with Chinese lines missing says it is adding them.
  subs.langs[it.id] = "en";
  vc->extras().reloadSubs();
  findAction(screen.ccMenu, "Chinese + English")->run();
  EXPECT_EQ(subs.mode, 1);
  EXPECT_EQ(vc->hudText(), "Adding Chinese translation…");

  // Timing: two steps later, then reset; the entries keep the menu open and
  // the submenu's title follows.
  for (int i = 0; i < 2; ++i) {
    const auto* later = findAction(screen.ccMenu, "Later 0.5 s");
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->keepsOpen);
    later->run();
  }
  EXPECT_DOUBLE_EQ(subs.offsets[it.id], 1.0);
  EXPECT_EQ(vc->hudText(), "Subtitles 1.0 s later");
  EXPECT_TRUE(findAction(screen.ccMenu, "Timing (now +1.0 s)"));
  findAction(screen.ccMenu, "Earlier 2 s")->run();
  EXPECT_EQ(vc->hudText(), "Subtitles 1.0 s earlier");
  findAction(screen.ccMenu, "Reset")->run();
  EXPECT_DOUBLE_EQ(subs.offsets[it.id], 0);
  EXPECT_EQ(vc->hudText(), "Subtitle timing reset");

  // Position: forgets a dragged place; size: sets the level and lays out again.
  ud().set("macSubtitlePositionV1", nlohmann::json::array({0.2, 0.2}));
  findAction(screen.ccMenu, "Top of picture")->run();
  EXPECT_EQ(subs.pos, 1);
  EXPECT_TRUE(ud().object("macSubtitlePositionV1").is_null());
  EXPECT_TRUE(findAction(screen.ccMenu, "Top of picture")->checked);
  findAction(screen.ccMenu, "Large")->run();
  EXPECT_EQ(subs.size, 2);
  EXPECT_NEAR(screen.subLayout->fontPx, 22 * 1.3, 1e-9);  // 720-high view: 22 px base

  // Regenerating with detection forgets the series' remembered language.
  ud().set("subs-whisper-lang-series-1", "ko");
  subs.ready = true;
  vc->extras().rebuildCCMenu();
  findAction(screen.ccMenu, "Regenerate with Whisper (auto language)")->run();
  EXPECT_TRUE(ud().object("subs-whisper-lang-series-1").is_null());
  EXPECT_EQ(subs.calls.back(), "enqueue " + it.id + " - forced");
  EXPECT_EQ(vc->hudText(), "High-accuracy recognition queued; existing subtitles kept until complete");
}

TEST_F(SubsTest, ALanguageWithoutTheModelAsksToDownloadItForTheTitleShownThen) {
  auto a = title("A"), b = title("B");
  auto vc = open(a);
  findAction(screen.ccMenu, "Cantonese")->run();
  ASSERT_EQ(screen.alerts.size(), 1u);
  EXPECT_EQ(screen.alerts[0].title, "Download high-accuracy speech model");
  EXPECT_EQ(screen.alerts[0].confirm, "Download and generate");
  EXPECT_EQ(vc->hudText(), "Regenerating from Cantonese audio…");
  vc->load(b);
  run();
  screen.alerts[0].confirmed();
  EXPECT_EQ(subs.calls.back(), "prepareModel " + b.id + " yue");
}

TEST_F(SubsTest, QuickToggleHintOnceAndOnlyForATitleWithLines) {
  auto it = title("T");
  auto vc = open(it);
  vc->perform(player::KeyAction::subs);  // no lines: says how to get them
  EXPECT_TRUE(subs.show);
  EXPECT_EQ(vc->hudText(),
            "No subtitles yet: in the Subs menu, choose Download Whisper model (about 626 MB) to make them on this "
            "computer");
  subs.files[it.id] = {cue(0, 5, "hello")};
  vc->extras().reloadSubs();
  vc->perform(player::KeyAction::subs);
  EXPECT_FALSE(subs.show);
  EXPECT_EQ(vc->hudText(), "Subtitles: off\nClick and hold the subtitle button for size, timing, position");
  wait(2.4);
  EXPECT_TRUE(vc->hudShown());
  wait(0.2);
  EXPECT_FALSE(vc->hudShown());
  vc->perform(player::KeyAction::subs);
  EXPECT_TRUE(subs.show);
  EXPECT_EQ(vc->hudText(), "Subtitles: on");
  wait(1.05);
  EXPECT_FALSE(vc->hudShown());
  EXPECT_TRUE(ud().boolValue("subs-longpress-tip"));
}

// "C" on a title without lines says, in the interface's language, how its
// subtitles come (or how far they are); with lines it turns them on or off
// even while a job runs and the button's click opens the menu.
TEST_F(SubsTest, TheSubtitlesKeyWithoutLinesSaysHowToGetThem) {
  auto it = title("T");
  auto vc = open(it);
  struct Case {
    const char* name;
    std::function<void()> state;
    std::string en, zh;
  } cases[] = {
      {"no model", [] {},
       "No subtitles yet: in the Subs menu, choose Download Whisper model (about 626 MB) to make them on this computer",
       "还没有字幕：在「字幕」菜单里选「下载 Whisper 高精度模型」（约 626MB），即可在本机生成"},
      {"model downloading", [&] { subs.modelProg = 0.25; },
       "The speech model is downloading (25%); subtitles follow", "语音模型下载中 25%，完成后生成字幕"},
      {"model there", [&] { subs.ready = true; },
       "No subtitles yet: in the Subs menu, choose Regenerate with Whisper",
       "还没有字幕：在「字幕」菜单里选「Whisper 高精度重新生成」"},
      {"queued", [&] { subs.statuses[it.id] = std::string("queued"); }, "Subtitles are queued and made in turn",
       "字幕排队中，轮到时会生成"},
      {"being made", [&] { subs.statuses[it.id] = 0.42; }, "Subtitles are being made… 42%", "字幕生成中… 42%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    subs.ready = false;
    subs.modelProg.reset();
    subs.statuses.clear();
    c.state();
    for (const auto& [lang, text] : {std::pair{"en", c.en}, std::pair{"zh", c.zh}}) {
      setLanguage(lang);
      vc->extras().reloadSubs();
      vc->perform(player::KeyAction::subs);
      EXPECT_EQ(vc->hudText(), text) << lang;
      EXPECT_TRUE(subs.show);
    }
  }
  setLanguage("en");
  subs.files[it.id] = {cue(0, 5, "hello")};
  subs.statuses[it.id] = 0.42;
  vc->extras().reloadSubs();
  ASSERT_TRUE(vc->extras().ccMenuOnClick());
  vc->perform(player::KeyAction::subs);
  EXPECT_FALSE(subs.show);
}

// The question before the model download speaks of this computer: no Wi-Fi,
// and the other titles only when the setting that makes them is on.
TEST_F(SubsTest, TheModelQuestionInBothLanguages) {
  auto it = title("T");
  auto vc = open(it);
  struct Case {
    bool autoGen;
    std::string lang, message;
  } cases[] = {
      {true, "en",
       "The Whisper large-v3 Turbo speech model is about 626 MB, plus room for its cache. Keep Trovane open while it "
       "downloads; if it closes first, the next download goes on from where this one stopped. The sound is processed "
       "on this computer and never sent anywhere; the first preparation can take several minutes. Then subtitles are "
       "made for this title, and then for your other downloaded titles."},
      {false, "en",
       "The Whisper large-v3 Turbo speech model is about 626 MB, plus room for its cache. Keep Trovane open while it "
       "downloads; if it closes first, the next download goes on from where this one stopped. The sound is processed "
       "on this computer and never sent anywhere; the first preparation can take several minutes. Then subtitles are "
       "made for this title."},
      {true, "zh",
       "Whisper large-v3 Turbo 语音模型约 626MB，另需缓存空间。下载时请让 Trovane 开着；中途关掉的话，下次下载会从停下的"
       "地方继续。音频只在本机处理，不上传；首次准备可能需要几分钟。完成后为这部片生成字幕，再为其他已下载的影片生成。"},
      {false, "zh",
       "Whisper large-v3 Turbo 语音模型约 626MB，另需缓存空间。下载时请让 Trovane 开着；中途关掉的话，下次下载会从停下的"
       "地方继续。音频只在本机处理，不上传；首次准备可能需要几分钟。完成后为这部片生成字幕。"},
  };
  for (const auto& c : cases) {
    setLanguage(c.lang);
    subs.autoGen = c.autoGen;
    screen.alerts.clear();
    vc->extras().requestWhisperSubs(std::nullopt);
    ASSERT_EQ(screen.alerts.size(), 1u);
    EXPECT_EQ(screen.alerts[0].message, c.message) << c.lang << c.autoGen;
    EXPECT_EQ(screen.alerts[0].message.find("Wi-Fi"), std::string::npos);
  }
}

TEST(SubtitleLayout, SizeAndPlace) {
  auto measure = [](double font, double width) { return player::SizeF{std::min(300.0, width), font * 1.25}; };
  struct Case {
    player::SizeF view;
    player::RectF picture;
    double scale;
    long long position;
    double safeTop;
    double font;
    bool top;
    double y;
  } cases[] = {
      {{1000, 200}, {0, 0, 1000, 200}, 1, 0, 0, 14, false, 200 - 32},
      {{1000, 400}, {0, 0, 1000, 400}, 1, 0, 0, 18, false, 400 - 64},
      {{1600, 800}, {0, 0, 1600, 800}, 1, 0, 0, 22, false, 800 - 128},
      {{1600, 800}, {0, 0, 1600, 800}, 1.3, 0, 0, 28.6, false, 800 - 128},
      // A 16:9 picture letterboxed in a tall window: 16 % of the picture above its bottom edge.
      {{1000, 1400}, {0, 418.75, 1000, 562.5}, 1, 0, 0, 22, false, 418.75 + 562.5 - 90},
      // Before the first frame: the whole view.
      {{1000, 600}, {0, 0, 1000, 8}, 1, 0, 0, 22, false, 600 - 96},
      // Top: 5 % of the picture, at least 8 (30 under a tall top inset when the picture reaches the top).
      {{1000, 600}, {0, 0, 1000, 600}, 1, 1, 0, 22, true, 30},
      {{1000, 100}, {0, 0, 1000, 100}, 1, 1, 0, 14, true, 8},
      {{1000, 100}, {0, 0, 1000, 100}, 1, 1, 44, 14, true, 30},
      {{1000, 1400}, {0, 418.75, 1000, 562.5}, 1, 1, 44, 22, true, 418.75 + 28.125},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.view.width << "x" << c.view.height << " pos " << c.position);
    player::SubtitleLayoutInput in;
    in.view = c.view;
    in.picture = c.picture;
    in.sizeScale = c.scale;
    in.position = c.position;
    in.safeTop = c.safeTop;
    auto l = player::layoutSubtitle(in, measure);
    EXPECT_NEAR(l.fontPx, c.font, 1e-9);
    EXPECT_EQ(l.anchorTop, c.top);
    EXPECT_NEAR(l.y, c.y, 1e-9);
    EXPECT_DOUBLE_EQ(l.centerX, 0);
  }
}

TEST(SubtitleLayout, DraggedPlaceStaysInsideItsBounds) {
  // Stored values: only two finite numbers count, clamped to 0 ... 1.
  using J = nlohmann::json;
  EXPECT_EQ(player::storedSubtitlePosition(J::array({0.25, 0.5})), (player::PointF{0.25, 0.5}));
  EXPECT_EQ(player::storedSubtitlePosition(J::array({-1, 3})), (player::PointF{0, 1}));
  for (const J& bad : {J::array({0.5, 0.5, 0.5}), J::array({0.5}), J::array({"a", 1}), J(nullptr), J("0.5,0.5"),
                       J::array({std::numeric_limits<double>::infinity(), 0.5})})
    EXPECT_FALSE(player::storedSubtitlePosition(bad)) << bad.dump();
  // Bounds: the picture inset by 8; a thin strip of picture gives the view.
  player::RectF b = player::subtitleDragBounds({1000, 800}, {0, 100, 1000, 600});
  EXPECT_DOUBLE_EQ(b.y, 108);
  EXPECT_DOUBLE_EQ(b.height, 584);
  b = player::subtitleDragBounds({1000, 800}, {0, 100, 1000, 15});
  EXPECT_DOUBLE_EQ(b.y, 8);
  EXPECT_DOUBLE_EQ(b.height, 784);
  // Past a corner: 0 and 1, and the box still lies inside the bounds.
  player::RectF bounds{8, 108, 984, 584};
  auto f = player::subtitleDragFraction({-50, 2000}, bounds);
  EXPECT_EQ(f, (player::PointF{0, 1}));
  player::SubtitleLayoutInput in;
  in.view = {1000, 800};
  in.picture = {0, 100, 1000, 600};
  in.dragged = f;
  auto l = player::layoutSubtitle(in, [](double, double) { return player::SizeF{200, 40}; });
  EXPECT_TRUE(l.anchorTop);
  EXPECT_DOUBLE_EQ(l.centerX + 500 - 108, 8);  // box left edge on the bounds' left edge
  EXPECT_DOUBLE_EQ(l.y + 46, 108 + 584);       // box bottom edge on the bounds' bottom edge
}

TEST_F(SubsTest, DraggingTheBoxIsRememberedForEveryTitle) {
  auto it = title("T");
  subs.files[it.id] = {cue(0, 5, "hello")};
  auto vc = open(it);
  ASSERT_TRUE(screen.subLayout);
  EXPECT_FALSE(screen.subLayout->anchorTop);
  vc->extras().beginSubtitleDrag({640, 600});
  vc->extras().dragSubtitle({-320, -400});
  auto stored = ud().object("macSubtitlePositionV1");
  ASSERT_TRUE(stored.is_array());
  EXPECT_NEAR(stored[0].get<double>(), (320.0 - 8) / 1264, 1e-9);
  EXPECT_NEAR(stored[1].get<double>(), (200.0 - 8) / 704, 1e-9);
  EXPECT_TRUE(screen.subLayout->anchorTop);
  EXPECT_LT(screen.subLayout->centerX, 0);
  vc->teardown();
  auto next = open(title("U"));
  EXPECT_TRUE(screen.subLayout->anchorTop);
}

}  // namespace
