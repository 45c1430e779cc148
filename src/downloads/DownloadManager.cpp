// The download manager's start-up, plans, the user's operations (start to delete), off-main jobs.
#include "downloads/DownloadManager.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <list>
#include <thread>

#include "downloads/DownloadRun.h"
#include "platform/BackgroundJobs.h"
#include "platform/Files.h"
#include "platform/Installed.h"
#include "platform/Shared.h"
#include "platform/UserDefaults.h"
#include "store/LibraryStore.h"

namespace fs = std::filesystem;

// ---------------------------------------------------------------- installed instance

DownloadManager& DownloadManager::shared() { return plat::Installed<DownloadManager>::get(); }

fs::path DownloadManager::rootDir() { return plat::downloadRoot(); }

// ---------------------------------------------------------------- start-up

DownloadManager::DownloadManager(Deps deps)
    : deps_(std::move(deps)),
      root_(deps_.root.empty() ? rootDir() : deps_.root),
      keepAlive_(deps_.keepAlive),
      library_(root_, deps_.asyncSaves),
      alive_(std::make_shared<DownloadManager*>(this)),
      ownJobs_(deps_.background ? nullptr
                                : std::make_unique<plat::BackgroundJobs>("trovane.dl", kMaxParallel * 2)),
      checkJobs_(deps_.checks ? nullptr : std::make_unique<plat::BackgroundJobs>("trovane.check", 1)) {
  // The fallback runner has a single thread, so checks run in the order they were posted. finalize
  // relies on that order: the sizes it writes must be there before a later check reads them. The
  // lambda holds a bare pointer, so it must not be called once checkJobs_ is gone.
  if (!deps_.checks)
    deps_.checks = [jobs = checkJobs_.get()](std::function<void()> job) { jobs->post(std::move(job)); };
  if (!deps_.root.empty()) plat::makeDirs(root_);
  library_.load();
  sweepRemovedFolders();
  std::weak_ptr<DownloadManager*> weak = alive_;
  // Posted rather than called, so reconciling starts on a later turn of the main executor, when
  // the constructor has returned. If the manager is gone by then, the weak handle no longer locks
  // and nothing happens.
  plat::MainExecutor::main().post([weak] {
    if (auto self = weak.lock()) (*self)->reconcile();
  });
  observeApp();
}

DownloadManager::~DownloadManager() {
  // The stop requests come before the joins below. The other way round, the destructor would wait
  // for each running plan job to finish its whole work.
  for (auto& [id, p] : planning_)
    if (p.run) p.run->stop.request_stop();
  observers_.clear();
  // From here on, completions and delayed retries already posted to the main executor fail to lock
  // their weak handle and do nothing, so none of them reaches a destroyed manager.
  alive_.reset();
  ownJobs_.reset();  // joins jobs still running (they see their stop token)
  checkJobs_.reset();
  // The library writes its last snapshot when it goes.
}

void DownloadManager::observeApp() {
  auto& center = deps_.center ? *deps_.center : plat::NotificationCenter::shared();
  std::weak_ptr<DownloadManager*> weak = alive_;
  auto bind = [weak](void (*fn)(DownloadManager&)) {
    return [weak, fn](const nlohmann::json&) {
      if (auto self = weak.lock()) fn(**self);
    };
  };
  observers_.push_back(center.observe(plat::kDidEnterBackground, bind([](DownloadManager& m) {
    m.appActive_ = false;
    m.save();
    if (m.activeCount() > 0 && m.keepAlive_) m.keepAlive_->start();
  })));
  // On a desktop the inhibitor follows the activity, not the window: idle
  // suspend also hits while the window has focus. Coming back only schedules.
  observers_.push_back(center.observe(plat::kWillEnterForeground,
                                      bind([](DownloadManager& m) { m.pump(); })));
  observers_.push_back(center.observe(plat::kDidBecomeActive,
                                      bind([](DownloadManager& m) { m.appActive_ = true; })));
  observers_.push_back(center.observe(plat::kWillResignActive,
                                      bind([](DownloadManager& m) { m.appActive_ = false; })));
}

