#include "app/shell/SingleInstance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QSysInfo>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// Runs the event loop until `done` holds or the limit passes; whether it holds.
bool spin(const std::function<bool()>& done, int limitMs = 10000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() >= limitMs) return false;
    app().processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() {
    app();
    dir = QString::fromStdString((tmp.path() / "run").string());
    std::filesystem::create_directories(tmp.path() / "run");
    ::chmod((tmp.path() / "run").c_str(), 0700);
  }
  // The running instance with `limits`; what is handed to it lands in `handed`.
  SingleInstance& running(const SingleInstance::Limits& limits = {}) {
    primary = std::make_unique<SingleInstance>(dir, "trovane-test");
    primary->setLimits(limits);
    EXPECT_EQ(primary->claim({}), SingleInstance::Role::primary);
    QObject::connect(primary.get(), &SingleInstance::received, [this](const QStringList& args) { handed << args; });
    return *primary;
  }
  // Limits whose pace the test looks at, step by step (paceTick()).
  static SingleInstance::Limits stepped(qint64 paceBytes, int graceChecks) {
    SingleInstance::Limits limits;
    limits.paceMs = 0;
    limits.paceBytes = paceBytes;
    limits.graceChecks = graceChecks;
    return limits;
  }
  testsupport::TempDir tmp;
  QString dir;
  std::unique_ptr<SingleInstance> primary;
  QList<QStringList> handed;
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
int connectIdle(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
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
    const int fd = connectIdle(first.socketPath().toStdString());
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
  for (int i = 0; i < 20; ++i) waiting.push_back(connectIdle(first.socketPath().toStdString()));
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
// while another launch's batch is coming in, a later one waits its turn and,
// when its own deadline comes first, hears that it was busy; afterwards
// launches get through.
TEST_F(SingleInstanceTest, ARefusedLaunchHearsWhyAndNothingOfItArrives) {
  SingleInstance first(dir, "trovane-test");
  SingleInstance::Limits limits;
  limits.maxBatch = 100 * 1024;
  limits.paceMs = 0;  // the holder below keeps its place until it lets go
  limits.dropPenaltyMs = 0;  // the holder is this process, as are the launches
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
  // meanwhile waits until its time runs out.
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
  // Whole after 2 + 4 looks at the latest, whatever the size.
  limits.paceMs = 30;
  limits.paceBytes = 1024;
  limits.graceChecks = 2;
  limits.dropPenaltyMs = 0;  // every peer here is this process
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

// ---- peers that pace their batch ------------------------------------------

// A peer in a process of its own, as another program would be (the running
// instance tells processes apart), driven step by step from the test over a
// pipe. Its batch is lines of one word each; it sends them a piece at a time.
class Puppet {
 public:
  explicit Puppet(const QString& socketPath) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only its pipes: a copy of the running instance's connections would
      // keep them open after the running instance closed them.
      const int keep[] = {std::min(toChild[0], fromChild[1]), std::max(toChild[0], fromChild[1])};
      ::close_range(3, unsigned(keep[0]) - 1, 0);
      ::close_range(unsigned(keep[0]) + 1, unsigned(keep[1]) - 1, 0);
      ::close_range(unsigned(keep[1]) + 1, ~0U, 0);
      serve(socketPath.toStdString(), toChild[0], fromChild[1]);  // never returns
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    commands_ = toChild[1];
    replies_ = fromChild[0];
  }
  ~Puppet() {
    ::close(commands_);  // the child ends when its commands end
    ::close(replies_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Puppet(const Puppet&) = delete;
  Puppet& operator=(const Puppet&) = delete;

  // A new connection announcing `lines` lines of `lineBytes` bytes each; the
  // first answer ("go", "wait", "busy", "too large"; "" when it was closed).
  std::string announce(std::int64_t lines, std::int64_t lineBytes) { return ask({kAnnounce, lines, lineBytes}).text; }
  // The next answer ("go" after "wait"); "" when the connection was closed.
  std::string next() { return ask({kNext, 0, 0}).text; }
  // Sends the next `n` bytes of its lines; false when the connection was closed.
  bool send(std::int64_t n) { return ask({kSend, n, 0}).value != 0; }
  // Whether the running instance closed the connection.
  bool closed() { return ask({kClosed, 0, 0}).value != 0; }
  // Sends `n` bytes every `everyMs` until the connection closes (ten minutes
  // at most); whether it was closed then.
  bool drip(std::int64_t n, std::int64_t everyMs) { return ask({kDrip, n, everyMs}, 660000).value != 0; }

 private:
  enum Op : std::int64_t { kAnnounce, kNext, kSend, kClosed, kDrip };
  struct Command {
    std::int64_t op, a, b;
  };
  struct Reply {
    std::int64_t value = 0;
    char text[16] = {};
  };

  // The test's side: the event loop runs (the running instance is in this
  // process) until the child answers.
  Reply ask(Command c, int limitMs = 60000) {
    Reply r;
    if (::write(commands_, &c, sizeof c) != ssize_t(sizeof c)) return r;
    pollfd p{replies_, POLLIN, 0};
    spin([&] { return ::poll(&p, 1, 0) > 0; }, limitMs);
    if (::read(replies_, &r, sizeof r) != ssize_t(sizeof r)) r = Reply{};
    return r;
  }

  // The child's side: plain system calls only.
  [[noreturn]] static void serve(const std::string& path, int commands, int replies) {
    int fd = -1;
    std::string batch;
    std::size_t sent = 0;
    auto readLine = [&fd] {
      std::string line;
      char c;
      while (fd >= 0 && ::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
      return line;
    };
    auto isClosed = [&fd] {
      char b;
      const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK);
      return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    };
    auto sendNext = [&](std::int64_t n) {
      const std::size_t take = std::min<std::size_t>(std::size_t(n), batch.size() - sent);
      for (std::size_t done = 0; done < take;) {
        const ssize_t k = ::send(fd, batch.data() + sent + done, take - done, MSG_NOSIGNAL);
        if (k <= 0) return false;
        done += std::size_t(k);
      }
      sent += take;
      return !isClosed();
    };
    Command c;
    while (::read(commands, &c, sizeof c) == ssize_t(sizeof c)) {
      Reply r;
      std::string text;
      if (c.op == kAnnounce) {
        if (fd >= 0) ::close(fd);
        fd = connectIdle(path);
        const std::string line = "[\"" + std::string(std::size_t(c.b - 5), 'x') + "\"]\n";
        batch.clear();
        for (std::int64_t i = 0; i < c.a; ++i) batch += line;
        sent = 0;
        const std::string header =
            "{\"lines\":" + std::to_string(c.a) + ",\"bytes\":" + std::to_string(batch.size()) + "}\n";
        // An answer may have come before the header went (then refused).
        if (fd >= 0) ::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
        text = readLine();
      } else if (c.op == kNext) {
        text = readLine();
      } else if (c.op == kSend) {
        r.value = fd >= 0 && sendNext(c.a);
      } else if (c.op == kClosed) {
        r.value = fd < 0 || isClosed();
      } else if (c.op == kDrip) {
        for (int i = 0; i < 600000 / std::max<std::int64_t>(1, c.b) && sendNext(c.a) && sent < batch.size(); ++i)
          ::usleep(useconds_t(c.b * 1000));
        r.value = fd < 0 || isClosed();
      }
      std::memcpy(r.text, text.data(), std::min(text.size(), sizeof r.text - 1));
      if (::write(replies, &r, sizeof r) != ssize_t(sizeof r)) break;
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int commands_ = -1;
  int replies_ = -1;
};

// Hands `args` over from another thread, as a later launch would, once
// started; role() is -1 until it has its answer.
class Launch {
 public:
  Launch(const QString& dir, QStringList args, int timeoutMs = 120000)
      : thread_([this, dir, args = std::move(args), timeoutMs] {
          SingleInstance other(dir, "trovane-test");
          const auto r = other.claim(args, timeoutMs);
          why_ = static_cast<int>(other.refusal());
          role_ = static_cast<int>(r);
        }) {}
  ~Launch() { thread_.join(); }
  int role() const { return role_.load(); }
  int why() const { return why_.load(); }

 private:
  std::atomic<int> role_{-1}, why_{-1};
  std::thread thread_;
};

// A batch ends (whole, or dropped with nothing of it taken) within a fixed
// number of looks at its pace, however it paces itself: here 2 looks of grace
// and then 10,000 bytes more at each look, so the largest batch (200,000
// bytes) has 22 looks at most. A real launch of many lines that announces
// itself meanwhile waits its turn and then hands its addresses over.
TEST_F(SingleInstanceTest, ABatchEndsWithinAFixedNumberOfLooksWhateverItsPace) {
  SingleInstance::Limits limits = stepped(10000, 2);
  limits.maxBatch = 200000;
  SingleInstance& first = running(limits);
  constexpr int kMostLooks = 22;

  struct Case {
    const char* what;
    std::function<std::int64_t(int look)> sends;  // bytes sent before each look
    int endsAt;                                   // the look by which it ended
    bool whole;                                   // taken (else dropped)
  };
  const Case cases[] = {
      {"at once", [](int) { return 200000; }, 1, true},
      {"at the least pace", [](int) { return 10000; }, 20, true},
      {"just under the least pace", [](int) { return 9900; }, 21, true},
      {"at half the least pace", [](int) { return 5000; }, 5, false},
      {"a byte a look", [](int) { return 1; }, 3, false},
      {"in bursts", [](int k) { return k % 6 == 1 ? 50000 : 0; }, 18, false},
      {"a burst, then nothing", [](int k) { return k == 1 ? 100000 : 0; }, 13, false},
      {"one byte short of the whole", [](int k) { return k == 1 ? 199999 : 0; }, kMostLooks, false},
  };
  const QStringList addresses = manyAddresses(1500);  // two lines
  for (const auto& c : cases) {
    handed.clear();
    Puppet peer(first.socketPath());
    ASSERT_EQ(peer.announce(20, 10000), "go") << c.what;
    Launch launch(dir, addresses);
    ASSERT_TRUE(spin([&] { return first.waitingBatches() == 1; })) << c.what;
    int endedAt = 0;
    for (int look = 1; look <= 2 * kMostLooks && !endedAt; ++look) {
      if (const auto n = c.sends(look)) peer.send(n);
      first.paceTick();
      if (peer.closed() || !handed.isEmpty()) endedAt = look;
    }
    EXPECT_EQ(endedAt, c.endsAt) << c.what;
    EXPECT_LE(endedAt, kMostLooks) << c.what;
    // Then the launch that waited meanwhile.
    spin([&] { return launch.role() >= 0 && handed.size() == (c.whole ? 2 : 1); });
    EXPECT_EQ(launch.role(), static_cast<int>(SingleInstance::Role::forwarded)) << c.what;
    ASSERT_EQ(handed.size(), c.whole ? 2 : 1) << c.what;
    if (c.whole) {
      EXPECT_EQ(handed.front(), QStringList(20, QString(9995, 'x'))) << c.what;
    }
    EXPECT_TRUE(handed.back() == addresses) << c.what;
  }
}

// As the field saw it, on the real clock with the running instance's own
// pace: a peer that announces the largest batch and then brings two
// 33,000-byte lines every 1.9 s, or one that drips a byte at a time, is
// dropped; a launch beside it hands its addresses over (however long it has
// to wait), and nothing of the peer's arrives.
TEST_F(SingleInstanceTest, APacedPeerIsDroppedAndALaunchBesideItGoesThrough) {
  SingleInstance& first = running();

  struct Pace {
    const char* what;
    std::int64_t bytes, everyMs;
  };
  const Pace paces[] = {{"two lines every 1.9 s", 66000, 1900}, {"a byte every 20 ms", 1, 20}};
  const QStringList addresses = manyAddresses(3000);
  for (const auto& pace : paces) {
    handed.clear();
    Puppet peer(first.socketPath());
    const std::int64_t lines = SingleInstance::kMaxBatch / 33000;
    ASSERT_EQ(peer.announce(lines, 33000), "go") << pace.what;
    Launch launch(dir, addresses, SingleInstance::kLaunchWaitMs * 4);
    EXPECT_TRUE(peer.drip(pace.bytes, pace.everyMs)) << pace.what;
    spin([&] { return launch.role() >= 0 && !handed.isEmpty(); }, 240000);
    EXPECT_EQ(launch.role(), static_cast<int>(SingleInstance::Role::forwarded)) << pace.what;
    ASSERT_EQ(handed.size(), 1) << pace.what;
    EXPECT_TRUE(handed[0] == addresses) << pace.what;
  }
  spin([&] { return first.openConnections() == 0; });
  EXPECT_EQ(first.openConnections(), 0);
}

// A process whose batch was dropped waits for its next: announced again at
// once, it waits behind every other launch, which goes first. Another
// process (a new one, as an attacker could start) is no such process, but it
// too waits behind the launches that announced before it.
TEST_F(SingleInstanceTest, ADroppedProcessWaitsBeforeItsNextBatchIsTaken) {
  SingleInstance::Limits limits = stepped(1000, 0);
  limits.dropPenaltyMs = 3600 * 1000;  // longer than the test
  SingleInstance& first = running(limits);
  const QStringList addresses = manyAddresses(1500);

  Puppet a(first.socketPath());
  ASSERT_EQ(a.announce(1, 1000), "go");
  first.paceTick();  // brought nothing of the 1,000 bytes it owes
  EXPECT_TRUE(a.closed());
  EXPECT_FALSE(first.batchComing());
  EXPECT_EQ(a.announce(1, 1000), "wait");  // the slot is free, but not for it
  {
    Launch launch(dir, addresses);
    spin([&] { return launch.role() >= 0 && !handed.isEmpty(); });
    EXPECT_EQ(launch.role(), static_cast<int>(SingleInstance::Role::forwarded));
    ASSERT_EQ(handed.size(), 1);
    EXPECT_TRUE(handed[0] == addresses);
  }
  // A new process takes the free slot before the waiting one; a launch that
  // announces while it comes in waits, and goes before the next new one.
  Puppet b(first.socketPath());
  EXPECT_EQ(b.announce(1, 1000), "go");
  handed.clear();
  Launch launch(dir, addresses);
  ASSERT_TRUE(spin([&] { return first.waitingBatches() == 2; }));
  Puppet c(first.socketPath());
  EXPECT_EQ(c.announce(1, 1000), "wait");
  first.paceTick();
  EXPECT_TRUE(b.closed());
  spin([&] { return launch.role() >= 0 && !handed.isEmpty(); });
  EXPECT_EQ(launch.role(), static_cast<int>(SingleInstance::Role::forwarded));
  EXPECT_EQ(c.next(), "go");
  EXPECT_FALSE(a.closed());  // still waiting
}

// When every connection the running instance keeps is a batch or waits to be
// one, a new one hears "busy"; a launch then tries again within its deadline
// and gets through once a place is free.
TEST_F(SingleInstanceTest, ALaunchThatFindsEveryPlaceTakenTriesAgain) {
  SingleInstance::Limits limits = stepped(1000, 0);
  limits.maxConnections = 2;
  SingleInstance& first = running(limits);

  Puppet a(first.socketPath()), b(first.socketPath()), c(first.socketPath());
  ASSERT_EQ(a.announce(1, 1000), "go");
  ASSERT_EQ(b.announce(1, 1000), "wait");
  EXPECT_EQ(c.announce(1, 1000), "busy");
  Launch launch(dir, {"https://cdn.example/one.m3u8"});
  spin([] { return false; }, 300);  // it hears "busy" and tries again meanwhile
  EXPECT_EQ(launch.role(), -1);
  first.paceTick();  // a goes; b's turn, and a place is free
  spin([&] { return launch.role() >= 0 && !handed.isEmpty(); });
  EXPECT_EQ(launch.role(), static_cast<int>(SingleInstance::Role::forwarded));
  ASSERT_EQ(handed.size(), 1);
  EXPECT_EQ(handed[0], QStringList{"https://cdn.example/one.m3u8"});
  EXPECT_EQ(b.next(), "go");
}

}  // namespace
