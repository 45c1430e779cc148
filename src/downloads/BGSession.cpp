// The transfer queue at work: queueing, starting, epochs and cancel, checking, storing, reporting.
#include "downloads/BGSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "downloads/HlsUrl.h"
#include "downloads/Planner.h"
#include "platform/Executor.h"
#include "platform/Shared.h"
#include "platform/Url.h"
#include "downloads/DownloadPrefs.h"
#include "platform/UserDefaults.h"
#include "store/LibraryStore.h"

namespace fs = std::filesystem;

// One transfer that is waiting.
struct BGSession::Pending {
  std::string remote;  // as queued (may carry the byte-range marker)
  Desc desc;
  std::shared_ptr<const plat::HttpHeaders> headers;
  std::uint64_t epoch = 0;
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
  std::atomic<bool> tooLarge{false};
};

// What the reports need after the queue itself may be gone.
struct BGSession::Shared {
  std::mutex mu;
  Listener* listener = nullptr;
};

namespace {

fs::path defaultRoot() { return plat::downloadRoot(); }

std::exception_ptr fileError(const std::string& what, const fs::path& path, int err) {
  return std::make_exception_ptr(fs::filesystem_error(what, path, std::error_code(err, std::generic_category())));
}

// Copies bytes [from, from + length) of `src` into a new file `dst` (length -1:
// to the end). Returns 0 or an errno value.
int copyPiece(const fs::path& src, const fs::path& dst, std::int64_t from, std::int64_t length) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return e;
  }
  int err = 0;
  if (::lseek(in, from, SEEK_SET) < 0) err = errno;
  char buf[1 << 16];
  std::int64_t left = length;
  while (!err && left != 0) {
    const size_t want = left < 0 ? sizeof buf : static_cast<size_t>(std::min<std::int64_t>(left, sizeof buf));
    const ssize_t n = ::read(in, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      done += w;
    }
    if (left > 0) left -= n;
  }
  ::close(in);
  if (::close(out) != 0 && !err) err = errno;
  return err;
}

std::string readHead(const fs::path& file, size_t n) {
  std::string head(n, '\0');
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, head.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  head.resize(got);
  return head;
}

int syncFile(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int rc = ::fsync(fd);
  const int e = rc != 0 ? errno : 0;
  ::close(fd);
  return e;
}

}  // namespace

// ---------------------------------------------------------------- life

BGSession::BGSession() : BGSession(Options{}) {}

BGSession::BGSession(Options options)
    : options_(std::move(options)),
      shared_(std::make_shared<Shared>()),
      syncers_("dl-sync", static_cast<std::size_t>(std::max(1, options_.syncWorkers))) {
  if (!options_.rootDir) options_.rootDir = defaultRoot;
  if (!options_.flush) options_.flush = syncFile;
  maxBytes_ = options_.maxSegmentBytes > 0 ? options_.maxSegmentBytes
                                           : dlprefs::limit(dlprefs::kMaxSegmentBytes);
  sync_ = options_.syncFiles ? *options_.syncFiles : dlprefs::kSyncSegments.get();
  plat::HttpSession::Config c;
  c.maxConnectionsPerHost = options_.maxConnectionsPerHost;
  // No cache headers: segments carry "User-Agent" and "Referer" only (the
  // client keeps no cache of its own).
  http_ = std::make_unique<plat::HttpSession>(c);
  deliveryThread_ = std::thread([this] { deliveryLoop(); });
}

