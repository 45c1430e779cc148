// The library store on disk: where an item's files live and what they are
// called, which names and identifiers may ever become paths, the per-title
// preference keys, and the reader of a finished item's local playlist.
//
// Layout (root = the download store's root):
//   root/index.json                    the library
//   root/index.json.corrupt-<UTC>[-n]  an unreadable library set aside (the newest few)
//   root/debug.log
//   root/.removed-<UUID>/              an item folder on its way out
//   root/<ID>/plan.json                the item's plan
//   root/<ID>/index.m3u8               the local playlist (complete items)
//   root/<ID>/sizes.json               each file's size when the item completed
//   root/<ID>/subs.en.json             the item's subtitles
//   root/<ID>/seg00000.ts|.m4s, key0.bin, init0.mp4
//   root/<ID>/.<name>.<serial>.part    a segment being received
//   root/<ID>/.old-<key/init name>     a key or init file replaced by a replan
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store/StoreNames.h"

namespace store {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- names

// "seg" + the index with at least five digits + "." + ext ("ts" or "m4s").
std::string segmentName(std::size_t index, std::string_view ext);
// "key<n>.bin" and "init<n>.mp4".
std::string keyName(int n);
std::string initName(int n);
// "." + name + "." + serial + ".part" / ".cut.part": a transfer's temporary files.
std::string partName(std::string_view local, std::uint64_t serial);
std::string cutPartName(std::string_view local, std::uint64_t serial);
// Any temporary transfer file ("." + something + ".part").
bool isPartName(std::string_view name);
// ".old-" + name.
std::string replacedAuxName(std::string_view local);
// ".removed-" + unique, and whether a name has that form's prefix.
std::string removedFolderName(std::string_view unique);
bool isRemovedFolderName(std::string_view name);

// ---------------------------------------------------------------- checks

// A canonical upper-case UUID: the only form an item id takes, and the only
// one that is ever joined into a path.
bool isItemId(std::string_view id);
// A file name the planner makes for an item's folder: "seg" + 5 or more digits +
// ".ts" or ".m4s", "key" + digits + ".bin", "init" + digits + ".mp4". Anything
// else (paths, "..", other names) is refused before it becomes a path.
bool isLocalName(std::string_view name);
// "key" + digits + ".bin": the file of an AES-128 key.
bool isKeyName(std::string_view name);
// A plain file name: not empty, not "." or "..", no "/" and no NUL.
bool isPlainFileName(std::string_view name);

// ---------------------------------------------------------------- paths

// Neither created nor checked: callers check the id (isItemId) first.
fs::path itemFolder(const fs::path& root, std::string_view id);
fs::path indexPath(const fs::path& root);
fs::path debugLogPath(const fs::path& root);
fs::path planPath(const fs::path& root, std::string_view id);
fs::path playlistPath(const fs::path& root, std::string_view id);
fs::path subtitlesPath(const fs::path& root, std::string_view id);

// The local playlist's address below the loopback server's root: "<id>/index.m3u8".
std::string playlistRequestPath(std::string_view id);

// ---------------------------------------------------------------- per-title preferences

// "pos-" + id: the playback position in seconds.
std::string positionKey(std::string_view id);
// "watched-" + id: true once watched to the end.
std::string watchedKey(std::string_view id);
// "played-" + id: milliseconds since 1970 of the last play.
std::string playedKey(std::string_view id);
// "subs-off-" + id: the subtitle delay in seconds.
std::string subtitleOffsetKey(std::string_view id);
// "subs-whisper-lang-" + group or id: the spoken language last chosen.
std::string speechLanguageKey(std::string_view groupOrId);

// ---------------------------------------------------------------- local playlist

// One media line of the local playlist: a segment file name relative to the
// item folder and the duration from the "#EXTINF:" line ahead of it.
struct LocalSegment {
  std::string name;
  double duration = 0;
  bool operator==(const LocalSegment&) const = default;
};

// The segment list of playlist text, in playlist order. Lines break at LF, VT,
// FF, CR, CR LF, U+0085, U+2028 and U+2029; blanks (Unicode spaces too) around
// a line are dropped; a duration that is not a finite number counts as 0.
std::vector<LocalSegment> parseLocalPlaylist(std::string_view text);
// The segment list of "index.m3u8" in an item's folder; empty when the file is
// missing or not valid UTF-8.
std::vector<LocalSegment> readLocalPlaylist(const fs::path& itemFolder);

}  // namespace store
