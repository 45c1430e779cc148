// First play against later plays of the same process: from the play call
// (PlayerFactory::present, as the library's Play button makes it) to the
// player screen's first frame (the screen shown) and to the title's first
// decoded picture on it, in a real window that shows a web page under the
// player as the application's does (so the window already draws through
// OpenGL, as the web view makes it), with engines from the engine plugin as
// the application has them. One process gives one first play (what a user
// waits for after a start) and then `later` plays of the same title, each
// after the previous player was closed; every play comes after a second of
// idle. Before the first play the plugin is opened in the background and
// waited for, and the player's screen warmed up once, as the application does
// once its library is up and idle (PRELOAD=0 leaves opening the plugin to the
// first play, as it was before; WARM=0 leaves out the warm-up).
// bench/first_play.sh runs it in rounds and puts the first and the later plays
// side by side; run alone it prints one line per play and one
// "first ... later ..." line.
//
//   build/bench/trovane_first_play [later plays=3]     (needs a display; SOUND=1
//   plays with sound, otherwise without an audio output)
#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QTimer>
#include <QWebEngineView>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BenchTitle.h"
#include "app/desktop/QtMainExecutor.h"
#include "platform/Files.h"
#include "platform/Installed.h"
#include "platform/NotificationCenter.h"
#include "platform/Shared.h"
#include "platform/UserDefaults.h"
#include "playback/engine/EngineLoader.h"
#include "playback/player/PlayerDefaults.h"
#include "playback/player/PlayerFactory.h"
#include "playback/player/PlayerVC.h"
#include "playback/screen/PlayerScreen.h"
#include "playback/screen/PlayerView.h"

namespace {

namespace fs = std::filesystem;

// The one title of the store.
struct OneTitle final : player::Library {
  player::Title title;
  fs::path root;
  std::vector<player::Title> items() const override { return {title}; }
  fs::path rootDir() const override { return root; }
};

// The idle time before each play.
constexpr int kIdleMs = 1000;

// Turns the event loop until `done` holds; false after `boundMs`.
bool spin(const std::function<bool()>& done, int boundMs) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > boundMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int later = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const bool sound = std::getenv("SOUND") && std::string(std::getenv("SOUND")) == "1";
  const bool preload = !std::getenv("PRELOAD") || std::string(std::getenv("PRELOAD")) != "0";
  // As the application starts its web engine (no sandbox as root, no GPU
  // under a virtual display).
  if (geteuid() == 0) ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu", 0);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  // Wakes the loop often, so that the time a frame is drawn is seen at once.
  QTimer tick;
  tick.start(1);
  QtMainExecutor exec;
  plat::MainExecutor::setMain(&exec);

