// Process entry: the Qt application with the application delegate, one main
// window scene hosting the script side, and the single-instance hand-over.
#include <QApplication>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "app/bridge/AppDelegate.h"
#include "app/bridge/AppPrefs.h"
#include "app/desktop/AppPresence.h"
#include "app/AppRoot.h"
#include "app/AppServices.h"
#include "app/LaunchSettings.h"
#include "app/desktop/DBusDesktop.h"
#include "app/bridge/QVNative.h"
#include "app/desktop/QtMainExecutor.h"
#include "app/shell/SceneDelegate.h"
#include "app/shell/SingleInstance.h"
#include "app/updater/OTA.h"
#include "app/desktop/SubtitleDesktop.h"
#include "platform/Http.h"
#include "platform/Shared.h"
#include "playback/engine/EngineSource.h"
#include "playback/engine/SoundServer.h"
#include "playback/screen/PlayerScreen.h"
#include "platform/UserDefaults.h"

namespace {

// After the library page started: long enough for the start's own work (the
// page's first answers and drawing) to be over.
constexpr int kEnginePreloadDelayMs = 1000;

// Chromium refuses its sandbox as root, and has no GPU under a virtual display.
// The sandbox goes off through Chromium's own flag: the variable that does the
// same makes the web engine print a notice at every start. So does its set-up
// report, which stays off unless QT_LOGGING_RULES asks for it.
void configureWebEngine() {
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
  if (geteuid() != 0 || std::getenv("QTWEBENGINE_DISABLE_SANDBOX")) return;
  const char* given = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
  std::string flags = given ? given : "--disable-gpu";
  if (flags.find("--no-sandbox") == std::string::npos) flags += " --no-sandbox";
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
}

// "--help" and "--version" answer without a window (no display needed) and
// whether or not a copy runs; a command line that cannot be used (an unknown
// option, a setting without its value) is refused the same way, with the
// usage on standard error and status 2. The exit status when the process is
// done; nothing when it goes on.
std::optional<int> answeredOnly(int argc, char** argv) {
  const auto launch = parseLaunchArguments(std::vector<std::string>(argv, argv + argc), launchSettings());
  if (launch.help) {
    std::fputs(launchUsage(launchSettings()).c_str(), stdout);
    return 0;
  }
  if (launch.version) {
    std::printf("Trovane %s (build %s)\n", OTA::version().c_str(), OTA::build().c_str());
    return 0;
  }
  if (!launch.error.empty()) {
    std::fprintf(stderr, "trovane: %s\n%s\nTry 'trovane --help' for more information.\n", launch.error.c_str(),
                 launchUsageLine().c_str());
    return 2;
  }
  return std::nullopt;
}

// SIGTERM and SIGINT end the event loop normally, so the library is saved.
int gSignalPipe[2] = {-1, -1};
void onSignal(int) {
  char c = 1;
  [[maybe_unused]] auto n = ::write(gSignalPipe[1], &c, 1);
}
void quitOnSignals(QApplication& app) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
    char c;
    [[maybe_unused]] auto n = ::read(gSignalPipe[0], &c, 1);
    app.quit();
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

std::vector<std::string> toStd(const QStringList& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.toStdString());
  return out;
}

QStringList toQ(const std::vector<std::string>& list) {
  QStringList out;
  for (const auto& s : list) out << QString::fromStdString(s);
  return out;
}

// The running copy answered but took nothing: why, on standard error; the
// exit status 2 when this command line can never be handed over, else 1.
int handOverRefused(const SingleInstance& single) {
  switch (single.refusal()) {
    case SingleInstance::Refusal::tooLarge:
      std::fprintf(stderr,
                   "Trovane is already running and refused the addresses: handed over, this command line comes "
                   "to %lld bytes, more than the %lld it takes from one launch. Nothing was handed over; give the "
                   "addresses in smaller groups.\n",
                   static_cast<long long>(single.handOverBytes()), static_cast<long long>(SingleInstance::kMaxBatch));
      return 2;
    case SingleInstance::Refusal::busy:
      std::fprintf(stderr,
                   "Trovane is already running but was taking in other launches' addresses for longer than a "
                   "launch waits (%d s). Nothing was handed over; try again.\n",
                   SingleInstance::kLaunchWaitMs / 1000);
      return 1;
    default:
      std::fprintf(stderr,
                   "Trovane is already running but closed the connection without taking the addresses. Nothing "
                   "was handed over.\n");
      return 1;
  }
}

int run(QApplication& app, QtMainExecutor& executor, const LaunchArguments& launch,
        SingleInstance& single);

}  // namespace

