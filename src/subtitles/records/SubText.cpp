// Grapheme clusters by ICU's per-thread break iterator, UTF-8 repair and Unicode trimming.
#include "subtitles/records/SubText.h"

#include <memory>

#include <cstdint>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace subtext {

namespace {
// Break iterators are not thread-safe; keep one per thread.
icu::BreakIterator* characterIterator() {
  // Made on the thread's first call and owned by that thread, so the pointer must not be handed to
  // another. A failed creation is kept as null and not tried again.
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> b(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) b.reset();
    return b;
  }();
  return it.get();
}

// True when each byte is a cluster of its own, which lets graphemes and length skip ICU. Any CR
// sends the text the long way, even without an LF.
bool isAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80 || c == '\r') return false;  // CR LF is one cluster
  return true;
}
}  // namespace

std::vector<std::string> graphemes(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  if (isAscii(text)) {
    out.reserve(text.size());
    for (char c : text) out.emplace_back(1, c);
    return out;
  }
  // ICU works in UTF-16, so the offsets below count UTF-16 units, not bytes of the input.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  icu::BreakIterator* bi = characterIterator();
  if (!bi) {  // no ICU data: fall back to code points
    for (int32_t i = 0; i < u.length();) {
      int32_t n = u.moveIndex32(i, 1);
      std::string s;
      u.tempSubStringBetween(i, n).toUTF8String(s);
      out.push_back(std::move(s));
      i = n;
    }
    return out;
  }
  bi->setText(u);
  int32_t start = bi->first();
  // Each pair of neighbouring boundaries encloses one cluster: "e" followed by U+0301 has
  // boundaries 0 and 2 and comes out as one piece.
  for (int32_t end = bi->next(); end != icu::BreakIterator::DONE; start = end, end = bi->next()) {
    std::string s;
    u.tempSubStringBetween(start, end).toUTF8String(s);
    out.push_back(std::move(s));
  }
  return out;
}

std::size_t length(std::string_view text) {
  if (isAscii(text)) return text.size();
  return graphemes(text).size();
}

std::string join(const std::vector<std::string>& clusters, std::size_t from, std::size_t to) {
  std::string s;
  // An end past the last cluster is cut to the size, and a start at or past the end gives an empty
  // string.
  for (std::size_t i = from; i < to && i < clusters.size(); ++i) s += clusters[i];
  return s;
}

}  // namespace subtext

namespace subtext {

std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = b[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF match no branch and leave len at 0, which marks
    // them invalid. 0xC0 and 0xC1 could only start overlong forms.
    if (c < 0x80) len = 1, cp = c;
    else if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    // A sequence cut off by the end of the text fails here, before the loop reads past the buffer.
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid too.
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
               (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      // The bytes E4 BD 41 give one U+FFFD and then "A": the third byte is no continuation, so E4
      // is replaced, BD is skipped with it and 41 is read afresh. A stray continuation byte with
      // no lead gets a U+FFFD of its own.
      out.append("\xEF\xBF\xBD");
      ++i;
      // The continuation bytes of a broken sequence go with it.
      while (i < n && (b[i] & 0xC0) == 0x80 && c >= 0xC0) ++i;
    }
  }
  return out;
}

// Works on byte offsets moved by whole code points: U+3000, a three-byte character and LF make 7
// bytes, from stops at 3 and to at 6.
std::string trimSpace(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = int32_t(text.size());
  int32_t from = 0, to = n;
  while (from < n) {
    int32_t next = from;
    UChar32 c;
    U8_NEXT(s, next, n, c);
    // A negative c means malformed UTF-8, which ends the trimming and stays in the result.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    from = next;
  }
  while (to > from) {
    int32_t prev = to;
    UChar32 c;
    // Bounded below by from, so text that is all white space, already used up by the first loop,
    // gives an empty string.
    U8_PREV(s, from, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    to = prev;
  }
  return std::string(text.substr(std::size_t(from), std::size_t(to - from)));
}

}  // namespace subtext
