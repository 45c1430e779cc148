// Per-item counts of segments on disk and their recounts, the speed window and the time left.
#include "downloads/SegmentAccounting.h"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "downloads/TitleFiles.h"
#include "store/LibraryStore.h"

namespace fs = std::filesystem;

// Touches no member, so the result takes effect only once it is passed to setCount or
// finishRecount.
SegmentAccounting::DiskCount SegmentAccounting::countOnDisk(const fs::path& folder,
                                                            const std::vector<DLEntry>& segments) {
  DiskCount c;
  const titlefiles::Sizes sizes = titlefiles::readSizes(folder);
  // One listing of the folder, then a size query only for the names in it: a
  // new item's folder costs nothing per segment. (A listing that fails asks
  // for every name.)
  std::unordered_set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  // A folder that does not exist is a valid empty listing: every segment is missing without a
  // query. After another error the names may be incomplete, so absence from them proves nothing.
  const bool listed = !ec || ec == std::errc::no_such_file_or_directory;
  for (const auto& e : segments) {
    // The name is checked before it is joined to the folder, so an unsafe one never reaches the
    // file system.
    if (!store::isLocalName(e.local)) {
      c.unsafeName = true;
      return c;
    }
    auto size = listed && !names.count(e.local) ? std::nullopt : fileSize(folder / e.local);
    // isWhole is false for an absent size, which is what makes reading *size below valid.
    if (titlefiles::isWhole(size, sizes, e.local)) {
      c.done.insert(e.local);
      c.bytes += *size;
    } else {
      c.missing.push_back(e);
    }
  }
  return c;
}

std::optional<std::int64_t> SegmentAccounting::fileSize(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link to a regular file yields nothing.
  auto st = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

void SegmentAccounting::setPlan(const std::string& id, const DLPlan& plan) {
  auto& names = planNames_[id];
  names.clear();
  for (const auto& e : plan.segments) names.insert(e.local);
}

void SegmentAccounting::setCount(const std::string& id, std::set<std::string> done) {
  done_[id] = std::move(done);
}

std::optional<std::int64_t> SegmentAccounting::record(const std::string& id, const std::string& local,
                                                      std::int64_t size, plat::SteadyTime now) {
  auto set = done_.find(id);
  if (set == done_.end()) return std::nullopt;
  const auto& names = planNames_[id];
  if (!names.count(local)) return std::nullopt;  // not a segment of the current plan
  // Inserting comes before sampling, so a segment reported twice adds nothing to the speed window.
  if (!set->second.insert(local).second) return std::nullopt;

  auto& window = samples_[id];
  window.samples.emplace_back(now, size);
  window.bytes += size;
  // The sample just added has age zero and stays. With 1,000,000 bytes each at 0, 4 and 10 s, the
  // first is dropped at 10 s, leaving 2,000,000 bytes over 6 s, about 333,333 B/s.
  while (!window.samples.empty() && now - window.samples.front().first > kSpeedWindow) {
    window.bytes -= window.samples.front().second;
    window.samples.pop_front();
  }
  if (window.samples.size() >= 2) {
    double span = std::chrono::duration<double>(now - window.samples.front().first).count();
    // The one-second floor stops bursts from inflating the speed: two such samples 0.1 s apart
    // give 2,000,000 B/s, not 20,000,000.
    double speed = static_cast<double>(window.bytes) / std::max(1.0, span);
    speeds_.modify([&](SpeedTable& t) { t[id] = speed; });
  }
  return static_cast<std::int64_t>(set->second.size());
}

// Indexing creates the empty entry whose presence means a recount is running; reports already held
// are kept.
void SegmentAccounting::beginRecount(const std::string& id) { recounts_[id]; }

void SegmentAccounting::noteDuringRecount(const std::string& id, const std::string& local,
                                          std::int64_t size) {
  auto r = recounts_.find(id);
  if (r == recounts_.end()) return;
  auto names = planNames_.find(id);
  if (names == planNames_.end() || !names->second.count(local)) return;
  r->second.emplace(local, size);
}

std::pair<std::int64_t, std::int64_t> SegmentAccounting::finishRecount(const std::string& id,
                                                                       DiskCount count) {
  // Merges by name, so a segment both listed and reported counts once. If the folder held 3
  // segments of 100 bytes and the reports name one of them and a new one of 100, the result is 4
  // and 400.
  auto r = recounts_.find(id);
  if (r != recounts_.end()) {
    // Files reported after the folder was read are on disk as well.
    for (const auto& [local, size] : r->second)
      if (count.done.insert(local).second) count.bytes += size;
    recounts_.erase(r);
  }
  // Read before the set is moved away on the next line.
  auto n = static_cast<std::int64_t>(count.done.size());
  done_[id] = std::move(count.done);
  return {n, count.bytes};
}

void SegmentAccounting::removeSpeed(const std::string& id) {
  if (speeds_.get().count(id)) speeds_.modify([&](SpeedTable& s) { s.erase(id); });
}

void SegmentAccounting::forget(const std::string& id) {
  done_.erase(id);
  planNames_.erase(id);
  samples_.erase(id);
  recounts_.erase(id);
  removeSpeed(id);
}

std::optional<double> SegmentAccounting::eta(const DownloadItem& item) const {
  auto s = speeds_.get().find(item.id);
  if (s == speeds_.get().end() || !(s->second > 1000)) return std::nullopt;
  // Also rules out a division by zero in the average.
  if (!(item.completed > 0 && item.completed < item.total)) return std::nullopt;
  // With 40 of 100 segments done and 80,000,000 bytes, the average is 2,000,000; the 60 left at
  // 4,000,000 B/s take 30 s.
  double avg = static_cast<double>(item.bytes) / static_cast<double>(item.completed);
  return static_cast<double>(item.total - item.completed) * avg / s->second;
}
