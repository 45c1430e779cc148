// The download engine's records and the two files that store them:
// "index.json" (the whole library, in the root of the download store) and
// "plan.json" (the plan of one item, in the item's folder).
//
// Everything here is a plain value. The JSON forms are fixed: key names, key
// order, optional keys left out (never null), `createdAt` as seconds since
// 2001-01-01 00:00:00 UTC, and "/" written as "\/" inside strings.
//
// What "index.json" holds of an item's failure and its need of repair, so
// that this version and earlier ones both read the file:
// - a failure: "error" its words in the language of the save (all that
//   earlier versions read), "errorCode" and "errorValues" its text and values
//   (what this version shows, in the language of then); "retryable": false
//   when no Resume can mend it;
// - a title that needs repair: status "done", "needsRepair": true, and the
//   repair words in "error" (earlier versions know it by a done status with
//   an error).
// Read back: a code this version does not know (or values that do not fit
// it) leaves the stored words, shown as they are; a done title with an error
// and no "needsRepair" (an earlier version's mark) needs repair until its
// files are checked.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "downloads/DownloadTexts.h"
#include "store/Title.h"

// ---------------------------------------------------------------- status

enum class DLStatus { queued, probing, downloading, paused, done, failed };

// "queued", "probing", ... (the stored strings are the case names).
const char* toString(DLStatus s);
// Exact, case-sensitive match of one of the six stored strings.
std::optional<DLStatus> statusFromString(std::string_view s);
// queued, probing and downloading.
inline bool isActive(DLStatus s) {
  return s == DLStatus::queued || s == DLStatus::probing || s == DLStatus::downloading;
}

// ---------------------------------------------------------------- errors

// A failure the engine tells the user of, as a text of its table with the
// text's values (the words are made when it is shown, in the language of
// then) and the technical detail for the debug log. `fatal` tells a
// single-file fetch not to try that file again. `retryable` is false for a
// failure that trying again cannot mend (the same addresses give the same
// answer): an item failed by it offers no Resume.
struct DLError : std::exception {
  dltext::Message said;
  std::string detail;  // for the debug log; the English words when nothing more is known
  bool fatal = false;
  bool retryable = true;

  explicit DLError(dltext::Text text, std::vector<std::string> values = {}, bool isFatal = false)
      : said{text, std::move(values)}, detail(dltext::inEnglish(said)), fatal(isFatal) {}
  // A failure that trying again cannot mend.
  static DLError permanent(dltext::Text text, std::vector<std::string> values = {}, bool isFatal = false) {
    DLError e(text, std::move(values), isFatal);
    e.retryable = false;
    return e;
  }
  const char* what() const noexcept override { return detail.c_str(); }
  // The words in the language of now.
  std::string message() const { return dltext::say(said); }
};

// A stored file that does not have the expected form.
struct DecodeError : std::exception {
  std::string detail;
  explicit DecodeError(std::string d) : detail(std::move(d)) {}
  const char* what() const noexcept override { return detail.c_str(); }
};

// A value that has no JSON form (a non-finite number).
struct EncodeError : std::exception {
  std::string detail;
  explicit EncodeError(std::string d) : detail(std::move(d)) {}
  const char* what() const noexcept override { return detail.c_str(); }
};

// ---------------------------------------------------------------- start result

enum class StartResult { started, resumed, renamed, alreadyDone };
// "started", "resumed", "renamed", "alreadyDone": the text handed to the
// script side.
const char* toString(StartResult r);

// ---------------------------------------------------------------- dates

// Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC.
inline constexpr double kReferenceDateOffset = 978307200.0;
// `createdAt` is kept as stored: seconds (with fraction) since 2001-01-01 UTC.
inline double referenceSecondsFromUnix(double unixSeconds) {
  return unixSeconds - kReferenceDateOffset;
}
inline double unixSecondsFromReference(double refSeconds) {
  return refSeconds + kReferenceDateOffset;
}

// ---------------------------------------------------------------- names and addresses

// Item ids and file names are checked with the library store's rules
// (store::isItemId, store::isLocalName).
// Stored addresses are checked with plat::isAbsoluteUrl (platform/Url.h).

// ---------------------------------------------------------------- records

// The last failure of an item as the item keeps it: a text of the engine's
// table with its values, or the words a store written by an earlier version
// holds (shown as they are, never matched back into a text).
struct ItemError {
  std::optional<dltext::Message> said;
  std::string storedWords;  // when `said` is absent
  bool retryable = true;    // false: trying again cannot mend it (no Resume)

  // What the user reads, in the language of now.
  std::string words() const { return said ? dltext::say(*said) : storedWords; }
  bool operator==(const ItemError&) const = default;
};

