// The MPRIS adaptors, the bus name taken and given up, and the now-playing properties and signals.
#include "playback/screen/PlayerMpris.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QStringList>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

// Shows the playing title to the desktop through MPRIS on a D-Bus connection, by default the
// session bus, and turns calls from there into player commands. Two adaptors on root_ answer the
// bus and forward to PlayerMpris, which holds the state. addCommandHandlers takes a bus name, and
// removeCommandHandlers or the destructor gives it up; signals go out only while a name is held.
// publish stores the latest report with its time, and the position is worked out from those two on
// demand, so no timer runs.
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr double kMinimumRate = 0.5;  // the speed menu's range
constexpr double kMaximumRate = 3.0;

// Seconds to whole microseconds, 1.5 giving 1500000 and a non-finite value 0. The clamp keeps the
// product within 1e18, which a 64-bit integer can hold; llround of a larger one could overflow.
qlonglong micros(double seconds) {
  if (!std::isfinite(seconds)) return 0;
  return static_cast<qlonglong>(std::llround(std::clamp(seconds, -1e12, 1e12) * 1e6));
}

plat::SteadyTime now() { return plat::MainExecutor::main().clock().now(); }

// org.mpris.MediaPlayer2
class RootAdaptor final : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
  Q_PROPERTY(bool CanQuit READ no)
  Q_PROPERTY(bool CanRaise READ no)
  Q_PROPERTY(bool HasTrackList READ no)
  Q_PROPERTY(QString Identity READ identity)
  Q_PROPERTY(QStringList SupportedUriSchemes READ none)
  Q_PROPERTY(QStringList SupportedMimeTypes READ none)
 public:
  explicit RootAdaptor(QObject* root) : QDBusAbstractAdaptor(root) {}
  bool no() const { return false; }
  QString identity() const { return QStringLiteral("Trovane"); }
  QStringList none() const { return {}; }
 public slots:
  // Raise and Quit do nothing, in line with CanRaise and CanQuit, which read false.
  void Raise() {}
  void Quit() {}
};

// org.mpris.MediaPlayer2.Player
class PlayerAdaptor final : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
  Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
  Q_PROPERTY(double Rate READ rate)
  Q_PROPERTY(double MinimumRate READ minimumRate)
  Q_PROPERTY(double MaximumRate READ maximumRate)
  Q_PROPERTY(QVariantMap Metadata READ metadata)
  Q_PROPERTY(double Volume READ volume)
  Q_PROPERTY(qlonglong Position READ position)
  Q_PROPERTY(bool CanGoNext READ no)
  Q_PROPERTY(bool CanGoPrevious READ no)
  Q_PROPERTY(bool CanPlay READ yes)
  Q_PROPERTY(bool CanPause READ yes)
  Q_PROPERTY(bool CanSeek READ yes)
  Q_PROPERTY(bool CanControl READ yes)
 public:
  PlayerAdaptor(QObject* root, PlayerMpris& port) : QDBusAbstractAdaptor(root), port_(port) {}
  QString playbackStatus() const { return port_.playbackStatus(); }
  double rate() const { return port_.rate(); }
  // The range widens to take in the present rate, so Rate never lies outside it: at 0.25 the
  // minimum reads 0.25, at 4 the maximum reads 4.
  double minimumRate() const { return std::min(kMinimumRate, port_.rate()); }
  double maximumRate() const { return std::max(kMaximumRate, port_.rate()); }
  QVariantMap metadata() const { return port_.metadata(); }
  double volume() const { return 1.0; }
  qlonglong position() const { return port_.positionMicros(); }
  bool no() const { return false; }
  bool yes() const { return true; }
 public slots:
  void Play() { port_.play(); }
  void Pause() { port_.pause(); }
  void PlayPause() { port_.playPause(); }
  void Stop() { port_.pause(); }
  // Next and Previous are empty to match CanGoNext and CanGoPrevious, which read false.
  void Next() {}
  void Previous() {}
  void Seek(qlonglong Offset) { port_.seekBy(Offset); }
  void SetPosition(const QDBusObjectPath& TrackId, qlonglong Position) {
    port_.setPosition(TrackId.path(), Position);
  }
  void OpenUri(const QString&) {}
 signals:
  // Declared so that the interface describes it; sendSeeked builds the message itself and does not
  // emit this.
  void Seeked(qlonglong Position);

 private:
  PlayerMpris& port_;
};

}  // namespace

