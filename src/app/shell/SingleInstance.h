// One running instance per user and data folder. The first launch listens on
// a local socket in $XDG_RUNTIME_DIR (user-only); a later launch hands its
// arguments to it and exits. The running instance accepts them only from a
// peer of the same user.
//
// The arguments travel as lines of JSON, none longer than `kMaxMessage`: a
// launch whose arguments fit one line sends that line; a longer one first
// announces how many lines and bytes follow, and the running instance takes
// them all as one batch once the last has arrived (or refuses the whole, when
// it is over `Limits::maxBatch`). A word too long for one line travels in
// pieces.
//
// One batch comes in at a time; announcements that find it taken wait their
// turn in the order they came ("wait", then "go"), each launch within its own
// deadline. A batch keeps moving or is dropped: after `Limits::graceChecks`
// looks at its pace, every further look (one each `Limits::paceMs`) it must
// have brought `Limits::paceBytes` more, and all of it by the look at which
// all is owed. So any batch ends within `kBatchTimeMs` (the largest at the
// least pace), whatever it announced. A dropped batch delivers nothing, and
// the process that sent it gets no further batch for
// `Limits::dropPenaltyMs`: its next announcement waits behind every other.
//
// Idle peers cannot take the socket away: a connection that has not delivered
// its message within `Limits::messageTimeoutMs` is closed, at most
// `Limits::maxConnections` are open at once (the oldest that has not
// announced a batch gives way to a new one; when every one has, the new one
// hears "busy"), and when the process runs out of descriptors the listener
// waits and tries again instead of closing, so its socket file stays.
#pragma once

#include <QElapsedTimer>
#include <QLockFile>
#include <QObject>
#include <QStringList>

#include <sys/types.h>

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
    busy,      // other launches' batches kept it busy until this launch's time ran out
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
  // A batch's least pace: 64 KiB more at every look, one look each tenth of a
  // second (640 KiB/s; a launch over a local socket brings hundreds of times
  // that), after ten looks of grace. One look never asks for more than a
  // local socket holds, so a look that comes late (this side was busy) never
  // blames the peer for the wait.
  static constexpr int kPaceMs = 100;
  static constexpr qint64 kPaceBytes = 64 * 1024;
  static constexpr int kGraceChecks = 10;
  // The longest any batch takes: the largest at the least pace (13.8 s).
  static constexpr int kBatchTimeMs = int((kGraceChecks + kMaxBatch / kPaceBytes) * kPaceMs);
  // How long a later launch waits for its turn: one whole batch ahead of it,
  // twice over.
  static constexpr int kLaunchWaitMs = 30000;

  struct Limits {
    int messageTimeoutMs = 2000;  // a connection's whole message (or a batch's
                                  // announcement) must arrive by then
    int maxConnections = 8;       // open at once (see above)
    int retryAcceptMs = 100;      // pause after the process ran out of descriptors
    qint64 maxBatch = kMaxBatch;  // bytes of one launch's lines taken at most
    // The pace (see above); `paceMs` 0: looked at only by paceTick() (tests).
    int paceMs = kPaceMs;
    qint64 paceBytes = kPaceBytes;
    int graceChecks = kGraceChecks;
    // After its batch was dropped, a process waits this long for its next.
    int dropPenaltyMs = kBatchTimeMs;
  };
  // Before claim().
  void setLimits(const Limits& limits) { limits_ = limits; }

  // `timeoutMs` bounds the wait for the running instance and for this
  // launch's turn; sending a batch then takes at most `kBatchTimeMs` more.
  Role claim(const QStringList& args, int timeoutMs = kLaunchWaitMs);
  // After claim() answered `refused`: why, and how many bytes the arguments
  // took as lines.
  Refusal refusal() const { return refusal_; }
  qint64 handOverBytes() const { return handOverBytes_; }
  QString socketPath() const { return dir_ + "/" + key_ + ".sock"; }

  // $XDG_RUNTIME_DIR when it is a folder of ours, else the data folder; the
  // key comes from the data folder, so separate data folders run separately.
  static QString defaultDir();
  static QString defaultKey();

  // Test hooks: how often accepting paused for want of descriptors, how many
  // connections are open now, whether a batch is coming in and how many
  // announcements wait; one look at the batch's pace.
  int acceptPauses() const { return acceptPauses_; }
  int openConnections() const { return int(open_.size()); }
  bool batchComing() const { return batch_.has_value(); }
  int waitingBatches() const { return int(waiting_.size()); }
  void paceTick();

 signals:
  void received(const QStringList& args);

 private:
  // An open connection: the process at its other end, and its deadline for
  // a whole message (or an announcement).
  struct Peer {
    QLocalSocket* socket = nullptr;
    pid_t pid = 0;
    QTimer* deadline = nullptr;
  };
  // An announced batch: its connection and size; once it is the batch, what
  // it still owes, how often its pace was looked at, and its lines as they
  // came (parsed once all are in).
  struct Batch {
    QLocalSocket* socket = nullptr;
    pid_t pid = 0;
    qint64 linesLeft = 0;
    qint64 bytes = 0;
    qint64 bytesLeft = 0;
    qint64 checks = 0;
    QByteArrayList lines;
  };

  bool listen();
  void closeListener();
  void acceptReady();
  bool makeRoom();
  void serve(QLocalSocket* socket, pid_t pid);
  void take(QLocalSocket* socket);
  void takeHeader(QLocalSocket* socket, const QByteArray& line);
  void startNextBatch();
  bool penalised(pid_t pid);
  void finish(QLocalSocket* socket, const QByteArray& answer);
  const Peer* peerOf(QLocalSocket* socket) const;
  bool isOpen(QLocalSocket* socket) const { return peerOf(socket) != nullptr; }
  bool announced(QLocalSocket* socket) const;
  void drop(QLocalSocket* socket);
  void forget(QLocalSocket* socket, bool answered = false);

  QString dir_;
  QString key_;
  Limits limits_;
  std::unique_ptr<QLockFile> lock_;
  int listenFd_ = -1;
  quint64 listenIno_ = 0;  // the socket file we made (removed only when still ours)
  QSocketNotifier* notifier_ = nullptr;
  std::deque<Peer> open_;  // oldest first
  int acceptPauses_ = 0;
  std::optional<Batch> batch_;  // the one batch coming in
  std::deque<Batch> waiting_;   // announced, in the order they came
  QTimer* pace_ = nullptr;      // looks at the batch's pace
  QTimer* wake_ = nullptr;      // when a waiting process's penalty ends
  // Processes whose batch was dropped, and until when (on `clock_`).
  struct Penalty {
    pid_t pid;
    qint64 untilMs;
  };
  std::deque<Penalty> penalties_;
  QElapsedTimer clock_;
  Refusal refusal_ = Refusal::none;
  qint64 handOverBytes_ = 0;
};
