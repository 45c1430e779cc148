#include "app/SubtitleHandoff.h"

#include "downloads/DownloadManager.h"
#include "playback/PlayerTitle.h"
#include "subtitles/SubtitleManager.h"

SubItem toSubItem(const DownloadItem& it) {
  SubItem s;
  s.id = it.id;
  s.title = it.title;
  s.pageURL = it.pageURL;
  s.done = it.status == DLStatus::done;
  s.duration = it.duration;
  s.group = it.group;
  s.groupTitle = it.groupTitle;
  s.audioLang = it.audioLang;
  return s;
}

SubItem toSubItem(const player::Title& t) {
  SubItem s;
  s.id = t.id;
  s.title = t.title;
  s.pageURL = t.pageURL;
  s.done = t.done;
  s.duration = t.duration;
  s.group = t.group;
  s.groupTitle = t.groupTitle;
  s.audioLang = t.audioLang;
  return s;
}

bool SubtitleHandoff::autoGenerate() { return SubtitleManager::autoGenerate(); }

void SubtitleHandoff::enqueue(const std::string& id, const std::optional<std::string>& lang,
                              bool force) {
  std::optional<SubLang> l;
  if (lang) l = SubLang::fromRaw(*lang);
  subtitles_.enqueue(id, l, force);
}

void SubtitleHandoff::connect(DownloadManager& manager) {
  DownloadManager* m = &manager;
  subtitles_.setItemSource(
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

void SubtitleHandoff::disconnect() { subtitles_.setItemSource(nullptr, nullptr); }
