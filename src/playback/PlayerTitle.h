// What the player knows of one title of the library. The application fills it
// from its download records; the player never sees those.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace player {

struct Title {
  std::string id;  // names the title's folder in the store
  std::string title;
  std::string pageURL;  // may be empty
  bool done = false;  // fully downloaded: only such titles are offered as the next one
  double duration = 0;  // seconds
  std::optional<std::string> group;
  std::optional<std::string> groupTitle;
  std::optional<std::string> episode;
  std::optional<std::int64_t> episodeOrder;
  std::optional<std::string> audioLang;
};

}  // namespace player