BGSession::~BGSession() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->listener = nullptr;
  }
  {
    std::lock_guard lock(mu_);
    waiting_.clear();
    // Everything still running belongs to an earlier epoch now.
    for (auto& [serial, t] : running_) epochs_[t->p.desc.id] = t->p.epoch + 1;
  }
  http_.reset();  // cancels the running transfers; their completions still come in
  {
    std::lock_guard lock(dmu_);
    stopping_ = true;
  }
  dcv_.notify_all();
  if (deliveryThread_.joinable()) deliveryThread_.join();
  // Bodies already checked still get their names (their reports go nowhere).
  waitForSyncs();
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
  // Temporary files left by an earlier process (a crash) go before the item's
  // first transfer of this one; queueing happens on the main thread only, so
  // none of this process can be under way yet.
  if (sweep) {
    std::error_code ec;
    for (fs::directory_iterator it(root() / id, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (store::isPartName(name)) fs::remove(it->path(), ec);
    }
  }
  std::vector<std::shared_ptr<Pending>> bad;
  {
    std::lock_guard lock(mu_);
    const std::uint64_t ep = epochs_[id];
    for (const auto& e : entries) {
      auto p = std::make_shared<Pending>();
      p->remote = e.remote;
      p->desc = Desc{id, e.local, fix, attempt, generation};
      p->headers = h;
      p->epoch = ep;
      // Names from outside never become paths unless they are ours.
      if (!store::isItemId(id) || !store::isLocalName(e.local)) {
        bad.push_back(std::move(p));
        continue;
      }
      if (attempt <= 0)
        waiting_.push_back(std::move(p));
      else
        waiting_.push_front(std::move(p));
    }
  }
  for (auto& p : bad) {
    const Desc d = p->desc;
    const std::string url = p->remote;
    report(d.id, p->epoch, [d, url](Listener& l) {
      l.segmentError(d, url, std::make_exception_ptr(DLError(L("文件名不对", "Invalid file name"))));
    });
  }
  pump();
}

void BGSession::pump() {
  std::vector<std::shared_ptr<Transfer>> starting;
  {
    std::lock_guard lock(mu_);
    while (static_cast<int>(running_.size()) < options_.maxRunning && !waiting_.empty()) {
      auto t = std::make_shared<Transfer>();
      t->p = std::move(*waiting_.front());
      waiting_.pop_front();
      t->serial = nextSerial_++;
      running_[t->serial] = t;
      starting.push_back(std::move(t));
    }
  }
  if (starting.empty()) return;
  const fs::path rootDir = root();
  for (auto& t : starting) {
    t->folder = store::itemFolder(rootDir, t->p.desc.id);
    t->temp = t->folder / store::partName(t->p.desc.local, t->serial);
    const hls::RangedUrl target = hls::splitRange(t->p.remote);
    t->range = target.range;
    plat::HttpRequest req;
    req.url = target.url;
    req.headers = *t->p.headers;
    if (t->range)
      req.headers.emplace_back("Range", "bytes=" + std::to_string(t->range->first) + "-" +
                                            std::to_string(t->range->second));
    req.timeout = options_.idleTimeout;
    req.resourceTimeout = options_.resourceTimeout;
    req.minSpeed = options_.minSpeed;
    req.toFile = t->temp;
    // A server that ignores the range may send more than the piece; the cap still holds.
    const std::int64_t cap = maxBytes_;
    std::weak_ptr<Transfer> weak = t;
    plat::HttpSession* http = http_.get();
    req.progress = [weak, cap, http](std::int64_t received, std::int64_t expected) {
      auto tr = weak.lock();
      if (!tr || tr->tooLarge) return;
      if (received > cap || expected > cap) {
        tr->tooLarge = true;
        if (const auto id = tr->taskId.load()) http->cancel(id);
      }
    };
    if (!plat::isHttpUrl(target.url)) req.url = "unsupported:" + target.url;  // refused by the session
    const auto id = http_->start(std::move(req), [this, t](plat::HttpResponse r) { finished(t, std::move(r)); });
    t->taskId = id;
    if (t->cancelRequested || t->tooLarge) http_->cancel(id);
  }
}

void BGSession::cancel(const std::string& id, std::function<void()> done) {
  std::vector<std::shared_ptr<Transfer>> live;
  bool waitForLive = false;
  {
    std::lock_guard lock(mu_);
    ++epochs_[id];
    std::erase_if(waiting_, [&](const std::shared_ptr<Pending>& p) { return p->desc.id == id; });
    CancelWait wait;
    for (auto& [serial, t] : running_)
      if (t->p.desc.id == id) {
        t->cancelRequested = true;
        live.push_back(t);
        wait.serials.insert(serial);
      }
    if (done && !wait.serials.empty()) {
      wait.done = std::move(done);
      cancelWaits_.push_back(std::move(wait));
      waitForLive = true;
    }
  }
  for (auto& t : live)
    if (const auto task = t->taskId.load()) http_->cancel(task);
  if (done && !waitForLive) postBarrier(std::move(done));
}

