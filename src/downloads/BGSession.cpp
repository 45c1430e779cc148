// The transfer queue at work: queueing and starting, epochs and cancel, bodies
// written off the session's thread, checks, batched flushes, naming, reports.
#include "downloads/BGSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "downloads/DownloadPrefs.h"
#include "downloads/DownloadRules.h"
#include "downloads/DownloadTexts.h"
#include "downloads/HlsUrl.h"
#include "downloads/Planner.h"
#include "platform/Executor.h"
#include "platform/Shared.h"
#include "platform/Url.h"
#include "store/LibraryStore.h"

namespace fs = std::filesystem;

// What a transfer that gave way had fetched of its segment, for the next try
// to go on from.
struct BGSession::Kept {
  fs::path temp;             // the file holding it
  bool file = false;         // whether `temp` exists (not before the strip is decided)
  std::int64_t written = 0;  // the file's size
  std::string head;          // the body's start while the strip is not decided
  bool decided = false;
  // The segment's bytes in the resource, and its length where known.
  std::uint64_t from = 0, last = 0;
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;  // of the segment's bytes, those taken so far
};

// One transfer that is waiting.
struct BGSession::Pending {
  std::string remote;  // as queued (may carry the byte-range marker)
  Desc desc;
  std::shared_ptr<const plat::HttpHeaders> headers;
  // The item's epoch as it was when queued, and the item's current one.
  std::uint64_t epoch = 0;
  std::shared_ptr<const std::atomic<std::uint64_t>> itemEpoch;
  fs::path folder;  // the item's folder (found once, on the main thread)
  std::optional<Kept> kept;  // what an earlier try fetched before it gave way
};

// A piece of a body on its way from the session's thread to a writer.
struct BGSession::Piece {
  long status = 0;
  std::string bytes;
};

// One transfer that was started.
struct BGSession::Transfer {
  Pending p;
  std::uint64_t serial = 0;
  fs::path folder;
  fs::path temp;
  std::optional<std::pair<long long, long long>> range;
  std::atomic<plat::HttpSession::TaskId> taskId{0};
  std::atomic<bool> cancelRequested{false};
  std::atomic<bool> yielding{false};  // told to give way to another item

  // From the session's thread to the writer: the pieces not written yet and,
  // after the last of them, the end of the transfer.
  std::mutex inboxMu;
  std::deque<Piece> inbox;
  std::optional<plat::HttpResponse> end;
  bool draining = false;  // a writer job is on its way for this transfer

  // The writer's side (one writer job at a time).
  int fd = -1;
  std::int64_t written = 0;  // bytes in the file
  std::string head;          // the start of a body whose strip is not decided yet
  bool decided = false;      // whether (and where) to strip is decided
  bool markup = false;       // the body is a web page
  // A range answered with the whole resource (or a plain 200): stored as it
  // came, cut to the piece and checked at the end.
  bool wholeResource = false;
  bool created = false;      // the temporary file exists
  int writeError = 0;        // errno of the first failed create or write
  int flushError = 0;        // errno of its flush
  // Where this answer's body starts among the segment's bytes (what a try
  // that gave way kept), and the body bytes taken from it.
  std::uint64_t bodyFrom = 0;
  std::uint64_t taken = 0;
  bool answered = false;  // the first piece of the body came
};

// What the reports and the share timer need after the queue itself may be gone.
struct BGSession::Shared {
  std::mutex mu;
  Listener* listener = nullptr;
  BGSession* owner = nullptr;
};

namespace {

// The strip rule looks at this much of a body's start.
constexpr std::size_t kStripWindow = 8592;

fs::path defaultRoot() { return plat::downloadRoot(); }

std::exception_ptr fileError(const std::string& what, const fs::path& path, int err) {
  return std::make_exception_ptr(fs::filesystem_error(what, path, std::error_code(err, std::generic_category())));
}

// The data, not the timestamps: a new file's size and blocks are part of it.
int flushFile(int fd, const fs::path&) { return ::fdatasync(fd) == 0 ? 0 : errno; }

}  // namespace

// ---------------------------------------------------------------- life

BGSession::BGSession() : BGSession(Options{}) {}

BGSession::BGSession(Options options)
    : options_(std::move(options)),
      shared_(std::make_shared<Shared>()),
      writer_("dl-write", 1),
      syncers_("dl-sync", static_cast<std::size_t>(std::max(1, options_.syncWorkers))) {
  shared_->owner = this;
  if (!options_.rootDir) options_.rootDir = defaultRoot;
  if (!options_.flush) options_.flush = flushFile;
  maxBytes_ = options_.maxSegmentBytes > 0 ? options_.maxSegmentBytes
                                           : dlprefs::limit(dlprefs::kMaxSegmentBytes);
  sync_ = options_.syncFiles ? *options_.syncFiles : dlprefs::kSyncSegments.get();
  plat::HttpSession::Config c;
  c.maxConnectionsPerHost = options_.maxConnectionsPerHost;
  // No cache headers: segments carry "User-Agent" and "Referer" only (the
  // client keeps no cache of its own).
  http_ = std::make_unique<plat::HttpSession>(c);
}

