// Addresses as playlists use them: parsing of absolute and relative references
// and their resolution against a base address (RFC 3986, section 5).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hls {

// The five parts of a reference; absent parts are not the same as empty ones
// ("a?" has an empty query, "a" none).
struct UrlParts {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  std::string str() const;
  // The host of the authority (no user info, no port), lower-cased.
  std::string host() const;
};

// Splits a reference into its parts when every character is one that a
// reference may hold (RFC 3986: unreserved, reserved, '%' with two hex digits)
// and a scheme, when present, is well formed. Absent otherwise.
std::optional<UrlParts> parseReference(std::string_view ref);

// The absolute address of `ref` relative to the absolute address `base`. When
// `ref` does not parse as it is, it is percent-encoded (every byte outside the
// fragment character set, '%' included) and tried once more. Absent when it still
// does not parse or when `base` is not absolute.
std::optional<std::string> resolve(std::string_view ref, std::string_view base);

// Percent-encodes every byte outside RFC 3986's fragment set (unreserved,
// sub-delims, ':', '@', '/', '?').
std::string encodeFragmentSet(std::string_view s);

// True for an absolute http or https address with a host: the only addresses
// the download engine ever requests.
bool isFetchable(std::string_view url);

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