// Deliveries are serial and the barrier also waits out the flushes handed to
// the sync workers: once it runs, every write of an earlier epoch that had
// passed its check is done, and later ones see the new epoch.
void BGSession::postBarrier(std::function<void()> done) {
  postToDelivery([this, done = std::move(done)]() mutable {
    waitForSyncs();  // the flushes handed on before the barrier end first
    plat::MainExecutor::main().post(std::move(done));
  });
}

void BGSession::taskCounts(std::function<void(std::map<std::string, int>)> completion) {
  std::map<std::string, int> counts;
  {
    std::lock_guard lock(mu_);
    for (const auto& p : waiting_) ++counts[p->desc.id];
    for (const auto& [serial, t] : running_)
      if (!t->cancelRequested) ++counts[t->p.desc.id];
  }
  plat::MainExecutor::main().post([completion = std::move(completion), counts = std::move(counts)]() mutable {
    completion(std::move(counts));
  });
}

std::uint64_t BGSession::epoch(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = epochs_.find(id);
  return it == epochs_.end() ? 0 : it->second;
}

int BGSession::running() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(running_.size());
}

std::vector<std::string> BGSession::waitingDescs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& p : waiting_) out.push_back(p->desc.encoded());
  return out;
}

// ---------------------------------------------------------------- completion

bool BGSession::isCurrent(const Transfer& t) const { return epoch(t.p.desc.id) == t.p.epoch; }

// On the HTTP worker thread: frees the slot, starts the next transfer and hands
// the body to the delivery queue.
void BGSession::finished(std::shared_ptr<Transfer> t, plat::HttpResponse response) {
  std::vector<std::function<void()>> barriers;
  {
    std::lock_guard lock(mu_);
    running_.erase(t->serial);
    for (auto it = cancelWaits_.begin(); it != cancelWaits_.end();) {
      it->serials.erase(t->serial);
      if (it->serials.empty()) {
        barriers.push_back(std::move(it->done));
        it = cancelWaits_.erase(it);
      } else {
        ++it;
      }
    }
  }
  pump();
  postToDelivery([this, t = std::move(t), r = std::move(response)]() mutable { deliver(t, r); });
  for (auto& b : barriers) postBarrier(std::move(b));
}

void BGSession::deliver(const std::shared_ptr<Transfer>& t, plat::HttpResponse& r) {
  std::error_code ec;
  const Desc desc = t->p.desc;
  const std::string url = t->p.remote;
  const auto fail = [&](std::exception_ptr e) {
    fs::remove(t->temp, ec);
    report(desc.id, t->p.epoch, [desc, url, e](Listener& l) { l.segmentError(desc, url, e); });
  };
  if (!isCurrent(*t)) {
    fs::remove(t->temp, ec);  // cancelled: no file, no report
    return;
  }
  if (r.error) {
    if (t->tooLarge)
      return fail(std::make_exception_ptr(
          NetError(plat::HttpErrorCode::TooLarge, "the segment is larger than " + std::to_string(maxBytes_) + " bytes")));
    if (r.error->code == plat::HttpErrorCode::File && !fs::is_directory(t->folder, ec))
      return fail(fileError("the item's folder is gone", t->folder, ENOENT));
    return fail(std::make_exception_ptr(NetError(r.error->code, r.error->message)));
  }
  if (r.status < 200 || r.status > 299) {
    fs::remove(t->temp, ec);
    const int status = static_cast<int>(r.status);
    report(desc.id, t->p.epoch, [desc, status, url](Listener& l) { l.segmentHTTPError(desc, status, url); });
    return;
  }
  if (!fs::is_directory(t->folder, ec)) return fail(fileError("the item's folder is gone", t->folder, ENOENT));

  fs::path body = t->temp;
  const auto replaceBody = [&](std::int64_t from, std::int64_t length) -> bool {
    const fs::path cut = t->folder / store::cutPartName(desc.local, t->serial);
    if (const int e = copyPiece(body, cut, from, length)) {
      fs::remove(cut, ec);
      fail(fileError("cannot write the segment", cut, e));
      return false;
    }
    fs::remove(body, ec);
    fs::rename(cut, body, ec);
    if (ec) {
      fail(fileError("cannot write the segment", body, ec.value()));
      return false;
    }
    return true;
  };
  // A server that ignored the range sent the whole resource: keep the piece.
  if (t->range && r.status != 206) {
    const std::int64_t len = t->range->second - t->range->first + 1;
    const auto got = fs::file_size(body, ec);
    if (!ec && static_cast<std::int64_t>(got) > len && !replaceBody(t->range->first, len)) return;
  }
  if (desc.fix) {
    const std::string head = readHead(body, 8592);
    const size_t cut = tsStartOffset(head);
    // A web page in place of the segment (a login wall, an expired link that
    // answers 200) is a bad answer, never a stored segment: the item would be
    // reported done with nothing playable in it.
    if (cut == 0 && looksLikeMarkup(head))
      return fail(std::make_exception_ptr(
          NetError(plat::HttpErrorCode::Network, "the server answered with a web page, not a segment")));
    if (cut > 0 && !replaceBody(static_cast<std::int64_t>(cut), -1)) return;
  }
  const auto size = fs::file_size(body, ec);
  if (ec || size == 0) return fail(std::make_exception_ptr(DLError(L("收到空分段", "Received an empty segment"))));
  // The cap also holds when the whole body came in before the cancel took effect.
  if (static_cast<std::int64_t>(size) > maxBytes_ && !t->range)
    return fail(std::make_exception_ptr(
        NetError(plat::HttpErrorCode::TooLarge, "the segment is larger than " + std::to_string(maxBytes_) + " bytes")));
  const auto n = static_cast<std::int64_t>(size);
  if (!sync_) return store(t, body, n);
  // Flushing is the slow part: it goes to the sync workers, so the delivery
  // line checks the next bodies meanwhile. The segment gets its name, and is
  // reported stored, only once its bytes are on disk.
  {
    std::lock_guard lock(smu_);
    ++syncing_;
  }
  const bool posted = syncers_.post([this, t, body, n] {
    if (const int e = options_.flush(body)) {
      std::error_code ec;
      fs::remove(body, ec);
      const Desc d = t->p.desc;
      const std::string url = t->p.remote;
      const auto err = fileError("cannot write the segment", body, e);
      report(d.id, t->p.epoch, [d, url, err](Listener& l) { l.segmentError(d, url, err); });
    } else {
      store(t, body, n);
    }
    syncEnded();
  });
  if (!posted) syncEnded();
}

