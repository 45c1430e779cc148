// The D-Bus desktop services against fake logind, portal and notification
// services on a private message bus (a dbus-daemon started by the test).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QThread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <atomic>
#include <mutex>

#include "PlayerFixture.h"
#include "PrivateBus.h"
#include "TestEnv.h"
#include "app/desktop/DBusDesktop.h"
#include "playback/player/PlayerFactory.h"

namespace {

// Answers every method call on one object path with `handler`, in its own thread.
class FakeObject : public QDBusVirtualObject {
 public:
  // Runs on the service thread with no lock around it, so a test sets it before making the first
  // call. Left empty, each call gets an empty reply.
  std::function<QDBusMessage(const QDBusMessage&)> handler;
  QString introspect(const QString&) const override { return {}; }
  // The call is recorded before it is answered, so a caller that has its answer can rely on
  // finding the call in seen(). Returning true tells Qt the message was dealt with; false would
  // make Qt send an error reply of its own.
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& c) override {
    {
      // The lock covers only the list and is released before the handler runs, so a slow handler
      // does not hold up seen().
      std::lock_guard lock(mu);
      calls.push_back(m);
    }
    c.send(handler ? handler(m) : m.createReply());
    return true;
  }
  // Gives back a copy, because the service thread may append to the list while the test thread is
  // reading.
  std::vector<QDBusMessage> seen() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<QDBusMessage> calls;
};

// Gives each test its own bus and a second thread on which the fake services answer. The test
// thread is the client side, and its events run only inside runEvents() and waitFor().
class DBusDesktopTest : public ::testing::Test {
 protected:
  // The application object keeps references to argc and argv, so these are static. It is created
  // once and stays for the whole process.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char arg0[] = "dbus-test";
    static char* argv[] = {arg0, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }

  void SetUp() override {
    env_.defaults().set("qv.prefs", {{"lang", "en"}});
    ASSERT_TRUE(bus_.start());
    thread_.start();
  }
  // The order matters: the fake objects live in the service thread, so they are deleted only after
  // that thread has finished, and the bus goes last because the connections run over it.
  void TearDown() override {
    for (auto& [service, conn] : services_) QDBusConnection::disconnectFromBus(service);
    thread_.quit();
    thread_.wait();
    for (auto* o : objects_) delete o;
    QDBusConnection::disconnectFromBus("client");
    bus_.stop();
  }

  // Qt returns the existing connection when the name is already known, so repeated calls within a
  // test share one connection. The ordering that syncWith() relies on needs this.
  QDBusConnection client() { return QDBusConnection::connectToBus(bus_.address(), "client"); }

  // Returns once every answer the fake object at `path` of `service` has sent
  // so far has been handled on this side: the object answers one call after
  // another and the bus keeps their order, so the answer to a call made now
  // comes after them. The call is recorded by the object like any other.
  void syncWith(const QString& service, const QString& path) {
    // The interface and member are made up: a virtual object receives any call on its path, and
    // whatever its handler returns, even an error, finishes the watcher.
    QDBusPendingCallWatcher watcher(
        client().asyncCall(QDBusMessage::createMethodCall(service, path, "test.Sync", "Sync")));
    bool answered = false;
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, [&] { answered = true; });
    EXPECT_TRUE(waitFor([&] { return answered; }));
  }

  // Registers `service` with one object at `path` served from the service thread.
  FakeObject* serve(const QString& service, const QString& path) {
    // The connection is named after the service, which is how TearDown() can disconnect it by
    // service name.
    QDBusConnection conn = QDBusConnection::connectToBus(bus_.address(), service);
    EXPECT_TRUE(conn.isConnected());
    auto* obj = new FakeObject;
    // SubPath also delivers calls for paths below this one, such as a request object that a portal
    // answer named.
    EXPECT_TRUE(conn.registerVirtualObject(path, obj, QDBusConnection::SubPath));
    // Done before the service name is registered, so that by the time callers can find the name,
    // the object already answers from its own thread, even while the test thread is blocked in a
    // call.
    obj->moveToThread(&thread_);
    EXPECT_TRUE(conn.registerService(service));
    services_.emplace_back(service, conn);
    objects_.push_back(obj);
    return obj;
  }

  // Always uses up the whole time, which suits checks that something does not happen; for things
  // that should happen, waitFor() returns sooner.
  static void runEvents(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  // Runs events until `pred` holds; false only after a minute (a hang).
  static bool waitFor(const std::function<bool()>& pred) {
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < 60000) {
      // This returns early when no events are pending, so the short sleep below keeps the loop
      // from spinning at full load.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      QThread::msleep(2);
    }
    return pred();
  }

  testsupport::TestEnv env_;
  testsupport::TempDir dir_;
  testsupport::PrivateBus bus_;
  QThread thread_;
  std::vector<std::pair<QString, QDBusConnection>> services_;
  // Owned here as raw pointers and deleted in TearDown().
  std::vector<FakeObject*> objects_;
};

