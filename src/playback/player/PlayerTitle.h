// What the player knows of one title of the library: the library store's
// title record, which the application fills from the download records (the
// player never sees those). Only done titles are offered as the next one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "store/Title.h"

namespace player {

using Title = store::Title;

// What the library found of a title's files on disk before it plays.
struct FilesReport {
  bool complete = true;
  // False when nothing of it can play: no plan, or no local playlist.
  bool playable = true;
  // Nothing of it is left: its folder is gone (or empty).
  bool folderGone = false;
  std::int64_t segments = 0;         // pieces the title is made of
  std::int64_t missingSegments = 0;  // missing or short
  // Where those pieces lie, in seconds, neighbours joined, in order.
  std::vector<std::pair<double, double>> ranges;
  // Other files missing or short (the local playlist, keys, initialisation segments).
  std::vector<std::string> otherFiles;
};

}  // namespace player
