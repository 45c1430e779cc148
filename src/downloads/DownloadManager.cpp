#include "downloads/DownloadManager.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <thread>

#include "downloads/BGSession.h"
#include "downloads/Planner.h"
#include "downloads/SubtitleHandoff.h"
#include "platform/Files.h"
#include "store/LibraryStore.h"
#include "platform/Shared.h"
#include "platform/UserDefaults.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- store writer

// Writes "index.json" off the main thread: the main thread hands over the
// serialised bytes, the writer thread writes them atomically. A newer snapshot
// replaces one that is still waiting, so the file always moves forward.
class IndexWriter {
 public:
  IndexWriter(fs::path file, bool async) : file_(std::move(file)), async_(async) {
    if (async_) thread_ = std::thread([this] { loop(); });
  }
  ~IndexWriter() {
    if (!async_) return;
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void submit(std::string bytes) {
    if (!async_) {
      write(bytes);
      return;
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      pending_ = std::move(bytes);
    }
    wake_.notify_all();
  }
  void flush() {
    if (!async_) return;
    std::unique_lock<std::mutex> lk(mu_);
    idle_.wait(lk, [&] { return !pending_ && !busy_; });
  }

 private:
  void write(const std::string& bytes) {
    if (!plat::writeAtomic(file_, bytes, 0600))
      DebugHooks::log("downloads: could not write index.json: " + std::string(std::strerror(errno)));
  }
  void loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      wake_.wait(lk, [&] { return stop_ || pending_; });
      if (!pending_) return;  // stopping with nothing left
      std::string bytes = std::move(*pending_);
      pending_.reset();
      busy_ = true;
      lk.unlock();
      write(bytes);
      lk.lock();
      busy_ = false;
      idle_.notify_all();
    }
  }

  fs::path file_;
  bool async_;
  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::optional<std::string> pending_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// ---------------------------------------------------------------- workers

// One thread per blocking job (planning, key fetches); at most a handful run at
// once since only two items plan at a time. Joined when the manager goes.
struct DownloadManager::Workers {
  struct Slot {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::list<Slot> slots;

