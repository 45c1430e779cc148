// The segment transfer queue: a waiting list per item, at most eight transfers
// at once over an HTTP session of its own. The items that wait take turns for
// the eight (the one with the fewest on the wire first), so titles that run
// side by side, most often from one host, share its connections and every
// one of them moves. Turns only share the places that free up: an item whose
// transfers stall or drip frees none. So an item that waits below its share
// (the eight split evenly among the items with transfers) for a moment takes
// the others' surplus: their newest transfers give way, each one back at the
// front of its item's list with what it fetched, which its next try asks
// the rest of with a range (and fetches whole again when the server answers
// anything but exactly that rest). A transfer that gives way is no failed try:
// the manager never hears of it. The session's thread only moves bytes:
// each body comes over in pieces that a writer thread puts into a temporary file
// in the item's folder (created once, with its mode). A complete and checked
// file is flushed to disk in a batch with the others finished meanwhile, and
// only then renamed to the segment's name and reported, so a segment that
// counts is whole on disk. Every outcome is reported to the listener (the
// download manager) on the main executor.
//
// Each transfer carries its description (item, segment name, fix flag, attempt,
// the manager's run generation). cancel() moves the item to a new epoch:
// transfers of an older one neither write nor report, so a cancelled, replanned
// or restarted item never sees late files or reports of its earlier run. Every
// transfer that was not cancelled ends in exactly one report.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "downloads/DownloadRecords.h"
#include "downloads/DownloadSeams.h"
#include "platform/BackgroundJobs.h"
#include "platform/Http.h"

class BGSession final : public SegmentQueue {
 public:
  // The description a transfer carries and hands back with its report:
  // "<id>|<local>|<fix 1/0>|<attempt>|<generation>" in its text form.
  using Desc = TransferDesc;
  using Listener = TransferSink;

  struct Options {
    int maxRunning = 8;
    long maxConnectionsPerHost = 8;
    // No bytes moving for this long fails a transfer; the whole transfer may
    // take at most resourceTimeout.
    std::chrono::milliseconds idleTimeout{60000};
    std::chrono::milliseconds resourceTimeout{300000};
    // Fewer bytes per second than this over its window fails a transfer (a
    // server that drips).
    plat::MinSpeed minSpeed;
    // The root of the download store (item folders are named by their id).
    std::function<std::filesystem::path()> rootDir;
    // A body larger than this (announced or counted) fails its segment with a
    // fatal DLError, which the manager does not retry (0: the setting, else 1 GiB).
    std::int64_t maxSegmentBytes = 0;
    // Flush each segment to disk before it gets its name (the setting when absent).
    std::optional<bool> syncFiles;
    // Threads that flush finished files (the flushes of one batch run side by
    // side). Bodies are written by one thread: files made in one folder are
    // made one at a time by the kernel, and more threads only wait for each
    // other there.
    int syncWorkers = 8;
    // Bodies come from the session in pieces of this size (or whole, when smaller).
    std::size_t pieceBytes = 1u << 20;
    // Bytes received and not written yet: above this, running transfers hold
    // and no new one starts until the writer catches up (a disk slower than the
    // network never fills the memory).
    std::int64_t maxUnwrittenBytes = 64ll << 20;
    // Segments off the wire and not yet named (their bodies being written, or
    // their files waiting for a flush with the descriptor open): at this many
    // no new transfer starts. Counted from the end of the transfer, so a fast
    // network cannot start more while the writer has yet to catch up.
    int maxUnflushedFiles = 64;
    // Flushes one open file to disk: 0 or an errno value (empty: fdatasync;
    // tests hold it).
    std::function<int(int fd, const std::filesystem::path& file)> flush;
    // Runs on the writer thread before each piece of a body is written, with
    // its size (empty: nothing; tests hold it to stand for a slow disk).
    std::function<void(std::size_t bytes)> beforeWrite;
    // How long an item may wait below its share while others hold more than
    // theirs before their surplus gives way (on the main executor's clock).
    // Short enough that a title starting next to a stalled one gets its share
    // within seconds, long enough that titles whose transfers end quickly
    // share by taking turns alone, with nothing interrupted.
    std::chrono::milliseconds yieldAfter{1000};
  };