// ---------------------------------------------------------------- lookups

fs::path DownloadManager::folder(const std::string& id) const { return store::itemFolder(root_, id); }

std::optional<DownloadItem> DownloadManager::item(const std::string& id) const { return library_.item(id); }

int DownloadManager::activeCount() const { return library_.activeCount(); }

// ---------------------------------------------------------------- store

void DownloadManager::save() { library_.save(); }

void DownloadManager::saveNow() {
  save();
  flushSaves();
}

void DownloadManager::flushSaves() { library_.flush(); }

// The plan and the accounting's view of it are replaced together; if only one changed, finished
// segments would be counted against a different plan from the one in use.
void DownloadManager::cachePlan(const std::string& id, const DLPlan& plan) {
  plans_[id] = plan;
  accounting_.setPlan(id, plan);
}

void DownloadManager::savePlan(const DLPlan& plan, const std::string& id) {
  // Cached before it is written, so the current run can go on with this plan even when the id has
  // no folder or the plan cannot be encoded.
  cachePlan(id, plan);
  if (!store::isItemId(id)) return;
  try {
    plat::writeAtomic(store::planPath(root_, id), encodePlan(plan), 0600);
  } catch (const EncodeError& e) {
    DebugHooks::log("downloads: plan.json not saved: " + e.detail);
  }
}

// Answers from plans_, else reads plan.json and caches it. The pointer leads into plans_, where
// cachePlan may overwrite the plan and deleteItem erases it, so do not keep it across those calls.
// A missing or undecodable file is not remembered: the next call reads it again.
const DLPlan* DownloadManager::planOf(const std::string& id) {
  auto cached = plans_.find(id);
  if (cached != plans_.end()) return &cached->second;
  if (!store::isItemId(id)) return nullptr;
  auto bytes = plat::readFile(store::planPath(root_, id));
  if (!bytes) return nullptr;
  try {
    DLPlan plan = decodePlan(*bytes);
    if (!std::isfinite(plan.duration) || plan.duration < 0) plan.duration = 0;
    // This has to come before the next line, which moves the plan away.
    accounting_.setPlan(id, plan);
    return &(plans_[id] = std::move(plan));
  } catch (const DecodeError&) {
    return nullptr;
  }
}

std::optional<DLPlan> DownloadManager::loadPlan(const std::string& id) {
  if (const DLPlan* plan = planOf(id)) return *plan;
  return std::nullopt;
}

// ---------------------------------------------------------------- operations

StartResult DownloadManager::start(const std::vector<std::string>& candidates,
                                   const std::string& title, const std::string& pageURL) {
  // Linux has no permission step for desktop notices.
  if (!pageURL.empty()) {
    if (auto existing = library_.itemForPage(pageURL)) {
      const std::string id = existing->id;
      if (existing->status == DLStatus::done) {
        // Looked at again from the disk, off the main thread: however large
        // the folder or odd its records, the answer goes at once, from what is
        // known now. A title found with files missing or short is then mended
        // from its stored plan (only those files are fetched); the new
        // candidates wait for a plan made later (an expired link).
        const bool marked = needsRepair(*existing);
        // The check only starts here; its callback runs later on the main executor. So an unmarked
        // title answers alreadyDone even if the check then finds a short file and mend queues it.
        checkFiles(id, [this, id, candidates, title](const titlefiles::Check& found) {
          if (!found.complete()) mend(id, candidates, title);
        });
        return marked ? StartResult::resumed : StartResult::alreadyDone;
      }
      // Only a new title for a title that runs (or waits to) with these very
      // addresses: it goes on as it is, nothing is stopped or fetched again.
      if (isActive(existing->status) && existing->candidates == candidates && existing->title != title) {
        mutateItem(id, [&](DownloadItem& x) { x.title = title; });
        save();
        return StartResult::renamed;
      }
      // The old run is stopped in full before the item changes. The new generation makes
      // reportIsCurrent turn down late reports and waiting retries, which would otherwise count
      // towards the new run or fail it.
      cancelRun(id);
      cancelTransfers(id);
      bumpGeneration(id);
      mutateItem(id, [&](DownloadItem& x) {
        x.candidates = candidates;
        x.title = title;
        x.status = DLStatus::queued;
        x.clearError();
        x.needsReplan = true;
      });
      save();
      pump();
      return StartResult::resumed;
    }
  }
  DownloadItem it;
  it.id = plat::makeUUID();
  it.title = title;
  it.pageURL = pageURL;
  it.candidates = candidates;
  it.status = DLStatus::queued;
  it.createdAt = referenceSecondsFromUnix(plat::MainExecutor::main().clock().wallSeconds());
  it.needsReplan = true;
  // The front is the place for the newest item; oldestQueued depends on that order to choose who
  // starts next.
  library_.insertFront(std::move(it));
  save();
  pump();
  return StartResult::started;
}

