// The player's real surroundings: the loopback server, the download library and
// a headless media engine (the screen installs one that draws) and media
// controls that do nothing (the screen installs the desktop's).
#pragma once

#include "playback/PlayerVC.h"

namespace player {

Server& defaultServer();
Library& defaultLibrary();
const PlayerVC::EngineFactory& defaultEngineFactory();
NowPlayingPort& defaultNowPlaying();

}  // namespace player
