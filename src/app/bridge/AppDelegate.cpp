// Launch and quit, activation, the foreground/background notifications, orientations, launch URLs.
#include "app/bridge/AppDelegate.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/NotificationCenter.h"
#include "platform/Url.h"

AppDelegate::AppDelegate(LaunchServices& services) : services_(services) {}

// The tablet setting decides first; otherwise the shorter side divided by the scale counts. 1600 x
// 2560 at scale 2 gives 800, which is large; 1170 x 2532 at scale 3 gives 390, which is not.
bool AppDelegate::isLargeScreen(const std::optional<ScreenInfo>& screen) {
  if (tabletIdiom) return true;
  // The negated comparison turns away a NaN scale together with zero and negative ones before the
  // division.
  if (!screen || !(screen->nativeScale > 0)) return false;
  return std::min(screen->nativeWidth, screen->nativeHeight) / screen->nativeScale >= 600;
}

int AppDelegate::supportedInterfaceOrientations(const std::optional<ScreenInfo>& windowScreen) {
  std::optional<ScreenInfo> screen = windowScreen;
  // The window's own screen wins, and the scene's is asked for only without it. With neither, the
  // screen counts as small unless tabletIdiom is set.
  if (!screen && sceneScreen_) screen = sceneScreen_();
  return isLargeScreen(screen) ? Orientation::all : orientationLock;
}

void AppDelegate::setCurrentScene(SceneDelegate* scene,
                                  std::function<std::optional<ScreenInfo>()> screen) {
  scene_ = scene;
  // Without a scene the function is dropped too, so it is not called for one that is gone.
  sceneScreen_ = scene ? std::move(screen) : nullptr;
}

bool AppDelegate::didFinishLaunching() {
  // The platform's audio-session category has no counterpart here.
  services_.startLoopbackServer();
  // The task holds the services by pointer, so they must live until it has run.
  LaunchServices* s = &services_;
  plat::MainExecutor::main().post([s] {
    s->ensureDownloadManager();
    s->subtitlesOnLaunch();
  });
  return true;
}

void AppDelegate::applicationDidBecomeActive() { services_.revalidateLoopbackServer(); }

AppState desktopAppState(bool focused, bool windowShown, bool windowMinimised, bool appHidden) {
  // Being out of sight outranks focus: a focused but minimised window is background.
  if (appHidden || !windowShown || windowMinimised) return AppState::background;
  return focused ? AppState::active : AppState::inactive;
}

// Posts on changes only, and inactive counts as foreground, so losing focus posts nothing.
// Starting from a state that is not active, the calls active, inactive, background, background,
// active return true, false, false, false, true. True means that this call made the application
// active.
bool AppDelegate::setApplicationState(AppState appState) {
  auto& nc = plat::NotificationCenter::shared();
  if (appState != AppState::background) {
    if (state_ == State::active) return false;
    // Posted only on the way back from the background; activation from another state posts
    // kDidBecomeActive alone.
    if (state_ == State::background) nc.post(plat::kWillEnterForeground);
    state_ = State::active;
    nc.post(plat::kDidBecomeActive);
    applicationDidBecomeActive();
    return true;
  }
  if (state_ != State::active) return false;
  // Set before posting, so an observer that reports the same state again finds it already handled
  // and nothing is posted twice.
  state_ = State::background;
  nc.post(plat::kWillResignActive);
  nc.post(plat::kDidEnterBackground);
  return false;
}

void AppDelegate::willTerminate() { services_.saveDownloads(); }

namespace {
// These also take their value in the same word: "-style=fusion".
constexpr const char* kQtJoinedOptions[] = {"style=", "stylesheet=", "qmljsdebugger="};

const QtOption* qtOption(std::string_view name) {
  for (const auto& o : qtOptions())
    if (name == o.name) return &o;
  return nullptr;
}

// The prefixes end in "=", so plain "style" does not match and goes to qtOption(), where its value
// is the next word.
bool qtJoinedOption(std::string_view name) {
  return std::any_of(std::begin(kQtJoinedOptions), std::end(kQtJoinedOptions),
                     [&](const char* p) { return name.starts_with(p); });
}

constexpr const char* kWebEngineArgs = "--webEngineArgs";

// At most 200 bytes of the word with its refused characters masked, quoted,
// never cut inside a character.
std::string shownWord(const std::string& word) {
  constexpr std::size_t kShown = 200;
  // Masked before cutting, since a refused character of several bytes shrinks to one and the limit
  // counts the bytes shown.
  const std::string masked = maskRefusedCharacters(word);
  // Cut before a character that does not fit whole.
  std::size_t n = std::min(masked.size(), kShown);
  while (n > 0 && n < masked.size() && (static_cast<unsigned char>(masked[n]) & 0xC0) == 0x80) --n;
  // The ellipsis comes on top of the 200 bytes. A three-byte character at offsets 199 to 201 is
  // left out whole: n steps back from 200 to 199.
  return "'" + masked.substr(0, n) + (n < masked.size() ? "\xE2\x80\xA6'" : "'");  // …
}
}  // namespace

