// The instance lock and socket: arguments handed over, peers served within time and count bounds.
#include "app/shell/SingleInstance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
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

// A word travels in pieces of at most this many characters: JSON writes a
// character as six bytes at most, so a piece always fits one line.
constexpr qsizetype kPieceChars = 8000;

// The JSON elements of one launch's words, in order: a word as a string; a
// long word as its first piece, then each further piece as a list of one
// string, which continues the word before it.
QByteArrayList wordElements(const QStringList& words) {
  QByteArrayList out;
  for (const QString& word : words) {
    qsizetype at = 0;
    do {
      qsizetype n = std::min(kPieceChars, word.size() - at);
      if (at + n < word.size() && word[at + n - 1].isHighSurrogate()) --n;  // a pair stays whole
      const QByteArray listed = QJsonDocument(QJsonArray{word.mid(at, n)}).toJson(QJsonDocument::Compact);
      out << (at == 0 ? listed.mid(1, listed.size() - 2) : listed);
      at += n;
    } while (at < word.size());
  }
  return out;
}

// The elements packed, in order, into lists of one line each, none longer
// than `kMaxMessage` bytes.
QByteArrayList packLines(const QByteArrayList& elements) {
  QByteArrayList lines;
  QByteArray line = "[";
  for (const QByteArray& e : elements) {
    if (line.size() > 1 && line.size() + 1 + e.size() + 2 > SingleInstance::kMaxMessage) {
      lines << line + "]\n";
      line = "[";
    }
    if (line.size() > 1) line += ',';
    line += e;
  }
  lines << line + "]\n";
  return lines;
}

// Adds the words of one line to `words`; false when the line is no such list.
bool takeWords(const QByteArray& line, QStringList& words) {
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
  if (err.error != QJsonParseError::NoError || !doc.isArray()) return false;
  for (const auto& v : doc.array()) {
    if (v.isString()) {
      words << v.toString();
    } else if (const QJsonArray piece = v.toArray(); v.isArray() && piece.size() == 1 && piece[0].isString() &&
                                                     !words.isEmpty()) {
      words.last() += piece[0].toString();
    } else {
      return false;
    }
  }
  return true;
}

enum class Heard { line, closed, silent };

// The running instance's one-line answer, within `waitMs`.
Heard answerOf(QLocalSocket& socket, qint64 waitMs, QByteArray& answer) {
  QElapsedTimer clock;
  clock.start();
  for (;;) {
    if (socket.canReadLine()) {
      answer = socket.readLine().trimmed();
      return Heard::line;
    }
    if (socket.state() != QLocalSocket::ConnectedState) return Heard::closed;
    const qint64 left = waitMs - clock.elapsed();
    if (left <= 0) return Heard::silent;
    socket.waitForReadyRead(int(std::min<qint64>(left, 1000)));
  }
}

// Writes out what `socket` holds to send, within `waitMs`; false when it could not.
bool sendAll(QLocalSocket& socket, qint64 waitMs) {
  QElapsedTimer clock;
  clock.start();
  while (socket.bytesToWrite() > 0) {
    const qint64 left = waitMs - clock.elapsed();
    if (socket.state() != QLocalSocket::ConnectedState || left <= 0) return false;
    socket.waitForBytesWritten(int(std::min<qint64>(left, 1000)));
  }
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
  const QByteArrayList lines = packLines(wordElements(args));
  handOverBytes_ = 0;
  for (const auto& line : lines) handOverBytes_ += line.size();
  const QByteArray announce =
      QJsonDocument(QJsonObject{{"lines", lines.size()}, {"bytes", handOverBytes_}}).toJson(QJsonDocument::Compact) +
      "\n";
  // The running instance drops a batch not whole by then.
  const qint64 batchWaitMs = kBatchTimeoutMs;
  QElapsedTimer clock;
  clock.start();
  auto refuse = [this](Refusal why) {
    refusal_ = why;
    return Role::refused;
  };
  auto outcome = [&](Heard heard, const QByteArray& answer) {
    if (heard == Heard::silent) return Role::failed;
    if (heard == Heard::closed) return refuse(Refusal::dropped);
    if (answer == "ok") return Role::forwarded;
    if (answer == "too large") return refuse(Refusal::tooLarge);
    if (answer == "busy") return refuse(Refusal::busy);
    return refuse(Refusal::dropped);
  };
  bool busy = false;
  while (clock.elapsed() < timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(500)) {
      QThread::msleep(100);
      continue;
    }
    const qint64 left = std::max<qint64>(100, timeoutMs - clock.elapsed());
    QByteArray answer;
    if (lines.size() == 1) {
      socket.write(lines[0]);
      socket.flush();
      return outcome(answerOf(socket, left, answer), answer);
    }
    // Many lines: announced first, sent once the running instance is ready
    // for them, answered once all are in.
    socket.write(announce);
    socket.flush();
    const Heard heard = answerOf(socket, left, answer);
    busy = heard == Heard::line && answer == "busy";
    if (busy && clock.elapsed() < timeoutMs) {
      QThread::msleep(100);  // another launch's batch is coming in
      continue;
    }
    if (heard != Heard::line || answer != "go") return outcome(heard, answer);
    QElapsedTimer batchClock;
    batchClock.start();
    for (const auto& line : lines) socket.write(line);
    sendAll(socket, batchWaitMs);
    return outcome(answerOf(socket, std::max<qint64>(100, batchWaitMs - batchClock.elapsed()), answer), answer);
  }
  return busy ? refuse(Refusal::busy) : Role::failed;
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

