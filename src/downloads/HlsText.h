// Small hand-written scanners for playlist text and addresses. No regular
// expressions: playlists come from the network and every scanner here runs in
// one pass over its input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hls {

// Splits at every line-break character (LF, VT, FF, CR, U+0085, U+2028,
// U+2029); a CR LF pair gives an empty piece between the two.
std::vector<std::string_view> splitLines(std::string_view text);

// The same pieces, one at a time, without a list of them:
// `for (std::string_view line : hls::Lines(text))`.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  class iterator {
   public:
    iterator() = default;
    explicit iterator(std::string_view text) : text_(text), done_(false) { find(); }
    std::string_view operator*() const { return text_.substr(start_, end_ - start_); }
    iterator& operator++();
    bool operator==(const iterator& o) const { return done_ == o.done_; }

   private:
    void find();
    std::string_view text_;
    size_t start_ = 0, end_ = 0, next_ = 0;
    bool last_ = false, done_ = true;
  };
  iterator begin() const { return iterator(text_); }
  iterator end() const { return iterator(); }

 private:
  std::string_view text_;
};

// Drops spaces and tabs (U+0009 and the Unicode space separators, in UTF-8)
// at both ends.
std::string_view trimBlanks(std::string_view s);

// The value of attribute `name` in a tag line: the first place where `name`
// stands at the start of the line or right after ':' or ',' and is followed by
// '='. The value is a double-quoted text (returned without its quotes) or the
// text up to the next comma (possibly empty). Absent when the name is not there.
std::optional<std::string> attr(std::string_view line, std::string_view name);

// Replaces every `URI=<value>` of the line (the value a quoted text or the text
// up to the next comma) by `URI="<local>"`.
std::string replaceUri(std::string_view line, std::string_view local);

// Removes every `<name>=<value>` attribute (matched as in attr) from a tag line,
// with the comma that joined it to its neighbours. No match is left in the
// result, not even one that a removal brings next to a ':' or ','.
std::string removeAttr(std::string_view line, std::string_view name);

// Whether a tag line names a resource by an attribute: "URI", a name ending
// in "-URI" (SERVER-URI, X-ASSET-URI) or "X-ASSET-LIST".
bool hasAddressAttr(std::string_view line);
// The line without any such attribute; `fallback` when one cannot be taken
// out cleanly (a name that only stands inside a quoted value).
std::string removeAddressAttrs(std::string_view line, std::string_view fallback);

// How many times `name=` stands in the line where attr would look for it.
size_t attrCount(std::string_view line, std::string_view name);

// An optional sign followed by decimal digits only, in range.
std::optional<std::int64_t> parseInteger(std::string_view s);
// A decimal floating-point number as a whole (optional sign, digits, fraction,
// exponent; "inf" and "nan" are read too). Absent when the text is not one.
std::optional<double> parseDouble(std::string_view s);

// The duration of an "#EXTINF:" line's value (the text after the colon): the
// first non-empty comma piece, trimmed, read as a number; 0 when there is no
// piece, when it does not read as a number as a whole, or when the number is
// not finite (an infinite duration would make the library unsavable) or
// negative (a title cannot last less than nothing).
double extinfSeconds(std::string_view value);

// An "#EXT-X-BYTERANGE" value "<length>[@<offset>]".
struct ByteRange {
  std::int64_t length = 0;
  std::optional<std::int64_t> offset;
};
std::optional<ByteRange> parseByteRange(std::string_view value);

}  // namespace hls
