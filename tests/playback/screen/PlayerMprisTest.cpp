// The desktop's media controls over a private message bus (a dbus-daemon
// started by the test): a desktop client drives the real controller on the
// fake engine through MPRIS and reads back what it publishes. Headless.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QThread>

#include <unistd.h>

#include <functional>

#include "PlayerFixture.h"
#include "PrivateBus.h"
#include "playback/screen/PlayerMpris.h"

namespace {

constexpr const char* kRoot = "org.mpris.MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";

// What the client hears from the player.
class SignalLog : public QObject {
  Q_OBJECT
 public:
  // Kept in order of arrival, so back() is the latest change.
  std::vector<QVariantMap> changes;
  std::vector<qlonglong> seeked;
 public slots:
  // PropertiesChanged is one signal shared by all interfaces of the object, so the interface name
  // has to be checked here. The list of invalidated names is ignored.
  void propertiesChanged(const QString& iface, const QVariantMap& props, const QStringList&) {
    if (iface == kPlayer) changes.push_back(props);
  }
  void onSeeked(qlonglong position) { seeked.push_back(position); }
};

// Runs the event loop until the predicate holds or 60 seconds pass. The client and the player's
// service share this thread, so a plain blocking wait would keep the service from ever answering.
// The predicate is asked once more at the end, so a condition met just at the limit still counts.
bool waitFor(const std::function<bool()>& pred) {
  QElapsedTimer t;
  t.start();
  while (!pred() && t.elapsed() < 60000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return pred();
}

class MprisTest : public testsupport::PlayerTest {
 protected:
  // Qt D-Bus needs an application object for its events. QCoreApplication keeps references to argc
  // and argv for as long as it lives, which is why they are static. The object is never deleted,
  // so later suites in the same process can go on using it.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char arg0[] = "mpris-test";
    static char* argv[] = {arg0, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }

  // The bus must be running before anything connects to it, and the port must be set before a test
  // opens a player, because opening is what publishes the service.
  void SetUp() override {
    PlayerTest::SetUp();
    ASSERT_TRUE(bus_.start());
    mpris_ = std::make_unique<PlayerMpris>(QDBusConnection::connectToBus(bus_.address(), "player"));
    players.ports().nowPlaying = mpris_.get();
    ASSERT_TRUE(client().isConnected());
  }
  // The order matters: the ports hold a bare pointer to mpris_, so the player fixture is torn down
  // while that object still exists. The connections are closed next, and the bus they use stops
  // last.
  void TearDown() override {
    PlayerTest::TearDown();
    mpris_.reset();
    QDBusConnection::disconnectFromBus("player");
    QDBusConnection::disconnectFromBus("client");
    QDBusConnection::disconnectFromBus("other");
    bus_.stop();
  }

  // connectToBus hands back the existing connection when the name is already in use, so every call
  // shares one connection, and the signal subscriptions made on it last for the whole test.
  QDBusConnection client() { return QDBusConnection::connectToBus(bus_.address(), "client"); }

  // This call blocks, which works because the bus daemon answers it, not an object on this thread.
  bool hasOwner(const QString& name) { return client().interface()->isServiceRegistered(name).value(); }

  // A method call from the client, answered while this thread keeps serving.
  QDBusMessage call(const QString& iface, const QString& method, const QList<QVariant>& args = {}) {
    auto m = QDBusMessage::createMethodCall(PlayerMpris::kServiceName, PlayerMpris::kObjectPath, iface, method);
    m.setArguments(args);
    // The call has to be asynchronous, since its answer is produced by this same thread inside
    // waitFor. After 5 seconds without an answer it finishes with an error reply, well before
    // waitFor gives up.
    QDBusPendingCall pending = client().asyncCall(m, 5000);
    EXPECT_TRUE(waitFor([&] { return pending.isFinished(); })) << method.toStdString();
    return pending.reply();
  }
  QVariant property(const QString& iface, const QString& name) {
    QDBusMessage r = call("org.freedesktop.DBus.Properties", "Get", {iface, name});
    EXPECT_EQ(r.type(), QDBusMessage::ReplyMessage) << name.toStdString() << " " << r.errorMessage().toStdString();
    if (r.arguments().isEmpty()) return {};
    // Get wraps each value in a D-Bus variant, which is taken off here so that callers see the
    // plain value.
    return r.arguments().at(0).value<QDBusVariant>().variant();
  }
  QString status() { return property(kPlayer, "PlaybackStatus").toString(); }
  qlonglong position() { return property(kPlayer, "Position").toLongLong(); }
  // A map inside a variant arrives still marshalled as a QDBusArgument, so it needs qdbus_cast and
  // not a plain toMap().
  QVariantMap metadata() { return qdbus_cast<QVariantMap>(property(kPlayer, "Metadata").value<QDBusArgument>()); }
  // Sends a command, checks it was answered, then lets the main executor run it.
  void command(const QString& method, const QList<QVariant>& args = {}) {
    QDBusMessage r = call(kPlayer, method, args);
    EXPECT_EQ(r.type(), QDBusMessage::ReplyMessage) << method.toStdString() << " " << r.errorMessage().toStdString();
    run();
  }

  testsupport::PrivateBus bus_;
  std::unique_ptr<PlayerMpris> mpris_;
};

}  // namespace

TEST_F(MprisTest, ADesktopClientSeesAndDrivesThePlayer) {
  // Set before the player opens; the same 1.5 is expected below as the published Rate and as the
  // engine's play rate.
  ud().set("qv-rate", 1.5);
  EXPECT_FALSE(hasOwner(PlayerMpris::kServiceName));
  auto it = title("Show 第2集", 590);
  auto vc = open(it);
  ASSERT_TRUE(vc);
  engine->setDuration(600);
  engine->setTime(100);
  engine->setTimeControl(media::TimeControl::playing);
  ASSERT_TRUE(hasOwner(PlayerMpris::kServiceName));
  EXPECT_EQ(mpris_->serviceName(), PlayerMpris::kServiceName);

  // What the player says of itself.
  struct Prop {
    const char* iface;
    const char* name;
    QVariant value;
  };
  const Prop props[] = {
      {kRoot, "Identity", QString("Trovane")},
      {kRoot, "CanQuit", false},
      {kRoot, "CanRaise", false},
      {kRoot, "HasTrackList", false},
      {kRoot, "SupportedUriSchemes", QStringList()},
      {kRoot, "SupportedMimeTypes", QStringList()},
      {kPlayer, "CanGoNext", false},
      {kPlayer, "CanGoPrevious", false},
      {kPlayer, "CanPlay", true},
      {kPlayer, "CanPause", true},
      {kPlayer, "CanSeek", true},
      {kPlayer, "CanControl", true},
      {kPlayer, "PlaybackStatus", QString("Playing")},
      {kPlayer, "Rate", 1.5},
  };
  for (const auto& p : props) {
    QVariant v = property(p.iface, p.name);
    if (p.value.typeId() == QMetaType::QStringList)
      EXPECT_EQ(qdbus_cast<QStringList>(v), p.value.toStringList()) << p.name;
    else
      EXPECT_EQ(v, p.value) << p.name;
  }
  QVariantMap meta = metadata();
  EXPECT_EQ(meta.value("xesam:title").toString(), QString("Show 第2集"));
  // MPRIS counts in microseconds: the engine's 600 seconds become 600000000, and the 590 given to
  // title() does not show.
  EXPECT_EQ(meta.value("mpris:length").toLongLong(), 600000000LL);
  const QString track = meta.value("mpris:trackid").value<QDBusObjectPath>().path();
  EXPECT_EQ(track, PlayerMpris::trackPath(it.id));
  EXPECT_EQ(position(), 100000000LL);

  SignalLog log;
  // The empty service name accepts the signal from any sender, so the subscription doesn't depend
  // on which bus name the player obtained.
  ASSERT_TRUE(client().connect(QString(), PlayerMpris::kObjectPath, "org.freedesktop.DBus.Properties",
                               "PropertiesChanged", &log,
                               SLOT(propertiesChanged(QString, QVariantMap, QStringList))));
  ASSERT_TRUE(client().connect(QString(), PlayerMpris::kObjectPath, kPlayer, "Seeked", &log,
                               SLOT(onSeeked(qlonglong))));

  // Play/pause: the status follows and is signalled; the rate stays nonzero.
  command("PlayPause");
  EXPECT_EQ(engine->timeControlStatus(), media::TimeControl::paused);
  // The signal travels over the bus separately from the command's reply, so it may not have
  // arrived when command() returns.
  ASSERT_TRUE(waitFor([&] { return !log.changes.empty(); }));
  EXPECT_EQ(log.changes.back().value("PlaybackStatus").toString(), QString("Paused"));
  // MPRIS leaves Position out of change signals; clients work it out from the rate and hear of
  // jumps through Seeked.
  EXPECT_FALSE(log.changes.back().contains("Position"));
  EXPECT_EQ(status(), QString("Paused"));
  EXPECT_EQ(property(kPlayer, "Rate").toDouble(), 1.5);

  // Seek moves by its offset; the new position is announced.
  struct Move {
    const char* method;
    QList<QVariant> args;
    double expect;  // the engine's time afterwards
  };
  // The rows build on each other: 100 + 30 = 130, then 130 - 10 = 120. SetPosition is ignored for
  // another track's id, for a negative position and for 601 seconds, which is past the 600-second
  // end, so those three rows stay at 50.
  const Move moves[] = {
      {"Seek", {qlonglong(30000000)}, 130},
      {"Seek", {qlonglong(-10000000)}, 120},
      {"Seek", {qlonglong(0)}, 120},
      {"SetPosition", {QVariant::fromValue(QDBusObjectPath(track)), qlonglong(50000000)}, 50},
      {"SetPosition", {QVariant::fromValue(QDBusObjectPath("/org/trovane/track/other")), qlonglong(80000000)}, 50},
      {"SetPosition", {QVariant::fromValue(QDBusObjectPath(track)), qlonglong(-1)}, 50},
      {"SetPosition", {QVariant::fromValue(QDBusObjectPath(track)), qlonglong(601000000)}, 50},
      {"SetPosition", {QVariant::fromValue(QDBusObjectPath(track)), qlonglong(420500000)}, 420.5},
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(std::string(m.method) + " to " + std::to_string(m.expect));
    // Counted before the command, because the signal can already arrive while command() is
    // processing events.
    const size_t seeked = log.seeked.size();
    const bool moved = std::fabs(engine->currentTime() - m.expect) > 1e-9;
    command(m.method, m.args);
    EXPECT_DOUBLE_EQ(engine->currentTime(), m.expect);
    EXPECT_EQ(position(), std::llround(m.expect * 1e6));
    // Rows that leave the time as it was are not waited on, since no Seeked needs to follow them.
    if (moved) {
      ASSERT_TRUE(waitFor([&] { return log.seeked.size() > seeked; }));
      EXPECT_EQ(log.seeked.back(), std::llround(m.expect * 1e6));
    }
  }

  // Playing again: the position runs on at the rate between publications.
  command("Play");
  EXPECT_EQ(status(), QString("Playing"));
  EXPECT_FLOAT_EQ(engine->lastPlayRate, 1.5f);
  wait(2);
  // Two seconds at rate 1.5 add 3 seconds of media time, so 420.5 becomes 423.5.
  EXPECT_EQ(position(), std::llround((420.5 + 3) * 1e6));
  // Stop only pauses and the player stays open. The Pause after it must leave the engine paused,
  // unlike PlayPause, which would toggle it.
  command("Stop");
  EXPECT_EQ(engine->timeControlStatus(), media::TimeControl::paused);
  command("Pause");
  EXPECT_EQ(engine->timeControlStatus(), media::TimeControl::paused);
  // Not offered: these do nothing.
  for (const char* m : {"Next", "Previous"}) command(m);
  EXPECT_EQ(vc->item().id, it.id);

  // Leaving the player takes the service off the bus.
  host.dismiss(*vc);
  EXPECT_FALSE(hasOwner(PlayerMpris::kServiceName));
  EXPECT_TRUE(mpris_->serviceName().isEmpty());
}

TEST_F(MprisTest, TheInterfacesDescribeThemselves) {
  auto vc = open(title("T", 600));
  ASSERT_TRUE(vc);
  QDBusMessage r = call("org.freedesktop.DBus.Introspectable", "Introspect");
  ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage);
  const QString xml = r.arguments().value(0).toString();
  // Fragments are matched so that the order of the elements is free. Some stop before the closing
  // bracket, which leaves room for further attributes or child elements. In the type codes, x is a
  // 64-bit integer, o an object path and a{sv} a map from string to variant.
  for (const char* part : {
           "<interface name=\"org.mpris.MediaPlayer2\">",
           "<interface name=\"org.mpris.MediaPlayer2.Player\">",
           "<method name=\"PlayPause\"",
           "<method name=\"Seek\">",
           "<arg name=\"Offset\" type=\"x\" direction=\"in\"/>",
           "<method name=\"SetPosition\">",
           "<arg name=\"TrackId\" type=\"o\" direction=\"in\"/>",
           "<signal name=\"Seeked\">",
           "<property name=\"Metadata\" type=\"a{sv}\" access=\"read\"",
           "<property name=\"Position\" type=\"x\" access=\"read\"/>",
           "<property name=\"PlaybackStatus\" type=\"s\" access=\"read\"/>",
       })
    EXPECT_TRUE(xml.contains(part)) << part;
}

