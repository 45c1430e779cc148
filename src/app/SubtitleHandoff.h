// The wiring between the download engine and the subtitle pipeline, which do
// not know each other: finished items are handed to the subtitle manager, and
// the subtitle manager reads the library through an item source set up here.
#pragma once

#include "downloads/DownloadSeams.h"

class DownloadManager;
class SubtitleManager;

class SubtitleHandoff final : public SubtitleSeam {
 public:
  explicit SubtitleHandoff(SubtitleManager& subtitles) : subtitles_(subtitles) {}

  bool autoGenerate() override;
  void enqueue(const std::string& id, const std::optional<std::string>& lang, bool force) override;
  void forget(const std::string& id) override;

  // Lets the subtitle manager read the manager's records (copies, main thread).
  // The manager must outlive the subtitle manager's use of them (disconnect()).
  void connect(DownloadManager& manager);
  void disconnect();

 private:
  SubtitleManager& subtitles_;
};
