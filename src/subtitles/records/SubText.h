// Text helpers of the subtitle pipeline: user-perceived characters (extended
// grapheme clusters) of UTF-8 text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace subtext {

// The grapheme clusters of the text, in order (invalid UTF-8 bytes become U+FFFD).
std::vector<std::string> graphemes(std::string_view text);
// Number of grapheme clusters.
std::size_t length(std::string_view text);
// Joins clusters [from, to).
std::string join(const std::vector<std::string>& clusters, std::size_t from, std::size_t to);

}  // namespace subtext

namespace subtext {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string validUtf8(std::string_view text);
// The text without leading and trailing white space and line breaks (Unicode
// white space). Expects valid UTF-8.
std::string trimSpace(std::string_view text);

}  // namespace subtext
