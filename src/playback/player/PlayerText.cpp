// The time and rate formats, and the episode number's three title rules over Unicode text.
#include "playback/player/PlayerText.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "playback/player/PlayerTitle.h"
#include "platform/Shared.h"

// Builds user-facing text from numbers and a file report, and reads an episode number out of a
// title. For titles, the UTF-8 bytes are first decoded into code points paired with byte offsets.
// Each rule scans that form and returns index ranges, and the offsets then turn those ranges back
// into bytes so the marker can be cut from the original string. Nothing is kept between calls.
std::string fmtG(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string fmtTime(double seconds) {
  // Must come before the integer cast below, which is undefined for NaN and for values that int64
  // cannot hold.
  if (!std::isfinite(seconds) || seconds < 0) return "0:00";
  constexpr double kMax = 999999.0 * 3600 + 3599;
  if (seconds > kMax) seconds = kMax;
  // Truncates rather than rounds: 59.9 shows as "0:59", and 3725 becomes "1:02:05".
  auto s = static_cast<std::int64_t>(seconds);
  char buf[48];
  if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%d:%02d", static_cast<int>(s / 60), static_cast<int>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02d:%02d", static_cast<long long>(s / 3600),
                  static_cast<int>((s / 60) % 60), static_cast<int>(s % 60));
  }
  return buf;
}

