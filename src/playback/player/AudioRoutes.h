// The audio output menu: the sound server's outputs (PulseAudio or PipeWire
// sinks, by their descriptions), the one in use ticked, after "auto" (the
// system's default output). The engine's other devices (ALSA plugins, JACK,
// OSS, SDL) are not offered.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "playback/engine/MediaEngine.h"
#include "playback/player/PlayerPorts.h"

namespace player {

// The sound server's outputs among the engine's devices: PipeWire's sinks
// when it lists any (it serves the PulseAudio ones too), else PulseAudio's.
std::vector<media::MediaPlayer::AudioDevice> soundServerOutputs(
    const std::vector<media::MediaPlayer::AudioDevice>& devices);

// Whether choosing makes sense: the sound server offers an output.
bool hasAudioChoice(const std::vector<media::MediaPlayer::AudioDevice>& devices);

MenuSpec audioRouteMenu(const std::vector<media::MediaPlayer::AudioDevice>& devices, const std::string& current,
                        const std::function<void(const std::string& name)>& choose);

}  // namespace player