PlayerMpris::PlayerMpris(QObject* parent) : PlayerMpris(QDBusConnection::sessionBus(), parent) {}

PlayerMpris::PlayerMpris(const QDBusConnection& bus, QObject* parent) : QObject(parent), bus_(bus) {
  root_ = new QObject(this);
  // ExportAdaptors finds the adaptors as children of root_, so no pointer to them is kept and
  // root_ deletes them. The object is not on the bus until offer registers it.
  new RootAdaptor(root_);
  new PlayerAdaptor(root_, *this);
}

// Leaves the bus while the members still exist; root_ and its adaptors go later, in QObject's
// destructor.
PlayerMpris::~PlayerMpris() { withdraw(); }

// D-Bus allows only ASCII letters, digits and underscores in a path element, and no empty one.
// Each other byte becomes an underscore: "ep-12" ends in "ep_12", and a two-byte UTF-8 letter
// gives two.
QString PlayerMpris::trackPath(const std::string& id) {
  QString path = QStringLiteral("/org/trovane/track/");
  if (id.empty()) return path + '_';
  for (unsigned char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    path += ok ? QChar(c) : QChar('_');
  }
  return path;
}

// ------------------------------------------------------------ the port

void PlayerMpris::addCommandHandlers(player::RemoteCommands commands) {
  commands_ = std::move(commands);
  // Does nothing when a name is already held, so a second call just replaces the commands.
  offer();
}

void PlayerMpris::removeCommandHandlers() {
  commands_.reset();
  withdraw();
}

void PlayerMpris::publish(const player::NowPlayingInfo& info) {
  // The old values are read before info_ is replaced, because these methods compute from info_.
  const QString oldStatus = playbackStatus();
  const double oldRate = rate();
  const QVariantMap oldMeta = metadata();
  const bool sameTitle = info_ && info_->id == info.id;
  // Where the previous report would put the position now. If it said 10 s at rate 1 five seconds
  // ago, this is 15: a new report of 15.3 passes as normal play, one of 60 sends Seeked with
  // 60000000.
  const double expected = positionSeconds();

  info_ = info;
  publishedAt_ = now();
  // A pause reports rate 0, which is not stored: Rate keeps the last playing speed and only
  // PlaybackStatus tells of the pause.
  if (std::isfinite(info.rate) && info.rate > 0) lastRate_ = info.rate;

  QVariantMap changed;
  if (playbackStatus() != oldStatus) changed["PlaybackStatus"] = playbackStatus();
  if (rate() != oldRate) changed["Rate"] = rate();
  const QVariantMap meta = metadata();
  if (meta != oldMeta) changed["Metadata"] = meta;
  if (!changed.isEmpty()) sendPropertiesChanged(changed);
  // A jump in the middle of a title (a seek, not time passing).
  if (sameTitle && std::fabs(positionSeconds() - expected) > 1.0) sendSeeked(positionMicros());
}

void PlayerMpris::clear() {
  if (!info_) return;
  // Reset before the signal is built, so that it carries "Stopped" and empty metadata. The bus
  // name is kept.
  info_.reset();
  sendPropertiesChanged({{"PlaybackStatus", playbackStatus()}, {"Metadata", metadata()}});
}

// ------------------------------------------------------------ the bus

void PlayerMpris::offer() {
  if (!service_.isEmpty() || !bus_.isConnected()) return;
  // The object is registered before the name, so a client that sees the name appear finds the
  // object there. If neither name can be had, it is unregistered again below.
  if (!bus_.registerObject(kObjectPath, root_, QDBusConnection::ExportAdaptors)) return;
  const QString own = kServiceName;
  // Used when the plain name is taken: process 4321 asks for the same name ending in
  // ".instance4321".
  const QString instance = own + QStringLiteral(".instance") + QString::number(::getpid());
  for (const QString& name : {own, instance}) {
    // Never queued behind the holder: a name we do not get at once is another copy's.
    auto reply = bus_.interface()->registerService(name, QDBusConnectionInterface::DontQueueService,
                                                   QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
      service_ = name;
      return;
    }
  }
  bus_.unregisterObject(kObjectPath);
}

