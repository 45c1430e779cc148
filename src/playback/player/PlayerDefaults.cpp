// The loopback server behind the player's server port, and the factory of headless engines.
#include "playback/player/PlayerDefaults.h"

#include "playback/server/LocalServer.h"
#include "playback/engine/EngineSource.h"
#include "playback/engine/MediaEngine.h"

namespace player {

// Forwards the player's server calls to the loopback server it holds by reference, and makes
// engines that send that server's access token with their requests.
void LoopbackServerPort::start() { server_.start(); }

void LoopbackServerPort::ensureReady(const std::string& path, std::function<void(int)> done) {
  server_.ensureReady(path, [done = std::move(done)](std::uint16_t port) { done(port); });
}

int LoopbackServerPort::port() const { return server_.port(); }

void LoopbackServerPort::revalidate() { server_.revalidate(); }

std::vector<std::string> LoopbackServerPort::requestHeaders() const {
  return {std::string(LocalServer::kTokenHeader) + ": " + server_.accessToken()};
}

EngineFactory headlessEngines(const Server& server, media::EngineSource& engines) {
  return [&server, &engines](bool preview) {
    media::EngineOptions o;
    o.headless = true;
    o.preview = preview;
    // Read on each call of the factory function, not when it is built, so an engine gets the
    // headers that are valid when it is made.
    o.requestHeaders = server.requestHeaders();
    return engines.make(o);
  };
}

}  // namespace player
