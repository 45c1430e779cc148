// Controllers made over the factory's ports; the current one reloaded, replaced or ended.
#include "playback/player/PlayerFactory.h"

#include <stdexcept>

#include "playback/player/PlayerVC.h"
#include "playback/player/SubtitlePort.h"

namespace player {
namespace {

// No media controls: nothing is published, no command arrives.
class SilentNowPlaying final : public NowPlayingPort {
 public:
  void addCommandHandlers(RemoteCommands) override {}
  void removeCommandHandlers() override {}
  void publish(const NowPlayingInfo&) override {}
  void clear() override {}
};

}  // namespace

// Accepts incomplete ports: the owner may fill them later through ports(), and requirePorts checks
// them when a player is asked for.
PlayerFactory::PlayerFactory(PlayerPorts ports) : ports_(std::move(ports)) {}

PlayerFactory::~PlayerFactory() {
  // current_ is emptied first, so a tornDown call during teardown finds nothing to reset, while vc
  // keeps the controller alive.
  if (auto vc = std::move(current_)) vc->teardown();
}

Server& PlayerFactory::server() const { return *ports_.server; }
Library& PlayerFactory::library() const { return *ports_.library; }

NowPlayingPort& PlayerFactory::nowPlaying() const {
  // Stateless, so one stand-in serves every factory.
  static SilentNowPlaying none;
  return ports_.nowPlaying ? *ports_.nowPlaying : none;
}

SubtitlePort& PlayerFactory::subtitles() const {
  // The base port has no subtitles and keeps no state.
  static SubtitlePort none;
  return ports_.subtitles ? *ports_.subtitles : none;
}

void PlayerFactory::requirePorts() const {
  if (!ports_.server || !ports_.library || !ports_.engines)
    throw std::logic_error("the player needs a server, a library and an engine factory");
}

std::shared_ptr<PlayerVC> PlayerFactory::create(const Title& item) {
  requirePorts();
  return std::shared_ptr<PlayerVC>(new PlayerVC(*this, item));
}

void PlayerFactory::present(const Title& item) {
  requirePorts();
  // Comes before the wait, so the server has been told to start by the time the engines are ready.
  server().start();
  if (!ports_.enginesReady) {
    presentNow(item);
    return;
  }
  // The factory may be gone when the engines are ready: lock() then fails and `this` stays
  // untouched. The title is copied because the caller's reference may have ended.
  ports_.enginesReady([this, alive = std::weak_ptr<bool>(alive_), item] {
    if (alive.lock()) presentNow(item);
  });
}

void PlayerFactory::presentNow(const Title& item) {
  // The local copy keeps the controller alive even if stopping or tearing it down resets current_.
  if (auto cur = current_) {
    if (cur->pipActive()) cur->extras().stopPip();
    if (cur->isPresented()) {
      cur->load(item);
      return;
    }
    cur->teardown();
  }
  auto vc = create(item);
  current_ = vc;
  if (ports_.host) ports_.host->present(vc);
}

void PlayerFactory::tornDown(const PlayerVC& vc) {
  // Compares identity, so the late end of a replaced controller does not drop its successor.
  if (current_.get() == &vc) current_.reset();
}

void PlayerFactory::libraryChanged() {
  if (auto vc = current_) vc->libraryChanged();
}

}  // namespace player
