// Ready-made ports for the player: the loopback file server behind the
// player's server port, and headless media engines from an engine source (the
// window host installs engines that draw).
#pragma once

#include "playback/player/PlayerPorts.h"

class LocalServer;
namespace media {
class EngineSource;
}

namespace player {

// The loopback server as the player reaches it.
class LoopbackServerPort final : public Server {
 public:
  explicit LoopbackServerPort(LocalServer& server) : server_(server) {}
  void start() override;
  void ensureReady(const std::string& path, std::function<void(int)> done) override;
  int port() const override;
  void revalidate() override;
  std::vector<std::string> requestHeaders() const override;

 private:
  LocalServer& server_;
};

// Engines from `engines` without a window that send `server`'s request
// headers (both outlive the factory).
EngineFactory headlessEngines(const Server& server, media::EngineSource& engines);

}  // namespace player
