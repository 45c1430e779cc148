// The preferences the base layer itself reads, one typed row each.
#pragma once

#include "platform/Preference.h"

namespace plat::prefs {

// The script side's settings: one dictionary it reads and writes whole. Its
// language field ("zh", "en", else the system's languages) picks the
// language of the interface.
constexpr DictPref kScriptSettings{"qv.prefs"};
constexpr const char* kLanguageField = "lang";

}  // namespace plat::prefs