  const fs::path root = fs::temp_directory_path() / ("trovane-first-play-" + plat::randomHex(6));
  // Removed last, after everything that writes there.
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } cleanup{root};
  plat::UserDefaults defaults(root / "prefs.json");
  plat::InstallScope<plat::UserDefaults> installedDefaults(defaults);
  plat::NotificationCenter center;
  plat::InstallScope<plat::NotificationCenter> installedCenter(center);

  OneTitle library;
  library.root = root / "store";
  library.title.id = plat::makeUUID();
  library.title.title = "First play";
  library.title.done = true;
  library.title.duration = 20;
  std::fprintf(stderr, "making the fixture in %s ...\n", root.c_str());
  if (!benchtitle::makeTitle(library.root / library.title.id, 20)) {
    std::fprintf(stderr, "ffmpeg could not make the fixture\n");
    return 2;
  }
  LocalServer server(benchtitle::servedStore(library.root));
  player::LoopbackServerPort serverPort(server);
  media::EngineLoader engines;
  player::PlayerFactory players;
  players.ports().server = &serverPort;
  players.ports().library = &library;
  players.ports().enginesReady = [&engines](std::function<void()> then) { engines.whenReady(std::move(then)); };

  QMainWindow window;
  auto* page = new QWebEngineView(&window);
  bool pageLoaded = false;
  QObject::connect(page, &QWebEngineView::loadFinished, [&pageLoaded](bool) { pageLoaded = true; });
  page->setHtml(QStringLiteral("<html><body style='background:#222;color:#ddd'>Library</body></html>"));
  window.setCentralWidget(page);
  window.resize(1280, 720);
  window.show();
  auto host = std::make_unique<PlayerWindowHost>(&window, players, engines, /*silent=*/!sound);
  host->install();
  if (!spin([&] { return window.windowHandle() && window.windowHandle()->isExposed() && pageLoaded; }, 60000)) {
    std::fprintf(stderr, "the window did not show\n");
    return 1;
  }
  server.start();
  if (preload) {
    QElapsedTimer t;
    t.start();
    bool ready = false;
    engines.whenReady([&ready] { ready = true; });
    spin([&] { return ready; }, 60000);
    std::fprintf(stderr, "plugin opened in the background in %lld ms\n", static_cast<long long>(t.elapsed()));
    // As the application does once the plugin is open.
    if (!(std::getenv("WARM") && std::string(std::getenv("WARM")) == "0")) {
      t.restart();
      host->warmUp();
      spin([&] { return !host->warmingUp(); }, 20000);
      std::fprintf(stderr, "warmed up in %lld ms\n", static_cast<long long>(t.elapsed()));
    }
  }
  // Every play comes after the same idle time, as a user's click comes a
  // moment after the window settled.
  auto idle = [] {
    QElapsedTimer t;
    t.start();
    spin([&] { return t.elapsed() > kIdleMs; }, 2 * kIdleMs);
  };
  idle();

  std::vector<double> ms, pictures;
  int status = 0;
  for (int i = 0; i <= later; ++i) {
    QElapsedTimer t;
    t.start();
    players.present(library.title);
    const double call = t.nsecsElapsed() / 1e6;
    // Where the time goes: the call itself (the controller, its engine and
    // the screen made), the screen's video surface set up (GL), the title
    // loaded by the engine, the first picture.
    double surface = -1, loaded = -1;
    auto drawn = [&] {
      PlayerScreen* s = host->screen();
      const double now = t.nsecsElapsed() / 1e6;
      if (s && surface < 0 && s->videoView()->ready()) surface = now;
      auto vc = players.current();
      if (vc && loaded < 0 && vc->player().currentItem() &&
          vc->player().currentItem()->status() == media::MediaItem::Status::readyToPlay)
        loaded = now;
      return s && s->videoView()->framesDrawn() > 0;
    };
    if (!spin(drawn, 60000)) {
      std::fprintf(stderr, "play %d: no picture\n", i + 1);
      status = 1;
      break;
    }
    ms.push_back(t.nsecsElapsed() / 1e6);
    if (!spin([&] { return drawn() && host->screen()->videoView()->pictured(); }, 60000)) {
      std::fprintf(stderr, "play %d: no decoded picture\n", i + 1);
      status = 1;
      break;
    }
    pictures.push_back(t.nsecsElapsed() / 1e6);
    std::printf("play %d: %.1f ms to the screen's first frame, %.1f ms to the title's first picture (the call %.1f, "
                "surface ready %.1f, title loaded %.1f)\n",
                i + 1, ms.back(), pictures.back(), call, surface, loaded);
    std::fflush(stdout);
    // Played a moment, then closed, as a user closes the player.
    auto vc = players.current();
    spin([&] { return vc && vc->player().currentTime() > 0.5; }, 20000);
    host->dismiss(*vc);
    vc.reset();
    spin([&] { return !players.current() && !host->screen(); }, 20000);
    idle();
  }
  if (pictures.size() == static_cast<size_t>(later) + 1) {
    auto laterMedian = [](const std::vector<double>& all) {
      std::vector<double> rest(all.begin() + 1, all.end());
      std::sort(rest.begin(), rest.end());
      return rest[(rest.size() - 1) / 2];
    };
    const double shown = laterMedian(ms), pictured = laterMedian(pictures);
    std::printf("first %.1f ms later %.1f ms ratio %.2f picture first %.1f ms later %.1f ms ratio %.2f\n", ms[0],
                shown, ms[0] / shown, pictures[0], pictured, pictures[0] / pictured);
  }
  host.reset();
  return status;
}
