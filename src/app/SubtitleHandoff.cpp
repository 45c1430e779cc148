// Finished downloads handed to the subtitle manager, and the library lent to it as its item source.
#include "app/SubtitleHandoff.h"

#include "downloads/DownloadManager.h"
#include "subtitles/pipeline/SubtitleManager.h"

bool SubtitleHandoff::autoGenerate() { return SubtitleManager::autoGenerate(); }

void SubtitleHandoff::enqueue(const std::string& id, const std::optional<std::string>& lang,
                              bool force) {
  std::optional<SubLang> l;
  // A code that fromRaw does not accept is passed on like no code at all.
  if (lang) l = SubLang::fromRaw(*lang);
  subtitles_.enqueue(id, l, force);
}

void SubtitleHandoff::forget(const std::string& id) { subtitles_.forget(id); }

void SubtitleHandoff::connect(DownloadManager& manager) {
  DownloadManager* m = &manager;
  // The first function gives nullopt for an unknown id; the second builds the whole list anew on
  // each call. Both read the library as it stands at that moment, not a snapshot from the time of
  // connecting.
  subtitles_.setItemSource(
      [m](const std::string& id) -> std::optional<SubItem> {
        if (auto it = m->item(id)) return titleOf(*it);
        return std::nullopt;
      },
      [m] {
        std::vector<SubItem> out;
        for (const auto& it : m->itemList()) out.push_back(titleOf(it));
        return out;
      });
}

// Both functions go together, since either one would still hold the pointer to the download
// manager.
void SubtitleHandoff::disconnect() { subtitles_.setItemSource(nullptr, nullptr); }
