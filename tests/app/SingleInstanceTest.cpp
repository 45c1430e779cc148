/*
 * Exercises SingleInstance by playing several launches inside one process. The main thread owns
 * the first instance and pumps Qt events through spin, while a std::thread acts as a later launch
 * or a raw socket client. Instances that share a directory and a name compete for the same claim,
 * so each test works in its fixture's own directory. Results cross back through atomics, and a
 * test joins its thread before checking them.
 */
#include "app/SingleInstance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QSysInfo>

#include <atomic>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include "TestEnv.h"
#include "platform/Files.h"

namespace {

// QCoreApplication keeps references to argc and argv, so both are static and last as long as the
// application, which is never deleted.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "single_instance_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* a = new QCoreApplication(argc, argv);
  return *a;
}

// Runs the event loop until `done` holds or the limit passes.
void spin(const std::function<bool()>& done, int limitMs = 10000) {
  // Reaching the limit is not reported here, so callers check their result afterwards.
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < limitMs) app().processEvents(QEventLoop::AllEvents, 20);
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() {
    // The application object has to exist before a test uses sockets or the event loop.
    app();
    dir = QString::fromStdString((tmp.path() / "run").string());
    std::filesystem::create_directories(tmp.path() / "run");
    ::chmod((tmp.path() / "run").c_str(), 0700);
  }
  testsupport::TempDir tmp;
  QString dir;
};

TEST_F(SingleInstanceTest, ASecondLaunchHandsItsArgumentsToTheFirst) {
  SingleInstance first(dir, "trovane-test");
  ASSERT_EQ(first.claim({}), SingleInstance::Role::primary);
  QList<QStringList> received;
  QObject::connect(&first, &SingleInstance::received,
                   [&](const QStringList& args) { received << args; });

  // The socket is the user's only.
  struct stat st {};
  ASSERT_EQ(::stat(first.socketPath().toLocal8Bit().constData(), &st), 0);
  // The mask 077 covers the group and other bits: mode 0600 gives 0, while 0660 would give 060 and
  // fail.
  EXPECT_EQ(st.st_mode & 077, 0u);

  // -1 means the claim has not returned yet.
  std::atomic<int> role{-1};
  // The second instance is created in the thread that uses it, leaving the main thread free to run
  // the first one's events.
  std::thread second([&] {
    SingleInstance other(dir, "trovane-test");
    role = static_cast<int>(other.claim({"-qvTestTitle", "x", "trovane://open/1", "ünïcode"}));
  });
  // Joining before this loop would stop event handling while the other launch may still depend on
  // it.
  spin([&] { return role.load() >= 0 && !received.isEmpty(); });
  second.join();
  EXPECT_EQ(role.load(), static_cast<int>(SingleInstance::Role::forwarded));
  ASSERT_EQ(received.size(), 1);
  EXPECT_EQ(received[0], (QStringList{"-qvTestTitle", "x", "trovane://open/1", "ünïcode"}));
}

TEST_F(SingleInstanceTest, LeftoversOfADeadProcessDoNotBlockTheNextStart) {
  // Never claims; it only supplies the socket path.
  SingleInstance probe(dir, "trovane-test");
  // A socket file and a lock naming a process that no longer exists.
  ASSERT_TRUE(plat::writeAtomic(probe.socketPath().toStdString(), "stale"));
  // The lock carries this machine's host name, so its process id is one that can be checked
  // locally.
  const QString lock = QStringLiteral("999999999\nsingle_instance_tests\n%1\n")
                           .arg(QSysInfo::machineHostName());
  ASSERT_TRUE(plat::writeAtomic((dir + "/trovane-test.lock").toStdString(), lock.toStdString()));
  SingleInstance next(dir, "trovane-test");
  EXPECT_EQ(next.claim({}), SingleInstance::Role::primary);
  QLocalSocket s;
  // Connecting shows that a listening socket replaced the stale plain file, which the role alone
  // would not prove.
  s.connectToServer(next.socketPath());
  EXPECT_TRUE(s.waitForConnected(2000));
}

// An instance that has run for an hour keeps its claim: the age of its lock
// file never makes a later launch take over.
TEST_F(SingleInstanceTest, ALongRunningInstanceKeepsItsClaim) {
  SingleInstance first(dir, "trovane-test");
  ASSERT_EQ(first.claim({}), SingleInstance::Role::primary);
  QList<QStringList> received;
  QObject::connect(&first, &SingleInstance::received,
                   [&](const QStringList& args) { received << args; });
  const std::filesystem::path lock = (dir + "/trovane-test.lock").toStdString();
  std::filesystem::last_write_time(lock, std::filesystem::last_write_time(lock) - std::chrono::hours(1));

  std::atomic<int> role{-1};
  std::thread second([&] {
    SingleInstance other(dir, "trovane-test");
    role = static_cast<int>(other.claim({"trovane://open/2"}));
  });
  spin([&] { return role.load() >= 0 && !received.isEmpty(); });
  second.join();
  EXPECT_EQ(role.load(), static_cast<int>(SingleInstance::Role::forwarded));
  ASSERT_EQ(received.size(), 1);
  EXPECT_EQ(received[0], QStringList{"trovane://open/2"});
}

TEST_F(SingleInstanceTest, MalformedOrOversizedMessagesAreDropped) {
  SingleInstance first(dir, "trovane-test");
  ASSERT_EQ(first.claim({}), SingleInstance::Role::primary);
  int received = 0;
  QObject::connect(&first, &SingleInstance::received, [&](const QStringList&) { ++received; });

  for (const QByteArray& message :
       {QByteArray("{\"not\":\"a list\"}\n"), QByteArray("no json\n"),
        QByteArray(SingleInstance::kMaxMessage + 10, 'x')}) {
    std::atomic<bool> done{false};
    // Not atomic: the client thread writes it, and the main thread reads it only after join.
    std::string answer;
    std::thread client([&] {
      QLocalSocket s;
      s.connectToServer(first.socketPath());
      if (s.waitForConnected(2000)) {
        s.write(message);
        s.waitForBytesWritten(2000);
        if (s.waitForReadyRead(1000)) answer = s.readAll().toStdString();
      }
      done = true;
    });
    spin([&] { return done.load(); });
    client.join();
    EXPECT_EQ(answer, "") << message.left(20).toStdString();
  }
  // The condition never holds, so spin pumps events for the full 300 ms.
  spin([] { return false; }, 300);  // let the server settle; nothing may arrive
  EXPECT_EQ(received, 0);
}

}  // namespace
