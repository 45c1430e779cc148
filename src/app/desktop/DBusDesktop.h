// Desktop services of the download engine over D-Bus:
// - DBusSleepInhibitor keeps the system from suspending or going idle while
//   downloads run: a logind "sleep:idle" block inhibitor (a file descriptor held
//   while active), or the desktop portal's Inhibit request where logind refuses.
// - DBusNoticeSender posts completion notices through
//   org.freedesktop.Notifications; page-supplied text is escaped for servers that
//   render markup in the body.
// - DBusScreenInhibitor keeps the screen from blanking through the session's
//   org.freedesktop.ScreenSaver service (subtitle jobs; the player's
//   DBusPlayerScreenAwake holds one of its own while a title plays).
// All run on the main thread and need a QCoreApplication.
#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "downloads/DownloadSeams.h"
#include "playback/player/PlayerPorts.h"

class DBusSleepInhibitor final : public SleepInhibitor {
 public:
  enum class Kind { none, logind, portal };

  // The system bus (logind) and the session bus (portal).
  DBusSleepInhibitor();
  DBusSleepInhibitor(QDBusConnection system, QDBusConnection session);
  ~DBusSleepInhibitor() override;  // releases what is held

  // Takes the inhibitor (logind first, then the portal); true when one is held.
  // Holding already counts as success.
  bool hold(const std::string& reason) override;
  void release() override;
  Kind held() const { return kind_; }

  static constexpr int kTimeoutMs = 2000;

 private:
  QDBusConnection system_;
  QDBusConnection session_;
  Kind kind_ = Kind::none;
  QDBusUnixFileDescriptor fd_;  // logind: closing it ends the inhibitor
  QString portalHandle_;        // portal: the request object to close
};

class DBusNoticeSender final : public NoticeSender {
 public:
  DBusNoticeSender();
  explicit DBusNoticeSender(QDBusConnection session);

  // Posts the notice; a later notice with the same request id replaces it.
  // Nothing waits for the answer; failures are dropped (and logged).
  void post(const std::string& requestId, const std::string& title, const std::string& body) override;

  static constexpr const char* kAppName = "Trovane";

 private:
  bool bodyMarkup();
  QDBusConnection session_;
  std::optional<bool> markup_;
  // Request id -> the server's notification id (answers may outlive the sender).
  std::shared_ptr<std::map<std::string, unsigned>> ids_ = std::make_shared<std::map<std::string, unsigned>>();
};

// Keeps the screen from blanking through the session's screen saver service.
class DBusScreenInhibitor final {
 public:
  DBusScreenInhibitor();
  explicit DBusScreenInhibitor(QDBusConnection session);
  ~DBusScreenInhibitor();  // lets go of what is held
  // Takes the inhibition unless held; false when the service refused or is missing.
  bool hold(const std::string& reason);
  void release();
  bool held() const { return cookie_.has_value(); }

 private:
  QDBusConnection session_;
  std::optional<unsigned> cookie_;
};

// The player's screen keeper on the session's screen saver service.
class DBusPlayerScreenAwake final : public player::ScreenAwake {
 public:
  DBusPlayerScreenAwake() = default;
  explicit DBusPlayerScreenAwake(QDBusConnection session) : screen_(std::move(session)) {}
  void keepAwake(bool on) override {
    if (on) screen_.hold("Playing a video");
    else screen_.release();
  }

 private:
  DBusScreenInhibitor screen_;
};
