// One running instance per user and data folder. The first launch listens on
// a local socket in $XDG_RUNTIME_DIR (user-only); a later launch hands its
// arguments to it and exits. The running instance accepts them only from a
// peer of the same user.
//
// The arguments travel as lines of JSON, none longer than `kMaxMessage`: a
// launch whose arguments fit one line sends that line; a longer one first
// announces how many lines and bytes follow, and the running instance takes
// them all as one batch once the last has arrived (or refuses the whole, when
// it is over `Limits::maxBatch` or another launch's batch is still coming in).
// A word too long for one line travels in pieces.
//
// A batch keeps moving or is dropped: it must bring `Limits::minBatchBytes`
// (or the rest of it) in every `Limits::batchPaceMs` and be whole within
// `Limits::batchTimeoutMs`, however large it said it was; a dropped batch
// delivers nothing and frees its place for the next launch.
//
// Idle peers cannot take the socket away: a connection that has not delivered
// its message within `Limits::messageTimeoutMs` is closed, at most
// `Limits::maxConnections` are open at once (the oldest gives way to a new
// one), and when the process runs out of descriptors the listener waits and
// tries again instead of closing, so its socket file stays.
#pragma once

#include <QLockFile>
#include <QObject>
#include <QStringList>

#include <deque>
#include <memory>
#include <optional>

class QLocalSocket;
class QSocketNotifier;
class QTimer;

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Role {
    primary,    // this process runs the application and listens for later launches
    forwarded,  // the running instance took the arguments
    refused,    // the running instance answered but did not take them (see refusal())
    failed,     // another instance holds the lock but did not answer
  };
  enum class Refusal {
    none,
    tooLarge,  // more than the running instance takes from one launch
    busy,      // another launch's batch was still coming in, until the time ran out
    dropped,   // it closed the connection without taking them
  };

  // `dir` holds the socket and its lock; `key` names them.
  SingleInstance(QString dir, QString key, QObject* parent = nullptr);
  ~SingleInstance() override;

  // One line, newline included.
  static constexpr qint64 kMaxMessage = 64 * 1024;
  // One launch's lines together: a Linux command line holds at most 6 MiB
  // (arguments and environment), so only words full of characters JSON
  // escapes can come to more.
  static constexpr qint64 kMaxBatch = 8 * 1024 * 1024;
  // A whole batch arrives within this time, whatever its size: over a local
  // socket the largest takes well under a second.
  static constexpr int kBatchTimeoutMs = 30000;

  struct Limits {
    int messageTimeoutMs = 2000;  // a connection's whole message (or a batch's
                                  // announcement) must arrive by then
    int maxConnections = 8;       // open at once; the oldest gives way to a new one
    int retryAcceptMs = 100;      // pause after the process ran out of descriptors
    qint64 maxBatch = kMaxBatch;  // bytes of one launch's lines taken at most
    // A batch that brings less than `minBatchBytes` (or less than the rest of
    // it) in `batchPaceMs` is dropped; so is one not whole by `batchTimeoutMs`.
    qint64 minBatchBytes = 64 * 1024;
    int batchPaceMs = 2000;
    int batchTimeoutMs = kBatchTimeoutMs;
  };
  // Before claim().
  void setLimits(const Limits& limits) { limits_ = limits; }

  // `timeoutMs` bounds the wait for the running instance (while another
  // launch's batch comes in, too); sending a batch then takes at most
  // `kBatchTimeoutMs` more.
  Role claim(const QStringList& args, int timeoutMs = 5000);
  // After claim() answered `refused`: why, and how many bytes the arguments
  // took as lines.
  Refusal refusal() const { return refusal_; }
  qint64 handOverBytes() const { return handOverBytes_; }
  QString socketPath() const { return dir_ + "/" + key_ + ".sock"; }

  // $XDG_RUNTIME_DIR when it is a folder of ours, else the data folder; the
  // key comes from the data folder, so separate data folders run separately.
  static QString defaultDir();
  static QString defaultKey();

  // Test hooks: how often accepting paused for want of descriptors, and how
  // many connections are open now.
  int acceptPauses() const { return acceptPauses_; }
  int openConnections() const { return int(open_.size()); }

 signals:
  void received(const QStringList& args);

 private:
  bool listen();
  void closeListener();
  void acceptReady();
  void serve(QLocalSocket* socket);
  void take(QLocalSocket* socket, QTimer* deadline);
  void takeHeader(QLocalSocket* socket, QTimer* deadline, const QByteArray& line);
  void checkPace(QLocalSocket* socket, QTimer* deadline);
  void finish(QLocalSocket* socket, const QByteArray& answer);
  bool isOpen(QLocalSocket* socket) const;
  void drop(QLocalSocket* socket);
  void forget(QLocalSocket* socket);

  QString dir_;
  QString key_;
  Limits limits_;
  std::unique_ptr<QLockFile> lock_;
  int listenFd_ = -1;
  quint64 listenIno_ = 0;  // the socket file we made (removed only when still ours)
  QSocketNotifier* notifier_ = nullptr;
  std::deque<QLocalSocket*> open_;  // oldest first
  int acceptPauses_ = 0;
  // The one batch of many lines being collected: its connection, what it
  // still owes (and owed at the last look at its pace), and its lines as
  // they came (parsed once all are in).
  struct Batch {
    QLocalSocket* socket = nullptr;
    qint64 linesLeft = 0;
    qint64 bytesLeft = 0;
    qint64 bytesLeftBefore = 0;
    QByteArrayList lines;
  };
  std::optional<Batch> batch_;
  Refusal refusal_ = Refusal::none;
  qint64 handOverBytes_ = 0;
};
