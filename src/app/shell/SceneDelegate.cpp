// The main window made, placed and raised, the bundle it loads, and opened URLs passed to the host.
#include "app/shell/SceneDelegate.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>

#include "app/shell/WindowKeys.h"
#include "app/updater/OTA.h"
#include "playback/screen/WindowFit.h"

// Holds one window and one script host together: connectScene() builds both, and until it has run
// openURLs() and bringForward() do nothing; the host gets its bundle path by calling back into
// bundleURL().
SceneDelegate::SceneDelegate(LaunchServices& services, WebScriptHost::ModuleFactory factory,
                             QObject* parent)
    : QObject(parent), services_(services), factory_(std::move(factory)) {}

SceneDelegate::~SceneDelegate() {
  // The registered callback captures `this`, so it is withdrawn before the window goes; if another
  // scene has registered since, its entry stays.
  if (AppDelegate::currentScene() == this) AppDelegate::setCurrentScene(nullptr, nullptr);
  // Created without a parent, so no QObject tree deletes it; null when connectScene() never ran,
  // which delete accepts.
  delete window_;
}

void SceneDelegate::connectScene(const QStringList& urls) {
  window_ = new QMainWindow();
  window_->setWindowTitle(QString::fromLatin1(kAppName));
  new WindowKeys(window_, [] { QCoreApplication::quit(); });
  // 1100 x 760 where the screen has room; at any scale it stays on screen.
  windowfit::place(window_, QSize(1100, 760), windowfit::availableArea(window_), nullptr, Qt::AlignCenter);
  host_ = new WebScriptHost([this] { return bundleURL(); }, factory_, window_);
  window_->setCentralWidget(host_->view());
  AppDelegate::setCurrentScene(this, [this]() -> std::optional<ScreenInfo> {
    QScreen* s = window_ ? window_->screen() : nullptr;
    if (!s) return std::nullopt;
    const double scale = s->devicePixelRatio();
    // Qt gives the geometry in device-independent pixels, so it is scaled to physical ones: 1280 x
    // 720 at 1.5 reports 1920 x 1080.
    return ScreenInfo{s->geometry().width() * scale, s->geometry().height() * scale, scale};
  });
  window_->show();
  host_->start(QString::fromLatin1(kAppName), urls);
}

std::optional<std::filesystem::path> SceneDelegate::bundleURL() {
  if (auto ota = OTA::bundleURL()) return ota;
  std::error_code ec;
  auto builtin = OTA::builtinBundleURL();
  // With `ec` a failed lookup reads as "no file" instead of throwing.
  if (!builtin.empty() && std::filesystem::is_regular_file(builtin, ec)) return builtin;
  return std::nullopt;
}

void SceneDelegate::sceneDidBecomeActive() { services_.revalidateLoopbackServer(); }

void SceneDelegate::openURLs(const QStringList& urls) {
  if (host_) host_->openURLs(urls);
}

void SceneDelegate::bringForward() {
  if (!window_) return;
  window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
  window_->show();
  // raise() only changes the stacking order; keyboard focus has to be requested separately.
  window_->raise();
  window_->activateWindow();
}