// True when every write end of the pipe is closed (reading gives end of file).
bool pipeClosed(int readFd) {
  // With no writer left, poll() reports a hang-up even though only POLLIN was asked for, and
  // read() then returns 0. With a writer open and nothing written, poll() returns 0 and the answer
  // is false.
  pollfd p{readFd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::read(readFd, &c, 1) == 0;
}

TEST_F(DBusDesktopTest, LogindInhibitorHoldsADescriptorUntilReleased) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  auto* logind = serve("org.freedesktop.login1", "/org/freedesktop/login1");
  logind->handler = [&](const QDBusMessage& m) {
    QDBusUnixFileDescriptor fd(fds[1]);  // a copy travels with the answer
    return m.createReply(QVariant::fromValue(fd));
  };
  {
    // One connection serves for both arguments, since all the fake services sit on the same
    // private bus.
    DBusSleepInhibitor inhibitor(client(), client());
    ASSERT_TRUE(inhibitor.hold("Downloading videos"));
    ::close(fds[1]);  // only the inhibitor's copy is left
    EXPECT_EQ(inhibitor.held(), DBusSleepInhibitor::Kind::logind);
    EXPECT_TRUE(inhibitor.hold("again"));  // held already: no second call
    const auto calls = logind->seen();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].interface(), "org.freedesktop.login1.Manager");
    EXPECT_EQ(calls[0].member(), "Inhibit");
    EXPECT_EQ(calls[0].arguments(),
              (QVariantList{"sleep:idle", "Trovane", "Downloading videos", "block"}));
    runEvents(100);
    EXPECT_FALSE(pipeClosed(fds[0]));  // held: the descriptor stays open
    inhibitor.release();
    // End of file shows only when the last copy of the write end is gone, wherever in the process
    // it is held, so this waits instead of checking once.
    EXPECT_TRUE(waitFor([&] { return pipeClosed(fds[0]); }));
    EXPECT_EQ(inhibitor.held(), DBusSleepInhibitor::Kind::none);
  }
  ::close(fds[0]);
}

TEST_F(DBusDesktopTest, PortalServesWhereLogindRefuses) {
  auto* logind = serve("org.freedesktop.login1", "/org/freedesktop/login1");
  logind->handler = [](const QDBusMessage& m) {
    return m.createErrorReply("org.freedesktop.DBus.Error.AccessDenied", "no");
  };
  auto* portal = serve("org.freedesktop.portal.Desktop", "/org/freedesktop/portal");
  portal->handler = [](const QDBusMessage& m) {
    if (m.member() == "Inhibit")
      return m.createReply(QVariant::fromValue(QDBusObjectPath("/org/freedesktop/portal/desktop/request/1_1/t1")));
    return m.createReply();
  };
  DBusSleepInhibitor inhibitor(client(), client());
  ASSERT_TRUE(inhibitor.hold("Downloading videos"));
  EXPECT_EQ(inhibitor.held(), DBusSleepInhibitor::Kind::portal);
  inhibitor.release();
  // Two calls are expected, Inhibit and then Close. Close goes to the request path, which lies
  // below the served path and so reaches the same fake.
  ASSERT_TRUE(waitFor([&] { return portal->seen().size() == 2; }));
  const auto calls = portal->seen();
  EXPECT_EQ(calls[0].interface(), "org.freedesktop.portal.Inhibit");
  EXPECT_EQ(calls[0].arguments().at(0).toString(), "");
  // The portal's flags are bits: 4 for suspend plus 8 for idle makes 12.
  EXPECT_EQ(calls[0].arguments().at(1).toUInt(), 12u);  // suspend and idle
  EXPECT_EQ(calls[1].path(), "/org/freedesktop/portal/desktop/request/1_1/t1");
  EXPECT_EQ(calls[1].interface(), "org.freedesktop.portal.Request");
  EXPECT_EQ(calls[1].member(), "Close");
}

