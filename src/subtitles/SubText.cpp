/*
 * Splits UTF-8 text into grapheme clusters, counts them and joins a range of them back into a
 * string, with a shortcut past ICU for ASCII text.
 */
#include "subtitles/SubText.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace subtext {

namespace {
// Break iterators are not thread-safe; keep one per thread.
icu::BreakIterator* characterIterator() {
  // The initialiser runs once per thread, so a failed creation leaves that thread on the code
  // point fallback for good.
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> b(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) b.reset();
    return b;
  }();
  return it.get();
}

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
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  icu::BreakIterator* bi = characterIterator();
  if (!bi) {  // no ICU data: fall back to code points
    for (int32_t i = 0; i < u.length();) {
      // Steps over a whole surrogate pair, so a character outside the BMP moves the index by 2.
      int32_t n = u.moveIndex32(i, 1);
      std::string s;
      u.tempSubStringBetween(i, n).toUTF8String(s);
      out.push_back(std::move(s));
      i = n;
    }
    return out;
  }
  // ICU reads u in place, so u must stay unchanged during the loop.
  bi->setText(u);
  int32_t start = bi->first();
  // Boundaries are UTF-16 offsets: "e" plus U+0301 gives 0 and 2, hence one cluster.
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
  // An end past the list is clamped: of 3 clusters, 1 to 9 joins the last two.
  for (std::size_t i = from; i < to && i < clusters.size(); ++i) s += clusters[i];
  return s;
}

}  // namespace subtext