  void spawn(std::function<void()> job) {
    for (auto it = slots.begin(); it != slots.end();) {
      if (it->finished->load()) {
        it->thread.join();
        it = slots.erase(it);
      } else {
        ++it;
      }
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    slots.push_back({std::thread([job = std::move(job), finished] {
                       job();
                       finished->store(true);
                     }),
                     finished});
  }
  ~Workers() {
    for (auto& s : slots) s.thread.join();
  }
};

// ---------------------------------------------------------------- one run

struct DownloadManager::Run {
  std::string id;
  std::uint64_t token = 0;
  std::uint64_t generation = 0;
  DownloadItem snapshot;
  fs::path folder;
  plat::HttpHeaders headers;
  DLPlan plan;
  std::stop_source stop;
};

// ---------------------------------------------------------------- messages

namespace {

std::string expiredMessage(int status) {
  std::string n = std::to_string(status);
  return L("视频链接过期了 (HTTP " + n + ")。回到「浏览」重新打开这部片、按播放，再点「下载」，会接着下",
           "Video link expired (HTTP " + n +
               "). Open it again in Browse, press play, then tap Download to resume");
}
std::string serverErrorMessage(int status) {
  std::string n = std::to_string(status);
  return L("服务器错误 HTTP " + n, "Server error HTTP " + n);
}
std::string saveFailedMessage(const std::string& d) {
  return L("保存失败：" + d, "Save failed: " + d);
}
std::string invalidPlanMessage() {
  return L("下载计划无效，点「继续」重试", "The download plan is not valid. Tap Resume to retry");
}

bool isExpiredStatus(int status) {
  return status == 401 || status == 403 || status == 404 || status == 410;
}

std::string utcStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

bool isCancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const Cancelled&) {
    return true;
  } catch (const NetError& n) {
    return n.code == plat::HttpErrorCode::Cancelled;
  } catch (...) {
  }
  return false;
}

// A plan whose file names could leave the item's folder is refused; a
// non-finite duration is stored as 0 so the library stays saveable.
bool sanitizePlan(DLPlan& plan) {
  for (const auto* list : {&plan.aux, &plan.segments})
    for (const auto& e : *list)
      if (!store::isLocalName(e.local) || !isAbsoluteURL(e.remote)) return false;
  if (!std::isfinite(plan.duration)) plan.duration = 0;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- shared instance

namespace {
DownloadManager::Deps& sharedDepsSlot() {
  static DownloadManager::Deps deps;
  return deps;
}
}  // namespace

void DownloadManager::setSharedDeps(Deps deps) { sharedDepsSlot() = std::move(deps); }

DownloadManager& DownloadManager::shared() {
  static DownloadManager* instance = [] {
    // The process's engine: the HLS planner, the segment transfer queue and the
    // subtitle pipeline unless the application supplied others.
    Deps deps = sharedDepsSlot();
    if (!deps.planner) deps.planner = &HlsPlanner::shared();
    bool ownQueue = !deps.transfers;
    if (ownQueue) deps.transfers = &BGSession::shared();
    bool ownSubtitles = !deps.subtitles;
    if (ownSubtitles) deps.subtitles = &SubtitleManagerSeam::shared();
    auto* m = new DownloadManager(std::move(deps));  // lives for the process
    if (ownQueue) BGSession::shared().setListener(m);
    if (ownSubtitles) SubtitleManagerSeam::installItemSource(*m);
    return m;
  }();
  return *instance;
}

fs::path DownloadManager::rootDir() { return plat::downloadRoot(); }

// ---------------------------------------------------------------- start-up

DownloadManager::DownloadManager(Deps deps)
    : deps_(std::move(deps)),
      root_(deps_.root.empty() ? rootDir() : deps_.root),
      keepAlive_(deps_.keepAlive ? deps_.keepAlive : &KeepAlive::shared()),
      alive_(std::make_shared<DownloadManager*>(this)),
      workers_(std::make_unique<Workers>()) {
  if (!deps_.root.empty()) plat::makeDirs(root_);
  writer_ = std::make_unique<IndexWriter>(store::indexPath(root_), deps_.asyncSaves);
  load();
  sweepRemovedFolders();
  std::weak_ptr<DownloadManager*> weak = alive_;
  plat::MainExecutor::main().post([weak] {
    if (auto self = weak.lock()) (*self)->reconcile();
  });
  observeApp();
}

DownloadManager::~DownloadManager() {
  for (auto& [id, p] : planning_)
    if (p.run) p.run->stop.request_stop();
  observers_.clear();
  alive_.reset();
  workers_.reset();  // joins jobs still running (they see their stop token)
  writer_.reset();   // writes the last snapshot
}

void DownloadManager::load() {
  fs::path file = store::indexPath(root_);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return;  // a new library
  ItemList loaded;
  bool ok = false;
  std::string why;
  if (auto bytes = plat::readFile(file)) {
    try {
      loaded = decodeIndex(*bytes);
      ok = true;
    } catch (const DecodeError& e) {
      why = e.detail;
    }
  } else {
    why = "unreadable";
  }
  if (!ok) {
    // Keep the old file: the next save would otherwise replace the only copy.
    fs::path aside = root_ / store::corruptIndexName(utcStamp());
    fs::rename(file, aside, ec);
    DebugHooks::log("downloads: index.json could not be read (" + why + "); set aside as " +
                    aside.filename().string() + (ec ? " failed: " + ec.message() : ""));
    return;
  }
  for (auto& it : loaded)
    if (it.status == DLStatus::probing) it.status = DLStatus::queued;
  items_.set(std::move(loaded));
}

void DownloadManager::observeApp() {
  auto& center = deps_.center ? *deps_.center : plat::NotificationCenter::shared();
  std::weak_ptr<DownloadManager*> weak = alive_;
  auto bind = [weak](void (*fn)(DownloadManager&)) {
    return [weak, fn](const nlohmann::json&) {
      if (auto self = weak.lock()) fn(**self);
    };
  };
  observers_.push_back(center.observe(plat::kDidEnterBackground, bind([](DownloadManager& m) {
    m.appActive_ = false;
    m.save();
    if (m.activeCount() > 0) m.keepAlive_->start();
  })));
  // On a desktop the inhibitor follows the activity, not the window: idle
  // suspend also hits while the window has focus. Coming back only schedules.
  observers_.push_back(center.observe(plat::kWillEnterForeground,
                                      bind([](DownloadManager& m) { m.pump(); })));
  observers_.push_back(center.observe(plat::kDidBecomeActive,
                                      bind([](DownloadManager& m) { m.appActive_ = true; })));
  observers_.push_back(center.observe(plat::kWillResignActive,
                                      bind([](DownloadManager& m) { m.appActive_ = false; })));
}

void DownloadManager::reconcile() {
  std::weak_ptr<DownloadManager*> weak = alive_;
  auto then = [weak](std::map<std::string, int> counts) {
    auto self = weak.lock();
    if (!self) return;
    DownloadManager& m = **self;
    ItemList snapshot = m.items_.get();
    for (const auto& it : snapshot) {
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

// ---------------------------------------------------------------- lookups

fs::path DownloadManager::folder(const std::string& id) const { return store::itemFolder(root_, id); }

std::optional<DownloadItem> DownloadManager::item(const std::string& id) const {
  for (const auto& it : items_.get())
    if (it.id == id) return it;
  return std::nullopt;
}

int DownloadManager::activeCount() const {
  int n = 0;
  for (const auto& it : items_.get())
    if (isActive(it.status)) ++n;
  return n;
}

std::uint64_t DownloadManager::generation(const std::string& id) const {
  auto it = generations_.find(id);
  return it == generations_.end() ? 0 : it->second;
}

std::uint64_t DownloadManager::bumpGeneration(const std::string& id) {
  return generations_[id] = nextGeneration_++;
}

bool DownloadManager::mutateItem(const std::string& id,
                                 const std::function<void(DownloadItem&)>& fn) {
  const auto& list = items_.get();
  auto pos = std::find_if(list.begin(), list.end(), [&](const DownloadItem& x) { return x.id == id; });
  if (pos == list.end()) return false;
  size_t index = static_cast<size_t>(pos - list.begin());
  items_.modify([&](ItemList& l) { fn(l[index]); });
  return true;
}

void DownloadManager::removeSpeed(const std::string& id) {
  if (speeds_.get().count(id)) speeds_.modify([&](SpeedTable& s) { s.erase(id); });
}

std::optional<double> DownloadManager::eta(const DownloadItem& item) const {
  auto s = speeds_.get().find(item.id);
  if (s == speeds_.get().end() || !(s->second > 1000)) return std::nullopt;
  if (!(item.completed > 0 && item.completed < item.total)) return std::nullopt;
  double avg = static_cast<double>(item.bytes) / static_cast<double>(item.completed);
  return static_cast<double>(item.total - item.completed) * avg / s->second;
}

// ---------------------------------------------------------------- store

void DownloadManager::save() {
  std::string bytes;
  try {
    bytes = encodeIndex(items_.get());
  } catch (const EncodeError& e) {
    DebugHooks::log("downloads: index.json not saved: " + e.detail);
    return;
  }
  writer_->submit(std::move(bytes));
}

void DownloadManager::saveNow() {
  save();
  flushSaves();
}

void DownloadManager::flushSaves() { writer_->flush(); }

void DownloadManager::savePlan(const DLPlan& plan, const std::string& id) {
  plans_[id] = plan;
  auto& names = planNames_[id];
  names.clear();
  for (const auto& e : plan.segments) names.insert(e.local);
  if (!store::isItemId(id)) return;
  try {
    plat::writeAtomic(store::planPath(root_, id), encodePlan(plan), 0600);
  } catch (const EncodeError& e) {
    DebugHooks::log("downloads: plan.json not saved: " + e.detail);
  }
}

std::optional<DLPlan> DownloadManager::loadPlan(const std::string& id) {
  auto cached = plans_.find(id);
  if (cached != plans_.end()) return cached->second;
  if (!store::isItemId(id)) return std::nullopt;
  auto bytes = plat::readFile(store::planPath(root_, id));
  if (!bytes) return std::nullopt;
  try {
    DLPlan plan = decodePlan(*bytes);
    if (!std::isfinite(plan.duration)) plan.duration = 0;
    plans_[id] = plan;
    auto& names = planNames_[id];
    names.clear();
    for (const auto& e : plan.segments) names.insert(e.local);
    return plan;
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------- cancelling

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

// ---------------------------------------------------------------- scheduling

void DownloadManager::pump() {
  int running = 0;
  for (const auto& it : items_.get())
    if (it.status == DLStatus::probing || it.status == DLStatus::downloading) ++running;
  for (int slot = running; slot < kMaxParallel; ++slot) {
    const auto& list = items_.get();
    auto oldest = std::find_if(list.rbegin(), list.rend(),
                               [](const DownloadItem& x) { return x.status == DLStatus::queued; });
    if (oldest == list.rend()) break;
    std::string id = oldest->id;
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
  if (activeCount() > 0)
    keepAlive_->start();
  else if (keepAlive_->isRunning())
    keepAlive_->stop();
}

// ---------------------------------------------------------------- operations

StartResult DownloadManager::start(const std::vector<std::string>& candidates,
                                   const std::string& title, const std::string& pageURL) {
  // Linux has no permission step for desktop notices.
  if (!pageURL.empty()) {
    if (auto existing = [&]() -> std::optional<DownloadItem> {
          for (const auto& it : items_.get())
            if (it.pageURL == pageURL) return it;
          return std::nullopt;
        }()) {
      if (existing->status == DLStatus::done) return StartResult::alreadyDone;
      const std::string id = existing->id;
      cancelRun(id);
      cancelTransfers(id);
      bumpGeneration(id);
      mutateItem(id, [&](DownloadItem& x) {
        x.candidates = candidates;
        x.title = title;
        x.status = DLStatus::queued;
        x.error.reset();
        x.needsReplan = true;
      });
      save();
      pump();
      return StartResult::resumed;
    }
  }
  DownloadItem it;
  it.id = plat::makeUUID();
  it.title = title;
  it.pageURL = pageURL;
  it.candidates = candidates;
  it.status = DLStatus::queued;
  it.createdAt = referenceSecondsFromUnix(plat::MainExecutor::main().clock().wallSeconds());
  it.needsReplan = true;
  items_.modify([&](ItemList& l) { l.insert(l.begin(), std::move(it)); });
  save();
  pump();
  return StartResult::started;
}

std::pair<StartResult, std::optional<std::string>> DownloadManager::start(
    const std::vector<std::string>& candidates, const std::string& title,
    const std::string& pageURL, const nlohmann::json& meta) {
  StartResult result = start(candidates, title, pageURL);
  std::optional<std::string> id;
  for (const auto& it : items_.get())
    if (it.pageURL == pageURL) {
      id = it.id;
      break;
    }
  if (!id) return {result, std::nullopt};
  mutateItem(*id, [&](DownloadItem& x) {
    if (!meta.is_object()) return;
    auto text = [&](const char* key, std::optional<std::string>& field) {
      auto v = meta.find(key);
      if (v != meta.end() && v->is_string() && !v->get<std::string>().empty())
        field = v->get<std::string>();
    };
    text("group", x.group);
    text("groupTitle", x.groupTitle);
    text("episode", x.episode);
    text("poster", x.poster);
    text("audioLang", x.audioLang);
    auto order = meta.find("episodeOrder");
    if (order != meta.end() && order->is_number()) {
      // Truncated like any integer conversion; values with no integer form are skipped.
      double d = order->get<double>();
      if (order->is_number_integer())
        x.episodeOrder = order->is_number_unsigned()
                             ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                   order->get<std::uint64_t>(), INT64_MAX))
                             : order->get<std::int64_t>();
      else if (std::isfinite(d) && std::fabs(d) < 9.2e18)
        x.episodeOrder = static_cast<std::int64_t>(std::trunc(d));
    }
  });
  save();
  return {result, id};
}

void DownloadManager::pause(const std::string& id) {
  cancelRun(id);
  cancelTransfers(id);
  bumpGeneration(id);
  removeSpeed(id);
  if (mutateItem(id, [](DownloadItem& x) { x.status = DLStatus::paused; })) save();
  pump();
}

void DownloadManager::resume(const std::string& id) {
  auto current = item(id);
  if (current && (planning_.count(id) || current->status == DLStatus::probing ||
                  current->status == DLStatus::downloading)) {
    // One item never has two runs: stop the live one first, as pause does.
    cancelRun(id);
    cancelTransfers(id);
    bumpGeneration(id);
  }
  if (mutateItem(id, [](DownloadItem& x) {
        x.status = DLStatus::queued;
        x.error.reset();
      }))
    save();
  pump();
}

void DownloadManager::pauseAll() {
  ItemList snapshot = items_.get();
  for (const auto& it : snapshot)
    if (isActive(it.status)) pause(it.id);
}

void DownloadManager::resumeAll() {
  ItemList snapshot = items_.get();
  for (const auto& it : snapshot) {
    if (it.status != DLStatus::paused && it.status != DLStatus::failed) continue;
    if (mutateItem(it.id, [](DownloadItem& x) {
          x.status = DLStatus::queued;
          x.error.reset();
        }))
      save();
  }
  pump();
}

void DownloadManager::deleteItem(const std::string& id) {
  cancelRun(id);
  cancelTransfers(id);
  bumpGeneration(id);
  if (store::isItemId(id)) removeFolder(id);
  bool had = false;
  for (const auto& it : items_.get()) had = had || it.id == id;
  if (had)
    items_.modify([&](ItemList& l) {
      l.erase(std::remove_if(l.begin(), l.end(), [&](const DownloadItem& x) { return x.id == id; }),
              l.end());
    });
  doneSets_.erase(id);
  plans_.erase(id);
  planNames_.erase(id);
  samples_.erase(id);
  removeSpeed(id);
  plat::UserDefaults::standard().remove(store::positionKey(id));
  save();
  pump();
}

std::error_code DownloadManager::removeFolder(const std::string& id) {
  // The item's transfers may still be ending on other threads, each removing
  // its temporary file; a recursive removal that meets a file vanishing under
  // it stops half-way and leaves the rest behind. So the folder first leaves
  // their path in one rename, then goes. A symlink is removed, not followed.
  fs::path dir = folder(id);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return {};
  fs::path doomed = root_ / store::removedFolderName(plat::makeUUID());
  fs::rename(dir, doomed, ec);
  if (ec) doomed = dir;
  for (int attempt = 0; attempt < 3; ++attempt)
    if (fs::remove_all(doomed, ec); !ec) break;
  if (ec) DebugHooks::log("downloads: could not remove " + doomed.filename().string() + ": " + ec.message());
  return ec;
}

void DownloadManager::sweepRemovedFolders() {
  std::error_code ec;
  std::vector<fs::path> left;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec))
    if (store::isRemovedFolderName(it->path().filename().string())) left.push_back(it->path());
  for (const auto& p : left) fs::remove_all(p, ec);
}

// ---------------------------------------------------------------- helpers

namespace {

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? alpha : (alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_' || c == '~' || c == '%';
}

// scheme "://" host of an absolute address with a host; nothing otherwise. The
// host keeps only characters a host can hold, so nothing can leak into a header.
std::optional<std::string> parseOrigin(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i)
    if (!isSchemeChar(url[i], i == 0)) return std::nullopt;
  if (url.substr(colon, 3) != "://") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    for (char c : host.substr(1, host.size() - 2))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return std::nullopt;
    if (host.size() <= 2) return std::nullopt;
  } else {
    host = authority.substr(0, authority.find(':'));
    if (host.empty()) return std::nullopt;
    for (char c : host)
      if (!isHostChar(c)) return std::nullopt;
  }
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme + "://" + std::string(host);
}

}  // namespace

std::string DownloadManager::originFor(const std::string& pageURL) {
  if (auto o = parseOrigin(pageURL)) return *o;
  auto setting = plat::UserDefaults::standard().string(kDefaultOriginKey);
  if (setting) {
    auto o = parseOrigin(*setting);
    if (o && *o == *setting && o->rfind("https://", 0) == 0) return *o;
  }
  return kDefaultOrigin;
}

plat::HttpHeaders DownloadManager::headers(const std::string& pageURL) {
  std::string origin = originFor(pageURL);
  return {{"User-Agent", Config::userAgent}, {"Referer", origin + "/"}, {"Origin", origin}};
}

std::string DownloadManager::describe(std::exception_ptr error) {
  if (!error) return L("未知错误", "Unknown error");
  try {
    std::rethrow_exception(error);
  } catch (const DLError& e) {
    return e.message;
  } catch (const NetError& e) {
    using C = plat::HttpErrorCode;
    if (e.code == C::File) return e.message;  // not a network failure
    if (e.code == C::Network)
      return L("网络断了，连上网后点「继续」会接着下", "Network lost. Reconnect and tap Resume to continue");
    if (e.code == C::TimedOut)
      return L("网络太慢超时了，点「继续」会接着下", "Network timed out. Tap Resume to continue");
    std::string c = std::to_string(e.urlErrorCode());
    return L("网络错误 (" + c + ")，点「继续」重试", "Network error (" + c + "). Tap Resume to retry");
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return L("未知错误", "Unknown error");
  }
}

std::optional<std::int64_t> DownloadManager::fileSize(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

// ---------------------------------------------------------------- accounting

bool DownloadManager::reportIsCurrent(const TransferDesc& desc) const {
  if (desc.generation != generation(desc.id)) return false;
  for (const auto& it : items_.get())
    if (it.id == desc.id) return it.status == DLStatus::downloading;
  return false;
}

void DownloadManager::segmentDone(const TransferDesc& desc, std::int64_t size) {
  if (!reportIsCurrent(desc)) return;  // the file stays and counts at the next run
  const std::string& id = desc.id;
  auto set = doneSets_.find(id);
  if (set == doneSets_.end()) {
    rebuildDone(id);
    return;
  }
  if (!loadPlan(id)) return;
  const auto& names = planNames_[id];
  if (!names.count(desc.local)) return;  // not a segment of the current plan
  if (!set->second.insert(desc.local).second) return;

  auto now = plat::MainExecutor::main().clock().now();
  auto& window = samples_[id];
  window.emplace_back(now, size);
  while (!window.empty() && now - window.front().first > std::chrono::milliseconds(8000))
    window.pop_front();
  if (window.size() >= 2) {
    std::int64_t sum = 0;
    for (const auto& s : window) sum += s.second;
    double span = std::chrono::duration<double>(now - window.front().first).count();
    double speed = static_cast<double>(sum) / std::max(1.0, span);
    speeds_.modify([&](SpeedTable& t) { t[id] = speed; });
  }

  ++saveCounter_;
  auto count = static_cast<std::int64_t>(set->second.size());
  std::int64_t total = 0;
  mutateItem(id, [&](DownloadItem& x) {
    x.completed = count;
    x.bytes += size;
    total = x.total;
  });
  if (saveCounter_ % kSaveEvery == 0) save();
  if (total >= 1 && count >= total)
    finalize(id);
  else if (deps_.subtitles)
    deps_.subtitles->downloadProgress(id);
}

void DownloadManager::segmentHTTPError(const TransferDesc& desc, int status,
                                       const std::optional<std::string>& url) {
  if (!reportIsCurrent(desc)) return;
  if (isExpiredStatus(status)) {
    fail(desc.id, expiredMessage(status));
    return;
  }
  segmentError(desc, url, std::make_exception_ptr(DLError(serverErrorMessage(status))));
}

void DownloadManager::segmentError(const TransferDesc& desc, const std::optional<std::string>& url,
                                   std::exception_ptr error) {
  if (!reportIsCurrent(desc)) return;
  if (!url || desc.attempt >= 5) {
    // Without an address the segment cannot be tried again; failing the item
    // beats leaving it downloading forever.
    fail(desc.id, describe(error));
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
  auto plan = loadPlan(id);
  if (!plan || !item(id) || !store::isItemId(id)) return;
  std::set<std::string> names;
  std::int64_t bytes = 0;
  fs::path dir = folder(id);
  for (const auto& e : plan->segments) {
    auto size = fileSize(dir / e.local);
    if (size && *size > 0) {
      names.insert(e.local);
      bytes += *size;
    }
  }
  auto count = static_cast<std::int64_t>(names.size());
  doneSets_[id] = std::move(names);
  std::int64_t total = 0;
  mutateItem(id, [&](DownloadItem& x) {
    x.completed = count;
    x.bytes = bytes;
    total = x.total;
  });
  save();
  if (total > 0 && count >= total) finalize(id);
}

void DownloadManager::finalize(const std::string& id) {
  auto plan = loadPlan(id);
  auto it = item(id);
  if (!plan || !it || !store::isItemId(id)) return;
  errno = 0;
  bool written = plat::writeAtomic(store::playlistPath(root_, id), plan->localPlaylist, 0600);
  if (!written) {
    std::string why = errno ? std::strerror(errno) : "write failed";
    mutateItem(id, [&](DownloadItem& x) {
      x.status = DLStatus::failed;
      x.error = saveFailedMessage(why);
    });
    save();
  } else {
    mutateItem(id, [](DownloadItem& x) {
      x.status = DLStatus::done;
      x.completed = x.total;
      x.error.reset();
    });
    save();
    if (deps_.subtitles && deps_.subtitles->autoGenerate())
      deps_.subtitles->enqueue(id, std::nullopt, false);
    if (!appActive_ && deps_.notices) {
      const std::string& t = it->title;
      deps_.notices->post(id, L("下载完成", "Download complete"),
                          L("《" + t + "》可以离线看了", t + " is ready to watch offline"));
    }
  }
  removeSpeed(id);
  samples_.erase(id);
  pump();
}

void DownloadManager::fail(const std::string& id, const std::string& message) {
  cancelTransfers(id);
  bumpGeneration(id);  // late reports and pending retries of this run are dropped
  removeSpeed(id);
  if (mutateItem(id, [&](DownloadItem& x) {
        x.status = DLStatus::failed;
        x.error = message;
      }))
    save();
  pump();
}

// ---------------------------------------------------------------- the item run

void DownloadManager::offMain(std::function<void()> work,
                              std::function<void(std::exception_ptr)> then) {
  std::weak_ptr<DownloadManager*> weak = alive_;
  auto job = [work = std::move(work), then = std::move(then), weak]() mutable {
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    plat::MainExecutor::main().post([weak, then = std::move(then), error] {
      if (weak.lock()) then(error);
    });
  };
  if (deps_.background)
    deps_.background(std::move(job));
  else
    workers_->spawn(std::move(job));
}

bool DownloadManager::runIsCurrent(const Run& r) const {
  auto p = planning_.find(r.id);
  return p != planning_.end() && p->second.token == r.token;
}

void DownloadManager::finishPlanning(const std::string& id, std::uint64_t token) {
  auto p = planning_.find(id);
  if (p != planning_.end() && p->second.token == token) planning_.erase(p);
  pump();
}

void DownloadManager::run(const std::string& id, std::uint64_t token) {
  auto r = planning_[id].run;
  auto snapshot = item(id);
  if (!snapshot || !store::isItemId(id)) {
    finishPlanning(id, token);
    return;
  }
  r->snapshot = *snapshot;
  r->folder = folder(id);
  r->generation = bumpGeneration(id);
  std::error_code ec;
  fs::create_directories(r->folder, ec);
  r->headers = headers(snapshot->pageURL);

  if (!snapshot->needsReplan.value_or(false)) {
    if (auto stored = loadPlan(id)) {
      r->plan = *stored;
      runFetchAux(r, 0);
      return;
    }
  }
  runNeedsPlan(r);
}

void DownloadManager::runNeedsPlan(std::shared_ptr<Run> r) {
  if (!deps_.planner) {
    runFailed(r, std::make_exception_ptr(DLError(L("下载引擎不可用", "The download engine is not available"))));
    return;
  }
  std::vector<std::string> candidates = r->snapshot.candidates;
  if (candidates.empty()) candidates = {r->snapshot.sourceURL};
  auto result = std::make_shared<DLPlan>();
  PlanSource* planner = deps_.planner;
  auto headers = r->headers;
  auto stop = r->stop.get_token();
  offMain([planner, candidates, headers, stop, result] {
            *result = planner->choosePlan(candidates, headers, stop);
          },
          [this, r, result](std::exception_ptr error) {
            if (error) return runFailed(r, error);
            if (r->stop.stop_requested()) return runFailed(r, std::make_exception_ptr(Cancelled()));
            DLPlan plan = std::move(*result);
            if (!sanitizePlan(plan)) return runFailed(r, std::make_exception_ptr(DLError(invalidPlanMessage())));
            const auto& snap = r->snapshot;
            bool replaced = snap.total != 0 &&
                            (snap.total != static_cast<std::int64_t>(plan.segments.size()) ||
                             std::fabs(snap.duration - plan.duration) > 2.0);
            if (replaced) {
              // Old segments left in the folder would count for the new plan.
              std::error_code ec = removeFolder(r->id);
              if (!ec) fs::create_directories(r->folder, ec);
              if (ec) return runFailed(r, std::make_exception_ptr(DLError(ec.message())));
            } else if (auto old = loadPlan(r->id)) {
              // The folder stays: key and init files whose address changed (a
              // rotated key) are fetched again instead of being reused. The old
              // file is kept aside until the new one is in: the segments on
              // disk were made for it (settleReplacedAux).
              for (const auto& e : plan.aux) {
                auto same = std::find_if(old->aux.begin(), old->aux.end(), [&](const DLEntry& o) {
                  return o.local == e.local && o.remote == e.remote;
                });
                if (same == old->aux.end()) {
                  std::error_code ec;
                  fs::path file = r->folder / e.local, kept = r->folder / replacedAuxName(e.local);
                  if (fileSize(file) && !fs::exists(fs::symlink_status(kept, ec)))
                    fs::rename(file, kept, ec);
                  else
                    fs::remove(file, ec);
                }
              }
            }
            r->plan = plan;
            savePlan(plan, r->id);
            runFetchAux(r, 0);
          });
}

void DownloadManager::runFetchAux(std::shared_ptr<Run> r, size_t index) {
  while (index < r->plan.aux.size()) {
    const DLEntry& e = r->plan.aux[index];
    if (!store::isLocalName(e.local))
      return runFailed(r, std::make_exception_ptr(DLError(invalidPlanMessage())));
    fs::path local = r->folder / e.local;
    auto size = fileSize(local);
    if (size && *size > 0) {
      settleReplacedAux(*r, e.local);
      ++index;
      continue;
    }
    if (!deps_.planner) {
      runFailed(r, std::make_exception_ptr(DLError(L("下载引擎不可用", "The download engine is not available"))));
      return;
    }
    PlanSource* planner = deps_.planner;
    auto stop = r->stop.get_token();
    offMain([planner, remote = e.remote, local, headers = r->headers, stop] {
              planner->fetch(remote, local, headers, false, stop);
            },
            [this, r, index](std::exception_ptr error) {
              if (error) return runFailed(r, error);
              settleReplacedAux(*r, r->plan.aux[index].local);
              runFetchAux(r, index + 1);
            });
    return;
  }
  if (r->stop.stop_requested()) return runFailed(r, std::make_exception_ptr(Cancelled()));
  runCount(r);
}

std::string DownloadManager::replacedAuxName(const std::string& local) { return store::replacedAuxName(local); }

void DownloadManager::settleReplacedAux(const Run& r, const std::string& local) {
  std::error_code ec;
  fs::path kept = r.folder / replacedAuxName(local);
  if (!fs::exists(fs::symlink_status(kept, ec))) return;
  // Segments encrypted with (or initialised by) other bytes would be stored as
  // done and never play: they go, and are fetched again.
  if (plat::readFile(kept) != plat::readFile(r.folder / local))
    for (const auto& s : r.plan.segments) fs::remove(r.folder / s.local, ec);
  fs::remove(kept, ec);
}

void DownloadManager::runCount(std::shared_ptr<Run> r) {
  const std::string& id = r->id;
  std::set<std::string> done;
  std::int64_t bytes = 0;
  std::vector<DLEntry> missing;
  for (const auto& e : r->plan.segments) {
    if (!store::isLocalName(e.local))
      return runFailed(r, std::make_exception_ptr(DLError(invalidPlanMessage())));
    auto size = fileSize(r->folder / e.local);
    if (size && *size > 0) {
      done.insert(e.local);
      bytes += *size;
    } else {
      missing.push_back(e);
    }
  }
  auto count = static_cast<std::int64_t>(done.size());
  doneSets_[id] = std::move(done);
  samples_[id].clear();
  bool found = mutateItem(id, [&](DownloadItem& x) {
    x.sourceURL = r->plan.playlistURL;
    x.total = static_cast<std::int64_t>(r->plan.segments.size());
    x.duration = std::isfinite(r->plan.duration) ? r->plan.duration : 0;
    x.completed = count;
    x.bytes = bytes;
    x.needsReplan = false;
    x.status = DLStatus::downloading;
  });
  if (!found) return finishPlanning(id, r->token);
  save();
  if (missing.empty()) {
    finalize(id);
    return finishPlanning(id, r->token);
  }
  std::weak_ptr<DownloadManager*> weak = alive_;
  cancelTransfers(id, [weak, r, missing = std::move(missing)] {
    auto self = weak.lock();
    if (!self) return;
    DownloadManager& m = **self;
    if (r->stop.stop_requested()) return m.runFailed(r, std::make_exception_ptr(Cancelled()));
    auto now = m.item(r->id);
    // Only the run that still owns the item queues its segments: a failure or
    // restart in the meantime has moved the generation on.
    if (now && now->status == DLStatus::downloading && m.generation(r->id) == r->generation &&
        m.deps_.transfers)
      m.deps_.transfers->enqueue(r->id, missing, r->headers, r->plan.aux.empty(), 0, r->generation);
    m.finishPlanning(r->id, r->token);
  });
}

void DownloadManager::runFailed(std::shared_ptr<Run> r, std::exception_ptr error) {
  // A run that pause, delete or restart has taken the slot from leaves the item
  // alone: its status now belongs to whoever replaced it.
  if (runIsCurrent(*r)) {
    if (r->stop.stop_requested() || isCancellation(error)) {
      mutateItem(r->id, [](DownloadItem& x) {
        if (x.status == DLStatus::probing) x.status = DLStatus::paused;
      });
      save();
    } else {
      std::string message = describe(error);
      if (mutateItem(r->id, [&](DownloadItem& x) {
            x.status = DLStatus::failed;
            x.error = message;
          }))
        save();
    }
  }
  finishPlanning(r->id, r->token);
}
