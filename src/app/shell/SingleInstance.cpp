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

// The process at the other end when it is one of this user's.
std::optional<pid_t> peerOfUs(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid())
    return std::nullopt;
  return cred.pid;
}

// Processes whose penalty is remembered at once (the oldest is forgotten).
constexpr std::size_t kMaxPenalties = 64;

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
    : QObject(parent), dir_(std::move(dir)), key_(std::move(key)) {
  clock_.start();
}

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

  // Another instance runs (or is starting): hand it the arguments.
  const QByteArrayList lines = packLines(wordElements(args));
  handOverBytes_ = 0;
  for (const auto& line : lines) handOverBytes_ += line.size();
  const QByteArray announce =
      QJsonDocument(QJsonObject{{"lines", lines.size()}, {"bytes", handOverBytes_}}).toJson(QJsonDocument::Compact) +
      "\n";
  QElapsedTimer clock;
  clock.start();
  const auto left = [&] { return std::max<qint64>(100, timeoutMs - clock.elapsed()); };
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
  // Heard that other launches keep the running instance busy; closed before
  // it answered (it made room for others, or answered "busy" as we wrote).
  bool busy = false;
  bool closed = false;
  while (clock.elapsed() < timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(500)) {
      // Not listening (yet, or any more: the instance that held the lock may
      // have quit meanwhile, and this launch runs instead).
      if (lock_->tryLock(0)) {
        listen();
        return Role::primary;
      }
      QThread::msleep(100);
      continue;
    }
    QByteArray answer;
    socket.write(lines.size() == 1 ? lines[0] : announce);
    socket.flush();
    Heard heard = answerOf(socket, left(), answer);
    if (heard == Heard::line && answer == "wait") {
      // Our turn comes once the batches announced before ours are in.
      busy = true;
      heard = answerOf(socket, left(), answer);
      if (heard == Heard::silent) return refuse(Refusal::busy);
    }
    if ((heard == Heard::line && answer == "busy") || (heard == Heard::closed && !busy)) {
      // Every connection it takes is another launch's: try again.
      busy = busy || heard == Heard::line;
      closed = closed || heard == Heard::closed;
      QThread::msleep(100);
      continue;
    }
    if (lines.size() == 1 || heard != Heard::line || answer != "go") return outcome(heard, answer);
    // Our turn: the lines, answered once all are in. The running instance
    // drops a batch slower than its least pace, so this ends in time; its
    // answer may take a moment more (the words are read once all are in).
    const qint64 batchWaitMs = 2 * qint64(kBatchTimeMs);
    QElapsedTimer batchClock;
    batchClock.start();
    for (const auto& line : lines) socket.write(line);
    sendAll(socket, batchWaitMs);
    return outcome(answerOf(socket, std::max<qint64>(100, batchWaitMs - batchClock.elapsed()), answer), answer);
  }
  lock_.reset();
  if (busy) return refuse(Refusal::busy);
  return closed ? refuse(Refusal::dropped) : Role::failed;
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
    const std::optional<pid_t> pid = peerOfUs(fd);
    if (!pid) {
      ::close(fd);
      continue;
    }
    if (!makeRoom()) {
      // Every open connection is a batch or waits to be one: come again.
      [[maybe_unused]] const auto n = ::send(fd, "busy\n", 5, MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    auto* socket = new QLocalSocket(this);
    if (!socket->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
      ::close(fd);
      delete socket;
      continue;
    }
    serve(socket, *pid);
  }
}

// Room for one more connection: the oldest that has announced no batch gives
// way (once what it sent is taken, as its message may be whole by now).
// False when every one has announced a batch.
bool SingleInstance::makeRoom() {
  while (int(open_.size()) >= std::max(1, limits_.maxConnections)) {
    const auto idle = std::find_if(open_.begin(), open_.end(), [this](const Peer& p) { return !announced(p.socket); });
    if (idle == open_.end()) return false;
    QLocalSocket* oldest = idle->socket;
    oldest->waitForReadyRead(0);
    take(oldest);
    if (isOpen(oldest) && !announced(oldest)) drop(oldest);
  }
  return true;
}

const SingleInstance::Peer* SingleInstance::peerOf(QLocalSocket* socket) const {
  const auto it = std::find_if(open_.begin(), open_.end(), [socket](const Peer& p) { return p.socket == socket; });
  return it == open_.end() ? nullptr : &*it;
}

bool SingleInstance::announced(QLocalSocket* socket) const {
  return (batch_ && batch_->socket == socket) ||
         std::any_of(waiting_.begin(), waiting_.end(), [socket](const Batch& b) { return b.socket == socket; });
}

// The connection no longer counts: a batch it was (or waited to be) goes
// with it. A batch that ends unanswered (not whole, or not words) costs its
// process the penalty. An answered connection goes once its answer is out.
void SingleInstance::forget(QLocalSocket* socket, bool answered) {
  const auto it = std::find_if(open_.begin(), open_.end(), [socket](const Peer& p) { return p.socket == socket; });
  if (it == open_.end()) return;
  open_.erase(it);
  std::erase_if(waiting_, [socket](const Batch& b) { return b.socket == socket; });
  if (batch_ && batch_->socket == socket) {
    if (!answered && limits_.dropPenaltyMs > 0) {
      if (penalties_.size() >= kMaxPenalties) penalties_.pop_front();
      penalties_.push_back({batch_->pid, clock_.elapsed() + limits_.dropPenaltyMs});
    }
    batch_.reset();
    if (pace_) pace_->stop();
    // The next batch once this call is over (a batch may end inside take()).
    QMetaObject::invokeMethod(this, &SingleInstance::startNextBatch, Qt::QueuedConnection);
  }
  if (!answered) socket->deleteLater();
}

