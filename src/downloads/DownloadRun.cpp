// The item run: plan the item (or reuse its "plan.json"), bring its key and
// init files, count what is on disk and hand the missing segments to the
// transfer queue. Network work runs on the planner's jobs, file work on the
// disk jobs; every step comes back to the main thread, where a run that pause,
// delete or restart has replaced stops.
#include "downloads/DownloadRun.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <system_error>
#include <vector>

#include "downloads/DownloadRules.h"
#include "downloads/TitleFiles.h"
#include "platform/Files.h"
#include "platform/Url.h"
#include "store/LibraryStore.h"

namespace fs = std::filesystem;

namespace {

// Key and init files fetched at once, as many as a host serves at once.
constexpr size_t kAuxFetchesAtOnce = 8;

// A plan whose file names could leave the item's folder is refused; a
// non-finite duration is stored as 0 so the library stays saveable.
bool sanitizePlan(DLPlan& plan) {
  for (const auto* list : {&plan.aux, &plan.segments})
    for (const auto& e : *list)
      if (!store::isLocalName(e.local) || !plat::isAbsoluteUrl(e.remote)) return false;
  if (!std::isfinite(plan.duration)) plan.duration = 0;
  return true;
}

std::exception_ptr failure(dltext::Text text, std::vector<std::string> values = {}) {
  return std::make_exception_ptr(DLError(text, std::move(values)));
}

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
      // A folder that went away took its plan along: the title is fetched
      // again from the plan kept here, which goes back beside it.
      if (!fs::exists(store::planPath(root_, id), ec)) savePlan(r->plan, id);
      runFetchAux(r);
      return;
    }
  }
  runNeedsPlan(r);
}

void DownloadManager::runNeedsPlan(std::shared_ptr<Run> r) {
  if (!deps_.planner) return runFailed(r, failure(dltext::Text::engineUnavailable));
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
            if (!sanitizePlan(plan)) return runFailed(r, failure(dltext::Text::invalidPlan));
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
        if (*removal) return runFailed(r, failure(dltext::Text::saveFailed, {removal->message()}));
        if (r->stop.stop_requested()) return runFailed(r, std::make_exception_ptr(Cancelled()));
        r->plan = *planned;
        savePlan(r->plan, r->id);
        runFetchAux(r);
      });
}

void DownloadManager::runFetchAux(std::shared_ptr<Run> r) {
  for (const auto& e : r->plan.aux)
    if (!store::isLocalName(e.local)) return runFailed(r, failure(dltext::Text::invalidPlan));
  // Off the main thread: files already on disk are settled against the ones
  // they replaced; the others are missing.
  auto missing = std::make_shared<std::vector<size_t>>();
  offDisk(
      [r, missing] {
        const titlefiles::Sizes sizes = titlefiles::readSizes(r->folder);
        for (size_t i = 0; i < r->plan.aux.size(); ++i) {
          const std::string& local = r->plan.aux[i].local;
          if (titlefiles::isWhole(SegmentAccounting::fileSize(r->folder / local), sizes, local))
            settleReplacedAux(*r, local);
          else
            missing->push_back(i);
        }
      },
      [this, r, missing](std::exception_ptr error) {
        if (error) return runFailed(r, error);
        if (missing->empty()) {
          if (r->stop.stop_requested()) return runFailed(r, std::make_exception_ptr(Cancelled()));
          return runCount(r);
        }
        if (!deps_.planner) return runFailed(r, failure(dltext::Text::engineUnavailable));
        runFetchMissingAux(r, std::move(*missing));
      });
}

void DownloadManager::runFetchMissingAux(std::shared_ptr<Run> r, std::vector<size_t> missing) {
  // One fetch per address: an older plan may name one key under several files
  // (newer plans give it one file); those get a copy of what was fetched, or of
  // the file already on disk for the same address.
  struct Fetch {
    std::string remote;
    fs::path to;
    std::exception_ptr error;
  };
  struct State {
    std::vector<Fetch> fetches;                           // in plan order
    std::vector<std::pair<fs::path, fs::path>> copies;    // from, to
    std::vector<std::string> settle;                      // every local written here
    size_t pending = 0;  // under way
    size_t next = 0;     // the next fetch to start
    bool failed = false;
    std::shared_ptr<std::function<void()>> keepLaunch;  // lives as long as the fetches
  };
  auto st = std::make_shared<State>();
  std::map<std::string, fs::path> source;  // remote -> the file that will hold it
  std::vector<bool> isMissing(r->plan.aux.size(), false);
  for (size_t i : missing) isMissing[i] = true;
  for (size_t i = 0; i < r->plan.aux.size(); ++i)
    if (!isMissing[i]) source.try_emplace(r->plan.aux[i].remote, r->folder / r->plan.aux[i].local);
  for (size_t i : missing) {
    const DLEntry& e = r->plan.aux[i];
    st->settle.push_back(e.local);
    auto [at, isNew] = source.try_emplace(e.remote, r->folder / e.local);
    if (isNew)
      st->fetches.push_back({e.remote, r->folder / e.local, nullptr});
    else
      st->copies.emplace_back(at->second, r->folder / e.local);
  }

  // The distinct files are fetched side by side; the run goes on when all
  // have ended.
  const auto allFetched = [this, r, st] {
    for (const auto& f : st->fetches)
      if (f.error) return runFailed(r, f.error);
    offDisk(
        [r, st] {
          for (const auto& [from, to] : st->copies) {
            auto bytes = plat::readFile(from);
            if (!bytes || !plat::writeAtomic(to, *bytes))
              throw fs::filesystem_error("cannot write the file", to, std::make_error_code(std::errc::io_error));
          }
          for (const auto& local : st->settle) settleReplacedAux(*r, local);
        },
        [this, r](std::exception_ptr error) {
          if (error) return runFailed(r, error);
          if (r->stop.stop_requested()) return runFailed(r, std::make_exception_ptr(Cancelled()));
          runCount(r);
        });
  };
  if (st->fetches.empty()) return allFetched();
  // At most kAuxFetchesAtOnce at a time (a playlist may rotate its key for
  // every segment); after a failure no new one starts, and the run fails once
  // those under way have ended.
  PlanSource* planner = deps_.planner;
  auto stop = r->stop.get_token();
  auto launch = std::make_shared<std::function<void()>>();
  *launch = [this, st, planner, stop, headers = r->headers, allFetched, weakLaunch = std::weak_ptr(launch)] {
    const size_t k = st->next++;
    ++st->pending;
    offMain([planner, remote = st->fetches[k].remote, to = st->fetches[k].to, headers, stop] {
              planner->fetch(remote, to, headers, false, stop);
            },
            [st, k, allFetched, weakLaunch](std::exception_ptr error) {
              st->fetches[k].error = error;
              if (error) st->failed = true;
              --st->pending;
              auto next = weakLaunch.lock();
              if (!st->failed && st->next < st->fetches.size() && next)
                (*next)();
              else if (st->pending == 0) {
                st->keepLaunch.reset();  // ends the cycle launch -> state -> launch
                allFetched();
              }
            });
  };
  st->keepLaunch = launch;
  while (st->next < st->fetches.size() && st->next < kAuxFetchesAtOnce) (*launch)();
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
  if (c.unsafeName) return runFailed(r, failure(dltext::Text::invalidPlan));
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
      const dlrules::Failure f = dlrules::failureOf(error);
      logFailure(r->id, f);
      if (mutateItem(r->id, [&](DownloadItem& x) {
            x.status = DLStatus::failed;
            x.setError(f.said, f.retryable);
          }))
        save();
    }
  }
  finishPlanning(r->id, r->token);
}