std::pair<StartResult, std::optional<std::string>> DownloadManager::start(
    const std::vector<std::string>& candidates, const std::string& title,
    const std::string& pageURL, const nlohmann::json& meta) {
  StartResult result = start(candidates, title, pageURL);
  std::optional<std::string> id;
  // start() returns no id, so the item is looked up again by its page. With an empty pageURL this
  // finds the first item without a page, which is the one just put at the front.
  if (auto it = library_.itemForPage(pageURL)) id = it->id;
  if (!id) return {result, std::nullopt};
  mutateItem(*id, [&](DownloadItem& x) {
    if (!meta.is_object()) return;
    // A key that is absent, not a string or empty leaves the field as it was, so adding a title
    // again with less metadata does not wipe what is stored.
    auto text = [&](const char* key, std::optional<std::string>& field) {
      auto v = meta.find(key);
      if (v != meta.end() && v->is_string() && !v->get<std::string>().empty())
        field = v->get<std::string>();
    };
    text("group", x.group);
    text("groupTitle", x.groupTitle);
    text("episode", x.episode);
    text("poster", x.poster);
    text("audioLang", x.audioLang);
    auto order = meta.find("episodeOrder");
    if (order != meta.end() && order->is_number()) {
      // Truncated like any integer conversion; values with no integer form are skipped.
      double d = order->get<double>();
      // Integers are read directly because a double loses digits above 2^53, and unsigned values
      // beyond INT64_MAX are capped there. Fractions are cut towards zero: 3.9 gives 3 and -3.9
      // gives -3. The 9.2e18 bound lies just below 2^63, beyond which the cast would be undefined.
      if (order->is_number_integer())
        x.episodeOrder = order->is_number_unsigned()
                             ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                   order->get<std::uint64_t>(), INT64_MAX))
                             : order->get<std::int64_t>();
      else if (std::isfinite(d) && std::fabs(d) < 9.2e18)
        x.episodeOrder = static_cast<std::int64_t>(std::trunc(d));
    }
  });
  save();
  return {result, id};
}

void DownloadManager::mend(const std::string& id, const std::vector<std::string>& candidates,
                           const std::string& title) {
  auto current = item(id);
  // The check ran off the main thread, so the item may have been deleted or queued again
  // meanwhile; then there is nothing to mend.
  if (!current || current->status != DLStatus::done) return;
  DebugHooks::log("downloads: " + id + " added again with files missing or short: mending");
  // Unlike start(), this does not set needsReplan, which is what lets the stored plan be used
  // again. Leaving done also clears the repair mark, through keepStateWhole.
  mutateItem(id, [&](DownloadItem& x) {
    x.candidates = candidates;
    x.title = title;
    x.status = DLStatus::queued;
    x.clearError();
  });
  save();
  pump();
}

void DownloadManager::pause(const std::string& id) {
  cancelRun(id);
  cancelTransfers(id);
  bumpGeneration(id);
  accounting_.removeSpeed(id);
  if (mutateItem(id, [](DownloadItem& x) { x.status = DLStatus::paused; })) save();
  pump();
}