bool SingleInstance::isOpen(QLocalSocket* socket) const {
  return std::find(open_.begin(), open_.end(), socket) != open_.end();
}

void SingleInstance::forget(QLocalSocket* socket) {
  const auto it = std::find(open_.begin(), open_.end(), socket);
  if (it == open_.end()) return;
  open_.erase(it);
  if (batch_ && batch_->socket == socket) batch_.reset();
  socket->deleteLater();
}

void SingleInstance::drop(QLocalSocket* socket) {
  forget(socket);
  socket->abort();
}

void SingleInstance::finish(QLocalSocket* socket, const QByteArray& answer) {
  // Answered: the connection no longer counts; it ends once the answer is out.
  open_.erase(std::find(open_.begin(), open_.end(), socket));
  if (batch_ && batch_->socket == socket) batch_.reset();
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  socket->write(answer + "\n");
  socket->flush();
  socket->disconnectFromServer();
}

void SingleInstance::serve(QLocalSocket* socket) {
  open_.push_back(socket);
  connect(socket, &QLocalSocket::disconnected, this, [this, socket] { forget(socket); });
  // A peer that has not delivered its message by then is dropped.
  auto* deadline = new QTimer(socket);
  deadline->setSingleShot(true);
  connect(deadline, &QTimer::timeout, this, [this, socket] {
    if (isOpen(socket)) drop(socket);
  });
  deadline->start(limits_.messageTimeoutMs);
  connect(socket, &QLocalSocket::readyRead, this, [this, socket, deadline] { take(socket, deadline); });
}

// Takes each whole line that has arrived: the first is a list of words (the
// whole message) or announces a batch; a batch's lines are kept until the
// last is in.
void SingleInstance::take(QLocalSocket* socket, QTimer* deadline) {
  while (isOpen(socket)) {
    if (!socket->canReadLine()) {
      if (socket->bytesAvailable() >= kMaxMessage) drop(socket);  // longer than any line
      return;
    }
    const QByteArray line = socket->readLine();
    if (line.size() > kMaxMessage) {
      drop(socket);
      return;
    }
    if (!batch_ || batch_->socket != socket) {
      if (line.startsWith('{')) {
        takeHeader(socket, deadline, line);
        continue;
      }
      QStringList words;
      if (!takeWords(line, words)) {
        drop(socket);
        return;
      }
      finish(socket, "ok");
      emit received(words);
      return;
    }
    // A batch's line: never more than it announced.
    Batch& batch = *batch_;
    if (line.size() > batch.bytesLeft) {
      drop(socket);
      return;
    }
    batch.bytesLeft -= line.size();
    batch.lines << line;
    if (--batch.linesLeft > 0) continue;
    QStringList words;
    for (const auto& l : batch.lines) {
      if (!takeWords(l, words)) {
        drop(socket);
        return;
      }
    }
    finish(socket, "ok");
    emit received(words);
    return;
  }
}

// `{"lines": n, "bytes": b}`: a batch of n lines of b bytes in all follows once
// it is answered "go"; it is refused whole when over the bound, and asked to
// come again while another is coming in.
void SingleInstance::takeHeader(QLocalSocket* socket, QTimer* deadline, const QByteArray& line) {
  QJsonParseError err{};
  const QJsonObject header = QJsonDocument::fromJson(line, &err).object();
  const qint64 lines = header.value("lines").toInteger(-1);
  const qint64 bytes = header.value("bytes").toInteger(-1);
  // Every line holds at least "[]\n".
  if (err.error != QJsonParseError::NoError || lines < 1 || bytes < 3 * lines) {
    drop(socket);
    return;
  }
  if (bytes > limits_.maxBatch) {
    finish(socket, "too large");
    return;
  }
  if (batch_) {
    finish(socket, "busy");
    return;
  }
  batch_ = Batch{socket, lines, bytes, bytes, {}};
  // The same time for every batch: what it announced never buys it more.
  deadline->start(limits_.batchTimeoutMs);
  // Its pace is looked at as long as it is the batch (the timer goes with
  // the connection).
  auto* pace = new QTimer(socket);
  connect(pace, &QTimer::timeout, this, [this, socket, deadline] { checkPace(socket, deadline); });
  pace->start(limits_.batchPaceMs);
  socket->write("go\n");
  socket->flush();
}

// A batch that brought less than the least it must in the last interval (all
// of its rest, when that is less) is dropped, and the next launch may come.
void SingleInstance::checkPace(QLocalSocket* socket, QTimer* deadline) {
  if (!batch_ || batch_->socket != socket || !isOpen(socket)) return;
  // What waits to be read counts: the event loop may have been busy.
  socket->waitForReadyRead(0);
  take(socket, deadline);
  if (!batch_ || batch_->socket != socket || !isOpen(socket)) return;
  const qint64 owed = std::min(limits_.minBatchBytes, batch_->bytesLeftBefore);
  const qint64 brought = batch_->bytesLeftBefore - batch_->bytesLeft + socket->bytesAvailable();
  if (brought < owed) {
    DebugHooks::log("single instance: a batch brought " + std::to_string(brought) + " bytes in " +
                    std::to_string(limits_.batchPaceMs) + " ms and was dropped");
    drop(socket);
    return;
  }
  batch_->bytesLeftBefore = batch_->bytesLeft;
}
