// Shared-subtitles records and address, simplified Chinese, the shown text, Chinese spread on cues.
#include "subtitles/records/SubBilingual.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "platform/Http.h"
#include "subtitles/records/SubText.h"

using nlohmann::json;
using nlohmann::ordered_json;

namespace SubBilingual {

// ---- Shared-subtitles records -----------------------------------------------

void to_json(ordered_json& j, const SharedLine& line) {
  // JSON has no form for NaN or infinity, so both times are checked before anything is written to
  // j.
  subjson::requireFinite(line.s);
  subjson::requireFinite(line.e);
  j = ordered_json::object();
  j["s"] = line.s;
  j["e"] = line.e;
  // An unset text leaves its key out instead of writing null; a text that is set but empty is
  // still written, so the two stay distinct.
  if (line.t) j["t"] = *line.t;
  if (line.en) j["en"] = *line.en;
  if (line.zh) j["zh"] = *line.zh;
}

void from_json(const json& j, SharedLine& line) {
  SubJson::requireObject(j);
  line.s = SubJson::number(j, "s");
  line.e = SubJson::number(j, "e");
  line.t = SubJson::optString(j, "t");
  line.en = SubJson::optString(j, "en");
  line.zh = SubJson::optString(j, "zh");
}

void to_json(ordered_json& j, const SharedFile& file) {
  subjson::requireFinite(file.dur);
  j = ordered_json::object();
  j["v"] = file.v;
  j["lang"] = file.lang;
  j["engine"] = file.engine;
  j["dur"] = file.dur;
  ordered_json lines = ordered_json::array();
  for (const SharedLine& l : file.lines) lines.push_back(l);
  j["lines"] = std::move(lines);
}

void from_json(const json& j, SharedFile& file) {
  SubJson::requireObject(j);
  // Read as 64 bits and range-checked first, because narrowing an oversized value to int would
  // quietly yield another version number.
  std::int64_t v = SubJson::integer(j, "v");
  if (v < INT32_MIN || v > INT32_MAX) throw SubCodingError("v out of range");
  file.v = static_cast<int>(v);
  file.lang = SubJson::string(j, "lang");
  file.engine = SubJson::string(j, "engine");
  file.dur = SubJson::number(j, "dur");
  // The target may already hold lines; without this a second read into it would append to them.
  file.lines.clear();
  for (const json& l : SubJson::array(j, "lines")) file.lines.push_back(l.get<SharedLine>());
}

std::string encodeShared(const SharedFile& file) {
  // Built into a finished object, so a record that fails to encode half-way
  // is still released.
  ordered_json j;
  to_json(j, file);
  return subjson::dump(j);
}

// Two kinds of bad input end as nothing: text that is not JSON comes back from the parser as a
// discarded value, while a missing or mistyped field makes from_json throw. One bad line therefore
// rejects the whole record.
std::optional<SharedFile> decodeShared(std::string_view text) {
  json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  try {
    return j.get<SharedFile>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- Service address --------------------------------------------------------

namespace {
// The page address without its user:password@ part and its #fragment: the
// address is sent to a third party, credentials must not go with it.
std::string withoutCredentials(std::string_view url) {
  std::string s(url.substr(0, url.find('#')));
  std::size_t scheme = s.find("://");
  if (scheme == std::string::npos) return s;
  std::size_t hostStart = scheme + 3;
  std::size_t hostEnd = s.find_first_of("/?", hostStart);
  if (hostEnd == std::string::npos) hostEnd = s.size();
  std::size_t at = s.rfind('@', hostEnd == 0 ? 0 : hostEnd - 1);
  if (at != std::string::npos && at >= hostStart && at < hostEnd) s.erase(hostStart, at + 1 - hostStart);
  return s;
}
}  // namespace

std::optional<std::string> sharedURL(std::string_view pageURL, std::string_view base) {
  if (pageURL.substr(0, 4) != "http") return std::nullopt;
  // The page address travels as a single query value, so its own '?', '&' and '=' must not be read
  // as part of the service's address.
  std::string enc = plat::percentEncode(withoutCredentials(pageURL));
  if (enc.empty()) return std::nullopt;
  return std::string(base) + "/subs/v1?u=" + enc;
}

// ---- Simplified Chinese -------------------------------------------------------

namespace {
icu::Transliterator* hantHans() {
  // Transliterators are not thread-safe; one per thread, made on first use.
  thread_local std::unique_ptr<icu::Transliterator> t = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> x(
        icu::Transliterator::createInstance("Hant-Hans", UTRANS_FORWARD, status));
    // A failed creation leaves a null pointer, which this thread then keeps: it is not tried
    // again, and simplified() goes on with the unconverted text.
    if (U_FAILURE(status)) x.reset();
    return x;
  }();
  // The thread_local keeps ownership, so the pointer must not be stored or handed to another
  // thread.
  return t.get();
}

// Tab is a control character, not a space separator, and needs its own test. Line breaks do not
// count as blanks here; the ideographic space U+3000 does.
bool horizontalBlank(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }
}  // namespace

std::string simplified(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
  if (icu::Transliterator* t = hantHans()) {
    icu::UnicodeString copy = u;
    t->transliterate(copy);
    // An empty conversion result is ignored in favour of the original text.
    if (!copy.isEmpty()) u = copy;
  }
  // Both indexes count UTF-16 units; moveIndex32 steps over a surrogate pair as a whole, so
  // trimming cannot split a character.
  int32_t start = 0, end = u.length();
  while (start < end && horizontalBlank(u.char32At(start))) start = u.moveIndex32(start, 1);
  while (end > start) {
    int32_t prev = u.moveIndex32(end, -1);
    if (!horizontalBlank(u.char32At(prev))) break;
    end = prev;
  }
  std::string out;
  u.tempSubStringBetween(start, end).toUTF8String(out);
  return out;
}

// ---- Display text -------------------------------------------------------------

bool showsChinese(const std::optional<std::string>& lang) {
  // An unknown language counts as not Chinese.
  return !(lang && (*lang == "zh" || *lang == "yue"));
}

std::string text(const SubLine& line, long long mode, bool chineseAudio) {
  const std::string en = line.en.value_or("");
  const std::string zh = line.zh.value_or("");
  // Chinese audio overrides the mode. Otherwise 2 asks for Chinese alone and 1 for Chinese above
  // English, each falling back to the other text when one is empty; other modes give English.
  if (chineseAudio) return en;
  if (mode == 2) return zh.empty() ? en : zh;
  if (mode == 1) {
    if (zh.empty()) return en;
    if (en.empty()) return zh;
    return zh + "\n" + en;
  }
  return en;
}

// ---- Chinese lines from paragraph translations ----------------------------------

std::vector<std::vector<std::size_t>> groups(const std::vector<SubLine>& lines) {
  std::vector<std::vector<std::size_t>> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const SubLine& l = lines[i];
    // Only neighbours with the same g join, and the size test before adding caps a group at four:
    // six lines sharing one g become groups of four and two. A line without g stands alone.
    if (l.g && !out.empty() && out.back().size() <= 3 && lines[out.back().back()].g == l.g)
      out.back().push_back(i);
    else
      out.push_back({i});
  }
  return out;
}

namespace {
bool isBreak(const std::string& c) {
  static const char* const kBreaks[] = {"，", "。", "！", "？", "、", "；", "：", ",", ".", "!", "?", " "};
  for (const char* b : kBreaks)
    if (c == b) return true;
  return false;
}

// Narrower than isBreak: sentence-ending marks such as "。" and "？" are places to cut but stay in
// the shown text.
bool isTrimmed(const std::string& c) {
  return c == "，" || c == "、" || c == "；" || c == "：" || c == "," || c == " ";
}

std::string trimPiece(const std::vector<std::string>& c, std::size_t from, std::size_t to) {
  while (from < to && isTrimmed(c[from])) ++from;
  while (to > from && isTrimmed(c[to - 1])) --to;
  return subtext::join(c, from, to);
}
}  // namespace

// Cuts the text into one piece per weight, in proportion, preferring punctuation near each ideal
// cut. "你好，世界" with weights 1 and 1 has five graphemes: the target 2.5 rounds to 3, the grapheme
// before it is "，", and trimming gives "你好" and "世界".
std::vector<std::string> distributeZh(std::string_view text, const std::vector<long long>& weights) {
  const std::vector<std::string> c = subtext::graphemes(text);
  const long long A = static_cast<long long>(c.size());
  const std::size_t n = weights.size();
  if (n < 2 || A < 2) {
    std::vector<std::string> out(n > 0 ? n : 1);
    out[0] = std::string(text);
    return out;
  }
  double W = 0;
  for (long long w : weights) W += double(w);
  long long cursor = 0;
  double cum = 0;
  std::vector<std::pair<long long, long long>> spans;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    cum += double(weights[k]);
    long long target = W > 0 ? static_cast<long long>(std::round(cum / W * double(A))) : 0;
    long long cut = target;
    static constexpr int kOffsets[] = {0, 1, -1, 2, -2, 3, -3};
    for (int off : kOffsets) {
      long long m = target + off;
      // A cut at m ends the piece with grapheme m - 1, so the mark stays on the left. Offsets run
      // nearest first, the later position winning a tie.
      if (cursor < m && m < A && isBreak(c[std::size_t(m - 1)])) {
        cut = m;
        break;
      }
    }
    // Reserves one grapheme for each later piece. The next line outranks this, so with fewer
    // graphemes than weights the front pieces get one each and the last ones are empty.
    cut = std::min(cut, A - static_cast<long long>(n - 1 - k));
    cut = std::max(cut, cursor + 1);
    cut = std::min(cut, A);
    spans.emplace_back(cursor, std::max(cursor, cut));
    cursor = std::max(cursor, cut);
  }
  // The last piece takes everything left, so rounding loses no text.
  spans.emplace_back(std::min(cursor, A), A);
  std::vector<std::string> out;
  out.reserve(n);
  for (auto [from, to] : spans) out.push_back(trimPiece(c, std::size_t(from), std::size_t(to)));
  return out;
}

