// The subtitle pipeline as the download engine sees it: finished items are
// handed to SubtitleManager, which in turn reads the library through an item
// source installed here.
#pragma once

#include "downloads/DownloadSeams.h"

class DownloadManager;
struct SubItem;

// What the subtitle pipeline reads of a download record.
SubItem toSubItem(const DownloadItem& item);

class SubtitleManagerSeam final : public SubtitleSeam {
 public:
  bool autoGenerate() override;
  void enqueue(const std::string& id, const std::optional<std::string>& lang, bool force) override;
  void downloadProgress(const std::string& id) override;

  static SubtitleManagerSeam& shared();
  // Lets SubtitleManager read the manager's records (copies, main thread).
  static void installItemSource(DownloadManager& manager);
};
