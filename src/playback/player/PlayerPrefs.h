// The player's preferences, one typed row each (key as stored, default, range).
#pragma once

#include <limits>
#include <vector>

#include "platform/Preference.h"

namespace player::prefs {

using plat::BoolPref;
using plat::DoublePref;
using plat::NumbersPref;

// Playback speed started from at every title; a stored value that is not a
// positive finite number reads as 1.
constexpr DoublePref kRate{"qv-rate", 1.0};
// Picture brightness, kept in steps of 0.05 within [0.3, 2]; 1 is not stored.
constexpr DoublePref kBrightness{"macVideoBrightnessV1", 1.0, DoublePref::Read::strict, 0.3, 2.0};
// Desktop volume in [0, 1]; absent (NaN) leaves the engine's own volume.
constexpr DoublePref kVolume{"macPlayerVolumeV1", std::numeric_limits<double>::quiet_NaN(),
                             DoublePref::Read::strict, 0.0, 1.0};
// Whether the long-press tip of the subtitle button was shown already.
constexpr BoolPref kLongPressTipShown{"subs-longpress-tip", false, BoolPref::Read::coerce};

// Where the subtitle box was dragged to: its centre as fractions (x, y) of
// the area it may be placed in, each in [0, 1].
constexpr NumbersPref kSubtitlePosition{"macSubtitlePositionV1", 2, 2, 0.0, 1.0};
// Per series (the key is this followed by the series's group or id): the
// intro's end and the outro's length in seconds; anything but a list of
// numbers is as if unset.
constexpr NumbersPref kSkipTimes{"skip-"};

}  // namespace player::prefs
