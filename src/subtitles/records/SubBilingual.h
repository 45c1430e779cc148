// The two-language side of the subtitles: the text shown per display mode,
// traditional-to-simplified Chinese, the Chinese line filled from paragraph
// translations, and the shared-subtitles records and address. Stateless.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "subtitles/records/SubRecords.h"

namespace SubBilingual {

// One line of the shared-subtitles body.
struct SharedLine {
  double s = 0;
  double e = 0;
  std::optional<std::string> t;
  std::optional<std::string> en;
  std::optional<std::string> zh;

  bool operator==(const SharedLine&) const = default;
};

// The body exchanged with the shared-subtitles service.
struct SharedFile {
  int v = 1;
  std::string lang;
  std::string engine;
  double dur = 0;
  std::vector<SharedLine> lines;

  bool operator==(const SharedFile&) const = default;
};

void to_json(nlohmann::ordered_json& j, const SharedLine& line);
void from_json(const nlohmann::json& j, SharedLine& line);
void to_json(nlohmann::ordered_json& j, const SharedFile& file);
void from_json(const nlohmann::json& j, SharedFile& file);
// Compact JSON text; throws SubCodingError for a non-finite number.
std::string encodeShared(const SharedFile& file);
// The decoded body, or nothing when it is not a valid one.
std::optional<SharedFile> decodeShared(std::string_view text);

// The service address for a page: `base` (an origin) + "/subs/v1?u=" + the page
// address fully percent-encoded (its user:password@ part and #fragment left
// out). Nothing when the address does not begin with "http".
std::optional<std::string> sharedURL(std::string_view pageURL, std::string_view base);

// ICU "Hant-Hans" (traditional to simplified), then horizontal blanks trimmed.
std::string simplified(std::string_view s);

// False for Mandarin ("zh") and Cantonese ("yue") audio, true otherwise.
bool showsChinese(const std::optional<std::string>& lang);

// The text the player shows for a line: mode 0 English, 1 Chinese over
// English, 2 Chinese (English as fallback); always English for Chinese audio.
std::string text(const SubLine& line, long long mode, bool chineseAudio);

// Translates source texts into Chinese, one result per text, in order; may throw.
using Translate = std::function<std::vector<std::string>(const std::vector<std::string>&)>;

// Fills every line's Chinese line: the simplified recognised text for Mandarin
// and Cantonese, else a translation per paragraph (see groups) cut back into
// lines. A failing translate leaves the lines unchanged and is rethrown.
// Blocking: run it off the main thread.
std::vector<SubLine> fillChinese(std::vector<SubLine> lines, SubLang lang, const Translate& translate);

// Drops lines without English; a dropped line's Chinese text joins the last kept line.
std::vector<SubLine> dropEmpty(const std::vector<SubLine>& lines);

// Runs of consecutive lines sharing a group number, at most four lines each.
std::vector<std::vector<std::size_t>> groups(const std::vector<SubLine>& lines);

// Cuts a translated paragraph into one piece per weight, in proportion,
// preferring cuts right after punctuation.
std::vector<std::string> distributeZh(std::string_view text, const std::vector<long long>& weights);

}  // namespace SubBilingual
