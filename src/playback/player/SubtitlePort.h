// What the player needs of the subtitle pipeline: the display preferences, a
// title's lines, delay and language, the status of its subtitle job and of the
// speech model, and the requests it makes (the Chinese pass, the shared
// lookup, recognition, the model download). The application wires the
// subtitle manager in; without it the player has no subtitles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "playback/player/PlayerTitle.h"

namespace player {

// One subtitle line: start and end in seconds of video time, the recognised
// text, the English and the Chinese line, and its paragraph number.
struct SubCue {
  double s = 0;
  double e = 0;
  std::string t;
  std::optional<std::string> en;
  std::optional<std::string> zh;
  std::optional<std::int64_t> g;
};

// An audio language a title can be recognised in.
struct SubLanguage {
  std::string code;  // "zh", "yue", "en", "ko", "ja"
  std::string name;  // in the UI language
};

// A title's subtitle state: the running job's progress (0 ... 1), or "queued",
// "error:" + message, "ready".
using SubStatus = std::variant<double, std::string>;

class SubtitlePort {
 public:
  virtual ~SubtitlePort() = default;

  // ---- display preferences (one value for all titles)
  virtual bool showSubs() const { return true; }
  virtual void setShowSubs(bool) {}
  virtual long long displayMode() const { return 0; }  // 0 English, 1 Chinese over English, 2 Chinese
  virtual void setDisplayMode(long long) {}
  virtual long long position() const { return 0; }  // 0 above the burnt-in band, 1 top
  virtual void setPosition(long long) {}
  virtual long long sizeLevel() const { return 1; }
  virtual void setSizeLevel(long long) {}
  virtual double sizeScale() const { return 1.0; }
  // The title's delay in seconds (positive shows lines later), kept in 0.1 s steps.
  virtual double offset(const std::string&) const { return 0; }
  virtual void setOffset(const std::string&, double) {}

  // ---- lines
  // In time order; nothing when the title has no readable subtitle file.
  virtual std::optional<std::vector<SubCue>> lines(const std::string&) { return std::nullopt; }
  // The stored file's audio language code, or nothing.
  virtual std::optional<std::string> lang(const std::string&) const { return std::nullopt; }
  // False for Chinese (Mandarin, Cantonese) audio: the picture has Chinese already.
  virtual bool showsChinese(const std::optional<std::string>&) const { return true; }
  // The text shown for a line in a display mode.
  virtual std::string text(const SubCue& cue, long long, bool) const { return cue.en.value_or(""); }
  // At least 60 % of the lines have a Chinese line.
  virtual bool hasChinese(const std::string&) { return false; }
  // Starts the pass adding Chinese lines (reports through the subtitles-changed notice).
  virtual void ensureChinese(const std::string&) {}
  virtual bool addingChinese(const std::string&) const { return false; }
  // Looks the title up once in the shared-subtitles service.
  virtual void fetchSharedIfNeeded(const std::string&) {}

  // ---- status
  virtual std::optional<SubStatus> status(const std::string&) const { return std::nullopt; }
  // The running job's stage: "audio", "model", "asr" or "translate".
  virtual std::optional<std::string> stage(const std::string&) const { return std::nullopt; }
  // The message of the title's last failed job.
  virtual std::optional<std::string> error(const std::string&) const { return std::nullopt; }
  virtual bool modelReady() const { return false; }
  // 0 ... 1 while the speech model downloads or loads.
  virtual std::optional<double> modelProgress() const { return std::nullopt; }
  virtual std::optional<std::string> modelError() const { return std::nullopt; }

  // ---- requests
  // The languages in menu order.
  virtual std::vector<SubLanguage> languages() const { return {}; }
  // The language the title's audio is most likely in.
  virtual std::optional<std::string> guessLang(const player::Title&) const { return std::nullopt; }
  // Queues recognition of the title (`lang` nothing: detect the language).
  virtual void enqueue(const std::string&, const std::optional<std::string>&, bool) {}
  // Downloads the speech model, then queues the title.
  virtual void prepareModel(const std::string&, const std::optional<std::string>&) {}
  // Whether a new model makes subtitles for every downloaded title too.
  virtual bool autoGenerate() const { return false; }
};

}  // namespace player