void SingleInstance::drop(QLocalSocket* socket) {
  forget(socket);
  socket->abort();
}

void SingleInstance::finish(QLocalSocket* socket, const QByteArray& answer) {
  // Answered: the connection no longer counts; it ends once the answer is out.
  forget(socket, true);
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  socket->write(answer + "\n");
  socket->flush();
  socket->disconnectFromServer();
}

void SingleInstance::serve(QLocalSocket* socket, pid_t pid) {
  // A peer that has not delivered its message by then is dropped.
  auto* deadline = new QTimer(socket);
  deadline->setSingleShot(true);
  open_.push_back({socket, pid, deadline});
  connect(socket, &QLocalSocket::disconnected, this, [this, socket] { forget(socket); });
  connect(deadline, &QTimer::timeout, this, [this, socket] {
    if (isOpen(socket)) drop(socket);
  });
  deadline->start(limits_.messageTimeoutMs);
  connect(socket, &QLocalSocket::readyRead, this, [this, socket] { take(socket); });
}

// Takes each whole line that has arrived: the first is a list of words (the
// whole message) or announces a batch; a batch's lines are kept until the
// last is in. A connection that waits for its turn says nothing.
void SingleInstance::take(QLocalSocket* socket) {
  while (isOpen(socket)) {
    const bool isBatch = batch_ && batch_->socket == socket;
    if (!isBatch && announced(socket)) {
      if (socket->bytesAvailable() > 0) drop(socket);
      return;
    }
    if (!socket->canReadLine()) {
      if (socket->bytesAvailable() >= kMaxMessage) drop(socket);  // longer than any line
      return;
    }
    const QByteArray line = socket->readLine();
    if (line.size() > kMaxMessage) {
      drop(socket);
      return;
    }
    if (!isBatch) {
      if (line.startsWith('{')) {
        takeHeader(socket, line);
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
// it is answered "go"; it is refused whole when over the bound. One that
// cannot come at once hears "wait" and waits its turn (one per process).
void SingleInstance::takeHeader(QLocalSocket* socket, const QByteArray& line) {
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
  const Peer* peer = peerOf(socket);
  const pid_t pid = peer->pid;
  if (std::any_of(waiting_.begin(), waiting_.end(), [pid](const Batch& b) { return b.pid == pid; })) {
    finish(socket, "busy");
    return;
  }
  // Announced: its pace, not the message deadline, bounds it from now on.
  peer->deadline->stop();
  waiting_.push_back(Batch{socket, pid, lines, bytes, bytes, 0, {}});
  startNextBatch();
  if (!batch_ || batch_->socket != socket) {
    socket->write("wait\n");
    socket->flush();
  }
}

bool SingleInstance::penalised(pid_t pid) {
  const qint64 now = clock_.elapsed();
  std::erase_if(penalties_, [now](const Penalty& p) { return p.untilMs <= now; });
  return std::any_of(penalties_.begin(), penalties_.end(), [pid](const Penalty& p) { return p.pid == pid; });
}

// With no batch coming in, the one that waited longest goes, unless its
// process is serving a penalty: then the next; when only such wait, the
// first goes once its penalty ends.
void SingleInstance::startNextBatch() {
  if (batch_ || waiting_.empty()) return;
  const auto next = std::find_if(waiting_.begin(), waiting_.end(), [this](const Batch& b) { return !penalised(b.pid); });
  if (next == waiting_.end()) {
    if (!wake_) {
      wake_ = new QTimer(this);
      wake_->setSingleShot(true);
      connect(wake_, &QTimer::timeout, this, &SingleInstance::startNextBatch);
    }
    qint64 until = penalties_.front().untilMs;
    for (const auto& p : penalties_) until = std::min(until, p.untilMs);
    wake_->start(int(std::max<qint64>(1, until - clock_.elapsed())));
    return;
  }
  batch_ = std::move(*next);
  waiting_.erase(next);
  if (limits_.paceMs > 0) {
    if (!pace_) {
      pace_ = new QTimer(this);
      connect(pace_, &QTimer::timeout, this, &SingleInstance::paceTick);
    }
    pace_->start(limits_.paceMs);
  }
  batch_->socket->write("go\n");
  batch_->socket->flush();
}

// One look at the batch's pace. What waits to be read counts (the event loop
// may have been busy). After the grace it owes `paceBytes` more at every
// look, all of it at the latest look; one that brought less, or is not whole
// when all is owed, is dropped.
void SingleInstance::paceTick() {
  if (!batch_) return;
  QLocalSocket* socket = batch_->socket;
  socket->waitForReadyRead(0);
  take(socket);
  if (!batch_ || batch_->socket != socket) return;
  Batch& batch = *batch_;
  ++batch.checks;
  const qint64 owed =
      std::min(batch.bytes, std::max<qint64>(0, batch.checks - limits_.graceChecks) * limits_.paceBytes);
  const qint64 brought = batch.bytes - batch.bytesLeft + socket->bytesAvailable();
  if (brought >= owed && owed < batch.bytes) return;
  DebugHooks::log("single instance: a batch of " + std::to_string(batch.bytes) + " bytes brought " +
                  std::to_string(brought) + " in " + std::to_string(batch.checks) + " looks at its pace and was dropped");
  drop(socket);
}
