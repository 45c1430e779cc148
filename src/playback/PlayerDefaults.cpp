/*
 * Supplies the stand-by surroundings a player uses when none are installed. Each accessor returns
 * a function-local static, made on the first call and shared by later callers. The server adapter
 * forwards to the one shared LocalServer, while the library and the media controls are empty
 * implementations.
 */
#include "playback/PlayerDefaults.h"

#include "playback/LocalServer.h"
#include "platform/Shared.h"
#include "playback/MpvPlayer.h"

namespace player {
namespace {

class LocalServerGate final : public Server {
 public:
  void start() override { LocalServer::shared().start(); }
  void ensureReady(const std::string& path, std::function<void(int)> done) override {
    // Widens the 16-bit port to the int the interface expects; the callback is moved in because it
    // may run after this call has returned.
    LocalServer::shared().ensureReady(path, [done = std::move(done)](std::uint16_t port) { done(port); });
  }
  int port() const override { return LocalServer::shared().port(); }
  void revalidate() override { LocalServer::shared().revalidate(); }
  std::vector<std::string> requestHeaders() const override {
    // Built anew on each call, so the line carries the token the server reports at that moment.
    return {std::string(LocalServer::kTokenHeader) + ": " + LocalServer::shared().accessToken()};
  }
};

// Until the application installs its library: no titles, the store's folder.
class EmptyLibrary final : public Library {
 public:
  std::vector<player::Title> items() const override { return {}; }
  std::filesystem::path rootDir() const override { return plat::downloadRoot(); }
};

class SilentNowPlaying final : public NowPlayingPort {
 public:
  void addCommandHandlers(RemoteCommands) override {}
  void removeCommandHandlers() override {}
  void publish(const NowPlayingInfo&) override {}
  void clear() override {}
};

}  // namespace

Server& defaultServer() {
  static LocalServerGate gate;
  return gate;
}

Library& defaultLibrary() {
  static EmptyLibrary lib;
  return lib;
}

const PlayerVC::EngineFactory& defaultEngineFactory() {
  static const PlayerVC::EngineFactory make = [](bool preview) -> std::unique_ptr<media::MediaPlayer> {
    MpvPlayer::Options o;
    o.headless = true;
    o.preview = preview;
    // Read when an engine is made, not when the factory is, so each engine gets the current header
    // lines.
    o.requestHeaders = PlayerVC::server().requestHeaders();
    return std::make_unique<MpvPlayer>(o);
  };
  return make;
}

NowPlayingPort& defaultNowPlaying() {
  static SilentNowPlaying none;
  return none;
}

}  // namespace player
