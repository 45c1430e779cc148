// A finished title's folder as a completed download leaves it: "plan.json"
// naming its segments (and keys), every file, the local "index.m3u8" and the
// size record. Tests then take files away or cut them short.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "downloads/DownloadRecords.h"
#include "downloads/TitleFiles.h"
#include "platform/Files.h"
#include "store/LibraryStore.h"

namespace testsupport {

struct StoredTitleSpec {
  int segments = 6;
  double seconds = 10;          // each segment's length
  std::size_t bytesEach = 188 * 4;
  int keys = 0;                 // key files ("key0.bin", ...)
  bool sizes = true;            // false: stored before sizes were kept
  std::string origin = "http://127.0.0.1:9";
};

// Writes the title `id` into the store at `root`; its plan.
inline DLPlan writeStoredTitle(const std::filesystem::path& root, const std::string& id,
                               const StoredTitleSpec& spec = {}) {
  const auto folder = store::itemFolder(root, id);
  plat::makeDirs(folder);
  DLPlan plan;
  plan.playlistURL = spec.origin + "/v/media.m3u8";
  plan.localPlaylist = "#EXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(static_cast<int>(spec.seconds)) + "\n";
  for (int k = 0; k < spec.keys; ++k) {
    plan.aux.push_back({spec.origin + "/v/k" + std::to_string(k) + ".bin", store::keyName(k)});
    plan.localPlaylist += "#EXT-X-KEY:METHOD=AES-128,URI=\"" + store::keyName(k) + "\"\n";
  }
  for (int i = 0; i < spec.segments; ++i) {
    const std::string name = store::segmentName(static_cast<std::size_t>(i), "ts");
    plan.segments.push_back({spec.origin + "/v/" + std::to_string(i) + ".ts", name});
    plan.localPlaylist += "#EXTINF:" + std::to_string(spec.seconds) + ",\n" + name + "\n";
  }
  plan.localPlaylist += "#EXT-X-ENDLIST\n";
  plan.duration = spec.seconds * spec.segments;
  plat::writeAtomic(store::planPath(root, id), encodePlan(plan), 0600, false);
  for (const auto& e : plan.aux) plat::writeAtomic(folder / e.local, "0123456789abcdef", 0600, false);
  for (const auto& e : plan.segments) plat::writeAtomic(folder / e.local, std::string(spec.bytesEach, 'G'), 0600, false);
  plat::writeAtomic(store::playlistPath(root, id), plan.localPlaylist, 0600, false);
  if (spec.sizes) titlefiles::writeSizes(folder, playableFiles(plan));
  return plan;
}

// The item record of such a title.
inline DownloadItem storedTitleItem(const std::string& id, const DLPlan& plan, const std::string& pageURL = "") {
  DownloadItem it;
  it.id = id;
  it.title = "Stored";
  it.pageURL = pageURL;
  it.sourceURL = plan.playlistURL;
  it.candidates = {plan.playlistURL};
  it.status = DLStatus::done;
  it.total = it.completed = static_cast<std::int64_t>(plan.segments.size());
  it.duration = plan.duration;
  it.needsReplan = false;
  return it;
}

}  // namespace testsupport
