// The download engine's own texts, as one table of pairs (Chinese, English)
// with %1 where a value goes, each row named by a code that stays the same
// from version to version. The engine keeps a failure as its text and values
// (a Message); words are made from that only where something is shown, in
// the language of that moment. Stateless; any thread.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/TextTable.h"

namespace dltext {

enum class Text {
  emptySegment,
  invalidFileName,
  videoNotFound,
  qualityList,
  notAPlaylist,
  serverErrorRetryLater,  // %1: the HTTP status
  keyAddress,
  drm,                    // %1: the encryption method
  initSegment,
  emptyPlaylist,
  expired,                // %1: the HTTP status
  serverError,            // %1: the HTTP status
  saveFailed,             // %1: what the system said
  invalidPlan,
  engineUnavailable,
  needsRepair,
  segmentTooLarge,        // %1: a size in bytes (shown in KiB, MiB or GiB when whole)
  playlistTooLarge,       // %1: a size in bytes
  playlistPlanTooLarge,
  keyTooLarge,            // %1: a size in bytes
  byteCount,              // %1: a number
  networkLost,
  timedOut,
  cannotConnect,
  cannotResolve,
  secureConnection,
  tooManyRedirects,
  notAWebAddress,
  wrongPart,
  answerTooLarge,
  stopped,
  unknownError,
  completeTitle,
  completeBody,           // %1: the title (stays last: the table is checked up to it)
};

// A text of the table with its values (a size as its number of bytes, an
// HTTP status as its number, what the system said as it said it).
using Message = plat::Said<Text>;

// The text in the language of now, its %1, %2 … filled with `values`.
std::string say(Text text, std::initializer_list<std::string_view> values = {});
std::string say(const Message& m);
// The same in English, for the debug log.
std::string inEnglish(const Message& m);
// The row's stored name ("serverError", ...).
std::string_view codeOf(Text text);

// A message stored in a JSON object under `key`: the words in the language of
// now for readers that know no codes, and beside them "<key>Code" and
// "<key>Values" (see plat::TextTable::store).
void store(nlohmann::ordered_json& object, const std::string& key, const Message& m);
// The message stored so; none when there is no code or the code and values
// are not the table's (the caller shows the stored words instead).
std::optional<Message> readStored(const nlohmann::json& object, const std::string& key);

}  // namespace dltext
