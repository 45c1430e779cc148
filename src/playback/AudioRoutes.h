// The audio output menu: the outputs the engine can play to, the one in use
// ticked. "auto" (the system's default output) comes first.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "playback/MediaEngine.h"
#include "playback/PlayerPorts.h"

namespace player {

// Whether choosing makes sense: an output besides the system's default.
bool hasAudioChoice(const std::vector<media::MediaPlayer::AudioDevice>& devices);

MenuSpec audioRouteMenu(const std::vector<media::MediaPlayer::AudioDevice>& devices, const std::string& current,
                        const std::function<void(const std::string& name)>& choose);

}  // namespace player
