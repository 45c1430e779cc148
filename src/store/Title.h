// What the other subsystems (the subtitle pipeline, the player) read of one
// title of the library. The download engine makes it from its records in one
// place (titleOf in downloads/DownloadRecords.h); the readers never see those.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace store {

struct Title {
  std::string id;       // canonical upper-case UUID: names the title's folder
  std::string title;
  std::string pageURL;  // may be empty
  bool done = false;    // fully downloaded
  double duration = 0;  // seconds
  std::optional<std::string> group;
  std::optional<std::string> groupTitle;
  std::optional<std::string> episode;
  std::optional<std::int64_t> episodeOrder;
  std::optional<std::string> poster;
  std::optional<std::string> audioLang;
};

}  // namespace store