BGSession::~BGSession() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->listener = nullptr;
    shared_->owner = nullptr;  // a share timer still due does nothing
  }
  std::uint64_t timer = 0;
  std::vector<std::shared_ptr<Pending>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;  // nothing starts or resumes any more
    for (auto& [id, list] : waiting_) dropped.insert(dropped.end(), list.begin(), list.end());
    waiting_.clear();
    turns_.clear();
    timer = std::exchange(shareTimer_, 0);
  }
  if (auto* main = plat::MainExecutor::find(); main && timer) main->cancel(timer);
  for (const auto& p : dropped) dropKept(*p);
  // Cancels the transfers on the wire; their ends still reach the writer,
  // which removes what they wrote. Files already complete still get their
  // names (their reports go nowhere).
  http_.reset();
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return running_.empty() && onDisk_.empty(); });
  }
  writer_.stop();
  syncers_.stop();
}

void BGSession::setListener(Listener* listener) {
  std::lock_guard lock(shared_->mu);
  shared_->listener = listener;
}

fs::path BGSession::root() const { return options_.rootDir(); }

// ---------------------------------------------------------------- queueing

void BGSession::enqueue(const std::string& id, const std::vector<DLEntry>& entries, const plat::HttpHeaders& headers,
                        bool fix, int attempt, std::uint64_t generation) {
  // Segments carry "User-Agent" and "Referer" only.
  auto h = std::make_shared<plat::HttpHeaders>();
  for (const auto& [name, value] : headers)
    if (name == "User-Agent" || name == "Referer") h->emplace_back(name, value);
  bool sweep = false;
  {
    std::lock_guard lock(mu_);
    sweep = store::isItemId(id) && swept_.insert(id).second;
  }
  const fs::path folder = store::isItemId(id) ? store::itemFolder(root(), id) : fs::path();
  // Temporary files left by an earlier process (a crash) go before the item's
  // first transfer of this one; queueing happens on the main thread only, so
  // none of this process can be under way yet.
  if (sweep) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (store::isPartName(name)) fs::remove(it->path(), ec);
    }
  }
  std::vector<std::shared_ptr<Pending>> bad;
  {
    std::lock_guard lock(mu_);
    auto& cell = epochs_[id];
    if (!cell) cell = std::make_shared<std::atomic<std::uint64_t>>(0);
    const std::uint64_t ep = cell->load();
    for (const auto& e : entries) {
      auto p = std::make_shared<Pending>();
      p->remote = e.remote;
      p->desc = Desc{id, e.local, fix, attempt, generation};
      p->headers = h;
      p->epoch = ep;
      p->itemEpoch = cell;
      p->folder = folder;
      // Names from outside never become paths unless they are ours.
      if (!store::isItemId(id) || !store::isLocalName(e.local)) {
        bad.push_back(std::move(p));
        continue;
      }
      auto& list = waiting_[id];
      if (list.empty()) turns_.push_back(id);
      if (attempt <= 0)
        list.push_back(std::move(p));
      else
        list.push_front(std::move(p));
    }
  }
  for (auto& p : bad) {
    const Desc d = p->desc;
    const std::string url = p->remote;
    report(*p, [d, url](Listener& l) {
      l.segmentError(d, url, std::make_exception_ptr(DLError(dltext::Text::invalidFileName)));
    });
  }
  pump();
}

// Starts waiting transfers while fewer than the limit run. The session is
// called under the lock (it never calls back into the queue from there), so
// the destructor cannot take it away from a pump on another thread.
void BGSession::pump() {
  bool arm = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    while (static_cast<int>(running_.size()) < options_.maxRunning && !turns_.empty()) {
      // The disk side is behind: the next transfers wait for it.
      if (overBudget()) {
        starved_ = true;
        needWake_ = true;
        return;
      }
      auto t = std::make_shared<Transfer>();
      t->p = std::move(*nextWaiting());
      t->serial = nextSerial_++;
      running_[t->serial] = t;
      start(t);
    }
    // An item waits below its share while no place is free for it: unless
    // places free up meanwhile, others give way after a moment.
    arm = !shareTimerArmed_ && !surplus().empty();
    if (arm) shareTimerArmed_ = true;
  }
  if (arm) armShareTimer();
}

