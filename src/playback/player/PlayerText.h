// Texts and numbers the player reads or shows: the time format and the episode
// number in a title.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Seconds as "m:ss", or "h:mm:ss" from one hour on. "0:00" for negative,
// infinite or not-a-number values; values beyond 999999 hours are shown as
// 999999:59:59.
std::string fmtTime(double seconds);
// A rate or factor in its shortest form ("%g"): 1, 1.25, 0.5.
std::string fmtG(double v);

namespace player {

struct FilesReport;

// What the player says of a title whose files are missing or short, in the
// interface's language: how many pieces and where, and that Resume in the
// library downloads just those.
std::string filesMissingMessage(const FilesReport& report);
// The question asked before such a title plays: its title and buttons.
std::string filesMissingTitle();
std::string filesMissingClose();
std::string filesMissingPlay();

// An episode number found in a title, and the title without the marker.
struct EpisodeKey {
  std::string base;
  std::int64_t n = 0;
  bool operator==(const EpisodeKey&) const = default;
};

// Tries, in this order and on the first match in the whole title: a number
// between 第 and one of 集话話期 (blanks allowed around it), a number after a
// word-initial E or EP (any case), and a number at the very end. The first rule
// whose number parses as a 64-bit decimal decides; the base is the title with
// the whole match removed, trimmed of white space at both ends. Digits,
// blanks and word boundaries follow the Unicode rules.
std::optional<EpisodeKey> episode(std::string_view title);

}  // namespace player
