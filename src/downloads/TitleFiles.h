// What a finished title's folder should hold, and a check of it. When a title
// completes, the size of every file it plays from (the local playlist, keys,
// initialisation segments and segments) is kept in "sizes.json" beside its
// plan; a file is whole when it is a regular file of that size. Titles stored
// before the sizes were kept have no record: their files are whole when
// present and not empty. The check reads only the plan, the record and each
// file's size, never a file's contents. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "downloads/DownloadRecords.h"

namespace titlefiles {

namespace fs = std::filesystem;

// Each file's size when the title completed, by file name.
using Sizes = std::unordered_map<std::string, std::int64_t>;

// The record in the item folder; empty when there is none or it cannot be read.
Sizes readSizes(const fs::path& folder);
// Records the size of each of `names` in `folder` as it is now. False (and no
// record) when a file is not a regular file or the record cannot be written.
bool writeSizes(const fs::path& folder, const std::vector<std::string>& names);

// Whether a file of `size` bytes on disk (nothing: missing, or not a regular
// file) is the whole file `name`.
bool isWhole(const std::optional<std::int64_t>& size, const Sizes& sizes, const std::string& name);

// What a check of a title's folder found.
struct Check {
  // No readable plan: nothing of the title can be told apart or served.
  bool planMissing = false;
  // The title's folder is gone, or holds nothing at all (planMissing too).
  bool folderGone = false;
  std::int64_t segments = 0;     // the plan's segments
  std::int64_t badSegments = 0;  // missing or short
  double duration = 0;           // the plan's length in seconds
  // Where the missing or short segments lie, in seconds of the title:
  // neighbours joined, in order.
  std::vector<std::pair<double, double>> ranges;
  // Other files missing or short: the local playlist, keys, initialisation
  // segments (by name, in plan order).
  std::vector<std::string> badFiles;
  bool complete() const { return !planMissing && badSegments == 0 && badFiles.empty(); }
};

// Checks the folder of item `id` in the store at `root` against its plan and
// its size record.
Check check(const fs::path& root, const std::string& id);

}  // namespace titlefiles
