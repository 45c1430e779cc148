// The one owner of the download library. It keeps the list of items (newest
// first) and the table of current speeds, publishes both, stores the list as
// "index.json" in the download store's root, restores it at start-up and runs
// at most two items at a time, oldest first. Each run plans the item (or reuses
// its "plan.json"), fetches keys and initialisation segments, counts what is on
// disk and hands the missing segments to the transfer queue; the queue's reports
// come back here for counting, retries and completion.
//
// Every member runs on the main executor (plat::MainExecutor::main()).
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "downloads/DownloadLibrary.h"
#include "downloads/DownloadRecords.h"
#include "downloads/DownloadRules.h"
#include "downloads/DownloadSeams.h"
#include "downloads/KeepAlive.h"
#include "downloads/SegmentAccounting.h"
#include "downloads/TitleFiles.h"
#include "platform/Executor.h"
#include "platform/NotificationCenter.h"
#include "platform/Published.h"

namespace plat {
class BackgroundJobs;
}

class DownloadManager final : public TransferSink {
 public:
  using ItemList = DownloadLibrary::ItemList;
  using SpeedTable = SegmentAccounting::SpeedTable;  // item id -> bytes per second

  // Where the manager's collaborators come from. Null members fall back to
  // doing nothing (no transfers, no planner: a run then fails its item).
  struct Deps {
    // Root of the download store; empty: plat::downloadRoot().
    std::filesystem::path root;
    PlanSource* planner = nullptr;
    SegmentQueue* transfers = nullptr;
    KeepAlive* keepAlive = nullptr;        // null: nothing keeps the system awake
    NoticeSender* notices = nullptr;
    SubtitleSeam* subtitles = nullptr;
    plat::NotificationCenter* center = nullptr;  // null: NotificationCenter::shared()
    // Runs blocking planner work off the main thread (the application's
    // background jobs). Empty: a small pool of the manager's own, joined when
    // the manager goes.
    std::function<void(std::function<void()>)> background;
    // Runs the engine's file-system work (counting an item's folder, checking
    // key and init files, removing folders) off the main thread. Empty: as
    // `background`.
    std::function<void(std::function<void()>)> disk;
    // Runs the checks of finished titles' files and the writes of their size
    // records off the main thread, apart from the work above, one at a time
    // in the order they were asked for (a check that follows a title's
    // completion finds its record). A check only reads (the plan, the record,
    // each file's size), so it never waits behind a download's file work.
    // Empty: a thread of the manager's own.
    std::function<void(std::function<void()>)> checks;
    // Writes "index.json" on a writer thread (latest snapshot wins). When false,
    // every save writes at once on the main thread.
    bool asyncSaves = true;
  };

  // The manager the application's composition root made and installed.
  static DownloadManager& shared();
  static constexpr const char* kServiceName = "the download manager";
  // The root of the download store (created when missing).
  static std::filesystem::path rootDir();

  // Runs the start-up: loads "index.json" (probing items go back to queued),
  // queues reconcile() and registers the background/foreground observers.
  explicit DownloadManager(Deps deps);
  ~DownloadManager() override;
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // ---- the library

  // The item's folder: the store's root with the identifier appended. Neither
  // created nor checked; the engine itself only ever touches folders of
  // canonical identifiers.
  std::filesystem::path folder(const std::string& id) const;
  const std::filesystem::path& root() const { return root_; }

  // Published list (newest first) and speed table. Observers subscribe and read;
  // only the manager changes them.
  plat::Published<ItemList>& items() { return library_.published(); }
  const ItemList& itemList() const { return library_.list(); }
  plat::Published<SpeedTable>& speeds() { return accounting_.speeds(); }
  // A copy of the first item with that identifier.
  std::optional<DownloadItem> item(const std::string& id) const;
  // Items that are queued, probing or downloading.
  int activeCount() const;
  // Estimated seconds left (needs a speed above 1000 B/s and 0 < completed < total).
  std::optional<double> eta(const DownloadItem& item) const { return accounting_.eta(item); }

  // ---- operations of the script side

