/*
 * Passes calls from the download engine to the shared SubtitleManager and, the other way, answers
 * its questions about items. Both lookups convert download records with toSubItem, so the subtitle
 * side gets its own SubItem values rather than references to the records.
 */
#include "downloads/SubtitleHandoff.h"

#include "downloads/DownloadManager.h"
#include "subtitles/SubtitleManager.h"

SubItem toSubItem(const DownloadItem& it) {
  SubItem s;
  s.id = it.id;
  s.title = it.title;
  s.pageURL = it.pageURL;
  // Every status other than done reads as false here.
  s.done = it.status == DLStatus::done;
  s.duration = it.duration;
  s.group = it.group;
  s.groupTitle = it.groupTitle;
  s.audioLang = it.audioLang;
  return s;
}

bool SubtitleManagerSeam::autoGenerate() { return SubtitleManager::autoGenerate(); }

void SubtitleManagerSeam::enqueue(const std::string& id, const std::optional<std::string>& lang,
                                  bool force) {
  // Stays empty when no language was given.
  std::optional<SubLang> l;
  if (lang) l = SubLang::fromRaw(*lang);
  SubtitleManager::shared().enqueue(id, l, force);
}

void SubtitleManagerSeam::downloadProgress(const std::string& id) {
  SubtitleManager::shared().downloadProgress(id);
}

SubtitleManagerSeam& SubtitleManagerSeam::shared() {
  static SubtitleManagerSeam seam;
  return seam;
}

void SubtitleManagerSeam::installItemSource(DownloadManager& manager) {
  // The callbacks keep this bare pointer, so the manager must outlive their use.
  DownloadManager* m = &manager;
  SubtitleManager::shared().setItemSource(
      [m](const std::string& id) -> std::optional<SubItem> {
        if (auto it = m->item(id)) return toSubItem(*it);
        return std::nullopt;
      },
      [m] {
        std::vector<SubItem> out;
        for (const auto& it : m->itemList()) out.push_back(toSubItem(it));
        return out;
      });
}
