// The download library: the list of items (newest first), published to
// observers, and its file "index.json" in the store's root. Loading sets an
// unreadable file aside instead of overwriting the only copy; saving
// serialises on the caller's thread and writes on a writer thread (the newest
// snapshot wins). Main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "downloads/DownloadRecords.h"
#include "platform/CoalescingWriter.h"
#include "platform/Published.h"

class DownloadLibrary {
 public:
  using ItemList = std::vector<DownloadItem>;

  // `asyncSaves` false: every save writes at once on the caller's thread.
  DownloadLibrary(std::filesystem::path root, bool asyncSaves);

  // Reads "index.json": probing items go back to queued. A file that cannot be
  // read or is not a JSON array is renamed "index.json.corrupt-<UTC>" (never
  // over an earlier copy; the newest few are kept) and the list stays empty; a
  // file with elements that do not decode, or with a repeated id, is renamed
  // the same way, its other elements kept and the dropped ones logged.
  void load();

  plat::Published<ItemList>& published() { return items_; }
  const ItemList& list() const { return items_.get(); }
  // A copy of the first item with that identifier / page address.
  std::optional<DownloadItem> item(const std::string& id) const;
  std::optional<DownloadItem> itemForPage(const std::string& pageURL) const;
  // Items that are queued, probing or downloading / probing or downloading.
  int activeCount() const;
  int runningCount() const;
  // The identifier of the oldest queued item.
  std::optional<std::string> oldestQueued() const;

  // Changes the item in place (one publication); false when there is none.
  // A done item loses any error, any other its repair mark.
  bool mutate(const std::string& id, const std::function<void(DownloadItem&)>& fn);
  void insertFront(DownloadItem item);
  // Removes every item with that identifier; false when there was none.
  bool remove(const std::string& id);

  // Serialises the list and hands it to the writer. A list that cannot be
  // encoded (a non-finite number) is not written; the failure is logged.
  void save();
  // The same for a save that only moves counts on (a download's progress):
  // the folder recount at the next start finds them again, so this save need
  // not outlive a crash, and the store's folder is not flushed for it.
  void saveProgress();
  // Waits until every save so far is on disk.
  void flush() { writer_.flush(); }

 private:
  static void keepStateWhole(DownloadItem& item);
  void write(bool syncFolder);

  std::filesystem::path root_;
  plat::Published<ItemList> items_;
  plat::CoalescingWriter writer_;
};
