// The segment transfer queue: one waiting list, at most eight transfers at
// once over an HTTP session of its own, each body streamed into a temporary file
// in the item's folder and renamed to the segment's name only when it is complete
// and checked. Every outcome is reported to the listener (the download manager)
// on the main executor.
//
// Each transfer carries its description (item, segment name, fix flag, attempt,
// the manager's run generation). cancel() moves the item to a new epoch:
// transfers of an older one neither write nor report, so a cancelled, replanned
// or restarted item never sees late files or reports of its earlier run. Every
// transfer that was not cancelled ends in exactly one report.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "downloads/DownloadRecords.h"
#include "downloads/DownloadSeams.h"
#include "platform/BackgroundJobs.h"
#include "platform/Http.h"

class BGSession final : public SegmentQueue {
 public:
  // The description a transfer carries and hands back with its report:
  // "<id>|<local>|<fix 1/0>|<attempt>|<generation>" in its text form.
  using Desc = TransferDesc;
  using Listener = TransferSink;

  struct Options {
    int maxRunning = 8;
    long maxConnectionsPerHost = 8;
    // No bytes moving for this long fails a transfer; the whole transfer may
    // take at most resourceTimeout.
    std::chrono::milliseconds idleTimeout{60000};
    std::chrono::milliseconds resourceTimeout{300000};
    // Fewer bytes per second than this over its window fails a transfer (a
    // server that drips).
    plat::MinSpeed minSpeed;
    // The root of the download store (item folders are named by their id).
    std::function<std::filesystem::path()> rootDir;
    // Bodies larger than this fail with TooLarge (0: the setting, else 1 GiB).
    std::int64_t maxSegmentBytes = 0;
    // Flush each segment to disk before it gets its name (the setting when absent).
    std::optional<bool> syncFiles;
    // Threads that flush finished bodies at once (each flush waits for the disk).
    int syncWorkers = 4;
    // Flushes one file to disk: 0 or an errno value (empty: fsync; tests hold it).
    std::function<int(const std::filesystem::path&)> flush;
  };

  // Settings (preference keys) and their built-in values.
  static constexpr const char* kMaxSegmentBytesKey = "qv.dl.maxSegmentBytes";
  static constexpr std::int64_t kDefaultMaxSegmentBytes = 1ll << 30;
  static constexpr const char* kSyncSegmentsKey = "qv.dl.syncSegments";  // default true

  BGSession();
  explicit BGSession(Options options);
  // Stops every transfer without reports and joins the worker threads.
  ~BGSession();
  BGSession(const BGSession&) = delete;
  BGSession& operator=(const BGSession&) = delete;

  // Main thread. The listener must outlive the reports it may still receive.
  void setListener(Listener* listener);

  // Queues one transfer per entry: first tries (attempt 0) at the end of the
  // waiting list, retries (attempt 1 or more) at its front. `generation` is the
  // manager's run generation, handed back in every report.
  void enqueue(const std::string& id, const std::vector<DLEntry>& entries, const plat::HttpHeaders& headers,
               bool fix, int attempt, std::uint64_t generation) override;

  // Drops the item's waiting transfers and cancels its running ones, none of
  // which writes or reports any more. `done` runs on the main executor once
  // they have all ended and every write of theirs is over.
  void cancel(const std::string& id, std::function<void()> done) override;

  // Per item, the number of waiting and running transfers; on the main executor.
  void taskCounts(std::function<void(std::map<std::string, int>)> done) override;

  // For tests and diagnostics.
  int running() const;
  std::vector<std::string> waitingDescs() const;

 private:
  struct Transfer;
  struct Pending;
  struct Shared;

  void pump();
  void finished(std::shared_ptr<Transfer> t, plat::HttpResponse response);
  void deliver(const std::shared_ptr<Transfer>& t, plat::HttpResponse& response);
  void store(const std::shared_ptr<Transfer>& t, const std::filesystem::path& body, std::int64_t size);
  void syncEnded();
  void waitForSyncs();
  bool isCurrent(const Transfer& t) const;
  void postToDelivery(std::function<void()> job);
  void postBarrier(std::function<void()> done);
  void deliveryLoop();
  void report(const std::string& id, std::uint64_t epoch, std::function<void(Listener&)> call);
  std::uint64_t epoch(const std::string& id) const;
  std::filesystem::path root() const;

  Options options_;
  std::int64_t maxBytes_ = 0;
  bool sync_ = true;
  std::shared_ptr<Shared> shared_;

  mutable std::mutex mu_;
  std::deque<std::shared_ptr<Pending>> waiting_;
  std::map<std::uint64_t, std::shared_ptr<Transfer>> running_;
  // Per item, how many times it was cancelled: transfers of an earlier epoch
  // neither write nor report.
  std::map<std::string, std::uint64_t> epochs_;
  struct CancelWait {
    std::set<std::uint64_t> serials;  // cancelled transfers still running
    std::function<void()> done;
  };
  std::vector<CancelWait> cancelWaits_;
  std::set<std::string> swept_;  // items whose leftover temporary files were removed
  std::uint64_t nextSerial_ = 1;

  // The serial queue that checks, strips, flushes and renames finished bodies.
  std::mutex dmu_;
  std::condition_variable dcv_;
  std::deque<std::function<void()>> deliveries_;
  bool stopping_ = false;
  std::thread deliveryThread_;

  // Flushes of checked bodies, several at once; a barrier waits for them all.
  std::mutex smu_;
  std::condition_variable scv_;
  int syncing_ = 0;
  plat::BackgroundJobs syncers_;

  std::unique_ptr<plat::HttpSession> http_;
};
