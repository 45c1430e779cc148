// The download engine's own texts, as one table of pairs (Chinese, English)
// with %1 where a value goes. A text is made in the language of now; a stored
// text (a title's error, kept as it was said) that is one of the table's is
// shown in the language of now, whichever language it was stored in.
// Stateless; any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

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
  segmentTooLarge,        // %1: a size
  playlistTooLarge,       // %1: a size
  playlistPlanTooLarge,
  keyTooLarge,            // %1: a size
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

// The text in the language of now, its %1, %2 … filled with `values`.
std::string say(Text text, std::initializer_list<std::string_view> values = {});

// A stored text that is one of the table's (in either language, with any
// values; a value that is itself one, such as a size in bytes, too) in the
// language of now; any other text as it is.
std::string inLanguageOfNow(std::string_view stored);

}  // namespace dltext
