#include "app/bridge/AppDelegate.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "TestEnv.h"
#include "platform/NotificationCenter.h"

namespace {

class RecordingServices final : public LaunchServices {
 public:
  std::vector<std::string> calls;
  void startLoopbackServer() override { calls.push_back("server.start"); }
  void revalidateLoopbackServer() override { calls.push_back("server.revalidate"); }
  void ensureDownloadManager() override { calls.push_back("downloads"); }
  void subtitlesOnLaunch() override { calls.push_back("subtitles.onLaunch"); }
  void saveDownloads() override { calls.push_back("downloads.save"); }
};

struct OrientationReset {
  ~OrientationReset() {
    AppDelegate::orientationLock = Orientation::portrait;
    AppDelegate::tabletIdiom = true;
    AppDelegate::setCurrentScene(nullptr, nullptr);
  }
};

TEST(AppDelegateTest, OrientationMasksKeepThePlatformValues) {
  EXPECT_EQ(Orientation::portrait, 2);
  EXPECT_EQ(Orientation::portraitAndLandscape, 26);
  EXPECT_EQ(Orientation::all, 30);
}

TEST(AppDelegateTest, LargeScreenRule) {
  OrientationReset reset;
  struct Case {
    bool tablet;
    std::optional<ScreenInfo> screen;
    bool large;
  };
  const Case cases[] = {
      {true, ScreenInfo{750, 1334, 2}, true},     // tablet idiom, 375 points wide
      {true, std::nullopt, true},
      {false, ScreenInfo{1242, 2688, 3}, false},  // 414 x 896 points
      {false, ScreenInfo{1200, 1920, 2}, true},   // exactly 600 points
      {false, ScreenInfo{1198, 1920, 2}, false},
      {false, ScreenInfo{1200, 1920, 0}, false},  // no scale
      {false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    AppDelegate::tabletIdiom = c.tablet;
    EXPECT_EQ(AppDelegate::isLargeScreen(c.screen), c.large)
        << c.tablet << " " << (c.screen ? c.screen->nativeWidth : -1);
  }
}

TEST(AppDelegateTest, SmallScreensFollowTheOrientationLock) {
  OrientationReset reset;
  AppDelegate::tabletIdiom = false;
  const ScreenInfo phone{1242, 2688, 3};
  EXPECT_EQ(AppDelegate::supportedInterfaceOrientations(phone), Orientation::portrait);
  AppDelegate::orientationLock = Orientation::portraitAndLandscape;  // the player is shown
  EXPECT_EQ(AppDelegate::supportedInterfaceOrientations(phone), 26);
  AppDelegate::orientationLock = Orientation::portrait;  // it left the screen
  EXPECT_EQ(AppDelegate::supportedInterfaceOrientations(phone), Orientation::portrait);
  // No window screen and no scene: the lock decides.
  EXPECT_EQ(AppDelegate::supportedInterfaceOrientations(std::nullopt), Orientation::portrait);
  // No window screen: the current scene's screen.
  AppDelegate::setCurrentScene(reinterpret_cast<SceneDelegate*>(1),
                               [] { return ScreenInfo{2560, 1440, 1}; });
  EXPECT_EQ(AppDelegate::supportedInterfaceOrientations(std::nullopt), Orientation::all);
  // The desktop runs the tablet interface: every orientation.
  AppDelegate::tabletIdiom = true;
  EXPECT_EQ(AppDelegate::supportedInterfaceOrientations(phone), Orientation::all);
}

TEST(AppDelegateTest, LaunchStartsTheServerThenDownloadsThenSubtitlesOnMain) {
  testsupport::TestEnv env;
  RecordingServices services;
  AppDelegate app(services);
  EXPECT_TRUE(app.didFinishLaunching());
  EXPECT_EQ(services.calls, std::vector<std::string>{"server.start"})
      << "the rest runs after the launch method returned";
  env.exec().runPending();
  EXPECT_EQ(services.calls,
            (std::vector<std::string>{"server.start", "downloads", "subtitles.onLaunch"}));
}

TEST(AppDelegateTest, ApplicationStateBecomesNotificationsAndRevalidation) {
  testsupport::TestEnv env;
  RecordingServices services;
  AppDelegate app(services);
  std::vector<std::string> seen;
  std::vector<plat::NotificationCenter::Token> tokens;
  for (const char* n : {plat::kDidEnterBackground, plat::kWillEnterForeground,
                        plat::kDidBecomeActive, plat::kWillResignActive})
    tokens.push_back(plat::NotificationCenter::shared().observe(
        n, [&seen, n](const nlohmann::json&) { seen.push_back(n); }));

  struct Step {
    AppState state;
    std::vector<std::string> notes;
    int revalidations;
  };
  const Step steps[] = {
      {AppState::background, {}, 0},  // hidden while launching: nothing to leave
      {AppState::active, {plat::kDidBecomeActive}, 1},
      {AppState::active, {}, 0},  // no change
      // Another window took the focus: still in front, nothing changes.
      {AppState::inactive, {}, 0},
      {AppState::active, {}, 0},
      {AppState::background, {plat::kWillResignActive, plat::kDidEnterBackground}, 0},
      {AppState::background, {}, 0},
      // Restored without the focus: back in front.
      {AppState::inactive, {plat::kWillEnterForeground, plat::kDidBecomeActive}, 1},
      {AppState::background, {plat::kWillResignActive, plat::kDidEnterBackground}, 0},
      {AppState::active, {plat::kWillEnterForeground, plat::kDidBecomeActive}, 1},
  };
  for (const auto& s : steps) {
    seen.clear();
    services.calls.clear();
    EXPECT_EQ(app.setApplicationState(s.state), s.revalidations > 0);
    env.exec().runPending();
    EXPECT_EQ(seen, s.notes) << static_cast<int>(s.state);
    EXPECT_EQ(std::count(services.calls.begin(), services.calls.end(), "server.revalidate"),
              s.revalidations);
  }
  services.calls.clear();
  app.willTerminate();
  EXPECT_EQ(services.calls, std::vector<std::string>{"downloads.save"});
}

TEST(AppDelegateTest, OnlyAHiddenOrMinimisedWindowIsTheBackground) {
  struct Case {
    bool focused, shown, minimised, appHidden;
    AppState state;
  };
  const Case cases[] = {
      {true, true, false, false, AppState::active},
      {false, true, false, false, AppState::inactive},  // lost the focus only
      {false, false, false, false, AppState::background},
      {false, true, true, false, AppState::background},
      {true, true, true, false, AppState::background},
      {false, true, false, true, AppState::background},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktopAppState(c.focused, c.shown, c.minimised, c.appHidden), c.state)
        << c.focused << c.shown << c.minimised << c.appHidden;
}

TEST(AppDelegateTest, LaunchArgumentsSplitIntoSettingsOpenedURLsAndQtsOptions) {
  const std::vector<LaunchSetting> settings = {{"qvTestPlay", "ID", "a title"},
                                               {"subs-service-base", "ORIGIN", "a service"}};
  using V = std::vector<std::string>;
  struct Case {
    V argv;
    V urls;
    V settings;
    std::string error;
    bool help = false, version = false;
  };
  const Case cases[] = {
      {{"trovane"}, {}, {}, ""},
      {{"trovane", "https://example.com/v/1"}, {"https://example.com/v/1"}, {}, ""},
      // A setting's value is never an address.
      {{"trovane", "-qvTestPlay", "https://not/a/url", "trovane://open?x=1"},
       {"trovane://open?x=1"}, {"-qvTestPlay", "https://not/a/url"}, ""},
      {{"trovane", "-subs-service-base", "-x", "-qvTestPlay", "A"}, {}, {"-subs-service-base", "-x", "-qvTestPlay", "A"}, ""},
      {{"trovane", "plain", "1:2", ":x", "a b:c", "http:", "-"}, {"plain", "1:2", ":x", "a b:c", "http:", "-"}, {}, ""},
      {{"trovane", "--help"}, {}, {}, "", true},
      {{"trovane", "https://example.com/a.m3u8", "-h"}, {"https://example.com/a.m3u8"}, {}, "", true},
      {{"trovane", "-platform", "offscreen", "--version"}, {}, {}, "", false, true},
      // Unknown options, and settings or Qt options without their value.
      {{"trovane", "-version"}, {}, {}, "unknown option '-version'"},
      {{"trovane", "--verbose", "https://a.example/x"}, {"https://a.example/x"}, {}, "unknown option '--verbose'"},
      {{"trovane", "-v", "-w"}, {}, {}, "unknown option '-v'"},
      {{"trovane", "--helpful"}, {}, {}, "unknown option '--helpful'"},
      {{"trovane", "-help"}, {}, {}, "unknown option '-help'"},
      {{"trovane", "--version=1"}, {}, {}, "unknown option '--version=1'"},
      {{"trovane", "--qvTestPlay", "A"}, {"A"}, {}, "unknown option '--qvTestPlay'"},
      {{"trovane", "-qvtestplay", "A"}, {"A"}, {}, "unknown option '-qvtestplay'"},
      {{"trovane", "--disable-gpu", "mailto:a@b"}, {"mailto:a@b"}, {}, "unknown option '--disable-gpu'"},
      {{"trovane", "https://a.example/", "-qvTestPlay"}, {"https://a.example/"}, {}, "option '-qvTestPlay' needs a value"},
      {{"trovane", "--platform"}, {}, {}, "option '--platform' needs a value"},
      {{"trovane", "-v", "--help"}, {}, {}, "unknown option '-v'", true},
      // Qt's own options with one or two dashes, their values included.
      {{"trovane", "-platform", "xcb", "--platform", "offscreen", "-display", ":1", "-style", "fusion",
        "-style=fusion", "--stylesheet=a.qss", "-qwindowgeometry", "800x600+0+0", "-reverse", "-qwindowtitle",
        "T", "-name", "n", "-geometry", "1x1", "--title", "x", "-icon", "i", "-session", "s", "-widgetcount",
        "-nograb", "-dograb", "-testability", "-visual", "0x21", "-plugin", "p", "-platformtheme", "t",
        "-platformpluginpath", "/p", "-qwindowicon", "i", "-qmljsdebugger", "port:1", "-qmljsdebugger=port:2",
        "https://x.example/a.m3u8"},
       {"https://x.example/a.m3u8"}, {}, ""},
      // After "--" nothing is an option; after "--webEngineArgs" nothing is ours.
      {{"trovane", "--", "-v", "https://a.example/x"}, {"-v", "https://a.example/x"}, {}, ""},
      {{"trovane", "https://a.example/x", "--webEngineArgs", "--remote-debugging-port=9222", "-v", "https://b.example/"},
       {"https://a.example/x"}, {}, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parseLaunchArguments(c.argv, settings);
    std::string words;
    for (const auto& w : c.argv) words += w + " ";
    EXPECT_EQ(parsed.urls, c.urls) << words;
    EXPECT_EQ(parsed.settings, c.settings) << words;
    EXPECT_EQ(parsed.error, c.error) << words;
    EXPECT_EQ(parsed.defaults.size(), c.argv.size() - 1) << words;
    EXPECT_EQ(parsed.help, c.help) << words;
    EXPECT_EQ(parsed.version, c.version) << words;
  }
}

// Every word is opened (the window names what is no web address and refuses
// what holds a control character); the words that are no address at all
// ("scheme:" missing) are listed for standard error, an empty one too, which
// the window does not get, and so are the words with a control character.
// Addresses of other schemes are the script side's to take or name (its own
// links among them).
TEST(AppDelegateTest, WordsThatAreNoWebAddressAreOpenedAndListed) {
  using V = std::vector<std::string>;
  struct Case {
    V words;
    V urls;
    V notAddresses;
    V refused;
  };
  const std::string a = "https://a.example/x.m3u8";
  const Case cases[] = {
      {{"https://example.com/v/1", "HTTP://EXAMPLE.COM/a.m3u8"}, {"https://example.com/v/1", "HTTP://EXAMPLE.COM/a.m3u8"}, {}},
      {{"www.example.com/video"}, {"www.example.com/video"}, {"www.example.com/video"}},
      {{"hello", "https://a.example/x.m3u8"}, {"hello", "https://a.example/x.m3u8"}, {"hello"}},
      {{"trovane://open/x", "ftp://example.com/f", "http:", ":x", "1:2", "-", "a b"},
       {"trovane://open/x", "ftp://example.com/f", "http:", ":x", "1:2", "-", "a b"},
       {"http:", ":x", "1:2", "-"},
       {"a b"}},
      {{""}, {}, {""}},
      {{"--", "-v"}, {"-v"}, {"-v"}},
      // Settings' values and the web engine's words are no words of ours.
      {{"-qvTestPlay", "A", "--webEngineArgs", "hello"}, {}, {}},
      // Control characters: C0 (line ends, ESC, BEL, tab), DEL, C1, the line
      // and paragraph separators, the bidirectional marks, embeddings,
      // overrides and isolates. A word with one is no address to take (the
      // blanks and the other invisible characters: see the table below).
      {{a + "\r\nhttps://b.example/y.m3u8", a + "\x1b[2J", a + "\a", a + "\t", a + "\x7f"},
       {a + "\r\nhttps://b.example/y.m3u8", a + "\x1b[2J", a + "\a", a + "\t", a + "\x7f"},
       {},
       {a + "\r\nhttps://b.example/y.m3u8", a + "\x1b[2J", a + "\a", a + "\t", a + "\x7f"}},
      {{a + "\xC2\x80", a + "\xC2\x9F", a + "\xE2\x80\xA8", a + "\xE2\x80\xA9", a + "\xE2\x80\xAA",
        a + "\xE2\x80\xAE", a + "\xE2\x81\xA6", a + "\xE2\x81\xA9", a + "\xE2\x80\x8F", a + "\xD8\x9C"},
       {a + "\xC2\x80", a + "\xC2\x9F", a + "\xE2\x80\xA8", a + "\xE2\x80\xA9", a + "\xE2\x80\xAA",
        a + "\xE2\x80\xAE", a + "\xE2\x81\xA6", a + "\xE2\x81\xA9", a + "\xE2\x80\x8F", a + "\xD8\x9C"},
       {},
       {a + "\xC2\x80", a + "\xC2\x9F", a + "\xE2\x80\xA8", a + "\xE2\x80\xA9", a + "\xE2\x80\xAA",
        a + "\xE2\x80\xAE", a + "\xE2\x81\xA6", a + "\xE2\x81\xA9", a + "\xE2\x80\x8F", a + "\xD8\x9C"}},
      // Visible neighbours are none (U+00A1, U+2027, U+2030, U+FFFD), and a
      // word that is no address is listed once, as a refused word.
      {{a + "\xC2\xA1", a + "\xE2\x80\xA7", a + "\xE2\x80\xB0", a + "\xEF\xBF\xBD", "hello\nworld"},
       {a + "\xC2\xA1", a + "\xE2\x80\xA7", a + "\xE2\x80\xB0", a + "\xEF\xBF\xBD", "hello\nworld"},
       {},
       {"hello\nworld"}},
  };
  for (const auto& c : cases) {
    V argv{"trovane"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    auto parsed = parseLaunchArguments(argv, {{"qvTestPlay", "ID", "a title"}});
    std::string words;
    for (const auto& w : c.words) words += "[" + w + "] ";
    EXPECT_EQ(parsed.error, "") << words;
    EXPECT_EQ(parsed.urls, c.urls) << words;
    EXPECT_EQ(parsed.notAddresses, c.notAddresses) << words;
    EXPECT_EQ(parsed.refusedWords, c.refused) << words;
  }

  const std::string tail = "' (a web address starts with http:// or https://)\n";
  EXPECT_EQ(notAddressLine("hello"), "trovane: not a web address: 'hello" + tail);
  EXPECT_EQ(notAddressLine(""), "trovane: not a web address: '" + tail);
  // A terminal's control sequences are not passed on.
  EXPECT_EQ(notAddressLine("a\x1b[2Jb\tc\x7f"), "trovane: not a web address: 'a?[2Jb?c?" + tail);
  EXPECT_EQ(notAddressLine("x\xC2\x9B" "31m\xC2\xA0y"), "trovane: not a web address: 'x?31m?y" + tail);
  // A word with refused characters: one line, never turned around, nothing
  // hidden (a stray byte shows as '?' too).
  EXPECT_EQ(refusedWordLine(a + "\r\nb\xE2\x80\xAE" "c\xE2\x81\xA6" "d\xE2\x80\xA8" "e\x07" "f\xC2\xA0" "g\xE2\x80\x8B" "h\xFF"),
            "trovane: refused a word with a blank, control or invisible character: '" + a +
                "??b?c?d?e?f?g?h?' (an address is one word of visible characters)\n");
  // A long word is cut, never inside a character.
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "\xC3\xA9";  // é, 300 bytes
  EXPECT_EQ(notAddressLine(wide), "trovane: not a web address: '" + wide.substr(0, 200) + "\xE2\x80\xA6" + tail);
  EXPECT_EQ(notAddressLine("x" + wide), "trovane: not a web address: 'x" + wide.substr(0, 198) + "\xE2\x80\xA6" + tail);
}

// The refused characters, one definition for the command line and the
// screen: every character the playlist box splits its words at (the
// script's \s), every control, every blank of White_Space, every format
// character and every other character that shows nothing; visible ones,
// letters and marks of other scripts among them, are taken.
TEST(AppDelegateTest, EveryBlankControlAndInvisibleCharacterIsRefused) {
  // What the script splits the playlist box at (ECMAScript's WhiteSpace and
  // LineTerminator): a word holding one would become two addresses.
  const char32_t scriptBlanks[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0xA0,   0x1680,
                                   0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007,
                                   0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF};
  // The others that show nothing where they stand.
  const char32_t invisible[] = {0x00,   0x1B,   0x7F,    0x85,    0x9B,    0xAD,    0x034F,  0x061C,  0x115F,
                                0x1160, 0x180E, 0x200B,  0x200C,  0x200D,  0x200E,  0x200F,  0x202A,  0x202E,
                                0x2060, 0x2064, 0x2066,  0x2069,  0x206F,  0x3164,  0xFE00,  0xFE0F,  0xFFA0,
                                0xFFF9, 0xFFFB, 0x1D173, 0xE0001, 0xE0020, 0xE0041, 0xE007F, 0xE0100, 0xE01EF};
  const char32_t visible[] = {'a', '/', '%', '~', 0xA1, 0xE9, 0x0301, 0x2027, 0x2030, 0x4E2D, 0xFFFD, 0x1F3AC, 0x10FFFD};
  auto utf8 = [](char32_t c) {
    std::string out;
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
    return out;
  };
  std::vector<std::pair<char32_t, bool>> table;
  for (char32_t c : scriptBlanks) table.emplace_back(c, true);
  for (char32_t c : invisible) table.emplace_back(c, true);
  for (char32_t c : visible) table.emplace_back(c, false);
  for (const auto& [c, refused] : table) {
    const std::string word = "https://s0.example/a" + utf8(c) + "b.m3u8";
    char hex[16];
    std::snprintf(hex, sizeof hex, "U+%04X", unsigned(c));
    EXPECT_EQ(isRefusedCharacter(c), refused) << hex;
    EXPECT_EQ(hasRefusedCharacter(word), refused) << hex;
    EXPECT_EQ(maskRefusedCharacters(word), refused ? "https://s0.example/a?b.m3u8" : word) << hex;
    const auto parsed = parseLaunchArguments({"trovane", word});
    EXPECT_EQ(parsed.urls, std::vector<std::string>{word}) << hex;
    EXPECT_EQ(parsed.refusedWords, refused ? std::vector<std::string>{word} : std::vector<std::string>{}) << hex;
  }
  // Every White_Space character and every format character, whichever.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const bool blankOrFormat = u_hasBinaryProperty(UChar32(c), UCHAR_WHITE_SPACE) ||
                               u_charType(UChar32(c)) == U_FORMAT_CHAR || u_charType(UChar32(c)) == U_CONTROL_CHAR;
    if (blankOrFormat) {
      ASSERT_TRUE(isRefusedCharacter(c)) << unsigned(c);
    }
  }
  // A stray byte, and a character cut short, are no characters.
  EXPECT_EQ(maskRefusedCharacters("a\x80" "b\xE2\x80" "c\xF0"), "a?b?c?");
}

// Only a run that needs X11 or Wayland and has neither is refused; a display
// or a platform that draws without one (as the tests use) goes ahead.
TEST(AppDelegateTest, AGraphicalSessionIsNeededOnlyByX11AndWayland) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    std::vector<std::string> args;
    Env env;
    bool lacks;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{}, {{"DISPLAY", ":0"}}, false},
      {{}, {{"WAYLAND_DISPLAY", "wayland-0"}}, false},
      {{}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, true},
      {{}, {{"QT_QPA_PLATFORM", "offscreen"}}, false},
      {{}, {{"QT_QPA_PLATFORM", "vnc:size=800x600"}}, false},
      {{}, {{"QT_QPA_PLATFORM", "xcb"}}, true},
      {{}, {{"QT_QPA_PLATFORM", "wayland;xcb"}}, true},
      {{}, {{"QT_QPA_PLATFORM", "wayland-egl;offscreen"}}, false},
      {{}, {{"QT_QPA_PLATFORM", ""}}, true},
      {{"-platform", "offscreen"}, {}, false},
      {{"--platform", "minimal", "https://a.example/"}, {}, false},
      {{"-platform", "xcb"}, {{"QT_QPA_PLATFORM", "offscreen"}}, true},
      {{"-display", ":1"}, {}, false},
      {{"https://a.example/", "-platform"}, {}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"trovane"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    for (const auto& [k, v] : c.env) what += k + "=" + v + " ";
    EXPECT_EQ(lacksGraphicalSession(argv, env), c.lacks) << what;
  }
}

// "--help" names every setting "-key value" takes, with its value.
TEST(AppDelegateTest, HelpListsTheSettings) {
  const std::vector<LaunchSetting> settings = {{"qvTestPlay", "ID", "open that title"},
                                               {"a-rather-long-setting-name", "ORIGIN", "a service"}};
  const std::string help = launchUsage(settings);
  EXPECT_EQ(help.rfind(launchUsageLine() + "\n", 0), 0u) << help;
  EXPECT_NE(help.find("  -qvTestPlay ID                open that title\n"), std::string::npos) << help;
  EXPECT_NE(help.find("  -a-rather-long-setting-name ORIGIN\n" + std::string(32, ' ') + "a service\n"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("--webEngineArgs"), std::string::npos);
}

}  // namespace
