// The desktop's media controls on Linux: an MPRIS service on the session bus.
//
// The service (name "org.mpris.MediaPlayer2.trovane", object
// "/org/mpris/MediaPlayer2") exists while a player has its command handlers:
// addCommandHandlers() takes the name, removeCommandHandlers() gives it up, so
// desktop shells drop the player's entry when the player goes. Another running
// copy of the application holding the name makes this one take
// "org.mpris.MediaPlayer2.trovane.instance<pid>", as MPRIS asks.
//
// Commands: Play, Pause, PlayPause, Stop (pauses), Seek (an offset, moves by
// that many seconds) and SetPosition (only for the current title, within its
// length). Next, Previous, OpenUri, Raise and Quit are offered by the
// interfaces but do nothing (CanGoNext, CanGoPrevious, CanRaise, CanQuit false).
//
// Now playing: Metadata (mpris:trackid from the title's id, mpris:length,
// xesam:title), PlaybackStatus ("Playing", "Paused" when the rate is 0,
// "Stopped" when cleared), Rate (the last rate above 0, as MPRIS keeps the
// rate nonzero and tells a pause by the status), and Position, which follows
// the published elapsed time at the published rate. Changes are signalled with
// PropertiesChanged (never Position) and a jump in position with Seeked.
// Rate, Volume (always 1) and the rest are read-only: the desktop cannot set
// the speed or the volume; MinimumRate and MaximumRate span the speed menu.
//
// Without a session bus everything here silently does nothing. Main thread only.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <optional>

#include "platform/Executor.h"
#include "playback/player/PlayerPorts.h"

class PlayerMpris final : public QObject, public player::NowPlayingPort {
  Q_OBJECT
 public:
  static constexpr const char* kServiceName = "org.mpris.MediaPlayer2.trovane";
  static constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
  static constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";

  // On the session bus.
  explicit PlayerMpris(QObject* parent = nullptr);
  // On the given bus (tests use a private one).
  explicit PlayerMpris(const QDBusConnection& bus, QObject* parent = nullptr);
  ~PlayerMpris() override;

  void addCommandHandlers(player::RemoteCommands commands) override;
  void removeCommandHandlers() override;
  void publish(const player::NowPlayingInfo& info) override;
  void clear() override;

  // The bus name held now (empty while the service is not offered).
  QString serviceName() const { return service_; }

  // The track id of a title: an object path made from its id.
  static QString trackPath(const std::string& id);

  // ---- what the D-Bus interfaces read and call
  QString playbackStatus() const;
  double rate() const;
  QVariantMap metadata() const;
  qlonglong positionMicros() const;
  void play();
  void pause();
  void playPause();
  void seekBy(qlonglong offsetMicros);
  void setPosition(const QString& trackId, qlonglong positionMicros);

 private:
  void offer();
  void withdraw();
  void sendPropertiesChanged(const QVariantMap& changed);
  void sendSeeked(qlonglong positionMicros);
  double positionSeconds() const;

  QDBusConnection bus_;
  QObject* root_ = nullptr;  // the exported object; carries both interfaces
  QString service_;
  std::optional<player::RemoteCommands> commands_;
  std::optional<player::NowPlayingInfo> info_;
  plat::SteadyTime publishedAt_{};
  double lastRate_ = 1.0;
};
