// Launch and quit, activation, the foreground/background notifications, orientations, launch URLs.
#include "app/bridge/AppDelegate.h"

#include <algorithm>
#include <cctype>

#include "platform/NotificationCenter.h"

AppDelegate::AppDelegate(LaunchServices& services) : services_(services) {}

bool AppDelegate::isLargeScreen(const std::optional<ScreenInfo>& screen) {
  if (tabletIdiom) return true;
  if (!screen || !(screen->nativeScale > 0)) return false;
  return std::min(screen->nativeWidth, screen->nativeHeight) / screen->nativeScale >= 600;
}

int AppDelegate::supportedInterfaceOrientations(const std::optional<ScreenInfo>& windowScreen) {
  std::optional<ScreenInfo> screen = windowScreen;
  if (!screen && sceneScreen_) screen = sceneScreen_();
  return isLargeScreen(screen) ? Orientation::all : orientationLock;
}

void AppDelegate::setCurrentScene(SceneDelegate* scene,
                                  std::function<std::optional<ScreenInfo>()> screen) {
  scene_ = scene;
  sceneScreen_ = scene ? std::move(screen) : nullptr;
}

bool AppDelegate::didFinishLaunching() {
  // The platform's audio-session category has no counterpart here.
  services_.startLoopbackServer();
  LaunchServices* s = &services_;
  plat::MainExecutor::main().post([s] {
    s->ensureDownloadManager();
    s->subtitlesOnLaunch();
  });
  return true;
}

void AppDelegate::applicationDidBecomeActive() { services_.revalidateLoopbackServer(); }

AppState desktopAppState(bool focused, bool windowShown, bool windowMinimised, bool appHidden) {
  if (appHidden || !windowShown || windowMinimised) return AppState::background;
  return focused ? AppState::active : AppState::inactive;
}

bool AppDelegate::setApplicationState(AppState appState) {
  auto& nc = plat::NotificationCenter::shared();
  if (appState != AppState::background) {
    if (state_ == State::active) return false;
    if (state_ == State::background) nc.post(plat::kWillEnterForeground);
    state_ = State::active;
    nc.post(plat::kDidBecomeActive);
    applicationDidBecomeActive();
    return true;
  }
  if (state_ != State::active) return false;
  state_ = State::background;
  nc.post(plat::kWillResignActive);
  nc.post(plat::kDidEnterBackground);
  return false;
}

void AppDelegate::willTerminate() { services_.saveDownloads(); }

namespace {
// "scheme:rest" with a scheme of a letter then letters, digits, "+", "-", ".",
// and no blanks or control characters anywhere.
bool looksLikeURL(const std::string& w) {
  auto colon = w.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= w.size()) return false;
  if (!std::isalpha(static_cast<unsigned char>(w[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(w[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return std::none_of(w.begin(), w.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}
}  // namespace

LaunchArguments parseLaunchArguments(const std::vector<std::string>& argv) {
  LaunchArguments out;
  if (argv.size() > 1) out.defaults.assign(argv.begin() + 1, argv.end());
  const auto& a = out.defaults;
  for (const auto& w : a) {
    out.help = out.help || w == "--help" || w == "-h";
    out.version = out.version || w == "--version";
  }
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& w = a[i];
    if (w.size() >= 2 && w[0] == '-' && w[1] != '-') {
      ++i;  // "-key value": the value is no URL
      continue;
    }
    if (looksLikeURL(w)) out.urls.push_back(w);
  }
  return out;
}

std::string launchUsage() {
  return "Usage: trovane [ADDRESS...] [-key value...]\n"
         "Keeps videos from web pages for offline viewing.\n"
         "\n"
         "  ADDRESS       a playlist address (the .m3u8 a page's player loads) goes into\n"
         "                the playlist box, ready to start; another web address goes\n"
         "                into the page-address box. When Trovane already runs, the\n"
         "                addresses go to it.\n"
         "  -key value    a preference for this run only\n"
         "  -h, --help    print this help and exit\n"
         "  --version     print the version and exit\n";
}
