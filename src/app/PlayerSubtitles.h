// The player's view of the subtitle pipeline, wired to the subtitle manager.
#pragma once

#include "playback/player/SubtitlePort.h"

// Declared only, since a reference needs no more; the pipeline's header stays out of the code that
// includes this one.
class SubtitleManager;

namespace services {

// Holds no subtitle state of its own: calls go to the pipeline, and the answers are turned into
// the player's types, so the player need not know the pipeline's.
class PlayerSubtitlesAdapter final : public player::SubtitlePort {
 public:
  explicit PlayerSubtitlesAdapter(SubtitleManager& manager) : manager_(manager) {}

  bool showSubs() const override;
  void setShowSubs(bool on) override;
  long long displayMode() const override;
  void setDisplayMode(long long mode) override;
  long long position() const override;
  void setPosition(long long p) override;
  long long sizeLevel() const override;
  void setSizeLevel(long long level) override;
  double sizeScale() const override;
  double offset(const std::string& id) const override;
  void setOffset(const std::string& id, double seconds) override;

  std::optional<std::vector<player::SubCue>> lines(const std::string& id) override;
  std::optional<std::string> lang(const std::string& id) const override;
  bool showsChinese(const std::optional<std::string>& lang) const override;
  std::string text(const player::SubCue& cue, long long mode, bool chineseAudio) const override;
  bool hasChinese(const std::string& id) override;
  void ensureChinese(const std::string& id) override;
  bool addingChinese(const std::string& id) const override;
  void fetchSharedIfNeeded(const std::string& id) override;

  // Nullopt from these three lookups means that nothing is recorded for the title, not that the
  // lookup failed.
  std::optional<player::SubStatus> status(const std::string& id) const override;
  std::optional<std::string> stage(const std::string& id) const override;
  std::optional<std::string> error(const std::string& id) const override;
  bool modelReady() const override;
  std::optional<double> modelProgress() const override;
  std::optional<std::string> modelError() const override;

  std::vector<player::SubLanguage> languages() const override;
  std::optional<std::string> guessLang(const player::Title& item) const override;
  void enqueue(const std::string& id, const std::optional<std::string>& lang, bool force) override;
  void prepareModel(const std::string& id, const std::optional<std::string>& lang) override;
  bool autoGenerate() const override;

 private:
  // Const, yet hands out a manager that can be changed: the constness of the adapter does not
  // reach through the reference, so const overrides may call methods that are not const.
  SubtitleManager& manager() const { return manager_; }
  // Not owned. The manager must outlive the adapter, and a reference cannot be pointed at another
  // one later.
  SubtitleManager& manager_;
};

}  // namespace services
