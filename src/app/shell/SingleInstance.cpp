// The instance lock and socket: arguments handed over, peers served within time and count bounds.
#include "app/shell/SingleInstance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Files.h"
#include "platform/Shared.h"

namespace {

bool peerIsUs(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

// Connections taken from the listener per wake-up.
constexpr int kAcceptBurst = 16;

bool fillAddress(const QByteArray& path, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (path.isEmpty() || size_t(path.size()) >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
  return true;
}

}  // namespace

SingleInstance::SingleInstance(QString dir, QString key, QObject* parent)
    : QObject(parent), dir_(std::move(dir)), key_(std::move(key)) {}

SingleInstance::~SingleInstance() { closeListener(); }

QString SingleInstance::defaultDir() {
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
    struct stat st {};
    if (::stat(rt, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
        (st.st_mode & 077) == 0)
      return QString::fromLocal8Bit(rt);
  }
  return QString::fromStdString(OTA::dataDir("").string());  // "Ondavi", user-only
}

QString SingleInstance::defaultKey() {
  auto root = OTA::dataDir("").lexically_normal().string();
  return "trovane-" + QString::fromStdString(plat::sha256Hex(root).substr(0, 16));
}

SingleInstance::Role SingleInstance::claim(const QStringList& args, int timeoutMs) {
  QDir().mkpath(dir_);
  lock_ = std::make_unique<QLockFile>(dir_ + "/" + key_ + ".lock");
  if (lock_->tryLock(0)) {
    listen();
    return Role::primary;
  }
  lock_.reset();

  // Another instance runs (or is starting): hand it the arguments.
  const QByteArray message =
      QJsonDocument(QJsonArray::fromStringList(args)).toJson(QJsonDocument::Compact) + "\n";
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (socket.waitForConnected(500)) {
      socket.write(message);
      socket.flush();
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

bool SingleInstance::listen() {
  const QByteArray path = QFile::encodeName(socketPath());
  // Bound under a hidden name, restricted to the user, then moved into place:
  // the socket is never reachable with wider access.
  const QByteArray temp = QFile::encodeName(dir_ + "/." + key_ + ".new");
  sockaddr_un addr{};
  auto fail = [&](const char* what) {
    DebugHooks::log(std::string("single instance: cannot listen: ") + what + ": " + std::strerror(errno));
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(temp.constData());
    return false;
  };
  if (!fillAddress(temp, addr)) {
    errno = ENAMETOOLONG;
    return fail("socket path");
  }
  ::unlink(path.constData());  // left by a process that died (we hold the lock)
  ::unlink(temp.constData());
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) return fail("socket");
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  if (::chmod(temp.constData(), 0600) != 0) return fail("chmod");
  if (::listen(listenFd_, SOMAXCONN) != 0) return fail("listen");
  if (::rename(temp.constData(), path.constData()) != 0) return fail("rename");
  struct stat st {};
  if (::lstat(path.constData(), &st) == 0) listenIno_ = st.st_ino;
  notifier_ = new QSocketNotifier(listenFd_, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &SingleInstance::acceptReady);
  return true;
}

void SingleInstance::closeListener() {
  if (listenFd_ < 0) return;
  delete notifier_;
  notifier_ = nullptr;
  ::close(listenFd_);
  listenFd_ = -1;
  // Only our own socket file: a later instance may have made a new one.
  const QByteArray path = QFile::encodeName(socketPath());
  struct stat st {};
  if (::lstat(path.constData(), &st) == 0 && st.st_ino == listenIno_) ::unlink(path.constData());
}

void SingleInstance::acceptReady() {
  for (int i = 0; i < kAcceptBurst && listenFd_ >= 0; ++i) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the waiting peers stay in the backlog; the
        // listener (and its socket file) stays too, and accepting resumes soon.
        ++acceptPauses_;
        notifier_->setEnabled(false);
        QTimer::singleShot(limits_.retryAcceptMs, notifier_, [n = notifier_] { n->setEnabled(true); });
      }
      return;  // nothing waiting, or a peer that gave up
    }
    if (!peerIsUs(fd)) {
      ::close(fd);
      continue;
    }
    while (int(open_.size()) >= std::max(1, limits_.maxConnections)) {
      QLocalSocket* oldest = open_.front();
      forget(oldest);
      oldest->abort();
    }
    auto* socket = new QLocalSocket(this);
    if (!socket->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
      ::close(fd);
      delete socket;
      continue;
    }
    serve(socket);
  }
}

void SingleInstance::forget(QLocalSocket* socket) {
  const auto it = std::find(open_.begin(), open_.end(), socket);
  if (it == open_.end()) return;
  open_.erase(it);
  socket->deleteLater();
}

void SingleInstance::serve(QLocalSocket* socket) {
  open_.push_back(socket);
  connect(socket, &QLocalSocket::disconnected, this, [this, socket] { forget(socket); });
  // A peer that has not delivered its message by then is dropped.
  QTimer::singleShot(limits_.messageTimeoutMs, socket, [this, socket] {
    if (std::find(open_.begin(), open_.end(), socket) == open_.end()) return;
    forget(socket);
    socket->abort();
  });
  connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
    if (std::find(open_.begin(), open_.end(), socket) == open_.end()) return;
    if (socket->bytesAvailable() > kMaxMessage) {
      forget(socket);
      socket->abort();
      return;
    }
    if (!socket->canReadLine()) return;
    const QByteArray line = socket->readLine(kMaxMessage);
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray()) {
      forget(socket);
      socket->abort();
      return;
    }
    QStringList args;
    for (const auto& v : doc.array())
      if (v.isString()) args << v.toString();
    // Answered: the connection no longer counts; it ends once "ok" is out.
    open_.erase(std::find(open_.begin(), open_.end(), socket));
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    socket->write("ok\n");
    socket->flush();
    socket->disconnectFromServer();
    emit received(args);
  });
}