// An empty service_ means nothing is registered, so repeated calls are harmless; clearing it lets
// offer register again.
void PlayerMpris::withdraw() {
  if (service_.isEmpty()) return;
  bus_.unregisterService(service_);
  bus_.unregisterObject(kObjectPath);
  service_.clear();
}

void PlayerMpris::sendPropertiesChanged(const QVariantMap& changed) {
  if (service_.isEmpty()) return;
  QDBusMessage m = QDBusMessage::createSignal(kObjectPath, kPropertiesInterface, "PropertiesChanged");
  // The signal's arguments in their fixed order: the interface, the changed values, and the names
  // of properties invalidated without a value, here none.
  m << QString(kPlayerInterface) << changed << QStringList();
  bus_.send(m);
}

void PlayerMpris::sendSeeked(qlonglong position) {
  if (service_.isEmpty()) return;
  QDBusMessage m = QDBusMessage::createSignal(kObjectPath, kPlayerInterface, "Seeked");
  m << position;
  bus_.send(m);
}

// ------------------------------------------------------------ state

QString PlayerMpris::playbackStatus() const {
  if (!info_) return QStringLiteral("Stopped");
  return info_->rate > 0 ? QStringLiteral("Playing") : QStringLiteral("Paused");
}

double PlayerMpris::rate() const { return lastRate_; }

QVariantMap PlayerMpris::metadata() const {
  QVariantMap m;
  if (!info_) return m;
  m["mpris:trackid"] = QVariant::fromValue(QDBusObjectPath(trackPath(info_->id)));
  m["xesam:title"] = QString::fromStdString(info_->title);
  // Left out when the duration is unknown, so clients do not take it for a title of zero length.
  if (std::isfinite(info_->duration) && info_->duration > 0) m["mpris:length"] = micros(info_->duration);
  return m;
}

// Elapsed time plus the time since the report, scaled by the rate: 10 s reported at rate 1.5 four
// seconds ago gives 16, or 15 if the title lasts 15 s. When paused, nothing is added.
double PlayerMpris::positionSeconds() const {
  if (!info_) return 0;
  double t = std::isfinite(info_->elapsed) ? info_->elapsed : 0;
  if (std::isfinite(info_->rate) && info_->rate > 0)
    t += std::chrono::duration<double>(now() - publishedAt_).count() * info_->rate;
  t = std::max(t, 0.0);
  if (std::isfinite(info_->duration) && info_->duration > 0) t = std::min(t, info_->duration);
  return t;
}

qlonglong PlayerMpris::positionMicros() const { return micros(positionSeconds()); }

// ------------------------------------------------------------ commands

void PlayerMpris::play() {
  if (commands_ && commands_->play) commands_->play();
}

void PlayerMpris::pause() {
  if (commands_ && commands_->pause) commands_->pause();
}

void PlayerMpris::playPause() {
  if (commands_ && commands_->togglePlayPause) commands_->togglePlayPause();
}

// The offset is in microseconds and may be negative: -5000000 becomes skip(-5.0).
void PlayerMpris::seekBy(qlonglong offset) {
  if (offset == 0 || !commands_ || !commands_->skip) return;
  commands_->skip(static_cast<double>(offset) / 1e6);
}

void PlayerMpris::setPosition(const QString& trackId, qlonglong position) {
  if (!info_ || !commands_ || !commands_->changePlaybackPosition) return;
  // Only for the title playing now, and within it.
  if (trackId != trackPath(info_->id) || position < 0) return;
  // Compared in microseconds, so the exact end is still accepted: for a 90 s title 90000000 passes
  // and 90000001 is dropped. With an unknown duration there is no upper limit.
  if (std::isfinite(info_->duration) && info_->duration > 0 && position > micros(info_->duration)) return;
  commands_->changePlaybackPosition(static_cast<double>(position) / 1e6);
}

#include "PlayerMpris.moc"