TEST_F(MprisTest, AnotherCopyHoldingTheNameGetsAnInstanceName) {
  QDBusConnection other = QDBusConnection::connectToBus(bus_.address(), "other");
  // The plain name has to be taken before open(), because the player claims its name while
  // opening.
  ASSERT_TRUE(other.registerService(PlayerMpris::kServiceName));
  auto vc = open(title("T", 600));
  // The process id keeps the fallback name distinct between copies running at the same time.
  const QString instance = QString(PlayerMpris::kServiceName) + ".instance" + QString::number(::getpid());
  EXPECT_EQ(mpris_->serviceName(), instance);
  EXPECT_TRUE(hasOwner(instance));
  host.dismiss(*vc);
  EXPECT_FALSE(hasOwner(instance));
  EXPECT_TRUE(hasOwner(PlayerMpris::kServiceName));  // the other copy keeps its own
}

TEST_F(MprisTest, WithoutABusNothingHappens) {
  // Nothing listens at this address, so the connection is never established and no name can be
  // registered.
  PlayerMpris none(QDBusConnection::connectToBus("unix:path=/nonexistent/bus", "none"));
  players.ports().nowPlaying = &none;
  auto vc = open(title("T", 600));
  ASSERT_TRUE(vc);
  EXPECT_TRUE(none.serviceName().isEmpty());
  EXPECT_EQ(none.playbackStatus(), QString("Playing"));  // kept, just not offered
  host.dismiss(*vc);
  EXPECT_EQ(none.playbackStatus(), QString("Stopped"));
  // The local object ends with this test, before TearDown runs, so the port must not keep pointing
  // at it.
  players.ports().nowPlaying = nullptr;
  QDBusConnection::disconnectFromBus("none");
}

TEST(MprisTrack, TrackIdsAreValidObjectPaths) {
  // Object paths allow only ASCII letters, digits and underscores between slashes, so every other
  // byte becomes an underscore. "é" is two bytes in UTF-8, which together with the dot gives the
  // three underscores at the end. An empty id still needs one character, because a path element
  // may not be empty.
  struct Case {
    std::string id;
    QString path;
  } cases[] = {
      {"6F9619FF-8B86-D011-B42D-00C04FC964FF", "/org/trovane/track/6F9619FF_8B86_D011_B42D_00C04FC964FF"},
      {"", "/org/trovane/track/_"},
      {"a/b c.é", "/org/trovane/track/a_b_c___"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlayerMpris::trackPath(c.id), c.path) << c.id;
    // QDBusObjectPath drops a malformed path and is left empty, so a non-empty result shows that
    // the path is well formed.
    EXPECT_FALSE(QDBusObjectPath(c.path).path().isEmpty()) << c.id;  // accepted as an object path
  }
}

#include "PlayerMprisTest.moc"
