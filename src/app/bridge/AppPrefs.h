// The shell's own preferences, one typed row each (key as stored, default).
#pragma once

#include <string>

#include "platform/Preference.h"

namespace appprefs {

using plat::TextPref;

// Test hook: the window is saved to this file once the script application
// has started and drawn.
constexpr TextPref kScreenshot{"qvScreenshot"};

// Test hooks handed to the script side as they are (empty when unset): the
// field of its debug settings and the row it is read from.
struct ScriptDebugRow {
  const char* field;
  TextPref row;
};
constexpr ScriptDebugRow kScriptDebug[] = {
    {"testEp", {"qvTestEp"}},       {"testTitle", {"qvTestTitle"}}, {"testGroup", {"qvTestGroup"}},
    {"testShow", {"qvTestShow"}},   {"startTab", {"qvStartTab"}},   {"testDetail", {"qvTestDetail"}},
};

}  // namespace appprefs
