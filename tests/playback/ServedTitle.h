// One generated title (the longer plain TS one, 16 s) served by a real
// loopback server, listed in a library, for the players of a factory in
// window tests.
#pragma once

#include <memory>
#include <string>

#include "MediaFixtures.h"
#include "PlayerFixture.h"
#include "playback/player/PlayerFactory.h"

namespace testsupport {

struct ServedTitle {
  HlsStore store;
  std::unique_ptr<LocalServer> server;
  std::unique_ptr<player::LoopbackServerPort> gate;
  FakeLibrary library;
  player::Title title;

  explicit ServedTitle(const std::string& name) {
    if (!store.ok) return;
    server = std::make_unique<LocalServer>(store.serverOptions());
    gate = std::make_unique<player::LoopbackServerPort>(*server);
    library.root = store.root();
    title.id = store.longTs;
    title.title = name;
    title.done = true;
    title.duration = 16;
    library.list = {title};
  }
  bool ok() const { return store.ok; }

  // The factory's players reach the server and the library through these.
  void wire(player::PlayerFactory& players) {
    players.ports().server = gate.get();
    players.ports().library = &library;
  }
};

}  // namespace testsupport
