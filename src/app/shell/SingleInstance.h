// One running instance per user and data folder. The first launch listens on
// a local socket in $XDG_RUNTIME_DIR (user-only); a later launch hands its
// arguments to it and exits. The running instance accepts them only from a
// peer of the same user.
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

class QLocalSocket;
class QSocketNotifier;

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Role {
    primary,    // this process runs the application and listens for later launches
    forwarded,  // the running instance took the arguments
    failed,     // another instance holds the lock but did not answer
  };

  // `dir` holds the socket and its lock; `key` names them.
  SingleInstance(QString dir, QString key, QObject* parent = nullptr);
  ~SingleInstance() override;

  struct Limits {
    int messageTimeoutMs = 2000;  // a connection's whole message must arrive by then
    int maxConnections = 8;       // open at once; the oldest gives way to a new one
    int retryAcceptMs = 100;      // pause after the process ran out of descriptors
  };
  // Before claim().
  void setLimits(const Limits& limits) { limits_ = limits; }

  Role claim(const QStringList& args, int timeoutMs = 5000);
  QString socketPath() const { return dir_ + "/" + key_ + ".sock"; }

  // $XDG_RUNTIME_DIR when it is a folder of ours, else the data folder; the
  // key comes from the data folder, so separate data folders run separately.
  static QString defaultDir();
  static QString defaultKey();
  static constexpr qint64 kMaxMessage = 64 * 1024;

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
};
