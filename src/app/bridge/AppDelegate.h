// The application delegate: starts the process-wide services in their fixed
// order, re-checks the loopback server on every activation, turns the window
// system's application state into the app's foreground/background
// notifications, decides the allowed interface orientations and saves the
// library on a normal quit. Plain C++; the Qt shell feeds it the events.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Executor.h"

class SceneDelegate;

// Interface-orientation masks (the platform's bit values, which the player's
// numbers rely on: 26 = portrait and both landscape orientations).
namespace Orientation {
inline constexpr int portrait = 1 << 1;
inline constexpr int portraitUpsideDown = 1 << 2;
inline constexpr int landscapeRight = 1 << 3;
inline constexpr int landscapeLeft = 1 << 4;
inline constexpr int portraitAndLandscape = portrait | landscapeLeft | landscapeRight;
inline constexpr int all = portrait | portraitUpsideDown | landscapeLeft | landscapeRight;
}  // namespace Orientation

// Where the application stands on the desktop: in front with the focus, in
// front without it (another window took the focus), or in the background.
enum class AppState { active, inactive, background };

// The desktop's one rule for the background: the main window hidden or
// minimised (or the application hidden by the window system). A window that
// only lost the focus is still in front of the user.
AppState desktopAppState(bool focused, bool windowShown, bool windowMinimised, bool appHidden);

// A screen in the platform's terms: native pixels and the pixels per point.
struct ScreenInfo {
  double nativeWidth = 0;
  double nativeHeight = 0;
  double nativeScale = 0;
};

// The services the launch and activation hooks drive.
class LaunchServices {
 public:
  virtual ~LaunchServices() = default;
  virtual void startLoopbackServer() = 0;
  virtual void revalidateLoopbackServer() = 0;
  // Creates the download manager (loads "index.json", starts the scheduler) if needed.
  virtual void ensureDownloadManager() = 0;
  virtual void subtitlesOnLaunch() = 0;
  // Writes "index.json".
  virtual void saveDownloads() = 0;
};

class AppDelegate {
 public:
  explicit AppDelegate(LaunchServices& services);

  // Allowed orientations on screens that are not large; the player widens it
  // while it is on screen. Main thread only.
  static inline int orientationLock = Orientation::portrait;
  // The device idiom: the desktop runs the tablet interface.
  static inline bool tabletIdiom = true;

  // Tablet idiom, or a shorter side of at least 600 points.
  static bool isLargeScreen(const std::optional<ScreenInfo>& screen);
  // The window's screen, else the current scene's screen; large: every
  // orientation, else orientationLock.
  static int supportedInterfaceOrientations(const std::optional<ScreenInfo>& windowScreen);
  // The first connected window scene (the main window), or null.
  static SceneDelegate* currentScene() { return scene_; }
  static void setCurrentScene(SceneDelegate* scene, std::function<std::optional<ScreenInfo>()> screen);

  // Starts the loopback server and queues the creation of the download
  // manager, then the subtitle manager's launch hook, on the main thread.
  bool didFinishLaunching();
  void applicationDidBecomeActive();
  // The application's state on the desktop. The app notifications follow the
  // foreground only: active and inactive are both the foreground, and a move
  // between them posts nothing. True when the application came (back) to the
  // foreground.
  bool setApplicationState(AppState state);
  // A normal quit: saves the library.
  void willTerminate();

 private:
  enum class State { launching, active, background };
  LaunchServices& services_;
  State state_ = State::launching;
  static inline SceneDelegate* scene_ = nullptr;
  static inline std::function<std::optional<ScreenInfo>()> sceneScreen_;
};

// One of Qt's own command-line options, let through as "-name" or "--name"
// (`value`: the next word is its value).
struct QtOption {
  const char* name;
  bool value;
};
const std::vector<QtOption>& qtOptions();

// A setting the command line takes as "-key value" (the preference `key`, for
// this run only), with what its value is and does, for "--help".
struct LaunchSetting {
  const char* key;
  const char* value;  // what the value is, e.g. "ORIGIN"
  const char* what;
};

// A word handed over as an address is one address: one word of visible
// characters. A word with any of these characters is refused whole, here and
// by the script side, which is handed the refused words with each such
// character as '?' (the host page's "refused"): the controls (Cc: C0 with the
// line ends, tab and ESC, DEL, C1), the blanks of Unicode's White_Space (every
// character the playlist box splits its words at, among them U+0020, U+00A0,
// U+1680, U+2000...U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), the format
// characters (Cf: the bidirectional marks, embeddings, overrides and isolates,
// U+00AD, U+180E, U+200B...U+200D, U+2060...U+2064, U+FEFF, U+FFF9...U+FFFB,
// the tag characters U+E0001 and U+E0020...U+E007F, ...) and the other
// default-ignorable ones (the Hangul fillers, the variation selectors, ...),
// which show nothing where they stand.
bool isRefusedCharacter(char32_t c);
// Whether the UTF-8 word holds a refused character (or a byte that starts
// no character).
bool hasRefusedCharacter(std::string_view word);
// The word with each refused character (and each stray byte) as '?'.
std::string maskRefusedCharacters(std::string_view word);

// Launch arguments. "-key value" pairs of the given settings go to the
// preference store's argument domain; Qt's own options (and their values) are
// Qt's; everything after "--webEngineArgs" belongs to the web engine; after
// "--" no word is an option. Every other word that is not empty is opened
// (the script side takes the addresses it knows, its own scheme's included,
// and names the rest in its note); the words that hold a refused character
// (above) are listed again in `refusedWords`, and the others that are no
// address at all (no "scheme:" in front, as "www.example.com/video") in
// `notAddresses`, both for standard error (the script side refuses both with
// a note). "--help" (or "-h") and "--version" anywhere
// ask for the usage or the version alone: the process prints it and ends
// without a window. Any other word starting with "-", and a setting or Qt
// option without its value, makes the command line unusable: `error` says why.
struct LaunchArguments {
  std::vector<std::string> defaults;  // every word after the program name
  std::vector<std::string> settings;  // the "-key value" pairs of known settings, in order
  std::vector<std::string> urls;          // the words to open, in order
  std::vector<std::string> notAddresses;  // the words that are no address (an empty one too)
  std::vector<std::string> refusedWords;  // the words with a refused character
  bool help = false;
  bool version = false;
  std::string error;  // the first fault, e.g. "unknown option '-v'"; empty when usable
};
LaunchArguments parseLaunchArguments(const std::vector<std::string>& argv,
                                     const std::vector<LaunchSetting>& settings = {});
// The first line of the usage, and the whole of what "--help" prints (with
// the settings listed).
std::string launchUsageLine();
std::string launchUsage(const std::vector<LaunchSetting>& settings = {});
// The line standard error gets for a word that is no address, and for one
// with a refused character: the word quoted, refused characters shown as
// '?', at most 200 bytes of it.
std::string notAddressLine(const std::string& word);
std::string refusedWordLine(const std::string& word);

// Whether this run would need a display server that the environment does not
// name: neither DISPLAY nor WAYLAND_DISPLAY is set, no "-display" is given,
// and the platform chosen ("-platform", else QT_QPA_PLATFORM, else Qt's
// default) is X11 or Wayland only. `env` reads a variable (nullptr: unset).
bool lacksGraphicalSession(const std::vector<std::string>& argv, const std::function<const char*(const char*)>& env);
inline constexpr const char* kNoGraphicalSession =
    "trovane: no graphical session (DISPLAY or WAYLAND_DISPLAY is not set)\n";