// The tests complete each other: U+001B is a control, U+202E a format character, U+3000 white
// space, and U+3164 is a letter by category that only the ignorable property catches.
bool isRefusedCharacter(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  const auto type = u_charType(u);
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || u_hasBinaryProperty(u, UCHAR_WHITE_SPACE) ||
         u_hasBinaryProperty(u, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

namespace {
// Calls `each(start, length, refused)` for every character of the UTF-8
// word in order; a byte that starts no character counts as a refused one.
template <typename Each>
void forEachCharacter(std::string_view word, Each each) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(word.data());
  const auto length = static_cast<int32_t>(word.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c = 0;
    // Moves i on even over malformed bytes, so the loop ends, and sets c below zero for them.
    U8_NEXT(bytes, i, length, c);
    each(std::size_t(start), std::size_t(i - start), c < 0 || isRefusedCharacter(char32_t(c)));
  }
}
}  // namespace

bool hasRefusedCharacter(std::string_view word) {
  bool found = false;
  forEachCharacter(word, [&](std::size_t, std::size_t, bool refused) { found = found || refused; });
  return found;
}

// One question mark stands for a refused character whatever its length: the five bytes of a,
// U+3000, b become "a?b". The result is therefore not longer than the word, and the reserved space
// is enough.
std::string maskRefusedCharacters(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  forEachCharacter(word, [&](std::size_t at, std::size_t n, bool refused) {
    if (refused)
      out += '?';
    else
      out += word.substr(at, n);
  });
  return out;
}

// Names stand without dashes. The flag says that the next word is the option's value; a wrong one
// would make the parser take a value for an address or skip an address.
const std::vector<QtOption>& qtOptions() {
  // QCoreApplication, QGuiApplication, QApplication and the X11 platform take
  // these out of the command line themselves.
  static const std::vector<QtOption> options = {
      {"platform", true},      {"platformpluginpath", true}, {"platformtheme", true}, {"plugin", true},
      {"qwindowgeometry", true}, {"qwindowicon", true},      {"qwindowtitle", true},  {"reverse", false},
      {"session", true},       {"style", true},              {"stylesheet", true},    {"testability", false},
      {"widgetcount", false},  {"qdebug", false},           {"qdevel", false},       {"qmljsdebugger", true},
      // The X11 platform's.
      {"display", true},       {"name", true},               {"visual", true},        {"geometry", true},
      {"icon", true},          {"title", true},              {"nograb", false},       {"dograb", false},
  };
  return options;
}

// Goes on after a fault, so the other fields are filled even when error is set. In "-style fusion
// ADDRESS -reverse" the word fusion is stepped over as the value of style, and urls gets only the
// address.
LaunchArguments parseLaunchArguments(const std::vector<std::string>& argv,
                                     const std::vector<LaunchSetting>& settings) {
  LaunchArguments out;
  if (argv.size() > 1) out.defaults.assign(argv.begin() + 1, argv.end());
  const auto& a = out.defaults;
  auto fault = [&](std::string why) {
    // The first fault is kept, so the message names the leftmost mistake.
    if (out.error.empty()) out.error = std::move(why);
  };
  bool optionsEnded = false;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& w = a[i];
    // Tested before the rest, so it ends the parsing after "--" too, but not where the option
    // before it takes it as its value.
    if (w == kWebEngineArgs) break;  // the rest is the web engine's
    if (optionsEnded || w.size() < 2 || w[0] != '-') {
      // Each plain word that is not empty goes into urls; the two other lists say what is wrong
      // with it. Refused characters are tested first, so a word lands in at most one of them.
      if (!w.empty()) out.urls.push_back(w);
      if (hasRefusedCharacter(w))
        out.refusedWords.push_back(w);
      else if (!plat::isAbsoluteUrl(w))
        out.notAddresses.push_back(w);
      continue;
    }
    if (w == "--") {
      optionsEnded = true;
    } else if (w == "--help" || w == "-h") {
      out.help = true;
    } else if (w == "--version") {
      out.version = true;
    } else if (auto s = std::find_if(settings.begin(), settings.end(),
                                     [&](const LaunchSetting& x) { return w.substr(1) == x.key; });
               s != settings.end()) {
      // Settings match with one dash only and are looked up before Qt's options, so a setting wins
      // over a Qt option of the same name.
      if (i + 1 >= a.size()) {
        fault("option '" + w + "' needs a value");
        continue;
      }
      // The list is flat, dash included: an option and then its value, so its length stays even.
      out.settings.push_back(w);
      out.settings.push_back(a[++i]);  // the value is never an address
    } else {
      const std::string_view name = std::string_view(w).substr(w[1] == '-' ? 2 : 1);
      if (qtJoinedOption(name)) continue;
      const QtOption* qt = qtOption(name);
      if (!qt) {
        fault("unknown option '" + w + "'");
      } else if (qt->value) {
        if (i + 1 >= a.size())
          fault("option '" + w + "' needs a value");
        else
          ++i;
      }
    }
  }
  return out;
}

