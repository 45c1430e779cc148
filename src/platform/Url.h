// Addresses: one strict parser of absolute and relative references and their
// resolution against a base address (RFC 3986), the http/https rule every
// request of the application follows, the origin of a page address, and the
// looser checks of what merely looks like an address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plat {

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
std::optional<UrlParts> parseUrl(std::string_view ref);

// The absolute address of `ref` relative to the absolute address `base`. When
// `ref` does not parse as it is, it is percent-encoded (every byte outside the
// fragment character set, '%' included) and tried once more. Absent when it still
// does not parse or when `base` is not absolute.
std::optional<std::string> resolveUrl(std::string_view ref, std::string_view base);

// Percent-encodes every byte outside RFC 3986's fragment set (unreserved,
// sub-delims, ':', '@', '/', '?').
std::string encodeFragmentSet(std::string_view s);

// True for an absolute http or https address with a host: the only addresses
// the application ever requests.
bool isHttpUrl(std::string_view url);

// The scheme of text that starts like an absolute address (a letter, then
// letters, digits, '+', '-', '.', then ':'), lower-cased; empty otherwise.
std::string urlScheme(std::string_view url);

// Loose forms, for stored and handed-over addresses:
// a scheme, ':' and a rest without blanks or control characters;
bool isAbsoluteUrl(std::string_view url);
// not empty, printable ASCII only, none of '"', '<', '>', '\', '^', '`', '{', '|', '}'.
bool parsesAsUrl(std::string_view url);

// scheme "://" host of an absolute address with a host (scheme lower-cased, the
// port and user info left out); nothing otherwise. The host keeps only
// characters a host can hold, so nothing can leak into a header made from it.
std::optional<std::string> urlOrigin(std::string_view url);

}  // namespace plat