std::vector<std::shared_ptr<BGSession::Transfer>> BGSession::surplus() const {
  std::vector<std::shared_ptr<Transfer>> out;
  if (stopping_ || overBudget()) return out;
  // Per item, its transfers on the wire that stay there (oldest first).
  std::map<std::string, std::vector<std::shared_ptr<Transfer>>> staying;
  int leaving = 0;
  for (const auto& [serial, t] : running_) {
    if (t->cancelRequested || t->yielding)
      ++leaving;
    else
      staying[t->p.desc.id].push_back(t);
  }
  std::set<std::string> items;
  for (const auto& [id, list] : staying) items.insert(id);
  for (const auto& [id, list] : waiting_) items.insert(id);
  if (items.size() < 2) return out;
  const int share = options_.maxRunning / static_cast<int>(items.size());
  // Places the items that wait lack to have their share, less those free or
  // freeing already.
  int lacking = 0;
  for (const auto& [id, list] : waiting_) {
    const auto on = staying.find(id);
    const int have = on == staying.end() ? 0 : static_cast<int>(on->second.size());
    lacking += std::min(std::max(0, share - have), static_cast<int>(list.size()));
  }
  lacking -= options_.maxRunning - static_cast<int>(running_.size()) + leaving;
  // The item furthest over its share gives way first, its newest transfer first.
  while (lacking-- > 0) {
    std::vector<std::shared_ptr<Transfer>>* most = nullptr;
    for (auto& [id, list] : staying)
      if (static_cast<int>(list.size()) > share && (!most || list.size() > most->size())) most = &list;
    if (!most) break;
    out.push_back(most->back());
    most->pop_back();
  }
  return out;
}

void BGSession::armShareTimer() {
  std::weak_ptr<Shared> weak = shared_;
  const auto id = plat::MainExecutor::main().postAfter(options_.yieldAfter, [weak] {
    auto shared = weak.lock();
    if (!shared) return;
    // Held while it runs: the queue cannot go meanwhile.
    std::lock_guard lock(shared->mu);
    if (shared->owner) shared->owner->rebalance();
  });
  std::lock_guard lock(mu_);
  // Unless it has fired already.
  if (shareTimerArmed_) shareTimer_ = id;
}

void BGSession::rebalance() {
  std::vector<plat::HttpSession::TaskId> tasks;
  {
    std::lock_guard lock(mu_);
    shareTimerArmed_ = false;
    shareTimer_ = 0;
    for (const auto& t : surplus()) {
      t->yielding = true;
      if (const auto task = t->taskId.load()) tasks.push_back(task);
    }
  }
  // Each hands over what came of its body, then ends; the place it frees
  // goes to the item with the fewest on the wire.
  for (const auto task : tasks) http_->interrupt(task);
}

std::shared_ptr<BGSession::Pending> BGSession::nextWaiting() {
  if (turns_.empty()) return nullptr;
  std::map<std::string, int> onTheWire;
  for (const auto& [serial, t] : running_)
    if (!t->cancelRequested && !t->yielding) ++onTheWire[t->p.desc.id];
  auto pick = turns_.begin();
  for (auto it = turns_.begin(); it != turns_.end(); ++it)
    if (onTheWire[*it] < onTheWire[*pick]) pick = it;
  const std::string id = *pick;
  turns_.erase(pick);
  auto& list = waiting_[id];
  auto p = std::move(list.front());
  list.pop_front();
  if (list.empty())
    waiting_.erase(id);
  else
    turns_.push_back(id);
  return p;
}

void BGSession::start(const std::shared_ptr<Transfer>& t) {
  t->folder = t->p.folder;
  t->temp = t->folder / store::partName(t->p.desc.local, t->serial);
  const hls::RangedUrl target = hls::splitRange(t->p.remote);
  t->range = target.range;
  plat::HttpRequest req;
  req.url = target.url;
  req.headers = *t->p.headers;
  if (const auto& k = t->p.kept) {
    // The rest of the segment, after what an earlier try kept; the answer
    // must hold exactly that (else the segment starts over).
    t->temp = k->temp;
    t->created = k->file;
    t->written = k->written;
    t->head = k->head;
    t->decided = k->decided;
    t->bodyFrom = k->received;
    const std::uint64_t next = k->from + k->received;
    req.headers.emplace_back("Range", "bytes=" + std::to_string(next) + "-" + std::to_string(k->last));
    req.expectRange = plat::ContentRange{next, k->last, k->total};
  } else if (t->range) {
    req.headers.emplace_back("Range", "bytes=" + std::to_string(t->range->first) + "-" +
                                          std::to_string(t->range->second));
  }
  req.timeout = options_.idleTimeout;
  req.resourceTimeout = options_.resourceTimeout;
  req.minSpeed = options_.minSpeed;
  // The body comes over in pieces that the writer puts into the file: the
  // session's thread never waits for the disk.
  req.bodyPieces = [this, t](long status, std::string piece) { return takePiece(t, status, std::move(piece)); };
  req.pieceBytes = options_.pieceBytes;
  // The session refuses what lies past the cap, announced or sent, before it
  // reaches the writer (a server that ignores the range may send more than
  // the piece).
  req.maxFileBytes = static_cast<std::uint64_t>(maxBytes_);
  if (!plat::isHttpUrl(target.url)) req.url = "unsupported:" + target.url;  // refused by the session
  const auto id = http_->start(std::move(req), [this, t](plat::HttpResponse r) { finished(t, std::move(r)); });
  t->taskId = id;
  if (t->cancelRequested) http_->cancel(id);
}

