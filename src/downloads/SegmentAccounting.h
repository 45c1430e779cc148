// Segment accounting of the download engine: per item, which segments of its
// current plan are on disk, and the transfer speed over the last eight
// seconds. The counts start from a count of the item's folder (countOnDisk,
// which runs off the main thread) and then grow with each reported segment.
// Main thread, except the static helpers.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "downloads/DownloadRecords.h"
#include "platform/Executor.h"
#include "platform/Published.h"

class SegmentAccounting {
 public:
  using SpeedTable = std::map<std::string, double>;  // item id -> bytes per second

  // What is on disk of a plan's segments. Any thread.
  struct DiskCount {
    std::set<std::string> done;  // whole files (see titlefiles::isWhole)
    std::int64_t bytes = 0;
    std::vector<DLEntry> missing;  // in plan order: missing, empty or short
    bool unsafeName = false;       // a name that must not become a path (nothing counted)
  };
  static DiskCount countOnDisk(const std::filesystem::path& folder, const std::vector<DLEntry>& segments);
  // Size of a regular file (a link is not followed), or nothing.
  static std::optional<std::int64_t> fileSize(const std::filesystem::path& path);

  static constexpr auto kSpeedWindow = std::chrono::milliseconds(8000);

  plat::Published<SpeedTable>& speeds() { return speeds_; }

  // The segment names of the item's current plan.
  void setPlan(const std::string& id, const DLPlan& plan);
  // Whether the item has a count (it is counted from the folder first).
  bool isCounted(const std::string& id) const { return done_.count(id) > 0; }
  // Starts the item's count afresh from a count of its folder.
  void setCount(const std::string& id, std::set<std::string> done);
  // Records one finished segment at `now`; the item's new count, or nothing
  // when it does not count (not a segment of the current plan, counted before,
  // or the item has no count yet). Updates the speed.
  std::optional<std::int64_t> record(const std::string& id, const std::string& local,
                                     std::int64_t size, plat::SteadyTime now);
  // A recount of the folder is under way: reports until finishRecount are
  // remembered so the recount's result does not lose them.
  void beginRecount(const std::string& id);
  bool recounting(const std::string& id) const { return recounts_.count(id) > 0; }
  void noteDuringRecount(const std::string& id, const std::string& local, std::int64_t size);
  // Ends the recount with what the folder held; returns the count and bytes
  // including what was reported meanwhile.
  std::pair<std::int64_t, std::int64_t> finishRecount(const std::string& id, DiskCount count);
  void cancelRecount(const std::string& id) { recounts_.erase(id); }

  void clearSamples(const std::string& id) { samples_.erase(id); }
  void removeSpeed(const std::string& id);
  // Everything about the item.
  void forget(const std::string& id);
  // Estimated seconds left (needs a speed above 1000 B/s and 0 < completed < total).
  std::optional<double> eta(const DownloadItem& item) const;

 private:
  plat::Published<SpeedTable> speeds_;
  std::map<std::string, std::set<std::string>> done_;
  std::map<std::string, std::set<std::string>> planNames_;
  // The samples of the speed window with their byte sum, kept as they come
  // and go (no walk over the window per segment).
  struct Window {
    std::deque<std::pair<plat::SteadyTime, std::int64_t>> samples;
    std::int64_t bytes = 0;
  };
  std::map<std::string, Window> samples_;
  std::map<std::string, std::map<std::string, std::int64_t>> recounts_;  // reported during a recount
};
