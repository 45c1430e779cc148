// JSON coding of subtitle lines and "subs.en.json", the audio language table, and the time map.
#include "subtitles/records/SubRecords.h"

#include <cmath>
#include <limits>

#include "platform/Shared.h"

using nlohmann::json;
using nlohmann::ordered_json;

namespace subjson {

// JSON has no NaN or infinity; the library would write null, which the number reader would not
// take back as a time.
void requireFinite(double v) {
  if (!std::isfinite(v)) throw SubCodingError("number is not finite");
}

// The library throws its own exception type on invalid UTF-8; it is turned into SubCodingError so
// callers handle one type.
std::string dump(const ordered_json& j) {
  try {
    return j.dump();
  } catch (const json::exception& e) {
    throw SubCodingError(e.what());
  }
}

}  // namespace subjson

// ---- SubLine / SubFile ----------------------------------------------------

void to_json(ordered_json& j, const SubLine& line) {
  // Both times are checked before j is touched, so a refused line leaves it as it was.
  subjson::requireFinite(line.s);
  subjson::requireFinite(line.e);
  j = ordered_json::object();
  j["s"] = line.s;
  j["e"] = line.e;
  j["t"] = line.t;
  if (line.en) j["en"] = *line.en;
  if (line.g) j["g"] = *line.g;
  if (line.zh) j["zh"] = *line.zh;
}

void from_json(const json& j, SubLine& line) {
  SubJson::requireObject(j);
  line.s = SubJson::number(j, "s");
  line.e = SubJson::number(j, "e");
  line.t = SubJson::string(j, "t");
  line.en = SubJson::optString(j, "en");
  line.g = SubJson::optInteger(j, "g");
  line.zh = SubJson::optString(j, "zh");
}

void to_json(ordered_json& j, const SubFile& file) {
  j = ordered_json::object();
  j["version"] = file.version;
  j["lang"] = file.lang;
  ordered_json lines = ordered_json::array();
  // Each push converts through the SubLine to_json, so one non-finite time makes the whole file
  // fail to encode.
  for (const SubLine& l : file.lines) lines.push_back(l);
  j["lines"] = std::move(lines);
  if (file.engine) j["engine"] = *file.engine;
  if (file.shared) j["shared"] = *file.shared;
}

void from_json(const json& j, SubFile& file) {
  SubJson::requireObject(j);
  // Read as 64 bits and checked before narrowing: 2147483648 is refused where a bare cast would
  // change its value.
  std::int64_t version = SubJson::integer(j, "version");
  if (version < std::numeric_limits<int>::min() || version > std::numeric_limits<int>::max())
    throw SubCodingError("version out of range");
  file.version = static_cast<int>(version);
  file.lang = SubJson::string(j, "lang");
  // The caller's record may already hold lines, and the loop below only appends.
  file.lines.clear();
  for (const json& l : SubJson::array(j, "lines")) file.lines.push_back(l.get<SubLine>());
  file.engine = SubJson::optString(j, "engine");
  file.shared = SubJson::optBool(j, "shared");
}

std::string encodeSubFile(const SubFile& file) {
  // Built into a finished object, so a record that fails to encode half-way
  // is still released.
  ordered_json j;
  to_json(j, file);
  return subjson::dump(j);
}

std::optional<SubFile> decodeSubFile(std::string_view text) {
  // With exceptions off, a syntax error gives a discarded value. Wrong or missing fields surface
  // later, as exceptions from get, and both end as nothing.
  json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  try {
    return j.get<SubFile>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- SubLang ----------------------------------------------------------------

namespace {
struct LangRow {
  const char* raw;
  const char* zhName;
  const char* enName;
  const char* translateFrom;  // nullptr: none
};
// Indexed directly by SubLang::Case, so the rows must keep the enum's order: ko has the value 3
// and finds the fourth row.
constexpr LangRow kLangs[] = {
    {"zh", "国语", "Mandarin", "zh-Hans"},
    {"yue", "粤语", "Cantonese", "zh-Hant"},
    {"en", "英语", "English", nullptr},
    {"ko", "韩语", "Korean", "ko"},
    {"ja", "日语", "Japanese", "ja"},
};
}  // namespace

std::optional<SubLang> SubLang::fromRaw(std::string_view raw) {
  for (SubLang l : allCases())
    if (raw == l.rawValue()) return l;
  return std::nullopt;
}

const std::array<SubLang, 5>& SubLang::allCases() {
  static const std::array<SubLang, 5> all{zh, yue, en, ko, ja};
  return all;
}

const char* SubLang::rawValue() const { return kLangs[c_].raw; }

std::string SubLang::name() const { return L(kLangs[c_].zhName, kLangs[c_].enName); }

std::optional<std::string> SubLang::translateFrom() const {
  if (!kLangs[c_].translateFrom) return std::nullopt;
  return std::string(kLangs[c_].translateFrom);
}

// ---- TimeMap ----------------------------------------------------------------

double TimeMap::video(double t) const {
  // Without segments there is nothing to shift by, so audio time is taken as video time.
  if (audioStart.empty()) return t;
  // Largest i with audioStart[i] <= t; a NaN or too-small t gives 0.
  std::size_t lo = 0, hi = audioStart.size() - 1;
  // Binary search; audioStart must be ascending. The middle is rounded up because lo = mid must
  // advance: with lo 0 and hi 1, rounding down would pick 0 and could loop forever.
  while (lo < hi) {
    std::size_t mid = (lo + hi + 1) / 2;
    if (t >= audioStart[mid])
      lo = mid;
    else
      hi = mid - 1;
  }
  double vs = lo < videoStart.size() ? videoStart[lo] : 0.0;
  // With audioStart {0, 10} and videoStart {0, 12}, t = 11.5 picks segment 1 and gives 1.5 + 12 =
  // 13.5. A t before the first start gives an offset below zero, and one past the last segment
  // runs on.
  return (t - audioStart[lo]) + vs;
}