void BGSession::cancel(const std::string& id, std::function<void()> done) {
  std::vector<std::shared_ptr<Transfer>> live;
  std::deque<std::shared_ptr<Pending>> dropped;
  bool waitForLive = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = epochs_.find(id); it != epochs_.end()) ++*it->second;
    if (auto it = waiting_.find(id); it != waiting_.end()) dropped.swap(it->second);
    waiting_.erase(id);
    std::erase(turns_, id);
    CancelWait wait;
    for (auto& [serial, t] : running_)
      if (t->p.desc.id == id) {
        t->cancelRequested = true;
        live.push_back(t);
        wait.serials.insert(serial);
      }
    // Files of the item still being written or flushed: none of them gets a
    // name any more, and `done` waits until they are gone.
    for (auto& [serial, t] : onDisk_)
      if (t->p.desc.id == id) wait.serials.insert(serial);
    if (done && !wait.serials.empty()) {
      wait.done = std::move(done);
      cancelWaits_.push_back(std::move(wait));
      waitForLive = true;
    }
  }
  for (const auto& p : dropped) dropKept(*p);
  for (auto& t : live)
    if (const auto task = t->taskId.load()) http_->cancel(task);
  if (done && !waitForLive) plat::MainExecutor::main().post(std::move(done));
}

void BGSession::dropKept(const Pending& p) {
  if (p.kept && p.kept->file) ::unlink(p.kept->temp.c_str());
}

void BGSession::taskCounts(std::function<void(std::map<std::string, int>)> completion) {
  std::map<std::string, int> counts;
  {
    std::lock_guard lock(mu_);
    for (const auto& [item, list] : waiting_) counts[item] += static_cast<int>(list.size());
    for (const auto& [serial, t] : running_)
      if (!t->cancelRequested) ++counts[t->p.desc.id];
    for (const auto& [serial, t] : onDisk_)
      if (isCurrent(*t)) ++counts[t->p.desc.id];
  }
  plat::MainExecutor::main().post([completion = std::move(completion), counts = std::move(counts)]() mutable {
    completion(std::move(counts));
  });
}

int BGSession::running() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(running_.size() + onDisk_.size());
}

std::vector<std::string> BGSession::waitingDescs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& id : turns_)
    for (const auto& p : waiting_.at(id)) out.push_back(p->desc.encoded());
  return out;
}

int BGSession::awaitingFlush() const {
  std::lock_guard lock(fmu_);
  return static_cast<int>(flushWaiting_.size());
}

std::pair<std::int64_t, std::int64_t> BGSession::flushBatches() const {
  std::lock_guard lock(fmu_);
  return {batches_, batchedFiles_};
}

std::pair<std::int64_t, std::int64_t> BGSession::gaveWay() const {
  std::lock_guard lock(mu_);
  return {gaveWay_, keptWhenGivingWay_};
}

BGSession::Backlog BGSession::backlog() const {
  Backlog b;
  b.unwrittenBytes = unwritten_.load();
  std::lock_guard lock(mu_);
  b.unnamedFiles = static_cast<int>(onDisk_.size());
  b.onTheWire = static_cast<int>(running_.size());
  for (const auto& [serial, t] : running_)
    if (std::find(held_.begin(), held_.end(), t->taskId.load()) != held_.end()) ++b.held;
  return b;
}

bool BGSession::isCurrent(const Transfer& t) const { return t.p.itemEpoch->load() == t.p.epoch; }

// ---------------------------------------------------------------- the session's thread

