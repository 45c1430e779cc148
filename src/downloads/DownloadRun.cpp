// The item run: plan the item (or reuse its "plan.json"), bring its key and
// init files, count what is on disk and hand the missing segments to the
// transfer queue. Network work runs on the planner's jobs, file work on the
// disk jobs; every step comes back to the main thread, where a run that pause,
// delete or restart has replaced stops.
#include "downloads/DownloadRun.h"

#include <algorithm>
#include <cmath>

#include "downloads/DownloadRules.h"
#include "platform/Files.h"
#include "store/LibraryStore.h"

namespace fs = std::filesystem;

namespace {

// A plan whose file names could leave the item's folder is refused; a
// non-finite duration is stored as 0 so the library stays saveable.
bool sanitizePlan(DLPlan& plan) {
  for (const auto* list : {&plan.aux, &plan.segments})
    for (const auto& e : *list)
      if (!store::isLocalName(e.local) || !isAbsoluteURL(e.remote)) return false;
  if (!std::isfinite(plan.duration)) plan.duration = 0;
  return true;
}

std::exception_ptr failure(std::string message) { return std::make_exception_ptr(DLError(std::move(message))); }

}  // namespace

bool DownloadManager::runIsCurrent(const Run& r) const {
  auto p = planning_.find(r.id);
  return p != planning_.end() && p->second.token == r.token;
}

void DownloadManager::finishPlanning(const std::string& id, std::uint64_t token) {
  auto p = planning_.find(id);
  if (p != planning_.end() && p->second.token == token) planning_.erase(p);
  pump();
}

void DownloadManager::run(const std::string& id, std::uint64_t token) {
  auto r = planning_[id].run;
  auto snapshot = item(id);
  if (!snapshot || !store::isItemId(id)) {
    finishPlanning(id, token);
    return;
  }
  r->snapshot = *snapshot;
  r->folder = folder(id);
  r->generation = bumpGeneration(id);
  std::error_code ec;
  fs::create_directories(r->folder, ec);
  r->headers = headers(snapshot->pageURL);

  if (!snapshot->needsReplan.value_or(false)) {
    if (auto stored = loadPlan(id)) {
      r->plan = *stored;
      runFetchAux(r, 0);
      return;
    }
  }
  runNeedsPlan(r);
}

void DownloadManager::runNeedsPlan(std::shared_ptr<Run> r) {
  if (!deps_.planner) return runFailed(r, failure(dlrules::engineUnavailableMessage()));
  std::vector<std::string> candidates = r->snapshot.candidates;
  if (candidates.empty()) candidates = {r->snapshot.sourceURL};
  auto result = std::make_shared<DLPlan>();
  PlanSource* planner = deps_.planner;
  auto headers = r->headers;
  auto stop = r->stop.get_token();
  offMain([planner, candidates, headers, stop, result] {
            *result = planner->choosePlan(candidates, headers, stop);
          },
          [this, r, result](std::exception_ptr error) {
            if (error) return runFailed(r, error);
            if (r->stop.stop_requested()) return runFailed(r, std::make_exception_ptr(Cancelled()));
            DLPlan plan = std::move(*result);
            if (!sanitizePlan(plan)) return runFailed(r, failure(dlrules::invalidPlanMessage()));
            runPlanned(r, std::move(plan));
          });
}

void DownloadManager::runPlanned(std::shared_ptr<Run> r, DLPlan plan) {
  const auto& snap = r->snapshot;
  bool replaced = snap.total != 0 && (snap.total != static_cast<std::int64_t>(plan.segments.size()) ||
                                      std::fabs(snap.duration - plan.duration) > 2.0);
  std::optional<DLPlan> old;
  if (!replaced) old = loadPlan(r->id);
  auto planned = std::make_shared<DLPlan>(std::move(plan));
  auto removal = std::make_shared<std::error_code>();
  offDisk(
      [root = root_, id = r->id, folder = r->folder, replaced, old = std::move(old), planned, removal] {
        if (replaced) {
          // Old segments left in the folder would count for the new plan.
          std::error_code ec = removeFolderAt(root, id);
          if (!ec) fs::create_directories(folder, ec);
          *removal = ec;
        } else if (old) {
          // The folder stays: key and init files whose address changed (a
          // rotated key) are fetched again instead of being reused. The old
          // file is kept aside until the new one is in: the segments on disk
          // were made for it (settleReplacedAux).
          for (const auto& e : planned->aux) {
            auto same = std::find_if(old->aux.begin(), old->aux.end(), [&](const DLEntry& o) {
              return o.local == e.local && o.remote == e.remote;
            });
            if (same == old->aux.end()) {
              std::error_code ec;
              fs::path file = folder / e.local, kept = folder / replacedAuxName(e.local);
              if (SegmentAccounting::fileSize(file) && !fs::exists(fs::symlink_status(kept, ec)))
                fs::rename(file, kept, ec);
              else
                fs::remove(file, ec);
            }
          }
        }
      },
      [this, r, planned, removal](std::exception_ptr error) {
        if (error) return runFailed(r, error);
        if (*removal) return runFailed(r, failure(removal->message()));
        if (r->stop.stop_requested()) return runFailed(r, std::make_exception_ptr(Cancelled()));
        r->plan = *planned;
        savePlan(r->plan, r->id);
        runFetchAux(r, 0);
      });
}

