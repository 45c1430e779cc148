// The subtitle subsystem's numeric preferences, one typed row each (key as
// stored, default). Text-valued settings (repositories, file names, digests,
// the test hooks' titles) are read by key where they are used.
#pragma once

#include "platform/Preference.h"

namespace subprefs {

using IntPref = plat::Preference<long long>;
using DoublePref = plat::Preference<double>;

// The byte sizes pinned for the speech model and the voice-activity model; a
// value of 0 or below keeps the built-in size.
constexpr IntPref kSpeechModelSize{"speech-model-size", 0, IntPref::Read::coerce};
constexpr IntPref kSpeechVadSize{"speech-vad-size", 0, IntPref::Read::coerce};
// Test hook: the position the generated title is played from (0: not played).
constexpr DoublePref kTestPlayAt{"qvTestPlayAt", 0.0, DoublePref::Read::coerce};

}  // namespace subprefs
