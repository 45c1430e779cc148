// The player's real surroundings: the loopback server, the download library and
// a headless media engine (the screen installs one that draws).
#pragma once

#include "playback/PlayerVC.h"

namespace player {

Server& defaultServer();
Library& defaultLibrary();
const PlayerVC::EngineFactory& defaultEngineFactory();

}  // namespace player
