// The library list: loading (an unreadable "index.json" set aside), lookups, changes and saves.
#include "downloads/DownloadLibrary.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "platform/Files.h"
#include "platform/Shared.h"
#include "store/LibraryStore.h"

namespace fs = std::filesystem;

namespace {

// A failed write is only logged. The list in memory is untouched, and every save submits the whole
// list, so the next one that succeeds makes up for it.
plat::CoalescingWriter::Options indexWriterOptions(bool async) {
  plat::CoalescingWriter::Options o;
  o.mode = 0600;
  o.async = async;
  o.onError = [](int error) {
    DebugHooks::log("downloads: could not write index.json: " + std::string(std::strerror(error)));
  };
  return o;
}

}  // namespace

// writer_ takes its path from the member root_, not from the parameter, which has been moved from
// by then. This relies on root_ being declared before writer_.
DownloadLibrary::DownloadLibrary(fs::path root, bool asyncSaves)
    : root_(std::move(root)), writer_(store::indexPath(root_), indexWriterOptions(asyncSaves)) {}

void DownloadLibrary::load() {
  fs::path file = store::indexPath(root_);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link at this path counts as an existing
  // file. It then fails to read and is set aside instead of passing for a new library.
  if (!fs::exists(fs::symlink_status(file, ec))) return;  // a new library
  DecodedIndex loaded;
  std::string why;
  if (auto bytes = plat::readFile(file)) {
    try {
      loaded = decodeIndexElements(*bytes);
    } catch (const DecodeError& e) {
      why = e.detail;
    }
  } else {
    why = "unreadable";
  }
  if (!why.empty() || loaded.droppedCount > 0) {
    // Keep the old file: the next save would otherwise replace the only copy
    // of what could not be read.
    const plat::SetAside aside = plat::setAside(file, store::kCorruptIndexPrefix, plat::utcFileStamp());
    const std::string asideNote = "; set aside as " + aside.path.filename().string() +
                                  (aside.error ? " failed: " + aside.error.message() : "");
    if (!why.empty()) {
      DebugHooks::log("downloads: index.json could not be read (" + why + ")" + asideNote);
      // items_ has not been set at this point, so the list stays empty, and the old bytes live on
      // only under the set-aside name.
      return;
    }
    // The first few by name, the rest by count: one line of bounded length.
    std::string list;
    for (const auto& d : loaded.dropped) list += (list.empty() ? "" : "; ") + d;
    // droppedCount counts every dropped element while dropped holds only the named ones: with 12
    // dropped and 5 named, the line ends in "and 7 more".
    if (loaded.droppedCount > loaded.dropped.size())
      list += "; and " + std::to_string(loaded.droppedCount - loaded.dropped.size()) + " more";
    DebugHooks::log("downloads: index.json: kept " + std::to_string(loaded.items.size()) + " items, dropped " +
                    std::to_string(loaded.droppedCount) + " (" + list + ")" + asideNote);
  }
  // A probe does not outlive the process that ran it, so such an item has to wait for its turn
  // again. This happens before items_.set, so observers never see the stale status.
  for (auto& it : loaded.items)
    if (it.status == DLStatus::probing) it.status = DLStatus::queued;
  items_.set(std::move(loaded.items));
}

std::optional<DownloadItem> DownloadLibrary::item(const std::string& id) const {
  for (const auto& it : items_.get())
    if (it.id == id) return it;
  return std::nullopt;
}

std::optional<DownloadItem> DownloadLibrary::itemForPage(const std::string& pageURL) const {
  for (const auto& it : items_.get())
    if (it.pageURL == pageURL) return it;
  return std::nullopt;
}

int DownloadLibrary::activeCount() const {
  int n = 0;
  for (const auto& it : items_.get())
    if (isActive(it.status)) ++n;
  return n;
}

int DownloadLibrary::runningCount() const {
  int n = 0;
  for (const auto& it : items_.get())
    if (it.status == DLStatus::probing || it.status == DLStatus::downloading) ++n;
  return n;
}

std::optional<std::string> DownloadLibrary::oldestQueued() const {
  // insertFront puts new items first, so the oldest is found by searching from the back: in [C
  // queued, B done, A queued] the answer is A.
  const auto& list = items_.get();
  auto oldest = std::find_if(list.rbegin(), list.rend(),
                             [](const DownloadItem& x) { return x.status == DLStatus::queued; });
  if (oldest == list.rend()) return std::nullopt;
  return oldest->id;
}

bool DownloadLibrary::mutate(const std::string& id, const std::function<void(DownloadItem&)>& fn) {
  const auto& list = items_.get();
  auto pos = std::find_if(list.begin(), list.end(), [&](const DownloadItem& x) { return x.id == id; });
  if (pos == list.end()) return false;
  // The position is passed on as an index, so it fits whatever list modify hands to the callback.
  // The change and keepStateWhole share one modify call, so observers never see the new status
  // with a mark that does not belong to it.
  size_t index = static_cast<size_t>(pos - list.begin());
  items_.modify([&](ItemList& l) {
    fn(l[index]);
    keepStateWhole(l[index]);
  });
  return true;
}

void DownloadLibrary::keepStateWhole(DownloadItem& item) {
  // A finished title carries no failure, and only a finished one can need
  // repair: whatever moves a title to another status takes the mark away.
  if (item.status == DLStatus::done)
    item.error.reset();
  else
    item.needsRepair = false;
}

void DownloadLibrary::insertFront(DownloadItem item) {
  keepStateWhole(item);
  items_.modify([&](ItemList& l) { l.insert(l.begin(), std::move(item)); });
}

bool DownloadLibrary::remove(const std::string& id) {
  // Looked up first so that an unknown id causes no publication.
  bool had = false;
  for (const auto& it : items_.get()) had = had || it.id == id;
  if (had)
    items_.modify([&](ItemList& l) {
      l.erase(std::remove_if(l.begin(), l.end(), [&](const DownloadItem& x) { return x.id == id; }),
              l.end());
    });
  return had;
}

void DownloadLibrary::save() { write(true); }
void DownloadLibrary::saveProgress() { write(false); }

// The list is encoded before anything reaches the writer, so a list that fails to encode leaves
// the file as the last successful save wrote it. syncFolder is what tells save() (true) from
// saveProgress() (false).
void DownloadLibrary::write(bool syncFolder) {
  std::string bytes;
  try {
    bytes = encodeIndex(items_.get());
  } catch (const EncodeError& e) {
    DebugHooks::log("downloads: index.json not saved: " + e.detail);
    return;
  }
  writer_.submit(std::move(bytes), syncFolder);
}
