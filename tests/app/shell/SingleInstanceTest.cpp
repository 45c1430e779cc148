#include "app/shell/SingleInstance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QSysInfo>

#include <atomic>
#include <filesystem>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>
#include <thread>

#include "TestEnv.h"
#include "platform/Files.h"

namespace {

QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "single_instance_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* a = new QCoreApplication(argc, argv);
  return *a;
}

// Runs the event loop until `done` holds or the limit passes.
void spin(const std::function<bool()>& done, int limitMs = 10000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < limitMs) app().processEvents(QEventLoop::AllEvents, 20);
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() {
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
  EXPECT_EQ(st.st_mode & 077, 0u);

  std::atomic<int> role{-1};
  std::thread second([&] {
    SingleInstance other(dir, "trovane-test");
    role = static_cast<int>(other.claim({"-qvTestTitle", "x", "trovane://open/1", "ünïcode"}));
  });
  spin([&] { return role.load() >= 0 && !received.isEmpty(); });
  second.join();
  EXPECT_EQ(role.load(), static_cast<int>(SingleInstance::Role::forwarded));
  ASSERT_EQ(received.size(), 1);
  EXPECT_EQ(received[0], (QStringList{"-qvTestTitle", "x", "trovane://open/1", "ünïcode"}));
}

TEST_F(SingleInstanceTest, LeftoversOfADeadProcessDoNotBlockTheNextStart) {
  SingleInstance probe(dir, "trovane-test");
  // A socket file and a lock naming a process that no longer exists.
  ASSERT_TRUE(plat::writeAtomic(probe.socketPath().toStdString(), "stale"));
  const QString lock = QStringLiteral("999999999\nsingle_instance_tests\n%1\n")
                           .arg(QSysInfo::machineHostName());
  ASSERT_TRUE(plat::writeAtomic((dir + "/trovane-test.lock").toStdString(), lock.toStdString()));
  SingleInstance next(dir, "trovane-test");
  EXPECT_EQ(next.claim({}), SingleInstance::Role::primary);
  QLocalSocket s;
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
  spin([] { return false; }, 300);  // let the server settle; nothing may arrive
  EXPECT_EQ(received, 0);
}