// One video of the library. Field order is the stored key order.
struct DownloadItem {
  std::string id;          // canonical upper-case UUID; names the item's folder
  std::string title;
  std::string pageURL;     // may be empty
  std::string sourceURL;   // the planned media playlist; empty until planned
  std::vector<std::string> candidates;
  DLStatus status = DLStatus::queued;
  std::int64_t total = 0;      // segments in the plan
  std::int64_t completed = 0;  // segments on disk
  std::int64_t bytes = 0;      // bytes of segments on disk
  double duration = 0;         // seconds
  std::optional<ItemError> error;  // the last failure; none on a title that is done
  double createdAt = 0;        // seconds since 2001-01-01 00:00:00 UTC
  std::optional<bool> needsReplan;
  std::optional<std::string> group;
  std::optional<std::string> groupTitle;
  std::optional<std::string> episode;
  std::optional<std::int64_t> episodeOrder;
  std::optional<std::string> poster;
  std::optional<std::string> audioLang;
  // A finished title whose files were found missing or short on disk: it
  // plays what is there and a Resume fetches the rest. Only a done title
  // holds it (the library drops it with any other status); only a files
  // check sets or clears it.
  bool needsRepair = false;

  void setError(dltext::Message said, bool canRetry = true) { error = ItemError{std::move(said), {}, canRetry}; }
  void clearError() { error.reset(); }
  // completed / total, or 0 when total is 0 (not clamped).
  double progress() const {
    return total > 0 ? static_cast<double>(completed) / static_cast<double>(total) : 0.0;
  }
  // Every field equal (a NaN duration equals nothing).
  bool operator==(const DownloadItem&) const = default;
};

// What the other subsystems read of the item: the one place a record is copied
// field by field for them.
store::Title titleOf(const DownloadItem& item);

// One remote file and the name it gets in the item's folder.
struct DLEntry {
  std::string remote;  // absolute address
  std::string local;   // file name inside the item's folder
  bool operator==(const DLEntry&) const = default;
};

// Counts the copies made of plans, process-wide. A plan holds every segment's
// addresses: work done per segment must use the plan in place, and tests check
// that through this count.
struct PlanCopyCount {
  static std::uint64_t total() { return counter().load(std::memory_order_relaxed); }
  PlanCopyCount() = default;
  PlanCopyCount(const PlanCopyCount&) noexcept { counter().fetch_add(1, std::memory_order_relaxed); }
  PlanCopyCount& operator=(const PlanCopyCount&) noexcept {
    counter().fetch_add(1, std::memory_order_relaxed);
    return *this;
  }
  PlanCopyCount(PlanCopyCount&&) noexcept = default;
  PlanCopyCount& operator=(PlanCopyCount&&) noexcept = default;
  bool operator==(const PlanCopyCount&) const { return true; }

 private:
  static std::atomic<std::uint64_t>& counter() {
    static std::atomic<std::uint64_t> n{0};
    return n;
  }
};

// The result of planning one item.
struct DLPlan {
  std::string playlistURL;     // the media playlist (after variant choice)
  std::string localPlaylist;   // the rewritten playlist, written as "index.m3u8" at the end
  std::vector<DLEntry> aux;    // keys and initialisation segments
  std::vector<DLEntry> segments;
  double duration = 0;         // seconds
  PlanCopyCount copies;        // not stored
  bool operator==(const DLPlan&) const = default;
};

// ---------------------------------------------------------------- JSON

// One item / plan as JSON (ordered keys). Encoding throws EncodeError for a
// non-finite number; decoding throws DecodeError for a missing or null required
// key, a wrongly typed value, an unknown status, an unsafe id or file name, or an
// address that does not parse. Unknown keys are ignored.
nlohmann::ordered_json toJson(const DownloadItem& item);
DownloadItem itemFromJson(const nlohmann::json& j);
nlohmann::ordered_json toJson(const DLEntry& e);
DLEntry entryFromJson(const nlohmann::json& j);
nlohmann::ordered_json toJson(const DLPlan& p);
DLPlan planFromJson(const nlohmann::json& j);

// The bytes of "index.json": a compact array in list order. Throws EncodeError.
std::string encodeIndex(const std::vector<DownloadItem>& items);
// "index.json" read element by element: the elements that decode, in order,
// and how many did not, with one line for each of the first few ("element
// <position>: <why>"), so a file of millions of bad elements names a handful.
struct DecodedIndex {
  static constexpr std::size_t kNamedDrops = 5;
  std::vector<DownloadItem> items;
  std::vector<std::string> dropped;  // at most kNamedDrops
  std::size_t droppedCount = 0;
};
// Throws DecodeError only when the bytes are not JSON or not an array; a bad
// element is left out and counted, so one bad record never hides the others.
// An element whose id an earlier element has is dropped the same way: one id
// is one title, with one folder.
DecodedIndex decodeIndexElements(std::string_view bytes);
// Decodes "index.json" as a whole: any bad element fails it. Throws DecodeError.
std::vector<DownloadItem> decodeIndex(std::string_view bytes);
// The bytes of "plan.json". Throws EncodeError.
std::string encodePlan(const DLPlan& plan);
// Throws DecodeError.
DLPlan decodePlan(std::string_view bytes);

// The files of an item's folder that playback reads: the local playlist and
// every key, initialisation segment and segment the plan names.
std::vector<std::string> playableFiles(const DLPlan& plan);

// Compact dump with every "/" written as "\/" (the stored form).
std::string dumpStored(const nlohmann::ordered_json& j);

