// The plain records of the subtitle pipeline and their JSON coding: one subtitle
// line, the subtitle file "subs.en.json", the audio languages, the map from
// extracted-audio time to video time, and the pipeline's error value.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/StrictJson.h"
#include "store/StoreNames.h"
#include "subtitles/records/SubMessages.h"

// A user-facing failure of the subtitle pipeline, kept as a text of the
// pipeline's table with its values (submsg::Message): whoever shows it makes
// the words then. what() is its words in the language of the moment it was
// made (for logs and diagnostics).
class SubError : public std::runtime_error {
 public:
  explicit SubError(submsg::Message said) : std::runtime_error(submsg::say(said)), said_(std::move(said)) {}
  // The failure told by something outside the pipeline (the speech engine,
  // a web endpoint, the system), in its own words, shown as they are.
  explicit SubError(const std::string& told) : SubError(submsg::told(told)) {}
  // With what() holding the technical cause instead of the words.
  SubError(submsg::Message said, const std::string& cause) : std::runtime_error(cause), said_(std::move(said)) {}
  const submsg::Message& said() const { return said_; }
  // The words in the language of now.
  std::string message() const { return submsg::say(said_); }

 private:
  submsg::Message said_;
};

// A record that cannot be written or read as JSON (missing field, wrong type,
// a time that is not a finite number).
class SubCodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One subtitle cue.
struct SubLine {
  double s = 0;                   // start, seconds of video time
  double e = 0;                   // end, seconds of video time
  std::string t;                  // recognised text, in the audio language
  std::optional<std::string> en;  // English line
  std::optional<std::int64_t> g;  // group number (lines of one paragraph share it)
  std::optional<std::string> zh;  // Chinese line, simplified characters

  bool operator==(const SubLine&) const = default;
};

// The subtitle file of one video, stored as "subs.en.json" in its folder.
struct SubFile {
  int version = 2;                    // every writer stores 2
  std::string lang;                   // audio language code
  std::vector<SubLine> lines;         // in the order the writer produced them
  std::optional<std::string> engine;  // producer tag
  std::optional<bool> shared;         // true when taken from the shared service

  bool operator==(const SubFile&) const = default;
};

inline constexpr const char* kSubFileName = store::kSubtitlesFile;
// Producer tag of files made by on-device speech recognition.
inline constexpr const char* kSpeechEngineTag = "whisper-large-v3-turbo-626MB-v1";

// The audio languages a title can be recognised in.
class SubLang {
 public:
  enum Case : std::uint8_t { zh, yue, en, ko, ja };

  constexpr SubLang(Case c) : c_(c) {}  // NOLINT: implicit on purpose
  // Exact, case-sensitive match of "zh", "yue", "en", "ko" or "ja".
  static std::optional<SubLang> fromRaw(std::string_view raw);
  // The five languages in menu order.
  static const std::array<SubLang, 5>& allCases();

  Case value() const { return c_; }
  const char* rawValue() const;
  // Display name in the UI language ("国语" / "Mandarin" ...).
  std::string name() const;
  // The source-language identifier for the platform translator (none for English).
  std::optional<std::string> translateFrom() const;

  bool operator==(const SubLang&) const = default;

 private:
  Case c_;
};

template <>
struct std::hash<SubLang> {
  std::size_t operator()(const SubLang& l) const noexcept { return std::hash<std::string_view>()(l.rawValue()); }
};

// Where each segment of a video sits in the extracted audio file.
struct TimeMap {
  std::vector<double> audioStart;  // per segment: audio-file time its audio begins
  std::vector<double> videoStart;  // per segment: video time it begins
  // The most audio, in seconds, that the segments' own timestamps and sizes
  // vouch for in all: no more than this of the extracted file is decoded.
  double audioLimit = 0;

  // Maps a time of the extracted audio file to video time: the last segment
  // whose audio starts at or before t, carried on without clamping.
  double video(double t) const;
};

// JSON coding. Absent optionals are left out; every required key must be present
// with the right type; unknown keys are ignored; non-finite times fail to encode.
// Encoding keeps the fields in declaration order (ordered_json); decoding takes
// any key order.
void to_json(nlohmann::ordered_json& j, const SubLine& line);
void from_json(const nlohmann::json& j, SubLine& line);
void to_json(nlohmann::ordered_json& j, const SubFile& file);
void from_json(const nlohmann::json& j, SubFile& file);

// Compact JSON text of a subtitle file; throws SubCodingError for a non-finite time.
std::string encodeSubFile(const SubFile& file);
// The decoded file, or nothing when the text is not a valid subtitle file.
std::optional<SubFile> decodeSubFile(std::string_view text);

// Strict field readers of the pipeline's records; failures throw SubCodingError.
using SubJson = plat::StrictJson<SubCodingError>;

namespace subjson {
void requireFinite(double v);
// Compact text of an encoded record; throws SubCodingError (invalid UTF-8).
std::string dump(const nlohmann::ordered_json& j);
}  // namespace subjson