namespace player {

// Builds both languages side by side so that their parts stay in step, and picks one only at the
// end. A missing folder returns first, whatever the other fields say.
std::string filesMissingMessage(const FilesReport& r) {
  if (r.folderGone)
    return L("这部片的文件已不在它的文件夹里。\n在片库中点击「继续」可重新下载，或点击「删除」将它移除。",
             "This title's files are gone from its folder.\nResume in the library downloads it again; Remove "
             "takes it away.");
  // Applies separately to the time ranges and to the file names; a fifth entry in either list
  // becomes ", …".
  constexpr size_t kRangesShown = 4;
  std::string zh, en;
  if (r.missingSegments > 0) {
    std::string where;
    for (size_t i = 0; i < r.ranges.size() && i < kRangesShown; ++i)
      where += (i ? ", " : "") + fmtTime(r.ranges[i].first) + "–" + fmtTime(r.ranges[i].second);
    if (r.ranges.size() > kRangesShown) where += ", …";
    const std::string n = std::to_string(r.missingSegments), of = std::to_string(r.segments);
    zh = "这部片缺少 " + n + " / " + of + " 段" + (where.empty() ? "" : "（" + where + "）") + "。";
    en = "Part of this title is missing: " + n + " of " + of + " pieces" +
         (where.empty() ? "" : " (" + where + ")") + ".";
  }
  if (!r.otherFiles.empty()) {
    std::string names;
    for (size_t i = 0; i < r.otherFiles.size() && i < kRangesShown; ++i) names += (i ? ", " : "") + r.otherFiles[i];
    if (r.otherFiles.size() > kRangesShown) names += ", …";
    zh += (zh.empty() ? "" : "\n") + std::string("缺失或不完整的文件：") + names + "。";
    en += (en.empty() ? "" : "\n") + std::string("Missing or incomplete: ") + names + ".";
  }
  // Neither missing pieces nor other files were reported, so the message names the download record
  // instead of starting empty.
  if (zh.empty()) {
    zh = "这部片的下载记录（plan.json）缺失或无法读取。";
    en = "This title's download record (plan.json) is missing or unreadable.";
  }
  if (r.playable) {
    zh += "\n在片库中点击「继续」只会重新下载缺少的部分；现在也可以播放已有的部分。";
    en += "\nResume in the library downloads just those pieces; you can play what is there now.";
  } else {
    zh += "\n在片库中点击「继续」会重新下载缺少的部分。";
    en += "\nResume in the library downloads what is missing.";
  }
  return L(zh, en);
}

std::string filesMissingTitle() { return L("这部片缺少一部分", "Part of this title is missing"); }
std::string filesMissingClose() { return L("关闭", "Close"); }
std::string filesMissingPlay() { return L("仍然播放", "Play anyway"); }
namespace {

// The title decoded into code points with their byte offsets.
struct Text {
  std::vector<UChar32> cp;
  // Holds one more entry than cp, so at[i] is valid for i == cp.size() and at[b] - at[a] is the
  // byte length of the range [a, b).
  std::vector<size_t> at;  // byte offset of each code point, plus the end
};

Text decode(std::string_view s) {
  Text t;
  int32_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  while (i < n) {
    t.at.push_back(static_cast<size_t>(i));
    UChar32 c;
    // Advances i past one sequence and yields a negative value for malformed bytes. Storing U+FFFD
    // for those keeps cp and at aligned, while the original bytes stay in the source string.
    U8_NEXT(p, i, n, c);
    t.cp.push_back(c < 0 ? 0xFFFD : c);
  }
  t.at.push_back(s.size());
  return t;
}

bool isDigit(UChar32 c) { return u_charType(c) == U_DECIMAL_DIGIT_NUMBER; }
bool isSpace(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }
bool isWord(UChar32 c) {
  if (c == 0x200C || c == 0x200D) return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto mask = U_GET_GC_MASK(c);
  return (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}
// Accepts i == cp.size(); both ends of the text count as non-word, so a marker may touch either
// end.
bool boundaryAt(const Text& t, size_t i) {
  bool before = i > 0 && isWord(t.cp[i - 1]);
  bool after = i < t.cp.size() && isWord(t.cp[i]);
  return before != after;
}

// ASCII decimal digits only, fitting in int64 (other digits do not parse).
std::optional<std::int64_t> parseDecimal(const Text& t, size_t from, size_t to) {
  if (from >= to) return std::nullopt;
  std::int64_t v = 0;
  for (size_t i = from; i < to; ++i) {
    UChar32 c = t.cp[i];
    // isDigit accepts any Unicode decimal digit, so a rule can match full-width digits that are
    // refused here.
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tested before multiplying, so v never overflows: after 922337203685477580, a final 7 still
    // fits and an 8 is refused.
    if (v > (INT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Both ranges are half-open indexes into Text::cp, not byte positions; go through Text::at before
// slicing the string.
struct Match {
  size_t start, end;          // code-point range of the whole match
  size_t groupFrom, groupTo;  // the digits
};

size_t skipSpaces(const Text& t, size_t i) {
  while (i < t.cp.size() && isSpace(t.cp[i])) ++i;
  return i;
}
size_t skipDigits(const Text& t, size_t i) {
  while (i < t.cp.size() && isDigit(t.cp[i])) ++i;
  return i;
}

// 第\s*(\d+)\s*[集话話期]
std::optional<Match> chineseMarker(const Text& t) {
  for (size_t s = 0; s < t.cp.size(); ++s) {
    if (t.cp[s] != 0x7B2C) continue;  // 第
    size_t g = skipSpaces(t, s + 1);
    size_t ge = skipDigits(t, g);
    if (ge == g) continue;
    size_t e = skipSpaces(t, ge);
    // The blanks may run to the end of the title, so this check has to precede the read of cp[e].
    if (e >= t.cp.size()) continue;
    UChar32 c = t.cp[e];
    if (c == 0x96C6 || c == 0x8BDD || c == 0x8A71 || c == 0x671F) return Match{s, e + 1, g, ge};
  }
  return std::nullopt;
}

// (?i)\bE[Pp]?\s*(\d+)\b
std::optional<Match> eMarker(const Text& t) {
  for (size_t s = 0; s < t.cp.size(); ++s) {
    if (t.cp[s] != 'E' && t.cp[s] != 'e') continue;
    // Ideographs are alphabetic and thus word characters: in "剧E5" there is no boundary before E,
    // and the 5 is left to trailingNumber.
    if (!boundaryAt(t, s)) continue;
    size_t i = s + 1;
    if (i < t.cp.size() && (t.cp[i] == 'P' || t.cp[i] == 'p')) ++i;
    size_t g = skipSpaces(t, i);
    size_t ge = skipDigits(t, g);
    // Backing off digits never yields a boundary between two digits.
    if (ge == g || !boundaryAt(t, ge)) continue;
    return Match{s, ge, g, ge};
  }
  return std::nullopt;
}

// (\d+)\s*$   ($ also before a final line break, which \s* takes anyway)
std::optional<Match> trailingNumber(const Text& t) {
  for (size_t s = 0; s < t.cp.size(); ++s) {
    if (!isDigit(t.cp[s])) continue;
    size_t ge = skipDigits(t, s);
    // The match takes in trailing blanks but the group does not: "Show 12 " gives match 5 to 8 and
    // digits 5 to 7.
    if (skipSpaces(t, ge) == t.cp.size()) return Match{s, t.cp.size(), s, ge};
    s = ge - 1;  // a later start inside this run ends at the same place
  }
  return std::nullopt;
}

std::string trimmed(const Text& t, std::string_view src, size_t from, size_t to) {
  while (from < to && isSpace(t.cp[from])) ++from;
  while (to > from && isSpace(t.cp[to - 1])) --to;
  return std::string(src.substr(t.at[from], t.at[to] - t.at[from]));
}

}  // namespace

std::optional<EpisodeKey> episode(std::string_view title) {
  Text t = decode(title);
  // A number that fails to parse moves on to the next rule; the same rule is not tried again
  // further along the title.
  for (auto rule : {chineseMarker, eMarker, trailingNumber}) {
    auto m = rule(t);
    if (!m) continue;
    auto n = parseDecimal(t, m->groupFrom, m->groupTo);
    if (!n) continue;
    // The title with the whole match cut out, then trimmed.
    std::string rest = std::string(title.substr(0, t.at[m->start])) +
                       std::string(title.substr(t.at[m->end]));
    // Decoded afresh because the offsets in t belong to the uncut title. Only the ends are
    // trimmed: "Show E05 Finale" keeps both inner blanks.
    Text r = decode(rest);
    return EpisodeKey{trimmed(r, rest, 0, r.cp.size()), *n};
  }
  return std::nullopt;
}

}  // namespace player
