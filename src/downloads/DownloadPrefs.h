// The download settings, one typed row each (key as stored, default, range).
#pragma once

#include <cstdint>

#include "downloads/BGSession.h"
#include "downloads/DownloadRules.h"
#include "downloads/Planner.h"
#include "platform/Preference.h"

namespace dlprefs {

using plat::BoolPref;
using plat::DoublePref;
using plat::TextPref;

// Size and time limits: any stored number of at least `min` (capped at `max`
// so it converts safely); anything else, including a number below 1, gives
// the default.
constexpr DoublePref kMaxPlaylistBytes{Planner::kMaxPlaylistBytesKey,
                                       static_cast<double>(Planner::kDefaultMaxPlaylistBytes),
                                       DoublePref::Read::strict, 1.0, 9.0e18};
constexpr DoublePref kFetchDeadlineMs{Planner::kFetchDeadlineKey,
                                      static_cast<double>(Planner::kDefaultFetchDeadlineMs),
                                      DoublePref::Read::strict, 1.0, 1.0e12};
constexpr DoublePref kMaxSegmentBytes{BGSession::kMaxSegmentBytesKey,
                                      static_cast<double>(BGSession::kDefaultMaxSegmentBytes),
                                      DoublePref::Read::strict, 1.0, 9.0e18};
// Whether each written segment is flushed to disk (absent: yes).
constexpr BoolPref kSyncSegments{BGSession::kSyncSegmentsKey, true, BoolPref::Read::coerce};

// The site origin requests of a page without one are made from: an https
// origin exactly as written, else the built-in one.
constexpr TextPref kDefaultOrigin{dlrules::kDefaultOriginKey, dlrules::kDefaultOrigin, dlrules::isHttpsOrigin};

// A limit row read as a whole number: the stored value when it is at least
// the row's minimum (capped), else the default.
inline std::int64_t limit(const DoublePref& row) {
  const double d = row.get();
  if (d >= *row.min) return static_cast<std::int64_t>(row.clamp(d));
  return static_cast<std::int64_t>(row.fallback);
}

}  // namespace dlprefs
