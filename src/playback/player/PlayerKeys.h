// The player's keyboard shortcuts as data: nineteen keys, each with its title
// and the command it runs. The screen maps its key events onto player::Key and
// asks matchKey; the controller runs the command (PlayerVC::perform).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace player {

enum class Key { space, left, right, up, down, escape, k, j, l, m, f, n, c, bracketLeft, bracketRight };

enum class KeyAction {
  play,      // play or pause
  back,      // 10 s back
  fwd,       // 10 s forward
  back60,    // 60 s back
  fwd60,     // 60 s forward
  volUp,     // volume + 0.1
  volDown,   // volume - 0.1
  brighter,  // picture brightness + 0.1
  dimmer,    // picture brightness - 0.1
  mute,
  full,      // full screen on or off
  esc,       // leave full screen, or close the player
  next,      // next episode
  subs,      // subtitles on or off
  slower,    // one speed down
  faster,    // one speed up
};

struct KeyCommand {
  Key key;
  bool shift = false;
  std::string title;  // in the UI language
  KeyAction action;
};

// The nineteen commands, in order (titles chosen in the UI language now).
std::vector<KeyCommand> keyCommands();

// The command of a key pressed with Shift or with no modifier; nothing for
// any other key or modifier.
std::optional<KeyAction> matchKey(Key key, bool shift);

}  // namespace player