std::string launchUsageLine() { return "Usage: trovane [ADDRESS...] [-key value...]"; }

std::string launchUsage(const std::vector<LaunchSetting>& settings) {
  std::string out = launchUsageLine() +
                    "\n"
                    "Keeps videos from web pages for offline viewing.\n"
                    "\n"
                    "  ADDRESS       a playlist address (the .m3u8 a page's player loads) goes into\n"
                    "                the playlist box, ready to start; another web address goes\n"
                    "                into the page-address box. When Trovane already runs, the\n"
                    "                addresses go to it. A word that is no address at all (no\n"
                    "                \"https://\" in front) is named in the window and on standard\n"
                    "                error, and a hand-over to a running copy then ends with\n"
                    "                status 1; so is a word with a blank, control or invisible\n"
                    "                character (a space, a line end, ESC, a mark that turns\n"
                    "                text around), which is refused.\n"
                    "  -key value    a setting for this run only (below)\n"
                    "  -h, --help    print this help and exit\n"
                    "  --version     print the version and exit\n"
                    "\n"
                    "Qt's own options (-platform, -display, -style, -qwindowgeometry, ...) work as\n"
                    "usual; words after --webEngineArgs go to the web engine.\n";
  if (settings.empty()) return out;
  out += "\nSettings (-key value):\n";
  for (const auto& s : settings) {
    std::string left = "  -" + std::string(s.key) + " " + s.value;
    // The description starts after 32 characters: a shorter left part is padded, and one of 32 or
    // more gets its description on the next line, under the others.
    if (left.size() < 32)
      left.resize(32, ' ');
    else
      left += "\n" + std::string(32, ' ');
    out += left + s.what + "\n";
  }
  return out;
}

std::string notAddressLine(const std::string& word) {
  return "trovane: not a web address: " + shownWord(word) + " (a web address starts with http:// or https://)\n";
}

std::string refusedWordLine(const std::string& word) {
  return "trovane: refused a word with a blank, control or invisible character: " + shownWord(word) +
         " (an address is one word of visible characters)\n";
}

// Works from the words and the environment alone, so it can be asked before a Qt application
// exists. True means that none of them names a display or a platform that draws without one.
bool lacksGraphicalSession(const std::vector<std::string>& argv,
                           const std::function<const char*(const char*)>& env) {
  auto set = [&](const char* name) {
    const char* v = env(name);
    // A variable set to nothing counts as not set.
    return v && *v;
  };
  if (set("DISPLAY") || set("WAYLAND_DISPLAY")) return false;
  // Qt reads its options with one dash or two, anywhere on the line.
  std::optional<std::string> platform;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::string_view w = argv[i];
    if (w.starts_with("--")) w.remove_prefix(1);
    if (w == "-display" && i + 1 < argv.size()) return false;
    // The last -platform wins and goes before the environment variable. Its value is stepped over
    // so that it is not read as an option.
    if (w == "-platform" && i + 1 < argv.size()) platform = argv[++i];
  }
  if (!platform && set("QT_QPA_PLATFORM")) platform = env("QT_QPA_PLATFORM");
  if (!platform) return true;  // Qt's default here is X11
  // "name:arguments", several separated by ';' (tried in order): one that
  // draws without a display server (offscreen, vnc, eglfs, ...) is enough.
  std::string_view list = *platform;
  while (!list.empty()) {
    const std::size_t semi = list.find(';');
    std::string_view entry = list.substr(0, semi);
    list = semi == std::string_view::npos ? std::string_view() : list.substr(semi + 1);
    const std::string_view name = entry.substr(0, entry.find(':'));
    if (name.empty()) continue;
    // "xcb;offscreen" passes over xcb and returns false at offscreen; "wayland;xcb" runs to the
    // end and returns true, as does a list without a single name.
    if (name != "xcb" && !name.starts_with("wayland")) return false;
  }
  return true;
}