void DownloadManager::resume(const std::string& id) {
  auto current = item(id);
  // planning_ is asked as well as the status, so a run still being planned is stopped too,
  // whatever the item's status says.
  if (current && (planning_.count(id) || current->status == DLStatus::probing ||
                  current->status == DLStatus::downloading)) {
    // One item never has two runs: stop the live one first, as pause does.
    cancelRun(id);
    cancelTransfers(id);
    bumpGeneration(id);
  }
  if (mutateItem(id, [](DownloadItem& x) {
        x.status = DLStatus::queued;
        x.clearError();
      }))
    save();
  pump();
}

void DownloadManager::pauseAll() {
  // A copy, because pause() changes the list during the loop. Each pause also pumps, which may
  // start the next queued item: with A downloading and B queued, pausing A can start B, but B was
  // active in the snapshot and is paused in its turn.
  ItemList snapshot = library_.list();
  for (const auto& it : snapshot)
    if (isActive(it.status)) pause(it.id);
}

void DownloadManager::resumeAll() {
  ItemList snapshot = library_.list();
  for (const auto& it : snapshot) {
    // Finished titles marked for repair are queued along with the paused and failed ones. pump()
    // runs once after the loop, when all of them are waiting, so the choice of what starts is made
    // among the full set.
    if (it.status != DLStatus::paused && it.status != DLStatus::failed && !needsRepair(it)) continue;
    if (mutateItem(it.id, [](DownloadItem& x) {
          x.status = DLStatus::queued;
          x.clearError();
        }))
      save();
  }
  pump();
}

void DownloadManager::checkFiles(const std::string& id, std::function<void(const titlefiles::Check&)> done) {
  auto found = std::make_shared<titlefiles::Check>();
  post(deps_.checks, [root = root_, id, found] { *found = titlefiles::check(root, id); },
       [this, id, found, done = std::move(done)](std::exception_ptr) {
         // Read again, since the item may have changed during the check. If it is no longer done,
         // its record is left alone, but the caller still gets the findings.
         auto current = item(id);
         const bool whole = found->complete();
         if (current && current->status == DLStatus::done) {
           // The row counts the segments that are whole.
           const std::int64_t wholeSegments =
               whole ? current->total : std::max<std::int64_t>(0, found->segments - found->badSegments);
           // True when the mark disagrees with the disk: whole but marked, or not whole and
           // unmarked. Only such a change is logged, so repeated checks of the same damage add no
           // lines.
           const bool markChanges = whole == needsRepair(*current);
           if (markChanges && whole) {
             DebugHooks::log("downloads: " + id + " files whole again");
           } else if (markChanges) {
             std::string what = std::to_string(found->badSegments) + " of " + std::to_string(found->segments) +
                                " segments missing or short";
             if (found->planMissing) what = found->folderGone ? "its folder is gone" : "no readable plan.json";
             for (const auto& name : found->badFiles) what += ", " + name + " missing or short";
             DebugHooks::log("downloads: " + id + " needs repair: " + what);
           }
           // With 10 segments of which 2 are bad, completed becomes 8. A check that finds nothing
           // new neither publishes nor saves.
           if (markChanges || current->completed != wholeSegments) {
             mutateItem(id, [whole, wholeSegments](DownloadItem& x) {
               x.needsRepair = !whole;
               x.completed = wholeSegments;
             });
             save();
           }
         }
         if (done) done(*found);
       });
}

void DownloadManager::deleteItem(const std::string& id) {
  cancelRun(id);
  cancelTransfers(id);
  bumpGeneration(id);
  // The id becomes part of a path that is removed recursively, so only one that passes isItemId
  // gets that far. With any other id the records go and the disk is left alone.
  if (store::isItemId(id)) removeFolderAt(root_, id);
  library_.remove(id);
  // Without this, planOf would go on answering from the cache for an item whose folder is gone.
  plans_.erase(id);
  accounting_.forget(id);
  if (deps_.subtitles) deps_.subtitles->forget(id);
  plat::UserDefaults::standard().remove(store::positionKey(id));
  save();
  pump();
}

