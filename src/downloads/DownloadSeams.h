// The seams of the download engine: what the download manager needs of the
// planner, of the segment transfer queue, of the desktop (sleep inhibitor,
// completion notices) and of the subtitle pipeline, and what the transfer
// queue reports back. The engine core stays free of Qt and of threads of its
// own; the application plugs the real services in, tests plug fakes.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "downloads/DownloadRecords.h"
#include "platform/Http.h"

// ---------------------------------------------------------------- errors

// A failed network transfer (connection, time-out, TLS, ...). Thrown by the
// planner's fetches and handed over by the transfer queue; the message the user
// sees is made from the code (DownloadManager::describe).
struct NetError : std::exception {
  plat::HttpErrorCode code;
  std::string message;
  NetError(plat::HttpErrorCode c, std::string m) : code(c), message(std::move(m)) {}
  explicit NetError(const plat::HttpError& e) : code(e.code), message(e.message) {}
  const char* what() const noexcept override { return message.c_str(); }
  // The numeric code users know from the platform's URL errors (-1001 timed out, ...).
  int urlErrorCode() const;
};

// The work was cancelled (pause, delete, restart).
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "cancelled"; }
};

// ---------------------------------------------------------------- transfers

// What travels with one segment transfer and comes back with its report.
struct TransferDesc {
  std::string id;     // item identifier
  std::string local;  // the segment's file name in the item's folder
  bool fix = false;   // strip bytes ahead of the first MPEG-TS sync pattern
  int attempt = 0;    // 0 for the first try
  // The item's run generation when the transfer was queued. Reports of an older
  // generation (a cancelled or replaced run) are dropped by the manager.
  std::uint64_t generation = 0;

  // "id|local|fix|attempt|generation" (fix as 1/0), and back.
  std::string encoded() const;
  static std::optional<TransferDesc> decode(std::string_view text);
  bool operator==(const TransferDesc&) const = default;
};

// The transfer queue's reports. Called on the main executor, one report per
// transfer that was not cancelled, in the order they were posted.
class TransferSink {
 public:
  virtual ~TransferSink() = default;
  // The segment's file is complete on disk with `size` bytes.
  virtual void segmentDone(const TransferDesc& desc, std::int64_t size) = 0;
  // The server answered outside 200...299.
  virtual void segmentHTTPError(const TransferDesc& desc, int status,
                                const std::optional<std::string>& url) = 0;
  // Any other failure: a NetError, a DLError (e.g. an empty segment), a file
  // error. A fatal DLError (a segment over the size cap) is not tried again.
  virtual void segmentError(const TransferDesc& desc, const std::optional<std::string>& url,
                            std::exception_ptr error) = 0;
};

// The segment transfer queue as the manager drives it (implemented over the
// process's transfer queue by the application; faked in tests). Main thread.
class SegmentQueue {
 public:
  virtual ~SegmentQueue() = default;
  // Queues the entries of one item. Entries with attempt > 0 (retries) go ahead
  // of the waiting ones.
  virtual void enqueue(const std::string& id, const std::vector<DLEntry>& entries,
                       const plat::HttpHeaders& headers, bool fix, int attempt,
                       std::uint64_t generation) = 0;
  // Drops the item's waiting transfers and cancels its live ones; `done` (may be
  // empty) runs on the main executor once none of them runs any more.
  virtual void cancel(const std::string& id, std::function<void()> done) = 0;
  // The number of waiting or live transfers per item, delivered on the main executor.
  virtual void taskCounts(std::function<void(std::map<std::string, int>)> done) = 0;
};

// ---------------------------------------------------------------- planner

// The HLS planner as the item run uses it. Both calls block; the manager runs
// them off the main thread and passes a stop token that pause/delete/restart
// trigger. They throw DLError, NetError or Cancelled.
class PlanSource {
 public:
  virtual ~PlanSource() = default;
  virtual DLPlan choosePlan(const std::vector<std::string>& candidates,
                            const plat::HttpHeaders& headers, std::stop_token stop) = 0;
  // Stores one remote file (a key or initialisation segment) at `to`, with its
  // own retries; returns the byte count.
  virtual std::int64_t fetch(const std::string& remote, const std::filesystem::path& to,
                             const plat::HttpHeaders& headers, bool fixTS,
                             std::stop_token stop) = 0;
};

// ---------------------------------------------------------------- desktop

// Keeps the system from suspending (or going idle) while downloads run. The
// application implements it over D-Bus (desktop portal, logind fallback).
class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
  // Takes the inhibitor; false when it could not be taken.
  virtual bool hold(const std::string& reason) = 0;
  virtual void release() = 0;
};

// Desktop notices (the application implements it with
// org.freedesktop.Notifications). Title and body are plain text: a server that
// renders markup must get them through escapeNoticeMarkup().
class NoticeSender {
 public:
  virtual ~NoticeSender() = default;
  virtual void post(const std::string& requestId, const std::string& title,
                    const std::string& body) = 0;
};

// "&", "<" and ">" as entities, so page-supplied text never becomes markup.
std::string escapeNoticeMarkup(std::string_view text);

// ---------------------------------------------------------------- subtitles

// What the engine hands to the subtitle pipeline when an item finishes.
class SubtitleSeam {
 public:
  virtual ~SubtitleSeam() = default;
  // The "automatic subtitles" preference, read on every call.
  virtual bool autoGenerate() = 0;
  // Asks for subtitles of a finished item; `lang` absent means "detect".
  virtual void enqueue(const std::string& id, const std::optional<std::string>& lang,
                       bool force) = 0;
  // The item was removed: the pipeline lets go of everything it kept for it.
  virtual void forget(const std::string& id) = 0;
};
