// The downloads, player and library adapters over the real services, and the launch services.
#include "app/AppServices.h"

#include <malloc.h>

#include <algorithm>

#include "app/AppRoot.h"
#include "downloads/DownloadManager.h"
#include "downloads/DownloadTexts.h"
#include "playback/server/LocalServer.h"
#include "platform/Executor.h"
#include "platform/Files.h"
#include "playback/player/PlayerFactory.h"
#include "store/LibraryStore.h"
#include "subtitles/pipeline/SubtitleManager.h"

namespace services {

// Flattens a download record into plain values for the script side. The status becomes text, and
// the progress is worked out at the time of the call, so the result is a snapshot that does not
// follow later changes of the record.
bridge::ItemInfo itemInfo(const DownloadItem& it) {
  bridge::ItemInfo i;
  i.id = it.id;
  i.title = it.title;
  i.pageURL = it.pageURL;
  i.status = toString(it.status);
  i.total = it.total;
  i.completed = it.completed;
  i.bytes = it.bytes;
  i.duration = it.duration;
  i.progress = it.progress();
  // Seconds since 1970 times 1000: 1700000000.5 becomes 1700000000500.
  i.createdAtMs = unixSecondsFromReference(it.createdAt) * 1000.0;
  // The words are made here, in the interface's language of now. A finished
  // title whose files were found missing or short is still done (what is
  // there plays), with the repair text and Resume.
  if (it.needsRepair) {
    // Tested before the record's own error, so a record with both shows the repair text and its
    // error stays unseen here.
    i.error = dltext::say(dltext::Text::needsRepair);
    i.needsRepair = true;
  } else if (it.error) {
    i.error = it.error->words();
    // Written only for an error that can't be retried; otherwise the field keeps its default.
    if (!it.error->retryable) i.retryable = false;
  }
  i.group = it.group;
  i.groupTitle = it.groupTitle;
  i.episode = it.episode;
  i.episodeOrder = it.episodeOrder;
  i.poster = it.poster;
  i.candidates = it.candidates;
  return i;
}

// The id is checked before a path is made from it, so a malformed one never reaches the disk. A
// malformed id, an unreadable plan file and a plan that does not decode all give the same answer,
// nothing. The plan is read anew on each call.
std::optional<LocalServer::ServedFiles> servedFilesOf(const std::filesystem::path& root,
                                                      const std::string& id) {
  if (!store::isItemId(id)) return std::nullopt;
  auto bytes = plat::readFile(store::planPath(root, id));
  if (!bytes) return std::nullopt;
  try {
    return LocalServer::ServedFiles{playableFiles(decodePlan(*bytes)), store::kPlanFile};
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

// ---- downloads ------------------------------------------------------------------------

std::vector<bridge::ItemInfo> DownloadsAdapter::items() const {
  std::vector<bridge::ItemInfo> out;
  for (const auto& it : dm().itemList()) out.push_back(itemInfo(it));
  return out;
}

std::map<std::string, double> DownloadsAdapter::speeds() const {
  return dm().speeds().get();
}

// The manager's estimate takes the record, not the id, so the record is looked up first; an
// unknown id gives no estimate.
std::optional<double> DownloadsAdapter::eta(const std::string& id) const {
  auto& m = dm();
  auto it = m.item(id);
  if (!it) return std::nullopt;
  return m.eta(*it);
}

bool DownloadsAdapter::has(const std::string& id) const {
  return dm().item(id).has_value();
}

bridge::DownloadsPort::StartAnswer DownloadsAdapter::start(const std::vector<std::string>& candidates,
                                                           const std::string& title,
                                                           const std::string& pageURL,
                                                           const bridge::Json& meta) {
  auto [result, id] = dm().start(candidates, title, pageURL, meta);
  return {toString(result), id};
}

void DownloadsAdapter::resume(const std::string& id) { dm().resume(id); }
void DownloadsAdapter::pause(const std::string& id) { dm().pause(id); }
void DownloadsAdapter::pauseAll() { dm().pauseAll(); }
void DownloadsAdapter::resumeAll() { dm().resumeAll(); }
void DownloadsAdapter::remove(const std::string& id) {
  dm().deleteItem(id);
  // The removed item's records, plan and reports were freed, but the C
  // library keeps freed pages in its arenas: once the removals of this turn of
  // the main loop are over, its free pages go back to the system.
  if (*trimQueued_) return;
  *trimQueued_ = true;
  // The task holds the shared flag and not the adapter, so it may run after the adapter is gone.
  // Ten removals before it runs post one task; the flag is cleared before the trim, so a later
  // removal can queue the next. The flag is a plain bool, so removals belong on the main
  // executor's thread.
  plat::MainExecutor::main().post([queued = trimQueued_] {
    *queued = false;
    ::malloc_trim(0);
  });
}

bridge::Subscription DownloadsAdapter::observe(std::function<void()> onChange) {
  auto& m = dm();
  // Like the latest pair of both values: one call for the pair at once, then
  // one per change of either.
  auto armed = std::make_shared<bool>(false);
  // Keeps both subscriptions together behind one shared pointer, which the returned subscription's
  // cancel function holds, so they are ended as one.
  struct Pair {
    plat::Published<DownloadManager::ItemList>::Subscription items;
    plat::Published<DownloadManager::SpeedTable>::Subscription speeds;
  };
  auto pair = std::make_shared<Pair>();
  // Calls that arrive while the two subscriptions are being set up are swallowed until the flag is
  // set; without it the caller could hear the starting values more than once.
  pair->items = m.items().subscribe([armed, onChange](const auto&) {
    if (*armed) onChange();
  });
  pair->speeds = m.speeds().subscribe([armed, onChange](const auto&) {
    if (*armed) onChange();
  });
  *armed = true;
  // Runs before this method returns, so the callback can't yet use the subscription the caller is
  // about to get.
  onChange();
  return bridge::Subscription([pair] {
    pair->items.cancel();
    pair->speeds.cancel();
  });
}

// Makes the manager if there is none yet, which loads the library; an id it does not know does
// nothing.
void PlayerAdapter::present(const std::string& id) {
  if (auto it = root_.ensureDownloads().item(id)) root_.players().present(titleOf(*it));
}

// Asks for the manager without making it, so reading the list never triggers the load from disk.
std::vector<player::Title> PlayerLibraryAdapter::items() const {
  std::vector<player::Title> out;
  if (auto* dm = root_.downloads())
    for (const auto& it : dm->itemList()) out.push_back(titleOf(it));
  return out;
}

std::filesystem::path PlayerLibraryAdapter::rootDir() const {
  if (auto* dm = root_.downloads()) return dm->root();
  return root_.downloadRoot();
}

// Turns the store's check result into the player's own report. The report lives only for the
// length of the call to done, so a receiver that needs it later must copy it.
void PlayerLibraryAdapter::checkFiles(const std::string& id,
                                      std::function<void(const player::FilesReport&)> done) {
  root_.ensureDownloads().checkFiles(id, [done = std::move(done)](const titlefiles::Check& c) {
    player::FilesReport r;
    r.complete = c.complete();
    // Bad segments alone don't stop playback: with 3 of 5000 bad and the plan and playlist in
    // order, the title is still playable. A missing plan or a bad playlist file does stop it.
    r.playable = !c.planMissing && std::find(c.badFiles.begin(), c.badFiles.end(),
                                             std::string(store::kPlaylistFile)) == c.badFiles.end();
    r.folderGone = c.folderGone;
    r.segments = c.segments;
    r.missingSegments = c.badSegments;
    r.ranges = c.ranges;
    r.otherFiles = c.badFiles;
    done(r);
  });
}

// ---- launch services ---------------------------------------------------------------------

struct AppServices::Impl {
  // The downloads adapter gets a function and not the manager, so building this does not load the
  // library; the first call through the adapter does. The subtitle manager is taken at once and
  // must already exist, so the root makes it earlier.
  explicit Impl(AppRoot& root)
      : root(root),
        downloads([&root]() -> DownloadManager& { return root.ensureDownloads(); }),
        player(root),
        subtitles(root.subtitles()) {}
  AppRoot& root;
  DownloadsAdapter downloads;
  PlayerAdapter player;
  SubtitlesAdapter subtitles;
  UpdaterAdapter updater;
};

AppServices::AppServices(AppRoot& root) : impl_(std::make_unique<Impl>(root)) {}

// Defined here, where Impl is a complete type, as the unique_ptr needs that to delete it.
AppServices::~AppServices() = default;

void AppServices::startLoopbackServer() { impl_->root.server().start(); }
void AppServices::revalidateLoopbackServer() { impl_->root.server().revalidate(); }
void AppServices::ensureDownloadManager() { impl_->root.ensureDownloads(); }
void AppServices::subtitlesOnLaunch() { impl_->root.subtitles().onLaunch(); }

// Without a manager nothing has been loaded, so there is nothing to save and none is made for it.
void AppServices::saveDownloads() {
  if (auto* dm = impl_->root.downloads()) dm->saveNow();
}

// Hands out bare pointers into this object and the root's jobs; the receiver must stop using them
// before either goes.
bridge::QVNative::Services AppServices::bridgeServices() {
  return {&impl_->downloads, &impl_->player, &impl_->subtitles, &impl_->updater, &impl_->root.jobs()};
}

}  // namespace services