// ---------------------------------------------------------------- folders

std::error_code DownloadManager::removeFolderAt(const fs::path& root, const std::string& id) {
  // The item's transfers may still be ending on other threads, each removing
  // its temporary file; a recursive removal that meets a file vanishing under
  // it stops half-way and leaves the rest behind. So the folder first leaves
  // their path in one rename, then goes. A symlink is removed, not followed.
  fs::path dir = store::itemFolder(root, id);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return {};
  // The new name is in the same root and carries a fresh UUID, so it does not clash with an
  // earlier removal. sweepRemovedFolders knows the pattern and finishes at the next start what was
  // left half removed.
  fs::path doomed = root / store::removedFolderName(plat::makeUUID());
  fs::rename(dir, doomed, ec);
  // If the rename fails, the folder is removed where it stands, and the retries in removeTree have
  // to cope with files vanishing meanwhile.
  if (ec) doomed = dir;
  return removeTree(doomed);
}

std::error_code DownloadManager::removeTree(const fs::path& dir) {
  std::error_code ec;
  for (int attempt = 0; attempt < 3; ++attempt)
    if (fs::remove_all(dir, ec); !ec) break;
  if (ec) DebugHooks::log("downloads: could not remove " + dir.filename().string() + ": " + ec.message());
  return ec;
}

void DownloadManager::sweepRemovedFolders() {
  std::error_code ec;
  std::vector<fs::path> left;
  // The paths are collected first and removed afterwards, so the directory does not change while
  // it is being read. Errors are ignored here: what remains is tried again at the next start.
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec))
    if (store::isRemovedFolderName(it->path().filename().string())) left.push_back(it->path());
  for (const auto& p : left) fs::remove_all(p, ec);
}

// ---------------------------------------------------------------- off the main thread

void DownloadManager::offMain(std::function<void()> work,
                              std::function<void(std::exception_ptr)> then) {
  post(deps_.background, std::move(work), std::move(then));
}

// Jobs queue up and run one at a time, so several folder counts do not compete for the disk.
// diskJobs_ and diskBusy_ have no lock, so call this on the main thread only.
void DownloadManager::offDisk(std::function<void()> work,
                              std::function<void(std::exception_ptr)> then) {
  diskJobs_.push_back({std::move(work), std::move(then)});
  if (!diskBusy_) nextDiskJob();
}

void DownloadManager::nextDiskJob() {
  if (diskJobs_.empty()) {
    diskBusy_ = false;
    return;
  }
  diskBusy_ = true;
  DiskJob job = std::move(diskJobs_.front());
  diskJobs_.pop_front();
  post(deps_.disk ? deps_.disk : deps_.background, std::move(job.work),
       [this, then = std::move(job.then)](std::exception_ptr error) {
         // diskBusy_ is still true while this callback runs, so a job it adds through offDisk only
         // joins the queue, and the call below starts it in turn. A job that threw comes through
         // here too and does not stop the queue.
         then(error);
         nextDiskJob();
       });
}

// Runs work on the runner's thread, then passes its exception, or null, to then on the main
// executor. Only then is dropped when the manager is gone; work runs regardless, so it should hold
// copies of what it needs, as checkFiles does with the root and the id.
void DownloadManager::post(const std::function<void(std::function<void()>)>& runner,
                           std::function<void()> work, std::function<void(std::exception_ptr)> then) {
  std::weak_ptr<DownloadManager*> weak = alive_;
  auto job = [work = std::move(work), then = std::move(then), weak]() mutable {
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    plat::MainExecutor::main().post([weak, then = std::move(then), error] {
      if (weak.lock()) then(error);
    });
  };
  // An empty runner means ownJobs_, which exists only when deps_.background is empty. The callers
  // keep to this: checks is filled in by the constructor, and disk falls back to background.
  if (runner)
    runner(std::move(job));
  else
    ownJobs_->post(std::move(job));
}

