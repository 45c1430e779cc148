// The size record of a finished title ("sizes.json") and the check of its folder.
#include "downloads/TitleFiles.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "downloads/SegmentAccounting.h"
#include "platform/Files.h"
#include "platform/StrictJson.h"
#include "store/LibraryStore.h"

namespace titlefiles {

namespace {

// The record's own shape, {"files": {"<name>": <size>, ...}}: two levels. A
// name and a number per file take some 30 bytes, so 8 MiB hold a quarter of a
// million files, far more than any title has (ten hours in one-second
// segments are 36,000). A larger or deeper file is not one of ours: no record.
constexpr std::uintmax_t kMaxRecordBytes = 8u << 20;
constexpr int kRecordDepth = 2;

using Read = plat::StrictJson<std::runtime_error>;

fs::path recordPath(const fs::path& folder) { return folder / store::kSizesFile; }

}  // namespace

Sizes readSizes(const fs::path& folder) {
  std::error_code ec;
  const fs::path file = recordPath(folder);
  auto st = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(st)) return {};
  auto length = fs::file_size(file, ec);
  if (ec || length > kMaxRecordBytes) return {};
  auto bytes = plat::readFile(file);
  if (!bytes || bytes->size() > kMaxRecordBytes) return {};
  // Anything else than the shape, down to one size that is no size, is no
  // record at all: a damaged record must not vouch for any file.
  try {
    const auto j = Read::parse(*bytes, kRecordDepth);
    Read::requireObject(j);
    const auto& files = Read::required(j, "files");
    Read::requireObject(files);
    Sizes sizes;
    sizes.reserve(files.size());
    for (auto it = files.begin(); it != files.end(); ++it) {
      const std::int64_t size = Read::asInteger(it.value(), "files");
      if (size < 0) return {};
      sizes.emplace(it.key(), size);
    }
    return sizes;
  } catch (const std::runtime_error&) {
    return {};
  }
}

bool writeSizes(const fs::path& folder, const std::vector<std::string>& names) {
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  for (const auto& name : names) {
    if (!store::isPlainFileName(name)) return false;
    auto size = SegmentAccounting::fileSize(folder / name);
    if (!size) return false;
    files[name] = *size;
  }
  nlohmann::ordered_json record = {{"files", std::move(files)}};
  return plat::writeAtomic(recordPath(folder), record.dump(), 0600, false);
}

bool isWhole(const std::optional<std::int64_t>& size, const Sizes& sizes, const std::string& name) {
  if (!size) return false;
  auto known = sizes.find(name);
  return known == sizes.end() ? *size > 0 : *size == known->second;
}

Check check(const fs::path& root, const std::string& id) {
  Check c;
  if (!store::isItemId(id)) {
    c.planMissing = true;
    return c;
  }
  const fs::path folder = store::itemFolder(root, id);
  DLPlan plan;
  try {
    auto bytes = plat::readFile(store::planPath(root, id));
    if (!bytes) throw DecodeError("no plan");
    plan = decodePlan(*bytes);
  } catch (const DecodeError&) {
    c.planMissing = true;
    // Gone with all its files (or emptied), rather than a plan that cannot be read.
    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    c.folderGone = ec || entries == fs::directory_iterator();
    return c;
  }
  const Sizes sizes = readSizes(folder);
  auto whole = [&](const std::string& name) {
    return store::isLocalName(name) || name == store::kPlaylistFile
               ? isWhole(SegmentAccounting::fileSize(folder / name), sizes, name)
               : false;
  };
  c.segments = static_cast<std::int64_t>(plan.segments.size());
  c.duration = plan.duration;
  if (!whole(store::kPlaylistFile)) c.badFiles.emplace_back(store::kPlaylistFile);
  for (const auto& e : plan.aux)
    if (!whole(e.local)) c.badFiles.push_back(e.local);

  // Where each segment starts, from the durations of the plan's playlist.
  std::unordered_map<std::string, std::pair<double, double>> spans;
  double at = 0;
  for (const auto& s : store::parseLocalPlaylist(plan.localPlaylist)) {
    spans.try_emplace(s.name, at, at + s.duration);
    at += s.duration;
  }
  for (const auto& e : plan.segments) {
    if (whole(e.local)) continue;
    ++c.badSegments;
    auto span = spans.find(e.local);
    if (span == spans.end()) continue;
    auto [from, to] = span->second;
    if (!c.ranges.empty() && from <= c.ranges.back().second + 1e-6)
      c.ranges.back().second = std::max(c.ranges.back().second, to);
    else
      c.ranges.emplace_back(from, to);
  }
  return c;
}

}  // namespace titlefiles
