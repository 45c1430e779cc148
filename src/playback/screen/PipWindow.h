// Picture in picture on the desktop: a small window of its own, on top of the
// others and resizable, that takes over the player's video surface (the same
// one, so the engine's drawing goes on without a break) while the full player
// leaves the screen. It has a play/pause button and one that brings the full
// player back; closing it ends the player.
#pragma once

#include <QObject>
#include <QPointer>

#include <memory>

#include "playback/player/PlayerPorts.h"

class PlayerView;
class PlayerWindowHost;
class QWidget;

class PipWindow final : public QObject, public player::PictureInPicture {
  Q_OBJECT
 public:
  explicit PipWindow(PlayerWindowHost& host);
  ~PipWindow() override;

  bool supported() const override;
  bool active() const override;
  void start(const std::shared_ptr<PlayerVC>& vc) override;
  void stop() override;

  // Hands the video surface it shows for this player back (the full player
  // is coming back); null when it holds none for it.
  PlayerView* takeView(const PlayerVC& vc);
  // The floating window while open.
  QWidget* window() const;
  // Its buttons: play/pause and back to the full player.
  void clickPlay();
  void clickRestore();

  class Frame;

 private:
  void restore();
  void closed();
  PlayerWindowHost& host_;
  QPointer<Frame> frame_;
  std::shared_ptr<PlayerVC> vc_;
  bool stopping_ = false;
};
