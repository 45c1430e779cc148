// The subtitle pipeline's texts a user reads (a title's subtitle status, the
// speech model's preparation), as one table of pairs (Chinese, English) with
// %1 where a value goes, each row named by a code that stays the same from
// version to version. The pipeline keeps a failure as its text and values (a
// Message); words are made from that only where something is shown, in the
// language of that moment. Stateless; any thread.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/TextTable.h"

namespace submsg {

enum class Text {
  asTold,                  // %1: what the speech engine, a web endpoint or the system said, as it said it
  missingModel,            // a title was asked for without the speech model
  interrupted,             // the job was cut when the window was hidden
  didNotFinish,            // the job took the process down with it twice
  segmentListMissing,
  unsupportedAudio,
  noDialogue,
  noEnglishLines,
  cannotWriteFile,         // %1: the file's name
  speechUnavailable,
  modelMissing,            // recognition asked for without the model
  engineNotFound,          // the program cannot find its own folder
  engineNoProgress,
  engineNotAnswering,
  recognitionCancelled,
  engineLineTooLong,       // %1: a number of MB
  languageUndetermined,
  modelPreparing,
  modelNotSaved,
  modelNotSent,
  modelNotSentWith,        // %1: the hub's answer ("HTTP 503")
  hubUnreachable,
  partialNotAFile,         // %1: the file, %2: what the system said
  modelCheckFailed,        // %1: the model file's name
  timedOut,
  translationFailed,       // %1: what the web endpoint said
  translationTimedOut,
  translationDialog,
  translationPack,         // %1: what the platform said
  translationPackTimedOut, // (stays last: the table is checked up to it)
};

using Message = plat::Said<Text>;

// Words of something outside the pipeline, shown as they are.
inline Message told(std::string words) { return Message{Text::asTold, {std::move(words)}}; }

// The words in the language of now, and in English.
std::string say(const Message& m);
std::string inEnglish(const Message& m);

// A message stored in a JSON object under `key`: its words in the language
// of now for readers that know no codes, "<key>Code" and "<key>Values"
// beside them (see plat::TextTable::store).
void store(nlohmann::json& object, const std::string& key, const Message& m);
// The message stored so; none when there is no code or the code and values
// are not the table's (the caller takes the stored words as told).
std::optional<Message> readStored(const nlohmann::json& object, const std::string& key);

// What an error says: a SubError's message, any other exception's own words
// as told.
Message of(const std::exception_ptr& error);

}  // namespace submsg