// Gives a checked (and, when syncing, flushed) body its segment name and reports it.
void BGSession::store(const std::shared_ptr<Transfer>& t, const fs::path& body, std::int64_t size) {
  std::error_code ec;
  const Desc desc = t->p.desc;
  if (!isCurrent(*t)) {
    fs::remove(body, ec);
    return;
  }
  fs::rename(body, t->folder / desc.local, ec);
  if (ec) {
    fs::remove(body, ec);
    const std::string url = t->p.remote;
    const auto e = fileError("cannot write the segment", t->folder / desc.local, ec.value());
    report(desc.id, t->p.epoch, [desc, url, e](Listener& l) { l.segmentError(desc, url, e); });
    return;
  }
  report(desc.id, t->p.epoch, [desc, size](Listener& l) { l.segmentDone(desc, size); });
}

void BGSession::syncEnded() {
  {
    std::lock_guard lock(smu_);
    --syncing_;
  }
  scv_.notify_all();
}

void BGSession::waitForSyncs() {
  std::unique_lock lock(smu_);
  scv_.wait(lock, [&] { return syncing_ == 0; });
}

void BGSession::report(const std::string& id, std::uint64_t ep, std::function<void(Listener&)> call) {
  // The epoch is checked again on the main thread: a cancel that ran there
  // after the report was posted still silences it.
  plat::MainExecutor::main().post([this, shared = shared_, id, ep, call = std::move(call)] {
    Listener* l;
    {
      std::lock_guard lock(shared->mu);
      l = shared->listener;
    }
    if (l && epoch(id) == ep) call(*l);
  });
}

// ---------------------------------------------------------------- delivery queue

void BGSession::postToDelivery(std::function<void()> job) {
  {
    std::lock_guard lock(dmu_);
    deliveries_.push_back(std::move(job));
  }
  dcv_.notify_one();
}

void BGSession::deliveryLoop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(dmu_);
      dcv_.wait(lock, [&] { return stopping_ || !deliveries_.empty(); });
      if (deliveries_.empty()) return;  // stopping, and everything handed over is done
      job = std::move(deliveries_.front());
      deliveries_.pop_front();
    }
    job();
  }
}