  // Starts a download for a page, or restarts the page's item (keeps its place,
  // takes the new candidates and title, clears its error). A page's item that
  // waits or runs with the same candidates and only another title goes on as
  // it is, renamed. A finished one answers at once, from what is known of it
  // (alreadyDone, or resumed when it is marked as needing repair), and its
  // files are checked off the main thread: found missing or short, it is
  // mended from its stored plan (only those files are fetched; the new
  // candidates are kept for a plan made later).
  StartResult start(const std::vector<std::string>& candidates, const std::string& title,
                    const std::string& pageURL);
  // The same, then copies "group", "groupTitle", "episode", "poster", "audioLang"
  // (non-empty strings) and "episodeOrder" (a number) from `meta` into the item
  // (also when it is already done). Returns the item's identifier too.
  std::pair<StartResult, std::optional<std::string>> start(
      const std::vector<std::string>& candidates, const std::string& title,
      const std::string& pageURL, const nlohmann::json& meta);
  void pause(const std::string& id);
  // Requeues the item; a live run and its transfers are cancelled first.
  void resume(const std::string& id);
  void pauseAll();
  // Requeues every paused or failed item and every finished one needing repair.
  void resumeAll();
  // Removes the item's record, caches, "pos-" preference and folder. Only a
  // canonical identifier ever touches the disk. (The script side's "remove".)
  void deleteItem(const std::string& id);
  // Checks a finished item's folder against its plan and the sizes its files
  // had when stored (off the main thread, on the checks' own threads), then
  // marks the item as needing repair when files are missing or short, or
  // takes the mark away when every file is whole; its `completed` counts the
  // segments that are whole. `done` then gets what was found, on the main
  // executor. Only what is on disk sets or clears the mark. A marked item
  // stays done (what is there still plays); resume() or a start() for its
  // page fetches just the files that are not whole.
  void checkFiles(const std::string& id, std::function<void(const titlefiles::Check&)> done = {});
  // Whether the item is a finished one marked as needing repair (its stored
  // state, DownloadItem::needsRepair).
  static bool needsRepair(const DownloadItem& item) { return item.needsRepair; }

  // ---- store

  // Serialises the list now and writes "index.json" (on the writer thread when
  // saves are asynchronous). Failures are dropped (and logged).
  void save();
  // save() and waits until "index.json" is on disk: the application calls it
  // when it quits.
  void saveNow();
  // Waits until every queued write of "index.json" is on disk.
  void flushSaves();
  void savePlan(const DLPlan& plan, const std::string& id);
  // A copy of the item's plan (cached, else read from "plan.json").
  std::optional<DLPlan> loadPlan(const std::string& id);

  // ---- scheduling

  // Starts queued items, oldest first, while fewer than two probe or download.
  void pump();
  // Once after start-up: items downloading without live transfers go back to
  // queued, the others are recounted, items marked as needing repair are
  // checked again; then pump().
  void reconcile();

  // ---- desktop state

  // Whether the application is active (its window has focus). Kept from the
  // active/resign notifications; the application may also set it.
  void setAppActive(bool active) { appActive_ = active; }
  bool appActive() const { return appActive_; }
  void setNoticeSender(NoticeSender* n) { deps_.notices = n; }
  void setSubtitleSeam(SubtitleSeam* s) { deps_.subtitles = s; }

  // ---- transfer reports (TransferSink), on the main executor

  void segmentDone(const TransferDesc& desc, std::int64_t size) override;
  void segmentHTTPError(const TransferDesc& desc, int status,
                        const std::optional<std::string>& url) override;
  void segmentError(const TransferDesc& desc, const std::optional<std::string>& url,
                    std::exception_ptr error) override;

  // ---- helpers shared with the planner and the transfer queue (see DownloadRules.h)

  static plat::HttpHeaders headers(const std::string& pageURL) { return dlrules::headers(pageURL); }
  static std::string originFor(const std::string& pageURL) { return dlrules::originFor(pageURL); }
  static std::string describe(std::exception_ptr error) { return dlrules::describe(std::move(error)); }
  static std::optional<std::int64_t> fileSize(const std::filesystem::path& path) {
    return SegmentAccounting::fileSize(path);
  }
  static constexpr const char* kDefaultOriginKey = dlrules::kDefaultOriginKey;
  static constexpr const char* kDefaultOrigin = dlrules::kDefaultOrigin;
  static constexpr int kMaxParallel = 2;
  static constexpr int kSaveEvery = 25;

  // The item's current run generation (tests and the transfer adapter).
  std::uint64_t generation(const std::string& id) const;
  bool isPlanning(const std::string& id) const { return planning_.count(id) > 0; }

 private:
  struct Run;
  struct Planning {
    std::uint64_t token = 0;
    std::shared_ptr<Run> run;
  };