// A piece of a body: queued for the writer. False holds the transfer while
// the writer is too far behind.
bool BGSession::takePiece(const std::shared_ptr<Transfer>& t, long status, std::string piece) {
  const auto n = static_cast<std::int64_t>(piece.size());
  bool post = false;
  {
    std::lock_guard lock(t->inboxMu);
    t->inbox.push_back(Piece{status, std::move(piece)});
    post = !std::exchange(t->draining, true);
  }
  unwritten_ += n;
  if (post) toWriter(t);
  if (unwritten_.load() <= options_.maxUnwrittenBytes) return true;
  const auto task = t->taskId.load();
  std::lock_guard lock(mu_);
  if (stopping_ || task == 0) return true;
  held_.push_back(task);
  needWake_ = true;
  // The writer may have caught up meanwhile; it looks at needWake_ only after
  // it counts down, so one of the two sides sees the other.
  if (!overBudget()) {
    held_.pop_back();
    needWake_ = starved_ || !held_.empty();
    return true;
  }
  return false;
}

// The end of a transfer: its slot goes to the next one, and the end follows
// its pieces to the writer.
void BGSession::finished(std::shared_ptr<Transfer> t, plat::HttpResponse response) {
  {
    std::lock_guard lock(mu_);
    running_.erase(t->serial);
    onDisk_[t->serial] = t;
  }
  pump();
  bool post = false;
  {
    std::lock_guard lock(t->inboxMu);
    t->end = std::move(response);
    post = !std::exchange(t->draining, true);
  }
  if (post) toWriter(t);
}

void BGSession::toWriter(const std::shared_ptr<Transfer>& t) {
  if (!writer_.post([this, t] { drain(t); })) drain(t);  // stopped: only while the queue goes
}

// ---------------------------------------------------------------- the writer

void BGSession::drain(const std::shared_ptr<Transfer>& t) {
  for (;;) {
    std::deque<Piece> pieces;
    std::optional<plat::HttpResponse> end;
    {
      std::lock_guard lock(t->inboxMu);
      if (t->inbox.empty() && !t->end) {
        t->draining = false;
        return;
      }
      pieces.swap(t->inbox);
      end.swap(t->end);
    }
    const bool current = isCurrent(*t);
    std::int64_t n = 0;
    for (auto& piece : pieces) {
      n += static_cast<std::int64_t>(piece.bytes.size());
      if (!current) continue;
      if (options_.beforeWrite) options_.beforeWrite(piece.bytes.size());
      consume(*t, piece.status, piece.bytes);
    }
    pieces.clear();
    if (n > 0) {
      unwritten_ -= n;
      budgetChanged();
    }
    // Nothing comes after the end.
    if (end) return complete(t, *end);
  }
}

void BGSession::consume(Transfer& t, long status, std::string_view bytes) {
  if (!t.answered) {
    t.answered = true;
    if (t.p.kept && status != 206) restartBody(t);
  }
  t.taken += bytes.size();
  if (t.writeError || t.markup || bytes.empty()) return;
  // A range not answered with 206: only its length says whether the server
  // sent the whole resource, so it is sorted out at the end.
  if (t.range && status != 206) t.wholeResource = true;
  if (t.wholeResource) return write(t, bytes);
  if (t.p.desc.fix && !t.decided) {
    // The start of the body decides the strip: a piece that holds it (or
    // that starts with a sync byte) decides at once, a short one waits.
    if (t.head.empty() && (bytes.size() >= kStripWindow || static_cast<unsigned char>(bytes[0]) == 0x47)) {
      decideStrip(t, bytes);
      return;
    }
    t.head.append(bytes);
    if (t.head.size() >= kStripWindow) {
      const std::string head = std::move(t.head);
      t.head.clear();
      decideStrip(t, head);
    }
    return;
  }
  write(t, bytes);
}

// Strips the bytes ahead of the first MPEG-TS packets, and refuses a web page
// in place of the segment (a login wall, an expired link that answers 200): the
// item would be reported done with nothing playable in it.
void BGSession::decideStrip(Transfer& t, std::string_view start) {
  t.decided = true;
  const size_t cut = tsStartOffset(start);
  if (cut == 0 && looksLikeMarkup(start.substr(0, kStripWindow))) {
    t.markup = true;
    return;
  }
  write(t, start.substr(cut));
}

void BGSession::restartBody(Transfer& t) {
  discard(t);
  t.written = 0;
  t.head.clear();
  t.decided = false;
  t.bodyFrom = 0;
  t.p.kept.reset();
}