std::vector<SubLine> fillChinese(std::vector<SubLine> lines, SubLang lang, const Translate& translate) {
  if (lang == SubLang::zh || lang == SubLang::yue) {
    for (SubLine& l : lines) l.zh = simplified(l.t);
    return lines;
  }
  const char* joiner = lang == SubLang::ko ? ", " : lang == SubLang::ja ? "，" : " ";
  const auto gs = groups(lines);
  std::vector<std::string> sources;
  sources.reserve(gs.size());
  for (const auto& g : gs) {
    std::string s;
    for (std::size_t k = 0; k < g.size(); ++k) {
      if (k) s += joiner;
      s += lines[g[k]].t;
    }
    sources.push_back(std::move(s));
  }
  const std::vector<std::string> translated = translate(sources);  // a failure propagates
  // Translations are matched to groups by position; if fewer come back, the remaining lines keep
  // the zh they had.
  for (std::size_t i = 0; i < gs.size() && i < translated.size(); ++i) {
    const auto& g = gs[i];
    if (g.size() == 1) {
      lines[g[0]].zh = translated[i];
      continue;
    }
    std::vector<long long> weights;
    // The minimum of 1 gives even an empty line a share and keeps the weight total above zero.
    for (std::size_t idx : g) weights.push_back(std::max<long long>(1, (long long)subtext::length(lines[idx].t)));
    auto pieces = distributeZh(translated[i], weights);
    for (std::size_t j = 0; j < g.size(); ++j) lines[g[j]].zh = pieces[j];
  }
  return lines;
}

std::vector<SubLine> dropEmpty(const std::vector<SubLine>& lines) {
  std::vector<SubLine> out;
  for (const SubLine& l : lines) {
    if (l.en && !l.en->empty()) {
      out.push_back(l);
      continue;
    }
    // A line without English is dropped, but its Chinese moves to the last kept line: "你好"
    // followed by "世界" becomes "你好，世界". Before the first kept line there is nowhere to put it, and
    // it is lost.
    if (l.zh && !l.zh->empty() && !out.empty()) {
      SubLine& kept = out.back();
      kept.zh = (kept.zh && !kept.zh->empty()) ? *kept.zh + "，" + *l.zh : *l.zh;
    }
  }
  return out;
}

}  // namespace SubBilingual
