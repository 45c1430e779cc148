/*
 * Decides by a lock file which process runs the application, and passes a later launch's arguments
 * to it. claim() either takes the lock and listens on the local socket, or connects to the holder,
 * writes the arguments as one line of JSON and waits for "ok". In the holder, accept() checks the
 * peer's user, reads that line, answers and emits received(), which needs a running event loop.
 */
#include "app/SingleInstance.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QElapsedTimer>
#include <QThread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Files.h"
#include "platform/Shared.h"

namespace {

bool peerIsUs(QLocalSocket* socket) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  int fd = static_cast<int>(socket->socketDescriptor());
  // The kernel names the user here, not the peer. A closed socket or a failed query counts as a
  // stranger.
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

}  // namespace

SingleInstance::SingleInstance(QString dir, QString key, QObject* parent)
    : QObject(parent), dir_(std::move(dir)), key_(std::move(key)) {}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();
}

QString SingleInstance::defaultDir() {
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
    // The folder must be ours and closed to group and others: mode 0700 passes, while 0755 & 077
    // leaves 055 and the data folder is used instead.
    struct stat st {};
    if (::stat(rt, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
        (st.st_mode & 077) == 0)
      return QString::fromLocal8Bit(rt);
  }
  return QString::fromStdString(OTA::dataDir("").string());  // "Ondavi", user-only
}

QString SingleInstance::defaultKey() {
  // Normalised so that "a/./b" and "a/b" give one key.
  auto root = OTA::dataDir("").lexically_normal().string();
  return "trovane-" + QString::fromStdString(plat::sha256Hex(root).substr(0, 16));
}

SingleInstance::Role SingleInstance::claim(const QStringList& args, int timeoutMs) {
  QDir().mkpath(dir_);
  lock_ = std::make_unique<QLockFile>(dir_ + "/" + key_ + ".lock");
  if (lock_->tryLock(0)) {
    // Only the holder of the lock may do this; without it the call could take the socket away from
    // a running instance.
    QLocalServer::removeServer(socketPath());  // left by a process that died
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // A failed listen is only logged: the process keeps the lock and runs as primary, and later
    // launches then end with Role::failed.
    if (!server_->listen(socketPath()))
      DebugHooks::log("single instance: cannot listen: " + server_->errorString().toStdString());
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
    return Role::primary;
  }
  lock_.reset();

  // Another instance runs (or is starting): hand it the arguments.
  const QByteArray message =
      QJsonDocument(QJsonArray::fromStringList(args)).toJson(QJsonDocument::Compact) + "\n";
  QElapsedTimer clock;
  clock.start();
  // The holder may have the lock but not the socket yet, so connecting is tried again after a
  // pause of 100 ms until the time is up.
  while (clock.elapsed() < timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (socket.waitForConnected(500)) {
      socket.write(message);
      socket.flush();
      // Once connected there is no second try, as the arguments may already have been taken.
      while (socket.waitForReadyRead(std::max<qint64>(100, timeoutMs - clock.elapsed()))) {
        if (socket.canReadLine()) return socket.readLine().trimmed() == "ok" ? Role::forwarded
                                                                            : Role::failed;
      }
      return Role::failed;
    }
    QThread::msleep(100);
  }
  return Role::failed;
}

void SingleInstance::accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!peerIsUs(socket)) {
      socket->abort();
      continue;
    }
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // A line can arrive in pieces, so this may run several times; the limit stops a peer that
      // keeps sending without a line end.
      if (socket->bytesAvailable() > kMaxMessage) {
        socket->abort();
        return;
      }
      if (!socket->canReadLine()) return;
      const QByteArray line = socket->readLine(kMaxMessage);
      QJsonParseError err{};
      const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
      if (err.error != QJsonParseError::NoError || !doc.isArray()) {
        socket->abort();
        return;
      }
      QStringList args;
      for (const auto& v : doc.array())
        if (v.isString()) args << v.toString();
      // Answered before received() is emitted, so the later launch does not wait for what the
      // receivers do.
      socket->write("ok\n");
      socket->flush();
      socket->disconnectFromServer();
      emit received(args);
    });
  }
}