  // How far the disk side is behind the network, and what waits for it.
  struct Backlog {
    std::int64_t unwrittenBytes = 0;  // received, not written yet
    int unnamedFiles = 0;             // off the wire, not yet written, flushed and named
    int onTheWire = 0;                // transfers started whose bodies are still coming
    int held = 0;                     // of those, held until the disk side catches up
  };

  // Settings (preference keys) and their built-in values.
  static constexpr const char* kMaxSegmentBytesKey = "qv.dl.maxSegmentBytes";
  static constexpr std::int64_t kDefaultMaxSegmentBytes = 1ll << 30;
  static constexpr const char* kSyncSegmentsKey = "qv.dl.syncSegments";  // default true

  BGSession();
  explicit BGSession(Options options);
  // Stops every transfer without reports and joins the worker threads.
  ~BGSession();
  BGSession(const BGSession&) = delete;
  BGSession& operator=(const BGSession&) = delete;

  // Main thread. The listener must outlive the reports it may still receive.
  void setListener(Listener* listener);

  // Queues one transfer per entry: first tries (attempt 0) at the end of the
  // item's waiting list, retries (attempt 1 or more) at its front.
  // `generation` is the manager's run generation, handed back in every report.
  void enqueue(const std::string& id, const std::vector<DLEntry>& entries, const plat::HttpHeaders& headers,
               bool fix, int attempt, std::uint64_t generation) override;

  // Drops the item's waiting transfers and cancels its running ones, none of
  // which writes or reports any more. `done` runs on the main executor once
  // they have all ended and every write of theirs is over.
  void cancel(const std::string& id, std::function<void()> done) override;

  // Per item, the number of waiting and running transfers; on the main executor.
  void taskCounts(std::function<void(std::map<std::string, int>)> done) override;

  // For tests and diagnostics: transfers started and not over (on the wire,
  // or their files not yet written, flushed and named), the waiting lists
  // (item after item, in the order the items take their turns), and finished
  // files waiting for the next flush batch.
  int running() const;
  std::vector<std::string> waitingDescs() const;
  int awaitingFlush() const;
  // Flush batches run so far and the files they flushed.
  std::pair<std::int64_t, std::int64_t> flushBatches() const;
  Backlog backlog() const;
  // Transfers that gave way to another item so far, and how many of them kept
  // what they had fetched.
  std::pair<std::int64_t, std::int64_t> gaveWay() const;

 private:
  struct Pending;
  struct Kept;
  struct Piece;
  struct Transfer;
  struct Shared;