TEST_F(DBusDesktopTest, NoInhibitorIsNotHeldAndIsTriedAgain) {
  DBusSleepInhibitor inhibitor(client(), client());
  // No service owns either name on the fresh bus yet, so there is nobody to grant the request.
  EXPECT_FALSE(inhibitor.hold("x"));
  EXPECT_EQ(inhibitor.held(), DBusSleepInhibitor::Kind::none);
  auto* logind = serve("org.freedesktop.login1", "/org/freedesktop/login1");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  logind->handler = [&](const QDBusMessage& m) {
    return m.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fds[1])));
  };
  EXPECT_TRUE(inhibitor.hold("x"));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(DBusDesktopTest, NoticesEscapePageTextForMarkupServers) {
  for (const bool markup : {true, false}) {
    auto* notices = serve("org.freedesktop.Notifications", "/org/freedesktop/Notifications");
    notices->handler = [markup](const QDBusMessage& m) {
      if (m.member() == "GetCapabilities")
        return m.createReply(QStringList{"body", markup ? "body-markup" : "actions"});
      // Notify and the Sync call both get 42, the id the second notice must carry.
      return m.createReply(QVariant::fromValue(42u));
    };
    DBusNoticeSender sender(client());
    const std::string title = "<b>Tom & Jerry</b>";
    sender.post("ID-1", "Download complete", title + " is ready to watch offline");
    ASSERT_TRUE(waitFor([&] { return notices->seen().size() == 2; }));
    // A call is recorded before its answer is sent, so two recorded calls do not yet mean that the
    // sender knows id 42. Without this step the second post could go out first.
    syncWith("org.freedesktop.Notifications", "/org/freedesktop/Notifications");  // the notice's id is in
    sender.post("ID-1", "Download complete", "again");
    ASSERT_TRUE(waitFor([&] { return notices->seen().size() == 4; }));
    const auto calls = notices->seen();  // GetCapabilities, Notify, Sync, Notify
    ASSERT_EQ(calls[2].member(), "Sync");
    const QVariantList a = calls[1].arguments();
    ASSERT_EQ(a.size(), 8);
    EXPECT_EQ(a[0].toString(), "Trovane");
    // An id of 0 asks for a new notice instead of replacing one.
    EXPECT_EQ(a[1].toUInt(), 0u);
    EXPECT_EQ(a[3].toString(), "Download complete");
    EXPECT_EQ(a[4].toString().toStdString(),
              markup ? "&lt;b&gt;Tom &amp; Jerry&lt;/b&gt; is ready to watch offline"
                     : "<b>Tom & Jerry</b> is ready to watch offline");
    EXPECT_EQ(a[7].toInt(), -1);
    // The same request id replaces the earlier notice.
    EXPECT_EQ(calls[3].arguments()[1].toUInt(), 42u);
    // Dropping both the name and the stored connection lets the next round's serve() open a new
    // one under the same name. The old fake object stays in objects_ until TearDown().
    QDBusConnection::disconnectFromBus("org.freedesktop.Notifications");
    services_.clear();
  }
}

}  // namespace

namespace {

// A played title holds the screen saver's inhibition while it plays, and only then.
TEST_F(DBusDesktopTest, APlayingTitleKeepsTheScreenOnUntilPausedOrClosed) {
  auto* saver = serve("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver");
  // Counted up on the service thread before each answer, so the first Inhibit yields 41 and the
  // second 42.
  auto cookie = std::make_shared<std::atomic<unsigned>>(40);
  saver->handler = [cookie](const QDBusMessage& m) {
    if (m.member() == "Inhibit") return m.createReply(QVariant::fromValue(unsigned(++*cookie)));
    return m.createReply();
  };
  // Declared before the factory that keeps a pointer to it, so it is destroyed after the factory.
  DBusPlayerScreenAwake awake(client());
  testsupport::FakeServer server;
  testsupport::FakeLibrary library;
  testsupport::FakeHost host;
  testsupport::FakeMediaPlayer* engine = nullptr;
  player::PlayerFactory players;
  library.root = dir_.path();
  testsupport::wireFakes(players.ports(), server, library, host, engine);
  players.ports().screenAwake = &awake;
  player::Title title;
  title.id = plat::makeUUID();
  title.title = "Show";
  title.done = true;
  title.duration = 1200;
  library.list = {title};

  // Flattens each recorded call into one line, member first and then its arguments, as in
  // "UnInhibit 41".
  auto calls = [&] {
    std::vector<std::string> out;
    for (const auto& m : saver->seen()) {
      std::string line = m.member().toStdString();
      for (const auto& a : m.arguments()) line += " " + a.toString().toStdString();
      out.push_back(line);
    }
    return out;
  };
  players.present(title);
  env_.exec().runPending();
  auto vc = players.current();
  ASSERT_TRUE(vc && engine);
  ASSERT_EQ(engine->timeControlStatus(), media::TimeControl::playing);
  ASSERT_TRUE(waitFor([&] { return calls().size() == 1; }));
  // Pausing gives back 41, playing again takes 42, and dismissing the player gives back 42; with
  // the first Inhibit that makes the four calls awaited below.
  engine->pause();
  engine->playImmediately(1);
  engine->setTimeControl(media::TimeControl::waitingToPlay);  // still playing: nothing new
  host.dismiss(*vc);
  env_.exec().runPending();
  ASSERT_TRUE(waitFor([&] { return calls().size() == 4; })) << calls().size();
  // Leaves time for an unwanted fifth call to show up before the exact comparison.
  runEvents(100);
  EXPECT_EQ(calls(), (std::vector<std::string>{"Inhibit Trovane Playing a video", "UnInhibit 41",
                                               "Inhibit Trovane Playing a video", "UnInhibit 42"}));
}

}  // namespace
