// The scheduler: at most kMaxParallel items probe or download, the oldest
// queued item starts next; each run holds a token in `planning_` that pause,
// delete and restart take away, and every run has a generation that its
// transfers carry, so reports of a replaced run are dropped.
#include <memory>

#include "downloads/DownloadManager.h"
#include "downloads/DownloadRun.h"

void DownloadManager::pump() {
  for (int slot = library_.runningCount(); slot < kMaxParallel; ++slot) {
    auto oldest = library_.oldestQueued();
    if (!oldest) break;
    std::string id = *oldest;
    mutateItem(id, [](DownloadItem& x) { x.status = DLStatus::probing; });
    save();
    std::uint64_t token = nextToken_++;
    auto r = std::make_shared<Run>();
    r->id = id;
    r->token = token;
    // A run left in the slot for the same item (none should be) is replaced.
    planning_[id] = Planning{token, r};
    std::weak_ptr<DownloadManager*> weak = alive_;
    plat::MainExecutor::main().post([weak, id, token] {
      auto self = weak.lock();
      if (!self) return;
      DownloadManager& m = **self;
      auto p = m.planning_.find(id);
      if (p == m.planning_.end() || p->second.token != token) return;  // cancelled before it began
      m.run(id, token);
    });
  }
  updateKeepAlive();
}

void DownloadManager::updateKeepAlive() {
  if (!keepAlive_) return;
  if (activeCount() > 0)
    keepAlive_->start();
  else if (keepAlive_->isRunning())
    keepAlive_->stop();
}

void DownloadManager::cancelRun(const std::string& id) {
  auto it = planning_.find(id);
  if (it == planning_.end()) return;
  if (it->second.run) it->second.run->stop.request_stop();
  planning_.erase(it);
}

void DownloadManager::cancelTransfers(const std::string& id, std::function<void()> done) {
  if (deps_.transfers) {
    deps_.transfers->cancel(id, std::move(done));
  } else if (done) {
    plat::MainExecutor::main().post(std::move(done));
  }
}

std::uint64_t DownloadManager::generation(const std::string& id) const {
  auto it = generations_.find(id);
  return it == generations_.end() ? 0 : it->second;
}

std::uint64_t DownloadManager::bumpGeneration(const std::string& id) {
  return generations_[id] = nextGeneration_++;
}

// ---------------------------------------------------------------- start-up reconciliation

void DownloadManager::reconcile() {
  std::weak_ptr<DownloadManager*> weak = alive_;
  auto then = [weak](std::map<std::string, int> counts) {
    auto self = weak.lock();
    if (!self) return;
    DownloadManager& m = **self;
    ItemList snapshot = m.library_.list();
    for (const auto& it : snapshot) {
      // A mark set while a folder was away goes once its files are back.
      if (needsRepair(it)) m.checkFiles(it.id);
      if (it.status != DLStatus::downloading) continue;
      auto c = counts.find(it.id);
      if (c != counts.end() && c->second > 0) {
        m.rebuildDone(it.id);
      } else if (m.mutateItem(it.id, [](DownloadItem& x) { x.status = DLStatus::queued; })) {
        m.save();
      }
    }
    m.pump();
  };
  if (deps_.transfers)
    deps_.transfers->taskCounts(std::move(then));
  else
    then({});
}