// A raw client that connects and says nothing; -1 when it cannot connect.
int connectIdle(const QString& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const QByteArray p = path.toLocal8Bit();
  std::memcpy(addr.sun_path, p.constData(), std::min<size_t>(size_t(p.size()), sizeof addr.sun_path - 1));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Hands `args` over from another thread as a later launch would; the role it got.
SingleInstance::Role launchAgain(const QString& dir, const QStringList& args,
                                 const std::function<bool()>& alsoWaitFor) {
  std::atomic<int> role{-1};
  std::thread second([&] {
    SingleInstance other(dir, "trovane-test");
    role = static_cast<int>(other.claim(args));
  });
  spin([&] { return role.load() >= 0 && alsoWaitFor(); });
  second.join();
  return static_cast<SingleInstance::Role>(role.load());
}

TEST_F(SingleInstanceTest, HundredsOfIdleClientsAreDroppedAndALaunchStillGetsThrough) {
  SingleInstance first(dir, "trovane-test");
  SingleInstance::Limits limits;
  limits.messageTimeoutMs = 50;
  limits.maxConnections = 4;
  first.setLimits(limits);
  ASSERT_EQ(first.claim({}), SingleInstance::Role::primary);
  QList<QStringList> received;
  QObject::connect(&first, &SingleInstance::received,
                   [&](const QStringList& args) { received << args; });

  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    const int fd = connectIdle(first.socketPath());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  EXPECT_EQ(launchAgain(dir, {"trovane://open/3"}, [&] { return !received.isEmpty(); }),
            SingleInstance::Role::forwarded);
  ASSERT_EQ(received.size(), 1);
  EXPECT_EQ(received[0], QStringList{"trovane://open/3"});

  // Every idle client was closed: it gave way or ran out of time.
  spin([&] { return first.openConnections() == 0; });
  EXPECT_EQ(first.openConnections(), 0);
  for (int fd : idle) {
    char b;
    EXPECT_EQ(::recv(fd, &b, 1, MSG_DONTWAIT), 0);
    ::close(fd);
  }
  EXPECT_TRUE(std::filesystem::exists(first.socketPath().toStdString()));
}

TEST_F(SingleInstanceTest, RunningOutOfDescriptorsKeepsTheListenerAndItsSocketFile) {
  SingleInstance first(dir, "trovane-test");
  ASSERT_EQ(first.claim({}), SingleInstance::Role::primary);
  QList<QStringList> received;
  QObject::connect(&first, &SingleInstance::received,
                   [&](const QStringList& args) { received << args; });

  // Peers wait in the backlog; then no descriptor is left for accepting them.
  std::vector<int> waiting;
  for (int i = 0; i < 20; ++i) waiting.push_back(connectIdle(first.socketPath()));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = rlim_t(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  spin([&] { return first.acceptPauses() > 0; });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_GT(first.acceptPauses(), 0);
  for (int fd : waiting) ::close(fd);

  EXPECT_TRUE(std::filesystem::exists(first.socketPath().toStdString()));
  EXPECT_EQ(launchAgain(dir, {"trovane://open/4"}, [&] { return !received.isEmpty(); }),
            SingleInstance::Role::forwarded);
  ASSERT_EQ(received.size(), 1);
  EXPECT_EQ(received[0], QStringList{"trovane://open/4"});
}

}  // namespace

namespace {

// ---- many arguments at once -----------------------------------------------

// `n` playlist addresses, each different.
QStringList manyAddresses(int n) {
  QStringList out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) out << QStringLiteral("https://cdn.example/show/%1/index.m3u8?token=%2").arg(i).arg(i * 7919);
  return out;
}

// A raw peer: sends `bytes`, then reads until the running instance closes the
// connection; what it answered.
std::string answerTo(const QString& path, const QByteArray& bytes) {
  std::string answer = "(not connected)";
  std::atomic<bool> done{false};
  std::thread peer([&] {
    QLocalSocket s;
    s.connectToServer(path);
    if (s.waitForConnected(10000)) {
      answer.clear();
      s.write(bytes);
      s.flush();
      while (s.state() == QLocalSocket::ConnectedState) s.waitForReadyRead(1000);
      answer = s.readAll().toStdString();
    }
    done = true;
  });
  spin([&] { return done.load(); }, 60000);
  peer.join();
  return answer;
}

// Thousands of addresses, more than one message holds, reach the running
// instance whole, in order, as one batch; so do words longer than a message,
// whatever their characters.
TEST_F(SingleInstanceTest, TwentyThousandAddressesArriveInOrderAsOneBatch) {
  SingleInstance first(dir, "trovane-test");
  ASSERT_EQ(first.claim({}), SingleInstance::Role::primary);
  QList<QStringList> received;
  QObject::connect(&first, &SingleInstance::received, [&](const QStringList& args) { received << args; });

  QStringList args = manyAddresses(20000);
  args.insert(1, "-qvTestTitle");
  args.insert(2, "a title");
  ASSERT_EQ(launchAgain(dir, args, [&] { return !received.isEmpty(); }), SingleInstance::Role::forwarded);
  ASSERT_EQ(received.size(), 1);
  ASSERT_EQ(received[0].size(), args.size());
  EXPECT_TRUE(received[0] == args);

  // Long words, cut where a character pair or an escaped character meets the
  // end of a piece, and empty ones.
  const QString pair = QString::fromUtf8("\xF0\x9F\x8E\xAC");  // one character, two UTF-16 units
  const QStringList awkward[] = {
      {"https://example.com/" + QString(300000, 'a') + ".m3u8"},
      {QString(7999, 'b') + pair + QString(9000, 'c'), "", "after"},
      {QString(8000, '"'), QString(20000, QChar(1)), QString::fromUtf8("ünïcode ") + QString(30000, QChar(0x4E2D))},
      {"", QString(16000, 'd')},
  };
  for (const auto& words : awkward) {
    received.clear();
    ASSERT_EQ(launchAgain(dir, words, [&] { return !received.isEmpty(); }), SingleInstance::Role::forwarded)
        << words.size();
    ASSERT_EQ(received.size(), 1);
    EXPECT_TRUE(received[0] == words) << words.size();
  }
}

// Over the running instance's bound, a launch is refused whole and hears why;
// while another launch's batch is coming in, a later one is asked to come
// again and in the end hears that; afterwards launches get through.
TEST_F(SingleInstanceTest, ARefusedLaunchHearsWhyAndNothingOfItArrives) {
  SingleInstance first(dir, "trovane-test");
  SingleInstance::Limits limits;
  limits.maxBatch = 100 * 1024;
  limits.messageTimeoutMs = 60000;
  limits.batchPaceMs = 60000;  // the holder below keeps its place until it lets go
  limits.batchTimeoutMs = 60000;
  first.setLimits(limits);
  ASSERT_EQ(first.claim({}), SingleInstance::Role::primary);
  QList<QStringList> received;
  QObject::connect(&first, &SingleInstance::received, [&](const QStringList& args) { received << args; });

  const QStringList tooMany = manyAddresses(20000);
  std::atomic<int> role{-1}, why{-1};
  std::atomic<qint64> bytes{0};
  std::thread second([&] {
    SingleInstance other(dir, "trovane-test");
    const auto r = other.claim(tooMany);
    why = static_cast<int>(other.refusal());
    bytes = other.handOverBytes();
    role = static_cast<int>(r);
  });
  spin([&] { return role.load() >= 0; });
  second.join();
  EXPECT_EQ(role.load(), static_cast<int>(SingleInstance::Role::refused));
  EXPECT_EQ(why.load(), static_cast<int>(SingleInstance::Refusal::tooLarge));
  EXPECT_GT(bytes.load(), limits.maxBatch);

  // A peer announces a batch and sends none of it; a launch of many lines
  // meanwhile is asked to come again until its time runs out.
  QLocalSocket holder;
  holder.connectToServer(first.socketPath());
  ASSERT_TRUE(holder.waitForConnected(10000));
  holder.write("{\"lines\":2,\"bytes\":1000}\n");
  holder.flush();
  spin([&] { return holder.canReadLine(); }, 60000);
  EXPECT_EQ(holder.readLine(), "go\n");
  role = -1;
  const QStringList some = manyAddresses(1500);  // more than one line, within the bound
  std::thread third([&] {
    SingleInstance other(dir, "trovane-test");
    const auto r = other.claim(some, 3000);
    why = static_cast<int>(other.refusal());
    role = static_cast<int>(r);
  });
  spin([&] { return role.load() >= 0; }, 60000);
  third.join();
  EXPECT_EQ(role.load(), static_cast<int>(SingleInstance::Role::refused));
  EXPECT_EQ(why.load(), static_cast<int>(SingleInstance::Refusal::busy));
  EXPECT_TRUE(received.isEmpty());

  holder.abort();
  EXPECT_EQ(launchAgain(dir, some, [&] { return !received.isEmpty(); }), SingleInstance::Role::forwarded);
  ASSERT_EQ(received.size(), 1);
  EXPECT_TRUE(received[0] == some);
}

// What a peer may send: a batch no larger than it announced, within its time,
// of lists of words; anything else ends its connection and nothing of it
// arrives.
TEST_F(SingleInstanceTest, APeerGetsNoFurtherThanItsAnnouncedBatch) {
  SingleInstance first(dir, "trovane-test");
  SingleInstance::Limits limits;
  limits.maxBatch = 4096;
  limits.messageTimeoutMs = 300;
  limits.batchTimeoutMs = 300;  // the same for the largest batch
  first.setLimits(limits);
  ASSERT_EQ(first.claim({}), SingleInstance::Role::primary);
  int received = 0;
  QObject::connect(&first, &SingleInstance::received, [&](const QStringList&) { ++received; });

  struct Case {
    const char* what;
    QByteArray sent;
    std::string answer;
  };
  const Case cases[] = {
      {"over the bound", "{\"lines\":2,\"bytes\":4097}\n", "too large\n"},
      {"fewer bytes than its lines need", "{\"lines\":5,\"bytes\":14}\n", ""},
      {"no lines", "{\"lines\":0,\"bytes\":10}\n", ""},
      {"no numbers", "{\"lines\":\"2\",\"bytes\":100}\n", ""},
      {"more bytes than announced", "{\"lines\":2,\"bytes\":20}\n[\"https://a.example/1\"]\n[\"b\"]\n", "go\n"},
      {"a piece continuing nothing", "{\"lines\":1,\"bytes\":20}\n[[\"x\"]]\n", "go\n"},
      {"not only words", "{\"lines\":1,\"bytes\":20}\n[\"a\",1]\n", "go\n"},
      {"a second announcement", "{\"lines\":1,\"bytes\":100}\n{\"lines\":1,\"bytes\":100}\n", "go\n"},
      {"one line of more than its words", "[\"a\",{\"b\":1}]\n", ""},
      {"lines that never come", "{\"lines\":2,\"bytes\":100}\n[\"a\"]\n", "go\n"},
      {"the largest batch, never coming", "{\"lines\":2,\"bytes\":4096}\n[\"a\"]\n", "go\n"},
      {"a line longer than a message", "{\"lines\":1,\"bytes\":4000}\n" + QByteArray(70000, ' ') + "\n", "go\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(answerTo(first.socketPath(), c.sent), c.answer) << c.what;
  spin([] { return false; }, 300);  // nothing may arrive late
  EXPECT_EQ(received, 0);
  EXPECT_EQ(first.openConnections(), 0);

  // A batch within its bound goes through, a word continued across its lines.
  QStringList words;
  QObject::connect(&first, &SingleInstance::received, [&](const QStringList& args) { words = args; });
  EXPECT_EQ(answerTo(first.socketPath(), "{\"lines\":2,\"bytes\":40}\n[\"https://a.example/1\"]\n[[\"23\"],\"c\"]\n"),
            "go\nok\n");
  spin([&] { return received == 1; });
  ASSERT_EQ(received, 1);
  EXPECT_EQ(words, (QStringList{"https://a.example/123", "c"}));
}

// A peer announces the largest batch and sends a byte now and then: it is
// dropped for its pace (its batch has all the time it wants otherwise), and a
// real launch of thousands of addresses waiting meanwhile then goes through.
TEST_F(SingleInstanceTest, ADrippingBatchIsDroppedAndARealLaunchThenGoesThrough) {
  SingleInstance first(dir, "trovane-test");
  SingleInstance::Limits limits;
  limits.batchTimeoutMs = 3600 * 1000;  // only the pace can end the dripping batch
  first.setLimits(limits);
  ASSERT_EQ(first.claim({}), SingleInstance::Role::primary);
  QList<QStringList> received;
  QObject::connect(&first, &SingleInstance::received, [&](const QStringList& args) { received << args; });

  std::atomic<bool> holding{false}, droppedWhileDripping{false}, done{false};
  std::atomic<int> dripped{0};
  std::thread dripper([&] {
    const int fd = connectIdle(first.socketPath());
    const std::string header = "{\"lines\":200,\"bytes\":" + std::to_string(SingleInstance::kMaxBatch) + "}\n";
    if (fd >= 0 && ::send(fd, header.data(), header.size(), MSG_NOSIGNAL) == ssize_t(header.size())) {
      char go[3] = {};
      if (::recv(fd, go, 3, MSG_WAITALL) == 3 && std::string(go, 3) == "go\n") {
        holding = true;
        // A byte every 20 ms, for at most ten minutes, until the other side closes.
        for (int i = 0; i < 30000; ++i) {
          if (::send(fd, "[", 1, MSG_NOSIGNAL) != 1) {
            droppedWhileDripping = true;
            break;
          }
          ++dripped;
          char b;
          if (::recv(fd, &b, 1, MSG_DONTWAIT) == 0) {
            droppedWhileDripping = true;
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
    }
    if (fd >= 0) ::close(fd);
    done = true;
  });
  spin([&] { return holding.load() || done.load(); }, 60000);
  ASSERT_TRUE(holding.load());

  // The launch waits as long as it must: the dripping batch holds the only place.
  const QStringList addresses = manyAddresses(3000);
  std::atomic<int> role{-1};
  std::thread launch([&] {
    SingleInstance other(dir, "trovane-test");
    role = static_cast<int>(other.claim(addresses, 120000));
  });
  spin([&] { return role.load() >= 0 && !received.isEmpty() && done.load(); }, 240000);
  launch.join();
  dripper.join();
  EXPECT_TRUE(droppedWhileDripping.load()) << dripped.load() << " bytes dripped";
  EXPECT_GT(dripped.load(), 0);
  EXPECT_EQ(role.load(), static_cast<int>(SingleInstance::Role::forwarded));
  ASSERT_EQ(received.size(), 1);
  EXPECT_TRUE(received[0] == addresses);
  EXPECT_EQ(first.openConnections(), 0);
}

}  // namespace
