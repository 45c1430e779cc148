/*
 * Turns the media engine's list of audio outputs into a menu whose entries pass the picked
 * output's name to the caller's function.
 */
#include "playback/AudioRoutes.h"

#include "platform/Shared.h"

namespace player {

bool hasAudioChoice(const std::vector<media::MediaPlayer::AudioDevice>& devices) {
  for (const auto& d : devices)
    if (d.name != "auto") return true;
  return false;
}

MenuSpec audioRouteMenu(const std::vector<media::MediaPlayer::AudioDevice>& devices, const std::string& current,
                        const std::function<void(const std::string&)>& choose) {
  MenuSpec menu{L("声音输出", "Sound output"), {}};
  auto add = [&](const std::string& name, const std::string& title) {
    // The entry keeps its own copies of choose and name, since it can be picked long after this
    // call has returned.
    menu.actions.push_back({title, "", false, name == current, [choose, name] { choose(name); }});
  };
  add("auto", L("系统默认", "System default"));
  for (const auto& d : devices) {
    if (d.name == "auto") continue;
    add(d.name, d.description.empty() ? d.name : d.description);
  }
  return menu;
}

}  // namespace player