  void observeApp();
  // A finished title added again and found with files missing or short: it
  // fetches them (unless it was resumed, restarted or removed meanwhile).
  void mend(const std::string& id, const std::vector<std::string>& candidates, const std::string& title);
  bool mutateItem(const std::string& id, const std::function<void(DownloadItem&)>& fn) {
    return library_.mutate(id, fn);
  }
  void cancelRun(const std::string& id);
  void cancelTransfers(const std::string& id, std::function<void()> done = {});
  std::uint64_t bumpGeneration(const std::string& id);
  void updateKeepAlive();
  // Removes the folder `id` of the store at `root` with everything in it; an
  // empty code when it is gone. Any thread.
  static std::error_code removeFolderAt(const std::filesystem::path& root, const std::string& id);
  static std::error_code removeTree(const std::filesystem::path& dir);
  // Folders left half-removed by a process that ended during a removal.
  void sweepRemovedFolders();
  void cachePlan(const std::string& id, const DLPlan& plan);
  // The item's plan in place (cached, else read from "plan.json" and cached),
  // or null: per-segment work uses it without copying it.
  const DLPlan* planOf(const std::string& id);

  // accounting (DownloadAccounting.cpp)
  // Recounts the item's folder off the main thread, then finishes it when complete.
  void rebuildDone(const std::string& id);
  void finalize(const std::string& id);
  // Fails the item with `failure` (one that is not retryable leaves the item
  // without a Resume); its detail goes to the debug log.
  void fail(const std::string& id, const dlrules::Failure& failure);
  static void logFailure(const std::string& id, const dlrules::Failure& failure);
  bool reportIsCurrent(const TransferDesc& desc) const;

  // the item run (DownloadRun.cpp)
  void run(const std::string& id, std::uint64_t token);
  void runNeedsPlan(std::shared_ptr<Run> r);
  void runPlanned(std::shared_ptr<Run> r, DLPlan plan);
  // Key and init files: files on disk are kept, missing ones fetched, each
  // address once and the distinct ones side by side.
  void runFetchAux(std::shared_ptr<Run> r);
  void runFetchMissingAux(std::shared_ptr<Run> r, std::vector<size_t> missing);
  void runCount(std::shared_ptr<Run> r);
  void runCounted(std::shared_ptr<Run> r, SegmentAccounting::DiskCount count);
  // A key or init file replaced after a replan, compared with the one it
  // replaced (kept aside under replacedAuxName): other bytes drop the segments.
  // Runs off the main thread.
  static std::string replacedAuxName(const std::string& local);
  static void settleReplacedAux(const Run& r, const std::string& local);
  void runFailed(std::shared_ptr<Run> r, std::exception_ptr error);
  void finishPlanning(const std::string& id, std::uint64_t token);
  bool runIsCurrent(const Run& r) const;
  // Runs `work` off the main thread, then `then` on the main executor with its
  // exception (null on success), unless the manager is gone by then. offDisk
  // is for file-system work, offMain for the planner's network work.
  void offMain(std::function<void()> work, std::function<void(std::exception_ptr)> then);
  void offDisk(std::function<void()> work, std::function<void(std::exception_ptr)> then);
  void post(const std::function<void(std::function<void()>)>& runner, std::function<void()> work,
            std::function<void(std::exception_ptr)> then);
  // File work runs one job at a time, in the order it was asked for, so two
  // runs of one item never work on its folder at once.
  void nextDiskJob();
  struct DiskJob {
    std::function<void()> work;
    std::function<void(std::exception_ptr)> then;
  };
  std::deque<DiskJob> diskJobs_;
  bool diskBusy_ = false;

  Deps deps_;
  std::filesystem::path root_;
  KeepAlive* keepAlive_;
  DownloadLibrary library_;
  SegmentAccounting accounting_;
  std::map<std::string, Planning> planning_;
  std::map<std::string, DLPlan> plans_;
  std::map<std::string, std::uint64_t> generations_;
  std::uint64_t nextGeneration_ = 1;
  std::uint64_t nextToken_ = 1;
  std::uint64_t saveCounter_ = 0;
  bool appActive_ = true;
  std::vector<plat::NotificationCenter::Token> observers_;
  // Callbacks from other threads and delayed calls check this before touching
  // the manager.
  std::shared_ptr<DownloadManager*> alive_;
  std::unique_ptr<plat::BackgroundJobs> ownJobs_;
  std::unique_ptr<plat::BackgroundJobs> checkJobs_;
};
