// The transfer queue's reports: counting, retries, the expired-link rule,
// completion and failure of an item.
#include <cerrno>
#include <cstring>

#include "downloads/DownloadManager.h"
#include "downloads/DownloadRules.h"
#include "downloads/TitleFiles.h"
#include "platform/Files.h"
#include "platform/Shared.h"
#include "store/LibraryStore.h"

namespace fs = std::filesystem;

bool DownloadManager::reportIsCurrent(const TransferDesc& desc) const {
  if (desc.generation != generation(desc.id)) return false;
  auto it = library_.item(desc.id);
  return it && it->status == DLStatus::downloading;
}

void DownloadManager::segmentDone(const TransferDesc& desc, std::int64_t size) {
  if (!reportIsCurrent(desc)) return;  // the file stays and counts at the next run
  const std::string& id = desc.id;
  if (accounting_.recounting(id)) {
    // The folder is being counted: this file may have come after it was read.
    accounting_.noteDuringRecount(id, desc.local, size);
    return;
  }
  if (!accounting_.isCounted(id)) {
    rebuildDone(id);
    return;
  }
  // The plan in place: a copy per segment would make the work per segment
  // grow with the plan.
  if (!planOf(id)) return;
  auto counted = accounting_.record(id, desc.local, size, plat::MainExecutor::main().clock().now());
  if (!counted) return;  // not a segment of the current plan, or counted before

  ++saveCounter_;
  const std::int64_t count = *counted;
  std::int64_t total = 0;
  mutateItem(id, [&](DownloadItem& x) {
    x.completed = count;
    x.bytes += size;
    total = x.total;
  });
  if (saveCounter_ % kSaveEvery == 0) library_.saveProgress();
  if (total >= 1 && count >= total) finalize(id);
}

void DownloadManager::segmentHTTPError(const TransferDesc& desc, int status,
                                       const std::optional<std::string>& url) {
  if (!reportIsCurrent(desc)) return;
  if (dlrules::isExpiredStatus(status)) {
    fail(desc.id, {{dltext::Text::expired, {std::to_string(status)}}, "HTTP " + std::to_string(status), true});
    return;
  }
  segmentError(desc, url, std::make_exception_ptr(DLError(dltext::Text::serverError, {std::to_string(status)})));
}

void DownloadManager::segmentError(const TransferDesc& desc, const std::optional<std::string>& url,
                                   std::exception_ptr error) {
  if (!reportIsCurrent(desc)) return;
  if (!url || desc.attempt >= 5 || dlrules::isFinal(error)) {
    // Without an address the segment cannot be tried again; failing the item
    // beats leaving it downloading forever. A final error (a segment over the
    // size cap) would only come back the same way; one that no Resume can
    // mend either leaves the item without a Resume.
    fail(desc.id, dlrules::failureOf(error));
    return;
  }
  auto current = item(desc.id);
  auto delay = std::chrono::milliseconds(1500 * (desc.attempt + 1));
  plat::HttpHeaders h = headers(current->pageURL);
  std::weak_ptr<DownloadManager*> weak = alive_;
  plat::MainExecutor::main().postAfter(delay, [weak, desc, remote = *url, h] {
    auto self = weak.lock();
    if (!self) return;
    DownloadManager& m = **self;
    if (!m.reportIsCurrent(desc) || !m.deps_.transfers) return;  // paused, restarted or gone
    m.deps_.transfers->enqueue(desc.id, {DLEntry{remote, desc.local}}, h, desc.fix,
                               desc.attempt + 1, desc.generation);
  });
}

void DownloadManager::rebuildDone(const std::string& id) {
  const DLPlan* plan = planOf(id);
  if (!plan || !item(id) || !store::isItemId(id) || accounting_.recounting(id)) return;
  // The folder is counted off the main thread; reports arriving meanwhile are
  // noted and added to what the count finds.
  accounting_.beginRecount(id);
  const std::uint64_t gen = generation(id);
  auto count = std::make_shared<SegmentAccounting::DiskCount>();
  offDisk([dir = folder(id), segments = plan->segments, count] {
            *count = SegmentAccounting::countOnDisk(dir, segments);
          },
          [this, id, gen, count](std::exception_ptr) {
            // Paused, restarted or removed meanwhile: that run counts for itself.
            if (generation(id) != gen || !item(id)) return accounting_.cancelRecount(id);
            auto [n, bytes] = accounting_.finishRecount(id, std::move(*count));
            std::int64_t total = 0;
            mutateItem(id, [&, n = n, bytes = bytes](DownloadItem& x) {
              x.completed = n;
              x.bytes = bytes;
              total = x.total;
            });
            save();
            if (total > 0 && n >= total) finalize(id);
          });
}

void DownloadManager::finalize(const std::string& id) {
  const DLPlan* plan = planOf(id);
  auto it = item(id);
  if (!plan || !it || !store::isItemId(id)) return;
  errno = 0;
  bool written = plat::writeAtomic(store::playlistPath(root_, id), plan->localPlaylist, 0600);
  if (!written) {
    std::string why = errno ? std::strerror(errno) : "write failed";
    const dlrules::Failure f{{dltext::Text::saveFailed, {why}}, "cannot write " + std::string(store::kPlaylistFile)};
    logFailure(id, f);
    mutateItem(id, [&](DownloadItem& x) {
      x.status = DLStatus::failed;
      x.setError(f.said);
    });
    save();
  } else {
    mutateItem(id, [](DownloadItem& x) {
      x.status = DLStatus::done;
      x.completed = x.total;
      x.clearError();
    });
    save();
    // Each file's size as stored, so that a file gone short later is told
    // from a whole one; written where the checks run, ahead of any check asked
    // for from now on.
    post(deps_.checks, [dir = folder(id), names = playableFiles(*plan)] { titlefiles::writeSizes(dir, names); },
         [](std::exception_ptr) {});
    if (deps_.subtitles && deps_.subtitles->autoGenerate())
      deps_.subtitles->enqueue(id, std::nullopt, false);
    if (!appActive_ && deps_.notices) {
      const std::string& t = it->title;
      deps_.notices->post(id, dlrules::completeNoticeTitle(), dlrules::completeNoticeBody(t));
    }
  }
  accounting_.removeSpeed(id);
  accounting_.clearSamples(id);
  pump();
}

void DownloadManager::logFailure(const std::string& id, const dlrules::Failure& f) {
  const std::string words = dltext::inEnglish(f.said);
  DebugHooks::log("downloads: " + id + " failed: " + words + (f.detail == words ? "" : " (" + f.detail + ")"));
}

void DownloadManager::fail(const std::string& id, const dlrules::Failure& failure) {
  logFailure(id, failure);
  cancelTransfers(id);
  bumpGeneration(id);  // late reports and pending retries of this run are dropped
  accounting_.removeSpeed(id);
  if (mutateItem(id, [&](DownloadItem& x) {
        x.status = DLStatus::failed;
        x.setError(failure.said, failure.retryable);
      }))
    save();
  pump();
}
