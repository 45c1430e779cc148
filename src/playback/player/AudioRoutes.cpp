// The sound server's sinks picked from the engine's devices, and the output menu made from them.
#include "playback/player/AudioRoutes.h"

#include "platform/Shared.h"

namespace player {

namespace {
// "<server>/<sink>" with a sink name; the bare "<server>" entry is the server's default.
bool sinkOf(const std::string& name, const std::string& server) {
  return name.size() > server.size() + 1 && name.compare(0, server.size(), server) == 0 &&
         name[server.size()] == '/';
}
}  // namespace

std::vector<media::MediaPlayer::AudioDevice> soundServerOutputs(
    const std::vector<media::MediaPlayer::AudioDevice>& devices) {
  for (const char* server : {"pipewire", "pulse"}) {
    std::vector<media::MediaPlayer::AudioDevice> out;
    for (const auto& d : devices)
      if (sinkOf(d.name, server)) out.push_back(d);
    if (!out.empty()) return out;
  }
  return {};
}

bool hasAudioChoice(const std::vector<media::MediaPlayer::AudioDevice>& devices) {
  return !soundServerOutputs(devices).empty();
}

MenuSpec audioRouteMenu(const std::vector<media::MediaPlayer::AudioDevice>& devices, const std::string& current,
                        const std::function<void(const std::string&)>& choose) {
  MenuSpec menu{L("声音输出", "Sound output"), {}};
  auto add = [&](const std::string& name, const std::string& title) {
    menu.actions.push_back({title, "", false, name == current, [choose, name] { choose(name); }});
  };
  add("auto", L("系统默认", "System default"));
  for (const auto& d : soundServerOutputs(devices))
    add(d.name, d.description.empty() ? d.name.substr(d.name.find('/') + 1) : d.description);
  return menu;
}

}  // namespace player