void DownloadManager::runFetchAux(std::shared_ptr<Run> r, size_t index, std::optional<size_t> fetched) {
  for (size_t i = index; i < r->plan.aux.size(); ++i)
    if (!store::isLocalName(r->plan.aux[i].local)) return runFailed(r, failure(dlrules::invalidPlanMessage()));
  // Off the main thread: files already on disk (and the one just fetched) are
  // settled against the ones they replaced; the first missing one stops the walk.
  auto next = std::make_shared<size_t>(index);
  offDisk(
      [r, index, fetched, next] {
        size_t i = index;
        for (; i < r->plan.aux.size(); ++i) {
          const std::string& local = r->plan.aux[i].local;
          auto size = SegmentAccounting::fileSize(r->folder / local);
          if (!(size && *size > 0) && fetched != i) break;
          settleReplacedAux(*r, local);
        }
        *next = i;
      },
      [this, r, next](std::exception_ptr error) {
        if (error) return runFailed(r, error);
        const size_t i = *next;
        if (i >= r->plan.aux.size()) {
          if (r->stop.stop_requested()) return runFailed(r, std::make_exception_ptr(Cancelled()));
          return runCount(r);
        }
        if (!deps_.planner) return runFailed(r, failure(dlrules::engineUnavailableMessage()));
        PlanSource* planner = deps_.planner;
        auto stop = r->stop.get_token();
        offMain([planner, remote = r->plan.aux[i].remote, local = r->folder / r->plan.aux[i].local,
                 headers = r->headers, stop] { planner->fetch(remote, local, headers, false, stop); },
                [this, r, i](std::exception_ptr error) {
                  if (error) return runFailed(r, error);
                  runFetchAux(r, i, i);
                });
      });
}

std::string DownloadManager::replacedAuxName(const std::string& local) { return store::replacedAuxName(local); }

void DownloadManager::settleReplacedAux(const Run& r, const std::string& local) {
  std::error_code ec;
  fs::path kept = r.folder / replacedAuxName(local);
  if (!fs::exists(fs::symlink_status(kept, ec))) return;
  // Segments encrypted with (or initialised by) other bytes would be stored as
  // done and never play: they go, and are fetched again.
  if (plat::readFile(kept) != plat::readFile(r.folder / local))
    for (const auto& s : r.plan.segments) fs::remove(r.folder / s.local, ec);
  fs::remove(kept, ec);
}

void DownloadManager::runCount(std::shared_ptr<Run> r) {
  auto count = std::make_shared<SegmentAccounting::DiskCount>();
  offDisk([r, count] { *count = SegmentAccounting::countOnDisk(r->folder, r->plan.segments); },
          [this, r, count](std::exception_ptr error) {
            if (error) return runFailed(r, error);
            runCounted(r, std::move(*count));
          });
}

void DownloadManager::runCounted(std::shared_ptr<Run> r, SegmentAccounting::DiskCount c) {
  // Paused, deleted or restarted while the folder was counted: the item is
  // no longer this run's to change.
  if (r->stop.stop_requested()) return runFailed(r, std::make_exception_ptr(Cancelled()));
  if (c.unsafeName) return runFailed(r, failure(dlrules::invalidPlanMessage()));
  const std::string& id = r->id;
  auto count = static_cast<std::int64_t>(c.done.size());
  std::int64_t bytes = c.bytes;
  accounting_.setCount(id, std::move(c.done));
  accounting_.clearSamples(id);
  bool found = mutateItem(id, [&](DownloadItem& x) {
    x.sourceURL = r->plan.playlistURL;
    x.total = static_cast<std::int64_t>(r->plan.segments.size());
    x.duration = std::isfinite(r->plan.duration) ? r->plan.duration : 0;
    x.completed = count;
    x.bytes = bytes;
    x.needsReplan = false;
    x.status = DLStatus::downloading;
  });
  if (!found) return finishPlanning(id, r->token);
  save();
  if (c.missing.empty()) {
    finalize(id);
    return finishPlanning(id, r->token);
  }
  std::weak_ptr<DownloadManager*> weak = alive_;
  cancelTransfers(id, [weak, r, missing = std::move(c.missing)] {
    auto self = weak.lock();
    if (!self) return;
    DownloadManager& m = **self;
    if (r->stop.stop_requested()) return m.runFailed(r, std::make_exception_ptr(Cancelled()));
    auto now = m.item(r->id);
    // Only the run that still owns the item queues its segments: a failure or
    // restart in the meantime has moved the generation on.
    if (now && now->status == DLStatus::downloading && m.generation(r->id) == r->generation &&
        m.deps_.transfers)
      m.deps_.transfers->enqueue(r->id, missing, r->headers, r->plan.aux.empty(), 0, r->generation);
    m.finishPlanning(r->id, r->token);
  });
}

void DownloadManager::runFailed(std::shared_ptr<Run> r, std::exception_ptr error) {
  // A run that pause, delete or restart has taken the slot from leaves the item
  // alone: its status now belongs to whoever replaced it.
  if (runIsCurrent(*r)) {
    if (r->stop.stop_requested() || dlrules::isCancellation(error)) {
      mutateItem(r->id, [](DownloadItem& x) {
        if (x.status == DLStatus::probing) x.status = DLStatus::paused;
      });
      save();
    } else {
      std::string message = dlrules::describe(error);
      if (mutateItem(r->id, [&](DownloadItem& x) {
            x.status = DLStatus::failed;
            x.error = message;
          }))
        save();
    }
  }
  finishPlanning(r->id, r->token);
}
