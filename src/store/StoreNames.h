// The names of the library store's files, spelled once. Header only and free
// of dependencies. Paths, safety checks and readers are in store/LibraryStore.h.
#pragma once

namespace store {

// In the store's root.
inline constexpr const char* kIndexFile = "index.json";          // the library, newest first
inline constexpr const char* kCorruptIndexPrefix = "index.json.corrupt-";  // + UTC stamp [+ "-n"]
inline constexpr const char* kDebugLogFile = "debug.log";
inline constexpr const char* kRemovedFolderPrefix = ".removed-";  // + UUID, a folder being removed

// In an item's folder.
inline constexpr const char* kPlanFile = "plan.json";
inline constexpr const char* kPlaylistFile = "index.m3u8";        // written when the item is complete
inline constexpr const char* kSizesFile = "sizes.json";           // each file's size when the item completed
inline constexpr const char* kSubtitlesFile = "subs.en.json";
inline constexpr const char* kPartialSubtitlesFile = "subs.partial.json";  // lines of a job cut short
inline constexpr const char* kReplacedAuxPrefix = ".old-";        // + key/init name, kept during a replan
inline constexpr const char* kPartSuffix = ".part";               // a segment being received
inline constexpr const char* kCutPartSuffix = ".cut.part";        // a segment being trimmed

}  // namespace store
