// One running instance per user and data folder. The first launch listens on
// a local socket in $XDG_RUNTIME_DIR (user-only); a later launch hands its
// arguments to it and exits. The running instance accepts them only from a
// peer of the same user.
#pragma once

#include <QLockFile>
#include <QObject>
#include <QStringList>

#include <memory>

class QLocalServer;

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

  Role claim(const QStringList& args, int timeoutMs = 5000);
  QString socketPath() const { return dir_ + "/" + key_ + ".sock"; }

  // $XDG_RUNTIME_DIR when it is a folder of ours, else the data folder; the
  // key comes from the data folder, so separate data folders run separately.
  static QString defaultDir();
  static QString defaultKey();
  static constexpr qint64 kMaxMessage = 64 * 1024;

 signals:
  void received(const QStringList& args);

 private:
  void accept();
  QString dir_;
  QString key_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer* server_ = nullptr;
};
