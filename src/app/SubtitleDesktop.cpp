/*
 * Ties the subtitle manager to the desktop: speech recognition, keeping the machine and the screen
 * awake, and showing the player. SubtitleDesktop installs its speech engine and a set of host
 * callbacks in the shared manager and takes both back when it is destroyed. The screen part holds
 * one D-Bus inhibition at a time, known by the cookie that the screen saver service returned.
 */
#include "app/SubtitleDesktop.h"

#include <QDBusMessage>
#include <QDBusReply>

#include "platform/Shared.h"
#include "subtitles/SubtitleManager.h"
#include "subtitles/WhisperSubtitles.h"

namespace {
constexpr const char* kScreenSaverService = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kScreenSaverInterface = "org.freedesktop.ScreenSaver";
constexpr int kTimeoutMs = 2000;
}  // namespace

DBusScreenInhibitor::DBusScreenInhibitor() : DBusScreenInhibitor(QDBusConnection::sessionBus()) {}
DBusScreenInhibitor::DBusScreenInhibitor(QDBusConnection session) : session_(std::move(session)) {}
DBusScreenInhibitor::~DBusScreenInhibitor() { release(); }

bool DBusScreenInhibitor::hold(const std::string& reason) {
  // A second hold() keeps the first cookie; asking again would overwrite it, and the first
  // inhibition could then not be ended by release().
  if (cookie_) return true;
  if (!session_.isConnected()) return false;
  QDBusMessage call =
      QDBusMessage::createMethodCall(kScreenSaverService, kScreenSaverPath, kScreenSaverInterface, "Inhibit");
  call << QStringLiteral("Trovane") << QString::fromStdString(reason);
  // Blocks the caller for up to two seconds, because the cookie in the reply is needed to undo the
  // call.
  QDBusReply<unsigned> reply = session_.call(call, QDBus::Block, kTimeoutMs);
  if (!reply.isValid()) {
    DebugHooks::log("subs screen inhibitor refused: " + reply.error().message().toStdString());
    return false;
  }
  cookie_ = reply.value();
  return true;
}

void DBusScreenInhibitor::release() {
  if (!cookie_) return;
  QDBusMessage call =
      QDBusMessage::createMethodCall(kScreenSaverService, kScreenSaverPath, kScreenSaverInterface, "UnInhibit");
  call << *cookie_;
  // Nothing in the reply is needed, so this does not wait for it, also when the destructor calls.
  session_.asyncCall(call);
  cookie_.reset();
}

SubtitleDesktop::SubtitleDesktop(QWidget* window, std::function<void(const std::string&)> present)
    : window_(window), speech_(std::make_unique<WhisperSubtitles>(SpeechSettings::defaults())) {
  auto& m = SubtitleManager::shared();
  m.setSpeech(speech_.get());
  SubtitleManager::Host host;
  host.holdSleep = [this](bool on) {
    if (on) sleep_.hold("Making subtitles");
    else sleep_.release();
  };
  host.keepScreenOn = [this](bool on) {
    if (on) screen_.hold("Making subtitles");
    else screen_.release();
  };
  // Without a window the answer is active.
  host.isActive = [this] { return !window_ || (window_->isVisible() && !window_->isMinimized()); };
  host.presentPlayer = std::move(present);
  m.setHost(std::move(host));
}

SubtitleDesktop::~SubtitleDesktop() {
  auto& m = SubtitleManager::shared();
  // The callbacks hold this object and the manager a plain pointer to speech_, so both are taken
  // back before the members are destroyed.
  m.setHost({});
  m.setSpeech(nullptr);
}
