// The playlist scanners: lines, attributes read and rewritten, numbers, durations and byte ranges.
#include "downloads/HlsText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace hls {

namespace {

// Length in bytes of the line break starting at i, or 0.
size_t lineBreakAt(std::string_view t, size_t i) {
  const auto c = static_cast<unsigned char>(t[i]);
  if (c >= 0x0A && c <= 0x0D) return 1;
  if (c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x80) {
    const auto c2 = static_cast<unsigned char>(t[i + 2]);
    if (c2 == 0xA8 || c2 == 0xA9) return 3;
  }
  return 0;
}

// Length in bytes of the blank (tab or Unicode space separator) starting at i, or 0.
size_t blankAt(std::string_view t, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(t[k]); };
  const size_t left = t.size() - i;
  const unsigned char c = b(i);
  if (c == ' ' || c == '\t') return 1;
  if (c == 0xC2 && left >= 2 && b(i + 1) == 0xA0) return 2;                       // U+00A0
  if (c == 0xE1 && left >= 3 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;   // U+1680
  if (c == 0xE2 && left >= 3) {
    if (b(i + 1) == 0x80 && ((b(i + 2) >= 0x80 && b(i + 2) <= 0x8A) || b(i + 2) == 0xAF))
      return 3;                                                                    // U+2000-200A, U+202F
    if (b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;                           // U+205F
  }
  if (c == 0xE3 && left >= 3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;   // U+3000
  return 0;
}

// Length of the blank that ends at position `end` (exclusive), or 0.
size_t blankEndingAt(std::string_view t, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len)
    if (blankAt(t, end - len) == len) return len;
  return 0;
}

// The end of an attribute value starting at `v`: a quoted text with both quotes
// when it closes, otherwise up to the next comma.
size_t valueEnd(std::string_view line, size_t v) {
  if (v < line.size() && line[v] == '"') {
    const size_t close = line.find('"', v + 1);
    if (close != std::string_view::npos) return close + 1;
  }
  const size_t comma = line.find(',', v);
  return comma == std::string_view::npos ? line.size() : comma;
}

// Where `name=` stands at the start of the line or right after ':' or ',',
// looking from `from` on.
size_t findAttrName(std::string_view line, std::string_view name, size_t from = 0) {
  if (name.empty()) return std::string_view::npos;
  for (size_t i = from; i + name.size() < line.size(); ++i) {
    if (i > 0 && line[i - 1] != ':' && line[i - 1] != ',') continue;
    if (line.compare(i, name.size(), name) == 0 && line[i + name.size()] == '=') return i;
  }
  return std::string_view::npos;
}

}  // namespace

void Lines::iterator::find() {
  start_ = next_;
  for (size_t i = start_; i < text_.size();) {
    if (const size_t n = lineBreakAt(text_, i)) {
      end_ = i;
      next_ = i + n;
      return;
    }
    ++i;
  }
  // The piece after the last break (possibly empty) ends the text.
  end_ = next_ = text_.size();
  last_ = true;
}

Lines::iterator& Lines::iterator::operator++() {
  if (last_)
    done_ = true;
  else
    find();
  return *this;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : Lines(text)) out.push_back(line);
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    const size_t n = blankAt(s, b);
    if (!n) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    const size_t n = blankEndingAt(s, e);
    if (!n || e - n < b) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::optional<std::string> attr(std::string_view line, std::string_view name) {
  const size_t at = findAttrName(line, name);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t v = at + name.size() + 1;
  std::string_view value = line.substr(v, valueEnd(line, v) - v);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

std::string replaceUri(std::string_view line, std::string_view local) {
  static constexpr std::string_view kUri = "URI=";
  std::string out;
  out.reserve(line.size() + local.size());
  size_t i = 0;
  while (i < line.size()) {
    const size_t at = line.find(kUri, i);
    if (at == std::string_view::npos) break;
    out.append(line.substr(i, at - i));
    out.append("URI=\"").append(local).append("\"");
    i = valueEnd(line, at + kUri.size());
  }
  if (i < line.size()) out.append(line.substr(i));
  return out;
}

std::string removeAttr(std::string_view line, std::string_view name) {
  // One pass over the line, building the result; a match is `name=` right
  // after the start of the result, a ':' or a ','. Looking at what has been
  // written (not at the input) catches a match that only a removal brings
  // forward, as in `:A=""A=1`, so no occurrence survives.
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    const bool atSeparator = out.empty() || out.back() == ':' || out.back() == ',';
    if (!name.empty() && atSeparator && i + name.size() < line.size() && line.compare(i, name.size(), name) == 0 &&
        line[i + name.size()] == '=') {
      size_t end = valueEnd(line, i + name.size() + 1);
      if (end == line.size() || line[end] == ',') {
        // Drop one joining comma: the one before, else the one after.
        if (!out.empty() && out.back() == ',')
          out.pop_back();
        else if (end < line.size())
          ++end;
      }
      // Otherwise the text after the value is joined to the separator kept
      // before it, and is looked at again from there.
      i = end;
      continue;
    }
    out.push_back(line[i++]);
  }
  return out;
}

namespace {
// The first attribute name that names a resource, or empty.
std::string_view firstAddressAttr(std::string_view line) {
  // Every `NAME=` that stands after ':' or ',' (quotes are not looked into,
  // so a name hidden in a quoted value counts too: dropping more is safe).
  for (size_t i = 0; i < line.size(); ++i) {
    if (i > 0 && line[i - 1] != ':' && line[i - 1] != ',') continue;
    size_t e = i;
    while (e < line.size() && line[e] != '=' && line[e] != ',' && line[e] != ':' && line[e] != '"') ++e;
    if (e == i || e == line.size() || line[e] != '=') continue;
    const std::string_view n = line.substr(i, e - i);
    const auto endsWith = [&](std::string_view suffix) {
      return n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (n == "URI" || endsWith("-URI") || n == "X-ASSET-LIST") return n;
  }
  return {};
}
}  // namespace

bool hasAddressAttr(std::string_view line) { return !firstAddressAttr(line).empty(); }

std::string removeAddressAttrs(std::string_view line, std::string_view fallback) {
  // Only the attribute list after the tag's ':' is edited; the tag stays.
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return hasAddressAttr(line) ? std::string(fallback) : std::string(line);
  std::string attrs(line.substr(colon + 1));
  for (;;) {
    const std::string name(firstAddressAttr(attrs));
    if (name.empty()) break;
    std::string next = removeAttr(attrs, name);
    if (next == attrs) return std::string(fallback);  // nothing came out: it stands in quotes
    attrs = std::move(next);
  }
  std::string out = std::string(line.substr(0, colon + 1)) + attrs;
  // A tag name that itself reads as an address attribute is not kept either.
  return hasAddressAttr(out) ? std::string(fallback) : out;
}

size_t attrCount(std::string_view line, std::string_view name) {
  size_t n = 0;
  for (size_t at = findAttrName(line, name); at != std::string_view::npos; at = findAttrName(line, name, at + 1)) ++n;
  return n;
}

std::optional<std::int64_t> parseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto* end = s.data() + s.size();
  const auto r = std::from_chars(s.data(), end, magnitude, 10);
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parseDouble(std::string_view s) {
  // from_chars takes a leading '-' but not '+'.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  const auto* end = s.data() + s.size();
  const auto r = std::from_chars(s.data(), end, v, std::chars_format::general);
  if (r.ptr != end) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Too large gives an infinity, too small a zero, as the usual readers do.
    const bool hasExp = s.find_first_of("eE") != std::string_view::npos;
    const bool tiny = hasExp && s.find("e-") != std::string_view::npos;
    const bool tinyUpper = hasExp && s.find("E-") != std::string_view::npos;
    if (tiny || tinyUpper) return 0.0;
    return s[0] == '-' ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
  }
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

double extinfSeconds(std::string_view value) {
  std::string_view first = "0";
  size_t i = 0;
  while (i <= value.size()) {
    size_t comma = value.find(',', i);
    if (comma == std::string_view::npos) comma = value.size();
    if (comma > i) {
      first = value.substr(i, comma - i);
      break;
    }
    i = comma + 1;
  }
  const auto v = parseDouble(trimBlanks(first));
  if (!v || !std::isfinite(*v) || *v < 0) return 0;
  return *v;
}

std::optional<ByteRange> parseByteRange(std::string_view value) {
  value = trimBlanks(value);
  ByteRange r;
  const size_t at = value.find('@');
  const auto digitsOnly = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  const std::string_view len = value.substr(0, at);
  if (!digitsOnly(len)) return std::nullopt;
  const auto n = parseInteger(len);
  if (!n || *n <= 0) return std::nullopt;
  r.length = *n;
  if (at != std::string_view::npos) {
    const std::string_view off = value.substr(at + 1);
    if (!digitsOnly(off)) return std::nullopt;
    const auto o = parseInteger(off);
    if (!o) return std::nullopt;
    r.offset = *o;
  }
  return r;
}

}  // namespace hls