// The file is made at the first byte, once, with its mode: a fresh name, so
// nothing of an earlier file (its mode, its bytes) carries over. A file that
// an earlier try kept is opened again and written on at its end, when it is
// still the regular file of the size it was left with.
void BGSession::write(Transfer& t, std::string_view bytes) {
  if (t.fd < 0 && t.created) {
    t.fd = ::open(t.temp.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (t.fd < 0 || ::fstat(t.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != t.written ||
        ::lseek(t.fd, 0, SEEK_END) != t.written) {
      t.writeError = t.fd < 0 ? errno : EIO;
      return;
    }
  }
  if (t.fd < 0) {
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    t.fd = ::open(t.temp.c_str(), flags, 0600);
    if (t.fd < 0 && errno == EEXIST && ::unlink(t.temp.c_str()) == 0) t.fd = ::open(t.temp.c_str(), flags, 0600);
    if (t.fd < 0) {
      t.writeError = errno;
      return;
    }
    t.created = true;
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(t.fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      t.writeError = errno;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    t.written += n;
  }
}

// Keeps `length` bytes of the file from `from` on, moved to its start (within
// the open file: no second descriptor).
void BGSession::keepPart(Transfer& t, std::int64_t from, std::int64_t length) {
  char buf[1 << 16];
  std::int64_t done = 0;
  while (!t.writeError && done < length) {
    const auto want = static_cast<size_t>(std::min<std::int64_t>(length - done, sizeof buf));
    const ssize_t n = ::pread(t.fd, buf, want, from + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      t.writeError = n < 0 ? errno : EIO;
      break;
    }
    for (ssize_t w = 0; w < n;) {
      const ssize_t m = ::pwrite(t.fd, buf + w, static_cast<size_t>(n - w), done + w);
      if (m < 0 && errno == EINTR) continue;
      if (m < 0) {
        t.writeError = errno;
        return;
      }
      w += m;
    }
    done += n;
  }
  if (!t.writeError && ::ftruncate(t.fd, done) != 0) t.writeError = errno;
  t.written = done;
  ::lseek(t.fd, done, SEEK_SET);
}

// A range answered with something else than 206: a body longer than the piece
// is the whole resource, cut to the piece; then the strip rule on what is left.
void BGSession::settleWholeResource(Transfer& t) {
  const std::int64_t len = t.range->second - t.range->first + 1;
  if (t.written > len) keepPart(t, t.range->first, std::clamp<std::int64_t>(t.written - t.range->first, 0, len));
  if (!t.p.desc.fix || t.writeError || t.written == 0) return;
  t.decided = true;
  std::string head(static_cast<size_t>(std::min<std::int64_t>(t.written, kStripWindow)), '\0');
  const ssize_t n = ::pread(t.fd, head.data(), head.size(), 0);
  if (n < 0) {
    t.writeError = errno;
    return;
  }
  head.resize(static_cast<size_t>(n));
  const size_t cut = tsStartOffset(head);
  if (cut == 0 && looksLikeMarkup(head))
    t.markup = true;
  else if (cut > 0)
    keepPart(t, static_cast<std::int64_t>(cut), t.written - static_cast<std::int64_t>(cut));
}

// All of the body is in (or the transfer failed): check it and pass it on to
// be flushed and named, or report what went wrong.
void BGSession::complete(const std::shared_ptr<Transfer>& t, const plat::HttpResponse& r) {
  const Desc& desc = t->p.desc;
  if (!isCurrent(*t)) {  // cancelled: no file, no report
    discard(*t);
    return ended(t);
  }
  const auto code = r.error ? std::optional(r.error->code) : std::nullopt;
  if (code == plat::HttpErrorCode::Cancelled && t->yielding) return giveWay(t, r);
  // What a try that gave way kept, and an answer that does not hold exactly
  // the rest of it: the segment starts over (no failed try either).
  if (t->p.kept) {
    const Kept& k = *t->p.kept;
    if (code == plat::HttpErrorCode::RangeMismatch || (!code && r.status == 416)) return startOver(t);
    if (!code && r.status == 206 && t->bodyFrom + t->taken != k.last - k.from + 1) return startOver(t);
  }
  // A body over the cap is no media segment: final (fatal, not retryable),
  // with its own message, so the item fails at once, offers no Resume and
  // never fetches it again.
  if (r.error && r.error->code == plat::HttpErrorCode::TooLarge)
    return fail(t, std::make_exception_ptr(
                       DLError::permanent(dltext::Text::segmentTooLarge, {std::to_string(maxBytes_)}, true)));
  if (r.error) return fail(t, std::make_exception_ptr(NetError(r.error->code, r.error->message)));
  if (r.status < 200 || r.status > 299) {
    discard(*t);
    const int status = static_cast<int>(r.status);
    const std::string url = t->p.remote;
    ended(t);
    return report(t->p, [desc, status, url](Listener& l) { l.segmentHTTPError(desc, status, url); });
  }
  if (t->wholeResource && !t->writeError) settleWholeResource(*t);
  // A body shorter than the strip window decides now.
  if (desc.fix && !t->decided && !t->writeError) {
    const std::string head = std::move(t->head);
    decideStrip(*t, head);
  }
  if (t->writeError == ENOENT) return fail(t, fileError("the item's folder is gone", t->folder, ENOENT));
  if (t->writeError) return fail(t, fileError("cannot write the segment", t->temp, t->writeError));
  if (t->markup)
    return fail(t, std::make_exception_ptr(
                       NetError(plat::HttpErrorCode::Network, "the server answered with a web page, not a segment")));
  if (t->written == 0) return fail(t, std::make_exception_ptr(DLError(dltext::Text::emptySegment)));
  if (!sync_) return name(t);
  // Its bytes start out to the disk now; the flush that makes them durable
  // comes with the next batch.
  ::sync_file_range(t->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  queueFlush(t);
}

// ---------------------------------------------------------------- flushes

// Files finished while a batch is flushed gather for the next one, so one
// flush covers many segments when the disk is slow and few when it is fast.
void BGSession::queueFlush(const std::shared_ptr<Transfer>& t) {
  {
    std::lock_guard lock(fmu_);
    flushWaiting_.push_back(t);
    if (std::exchange(batchRunning_, true)) return;
  }
  if (!syncers_.post([this] { runBatch(); })) runBatch();
}

void BGSession::runBatch() {
  std::vector<std::shared_ptr<Transfer>> batch;
  {
    std::lock_guard lock(fmu_);
    batch.swap(flushWaiting_);
    if (batch.empty()) {
      batchRunning_ = false;
      return;
    }
    ++batches_;
    batchedFiles_ += static_cast<std::int64_t>(batch.size());
  }
  // The data of the whole batch goes to the disk first, so the flushes that
  // follow find it written and share the journal commit that makes it durable.
  for (const auto& t : batch)
    ::sync_file_range(t->fd, 0, 0,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  // Then the flushes side by side. The last one to end names the batch's
  // files (one thread renaming in the folder, not several contending for it)
  // and starts the next batch.
  auto files = std::make_shared<const std::vector<std::shared_ptr<Transfer>>>(std::move(batch));
  auto left = std::make_shared<std::atomic<size_t>>(files->size());
  for (const auto& t : *files) {
    auto job = [this, t, files, left] {
      if (isCurrent(*t)) t->flushError = options_.flush(t->fd, t->temp);
      if (--*left > 0) return;
      for (const auto& f : *files) settleFlushed(f);
      runBatch();
    };
    if (!syncers_.post(job)) job();
  }
}

void BGSession::settleFlushed(const std::shared_ptr<Transfer>& t) {
  if (!isCurrent(*t)) {
    discard(*t);
    ended(t);
  } else if (t->flushError) {
    fail(t, fileError("cannot write the segment", t->temp, t->flushError));
  } else {
    name(t);
  }
}

// ---------------------------------------------------------------- ends

// Gives a checked (and, when syncing, flushed) file its segment name and reports it.
void BGSession::name(const std::shared_ptr<Transfer>& t) {
  const Desc desc = t->p.desc;
  int err = ::close(t->fd) == 0 ? 0 : errno;
  t->fd = -1;
  if (!isCurrent(*t)) {
    discard(*t);
    return ended(t);
  }
  const fs::path target = t->folder / desc.local;
  if (!err && ::rename(t->temp.c_str(), target.c_str()) != 0) err = errno;
  if (err) return fail(t, fileError("cannot write the segment", target, err));
  const std::int64_t size = t->written;
  ended(t);
  report(t->p, [desc, size](Listener& l) { l.segmentDone(desc, size); });
}

void BGSession::fail(const std::shared_ptr<Transfer>& t, std::exception_ptr error) {
  discard(*t);
  const Desc desc = t->p.desc;
  const std::string url = t->p.remote;
  ended(t);
  report(t->p, [desc, url, error](Listener& l) { l.segmentError(desc, url, error); });
}

// ---------------------------------------------------------------- giving way

// On the writer, once every piece that came is written: what the transfer
// fetched stays with it where the next try can ask for the rest.
void BGSession::giveWay(const std::shared_ptr<Transfer>& t, const plat::HttpResponse& r) {
  std::optional<Kept> kept = keptOf(*t, r);
  if (kept) {
    if (t->fd >= 0) ::close(t->fd);
    t->fd = -1;
    t->created = false;  // the file is the kept one's now
  } else {
    discard(*t);
  }
  {
    std::lock_guard lock(mu_);
    ++gaveWay_;
    if (kept) ++keptWhenGivingWay_;
  }
  requeue(t, std::move(kept));
}

// What of the segment can be asked for again as a range: the server said
// which bytes it sent (a 206 with its range, a 200 with its length, nothing
// encoded), and something came but not all of it.
std::optional<BGSession::Kept> BGSession::keptOf(const Transfer& t, const plat::HttpResponse& r) const {
  const std::uint64_t received = t.bodyFrom + t.taken;
  if (t.writeError || t.markup || t.wholeResource || received == 0) return std::nullopt;
  const std::string encoding = r.header("Content-Encoding");
  if (!encoding.empty() && encoding != "identity") return std::nullopt;
  Kept k;
  if (t.p.kept && (r.status == 206 || !t.answered)) {
    k = *t.p.kept;  // (nothing of this answer came yet: what was kept stays as it was)
  } else if (r.status == 206) {
    const auto got = plat::parseContentRange(r.header("Content-Range"));
    if (!got || got->first != (t.range ? static_cast<std::uint64_t>(t.range->first) : 0)) return std::nullopt;
    k.from = got->first;
    k.last = got->last;
    k.total = got->total;
  } else if (r.status == 200 && !t.range) {
    const std::string length = r.header("Content-Length");
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    if (ec != std::errc() || end != length.data() + length.size() || n == 0) return std::nullopt;
    k.from = 0;
    k.last = n - 1;
    k.total = n;
  } else {
    return std::nullopt;
  }
  if (received >= k.last - k.from + 1) return std::nullopt;
  k.temp = t.temp;
  k.file = t.created;
  k.written = t.written;
  k.head = t.head;
  k.decided = t.decided;
  k.received = received;
  return k;
}

void BGSession::startOver(const std::shared_ptr<Transfer>& t) {
  discard(*t);
  requeue(t, std::nullopt);
}

// Back at the front of its item's list, unless the item was cancelled meanwhile.
void BGSession::requeue(const std::shared_ptr<Transfer>& t, std::optional<Kept> kept) {
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    if (!stopping_ && isCurrent(*t)) {
      auto p = std::make_shared<Pending>(t->p);
      p->kept = kept;
      auto& list = waiting_[p->desc.id];
      if (list.empty()) turns_.push_back(p->desc.id);
      list.push_front(std::move(p));
      queued = true;
    }
  }
  if (!queued && kept && kept->file) ::unlink(kept->temp.c_str());
  ended(t);
  pump();
}

// Closes and removes the transfer's temporary file, if it made one.
void BGSession::discard(Transfer& t) {
  if (t.fd >= 0) ::close(t.fd);
  t.fd = -1;
  if (t.created) ::unlink(t.temp.c_str());
  t.created = false;
}

// The transfer is over: a cancel that waited for it may complete.
void BGSession::ended(const std::shared_ptr<Transfer>& t) {
  std::vector<std::function<void()>> done;
  bool idle = false;
  {
    std::lock_guard lock(mu_);
    onDisk_.erase(t->serial);
    for (auto it = cancelWaits_.begin(); it != cancelWaits_.end();) {
      it->serials.erase(t->serial);
      if (it->serials.empty()) {
        done.push_back(std::move(it->done));
        it = cancelWaits_.erase(it);
      } else {
        ++it;
      }
    }
    idle = running_.empty() && onDisk_.empty();
  }
  if (idle) idle_.notify_all();
  for (auto& d : done) plat::MainExecutor::main().post(std::move(d));
  budgetChanged();  // one file fewer on the disk side
}

// ---------------------------------------------------------------- keeping up with the disk

// Under mu_ (onDisk_ changes under it).
bool BGSession::overBudget() const {
  return unwritten_.load() > options_.maxUnwrittenBytes ||
         static_cast<int>(onDisk_.size()) >= options_.maxUnflushedFiles;
}

// The disk side moved on: transfers held for it go on, and waiting ones start.
void BGSession::budgetChanged() {
  if (!needWake_.load()) return;
  bool starved = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || overBudget()) return;
    for (const auto id : held_) http_->resume(id);
    held_.clear();
    starved = std::exchange(starved_, false);
    needWake_ = false;
  }
  if (starved) pump();
}

void BGSession::report(const Pending& p, std::function<void(Listener&)> call) {
  // The epoch is checked again on the main thread: a cancel that ran there
  // after the report was posted still silences it.
  plat::MainExecutor::main().post(
      [shared = shared_, itemEpoch = p.itemEpoch, ep = p.epoch, call = std::move(call)] {
        Listener* l;
        {
          std::lock_guard lock(shared->mu);
          l = shared->listener;
        }
        if (l && itemEpoch->load() == ep) call(*l);
      });
}
