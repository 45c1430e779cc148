// The engine's byte-range marker split off an address, and written onto one.
#include "downloads/HlsUrl.h"

#include <cctype>
#include <cstdint>
#include <limits>
#include <vector>

#include "downloads/HlsText.h"

namespace hls {

// Writes a byte range onto an address as a fragment and reads it back; splitRange returns the
// address whole, with no range, when the marker does not parse.
RangedUrl splitRange(std::string_view url) {
  RangedUrl out{std::string(url), std::nullopt};
  const size_t hash = url.rfind("#bytes=");
  if (hash == std::string_view::npos) return out;
  const std::string_view spec = url.substr(hash + 7);
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return out;
  const auto first = parseInteger(spec.substr(0, dash));
  const auto last = parseInteger(spec.substr(dash + 1));
  // The piece's length, last - first + 1, must fit as well.
  if (!first || !last || *first < 0 || *last < *first || *last == std::numeric_limits<std::int64_t>::max())
    return out;
  // parseInteger accepts a sign, so "+0-5" and "0-+5" get this far; both numbers were read, so
  // neither index is past the end.
  if (spec[0] == '+' || spec[0] == '-' || spec[dash + 1] == '+' || spec[dash + 1] == '-')
    return out;
  out.url = std::string(url.substr(0, hash));
  out.range = std::make_pair(static_cast<long long>(*first), static_cast<long long>(*last));
  return out;
}

std::string withRange(std::string_view url, long long first, long long last) {
  // An old fragment is dropped first: "a.ts#x" with 0 and 99 gives "a.ts#bytes=0-99". Without a
  // '#', npos keeps the whole address.
  std::string base(url.substr(0, url.find('#')));
  return base + "#bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

}  // namespace hls