int main(int argc, char** argv) {
  if (auto status = answeredOnly(argc, argv)) return *status;
  // Without a display server Qt would abort with its own advice.
  if (lacksGraphicalSession(std::vector<std::string>(argv, argv + argc), [](const char* v) { return std::getenv(v); })) {
    std::fputs(kNoGraphicalSession, stderr);
    return 1;
  }
  // What comes before the root (the hand-over, the program's folder) logs
  // too; the root sets the same file.
  DebugHooks::setLogFile(AppRoot::debugLogOf({}));
  configureWebEngine();
  // Before any thread runs: it may set an environment variable.
  media::quietSoundProbes();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Trovane"));
  QApplication::setOrganizationName(QStringLiteral("Ondavi"));

  // Qt has taken its own options out by now.
  const auto launch = parseLaunchArguments(toStd(QApplication::arguments()), launchSettings());
  // The window names them too (here or in the running copy).
  for (const auto& word : launch.notAddresses) std::fputs(notAddressLine(word).c_str(), stderr);
  for (const auto& word : launch.refusedWords) std::fputs(refusedWordLine(word).c_str(), stderr);

  SingleInstance single(SingleInstance::defaultDir(), SingleInstance::defaultKey());
  switch (single.claim(toQ(launch.defaults))) {
    case SingleInstance::Role::primary: break;
    case SingleInstance::Role::forwarded: return launch.notAddresses.empty() && launch.refusedWords.empty() ? 0 : 1;
    case SingleInstance::Role::refused:
      return handOverRefused(single);
    case SingleInstance::Role::failed:
      std::fprintf(stderr, "Trovane is already running but does not answer.\n");
      return 1;
  }

  // Test runs: every connection stays on this machine. One to another
  // address is refused and logged, and the test that started the run fails.
  if (const char* only = std::getenv("TROVANE_LOOPBACK_ONLY"); only && *only) {
    plat::setConnectGuard([](const std::string& address) {
      if (plat::isLoopbackAddress(address)) return true;
      DebugHooks::log("refused a connection to " + address + " (loopback only)");
      return false;
    });
  }

  QtMainExecutor executor;
  quitOnSignals(app);
  // Everything that posts to the main thread is gone when run() returns.
  return run(app, executor, launch, single);
}

namespace {

// The application proper: the desktop backends, then the composition root
// (which outlives the windows below and goes last, in its own order).
int run(QApplication& app, QtMainExecutor& executor, const LaunchArguments& launch,
        SingleInstance& single) {
  DBusNoticeSender notices;
  DBusSleepInhibitor inhibitor;
  DBusPlayerScreenAwake screenAwake;  // outlives the players of the root
  AppRoot::Options options;
  options.executor = &executor;
  options.arguments = launch.settings;
  options.notices = &notices;
  options.inhibitor = &inhibitor;
  AppRoot root(std::move(options));
  services::AppServices& services = root.services();
  AppDelegate delegate(services);
  delegate.didFinishLaunching();

  SceneDelegate scene(services, [&services](std::shared_ptr<bridge::ScriptHostPort> port) {
    return bridge::QVNative::create(std::move(port), services.bridgeServices());
  });

  QObject::connect(&single, &SingleInstance::received, &app, [&scene](const QStringList& args) {
    scene.openURLs(toQ(parseLaunchArguments(toStd(QStringList{"trovane"} + args), launchSettings()).urls));
    scene.bringForward();
  });
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &app,
                   [&delegate] { delegate.willTerminate(); });

  scene.connectScene(toQ(launch.urls));
  // Losing the focus is no trip to the background: only a hidden or minimised
  // window is.
  AppPresence presence(scene.window(), [&delegate, &scene](AppState state) {
    if (delegate.setApplicationState(state)) scene.sceneDidBecomeActive();
  });
  PlayerWindowHost player(scene.window(), root.players(), root.engines());
  player.install();
  root.players().ports().screenAwake = &screenAwake;
  SubtitleDesktop subtitles(scene.window(), [&services](const std::string& id) { services.bridgeServices().player->present(id); });

  // Once the library page has come up and the start's work is done, the
  // media engine's plugin opens in the background, so that the first play
  // need not wait for it (a play before then waits on the main executor).
  // The player's screen is then made once unseen, so that the first play finds
  // it as warm as a later one does.
  QObject::connect(scene.host(), &WebScriptHost::appStarted, &app,
                   [&root, &player, window = scene.window()](bool, const QString&) {
                     QTimer::singleShot(kEnginePreloadDelayMs, window, [&root, &player] {
                       root.engines().whenReady([&player] { player.warmUp(); });
                     });
                   });

  // Test hook: "-qvScreenshot <file>" saves the window once the script
  // application has started and drawn.
  if (auto shot = appprefs::kScreenshot.find(root.defaults())) {
    QObject::connect(scene.host(), &WebScriptHost::appStarted, &app, [&scene, path = *shot](bool, const QString&) {
      QTimer::singleShot(1500, scene.window(), [&scene, path] {
        const bool ok = scene.window()->grab().save(QString::fromStdString(path));
        DebugHooks::log(std::string("screenshot ") + (ok ? "saved " : "failed ") + path);
      });
    });
  }

  return app.exec();
}

}  // namespace
