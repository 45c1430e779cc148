// The engine's byte-range marker on addresses. (Addresses themselves are parsed
// and resolved by platform/Url.h.)
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hls {

// Splits the engine's byte-range marker off an address: "<url>#bytes=<first>-<last>"
// gives the address without its fragment and the two offsets. The marker is
// written by the planner for "#EXT-X-BYTERANGE" pieces; a fragment is never sent
// to a server, so the address itself is unchanged.
struct RangedUrl {
  std::string url;
  std::optional<std::pair<long long, long long>> range;  // first and last byte
};
RangedUrl splitRange(std::string_view url);
std::string withRange(std::string_view url, long long first, long long last);

}  // namespace hls
