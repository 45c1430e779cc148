// A D-Bus bus of a test's own: a dbus-daemon listening on a socket in a
// temporary folder, so tests can own names and serve fake desktop services
// without touching the user's session bus. Header only; needs Qt Core.
#pragma once

#include <QProcess>
#include <QString>

#include <filesystem>

#include "TestEnv.h"

namespace testsupport {

class PrivateBus {
 public:
  PrivateBus() = default;
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() { stop(); }

  // Starts the daemon and waits until it takes connections: it prints its
  // address once it listens (the socket file alone appears a little before).
  // False when it fails to start, or hangs for a minute.
  bool start() {
    address_ = QString("unix:path=%1").arg(QString::fromStdString(socket().string()));
    daemon_.start("dbus-daemon", {"--config-file=/usr/share/dbus-1/session.conf", "--nofork", "--nopidfile",
                                  "--address=" + address_, "--print-address"});
    if (!daemon_.waitForStarted(60000)) return false;
    while (!daemon_.canReadLine())
      if (!daemon_.waitForReadyRead(60000)) return false;
    return true;
  }

  // Ends the daemon; connections to it should be closed first.
  void stop() {
    if (daemon_.state() == QProcess::NotRunning) return;
    daemon_.kill();
    daemon_.waitForFinished(2000);
  }

  // The address to connect to (QDBusConnection::connectToBus).
  const QString& address() const { return address_; }

 private:
  std::filesystem::path socket() const { return dir_ / "bus"; }

  TempDir dir_;
  QProcess daemon_;
  QString address_;
};

}  // namespace testsupport
