// Makes the player controllers and keeps the one the user sees (only one
// player exists at a time). Every controller it makes plays in the ports it
// holds; the owner fills them: the application's composition root (the
// server, the library, the subtitles, headless engines) and the window host
// (the window, engines that draw, the media controls, picture in picture), or
// a test with fakes.
// The factory outlives the controllers it makes; at its end the current one
// is torn down.
#pragma once

#include <memory>

#include "playback/player/PlayerPorts.h"
#include "playback/player/PlayerTitle.h"

class PlayerVC;

namespace player {

class PlayerFactory {
 public:
  explicit PlayerFactory(PlayerPorts ports = {});
  ~PlayerFactory();
  PlayerFactory(const PlayerFactory&) = delete;
  PlayerFactory& operator=(const PlayerFactory&) = delete;

  PlayerPorts& ports() { return ports_; }
  const PlayerPorts& ports() const { return ports_; }

  // Plays `item` (starting the server): in the player on screen when there is
  // one (a player in picture in picture stops it first), else in a new player
  // the host shows. Throws std::logic_error when a required port is missing.
  // While the engines are not ready yet (their plugin still opening), the
  // play waits for them on the main executor and this returns at once.
  void present(const Title& item);
  // A new controller playing in these ports (not shown, not current). Throws
  // std::logic_error when a required port is missing.
  std::shared_ptr<PlayerVC> create(const Title& item);
  // The library changed (a title may have been deleted): the current player checks.
  void libraryChanged();
  // The player last presented, until it is torn down.
  std::shared_ptr<PlayerVC> current() const { return current_; }

  // The ports, with the stand-ins of the optional ones.
  Host* host() const { return ports_.host; }
  Server& server() const;
  Library& library() const;
  NowPlayingPort& nowPlaying() const;
  SubtitlePort& subtitles() const;
  PictureInPicture* pictureInPicture() const { return ports_.pictureInPicture; }

 private:
  friend class ::PlayerVC;
  void requirePorts() const;
  void presentNow(const Title& item);
  // A torn-down controller stops being the current one.
  void tornDown(const PlayerVC& vc);

  PlayerPorts ports_;
  std::shared_ptr<PlayerVC> current_;
  // Plays waiting for the engines hold it weakly.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace player