  void pump();
  // Under mu_: the transfers that should give way now so that every item
  // that waits has its share (none while an item is alone, or the disk side
  // is behind).
  std::vector<std::shared_ptr<Transfer>> surplus() const;
  void armShareTimer();
  // The share timer: the surplus gives way.
  void rebalance();
  // Under mu_: the next waiting transfer to start (the waiting item with the
  // fewest transfers on the wire; among equals, the one whose turn came
  // longest ago), taken off its list; null when nothing waits.
  std::shared_ptr<Pending> nextWaiting();
  void start(const std::shared_ptr<Transfer>& t);
  // The session's thread: a piece of a body, and the end of a transfer.
  bool takePiece(const std::shared_ptr<Transfer>& t, long status, std::string piece);
  void finished(std::shared_ptr<Transfer> t, plat::HttpResponse response);
  void toWriter(const std::shared_ptr<Transfer>& t);
  // The writer thread: a job per transfer at a time, its pieces in order.
  void drain(const std::shared_ptr<Transfer>& t);
  void consume(Transfer& t, long status, std::string_view bytes);
  void decideStrip(Transfer& t, std::string_view head);
  void write(Transfer& t, std::string_view bytes);
  void keepPart(Transfer& t, std::int64_t from, std::int64_t length);
  void settleWholeResource(Transfer& t);
  void complete(const std::shared_ptr<Transfer>& t, const plat::HttpResponse& r);
  // Sync threads: a batch of finished files, then each one's flush.
  void queueFlush(const std::shared_ptr<Transfer>& t);
  void runBatch();
  void settleFlushed(const std::shared_ptr<Transfer>& t);
  // The ends of a transfer on the disk side: named and reported, or dropped.
  void name(const std::shared_ptr<Transfer>& t);
  void fail(const std::shared_ptr<Transfer>& t, std::exception_ptr error);
  void discard(Transfer& t);
  void ended(const std::shared_ptr<Transfer>& t);
  // A transfer that gave way, or whose answer did not continue what it kept:
  // back at the front of its item's list, with `kept` or from the start.
  void giveWay(const std::shared_ptr<Transfer>& t, const plat::HttpResponse& r);
  std::optional<Kept> keptOf(const Transfer& t, const plat::HttpResponse& r) const;
  void startOver(const std::shared_ptr<Transfer>& t);
  void requeue(const std::shared_ptr<Transfer>& t, std::optional<Kept> kept);
  // A 200 answer to a request for the rest: what was kept goes.
  void restartBody(Transfer& t);
  static void dropKept(const Pending& p);
  bool overBudget() const;
  void budgetChanged();
  bool isCurrent(const Transfer& t) const;
  void report(const Pending& p, std::function<void(Listener&)> call);
  std::filesystem::path root() const;

  Options options_;
  std::int64_t maxBytes_ = 0;
  bool sync_ = true;
  std::shared_ptr<Shared> shared_;

  mutable std::mutex mu_;
  std::condition_variable idle_;  // every transfer over (the destructor waits for it)
  bool stopping_ = false;
  // Per item, its transfers that wait, in the order they start; the items
  // with any, the next to take a turn first.
  std::map<std::string, std::deque<std::shared_ptr<Pending>>> waiting_;
  std::deque<std::string> turns_;
  // Transfers on the wire, and transfers whose files are being written,
  // flushed or named.
  std::map<std::uint64_t, std::shared_ptr<Transfer>> running_;
  std::map<std::uint64_t, std::shared_ptr<Transfer>> onDisk_;
  // Per item, how many times it was cancelled: transfers of an earlier epoch
  // neither write nor report. (Each transfer holds its item's counter, so the
  // threads that write and flush read it without the lock.)
  std::map<std::string, std::shared_ptr<std::atomic<std::uint64_t>>> epochs_;
  struct CancelWait {
    std::set<std::uint64_t> serials;  // cancelled transfers not over yet
    std::function<void()> done;
  };
  std::vector<CancelWait> cancelWaits_;
  std::set<std::string> swept_;  // items whose leftover temporary files were removed
  std::uint64_t nextSerial_ = 1;
  // The share timer: armed while an item waits below its share.
  bool shareTimerArmed_ = false;
  std::uint64_t shareTimer_ = 0;  // its id once known (0: not yet)
  std::int64_t gaveWay_ = 0, keptWhenGivingWay_ = 0;

  // What the disk side has not caught up with; transfers held for it and
  // whether pump() left transfers waiting because of it.
  std::atomic<std::int64_t> unwritten_{0};
  std::atomic<bool> needWake_{false};
  std::vector<plat::HttpSession::TaskId> held_;
  bool starved_ = false;

  // Finished files waiting for the next batch, and whether a batch is under way.
  mutable std::mutex fmu_;
  std::vector<std::shared_ptr<Transfer>> flushWaiting_;
  bool batchRunning_ = false;
  std::int64_t batches_ = 0, batchedFiles_ = 0;

  plat::BackgroundJobs writer_;
  plat::BackgroundJobs syncers_;
  std::unique_ptr<plat::HttpSession> http_;
};
