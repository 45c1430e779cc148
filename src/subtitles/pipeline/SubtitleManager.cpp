// The subtitle manager's state: stored lines, status, requests, the launch sweep and the settings.
#include "subtitles/pipeline/SubtitleManager.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cmath>

#include "platform/Files.h"
#include "platform/Installed.h"
#include "platform/NotificationCenter.h"
#include "platform/Shared.h"
#include "platform/UserDefaults.h"
#include "store/LibraryStore.h"
#include "subtitles/records/SubBilingual.h"
#include "subtitles/records/SubtitlePrefs.h"

namespace {

plat::UserDefaults& prefs() { return plat::UserDefaults::standard(); }

void postSubsChanged() { plat::NotificationCenter::shared().post(plat::kSubsChanged); }

constexpr plat::Millis kSweepDelay{8000};
constexpr plat::Millis kProgressEvery{700};
constexpr std::size_t kSweepLookups = 40;

}  // namespace

SubtitleManager& SubtitleManager::shared() { return plat::Installed<SubtitleManager>::get(); }

SubtitleManager::SubtitleManager() : jobs_(std::make_unique<plat::BackgroundJobs>("trovane.subs", 2)) {}

SubtitleManager::~SubtitleManager() {
  jobs_.reset();  // joins work still running; what it posts back is dropped
  epoch_.reset();
  // An orderly end of the application (the window closed, a stop signal):
  // the job it cut short ended without taking the process down, and runs
  // again at the next start.
  if (running_ && plat::Installed<plat::UserDefaults>::find()) noteJobEnded(*running_, std::nullopt, false);
  if (auto* main = plat::MainExecutor::find()) {
    if (sweepTimer_) main->cancel(sweepTimer_);
    for (auto t : hookTimers_) main->cancel(t);
  }
}

void SubtitleManager::setItemSource(ItemLookup item, ItemList items) {
  itemLookup_ = std::move(item);
  itemList_ = std::move(items);
}

// ---- Folders and files ------------------------------------------------------

std::optional<std::filesystem::path> SubtitleManager::folder(const std::string& id) {
  // Identifiers come from the script side; only canonical item identifiers
  // may become a path.
  if (!store::isItemId(id)) return std::nullopt;
  return plat::downloadRoot() / id;
}

bool SubtitleManager::has(const std::string& id) const {
  auto dir = folder(id);
  if (!dir) return false;
  std::error_code ec;
  return std::filesystem::exists(*dir / store::kSubtitlesFile, ec);
}

std::optional<std::vector<SubLine>> SubtitleManager::lines(const std::string& id) {
  if (auto it = cache_.find(id); it != cache_.end()) return it->second;
  auto file = storedFile(id);
  if (!file) return std::nullopt;
  if (file->lang == "zh" || file->lang == "yue") {
    for (SubLine& l : file->lines)
      if (!l.zh || l.zh->empty()) l.zh = SubBilingual::simplified(l.t);
  }
  // The player walks the lines in time order; files from the shared service
  // need not be sorted. Lines with equal starts keep their stored order.
  std::stable_sort(file->lines.begin(), file->lines.end(),
                   [](const SubLine& a, const SubLine& b) { return a.s < b.s; });
  cache_[id] = file->lines;
  return std::move(file->lines);
}

std::optional<SubFile> SubtitleManager::storedFile(const std::string& id) {
  auto dir = folder(id);
  if (!dir) return std::nullopt;
  auto bytes = plat::readFile(*dir / store::kSubtitlesFile);
  if (!bytes) return std::nullopt;
  return decodeSubFile(*bytes);
}

std::optional<SubLang> SubtitleManager::langOf(const std::string& id) const {
  auto file = storedFile(id);
  if (!file) return std::nullopt;
  return SubLang::fromRaw(file->lang);
}

bool SubtitleManager::engineMade(const std::string& id) const {
  // A file from the shared service carries the same tag but was not made here:
  // it may be looked up again or replaced.
  auto file = storedFile(id);
  return file && file->engine && *file->engine == kSpeechEngineTag && file->shared != true;
}

bool SubtitleManager::hasChinese(const std::string& id) {
  auto ls = lines(id);
  if (!ls || ls->empty()) return false;
  std::size_t k = 0;
  for (const SubLine& l : *ls)
    if (l.zh && !l.zh->empty()) ++k;
  return k * 10 >= ls->size() * 6;
}

// ---- Status -----------------------------------------------------------------

bool SubtitleManager::isBusy(const std::string& id) const {
  if (progress_.count(id)) return true;
  return std::any_of(queue_.begin(), queue_.end(), [&](const auto& q) { return q.first == id; });
}

std::optional<SubtitleManager::Status> SubtitleManager::status(const std::string& id) const {
  if (auto it = progress_.find(id); it != progress_.end()) return Status(it->second);
  if (std::any_of(queue_.begin(), queue_.end(), [&](const auto& q) { return q.first == id; }))
    return Status(std::string("queued"));
  if (auto it = errors_.find(id); it != errors_.end()) return Status("error:" + submsg::say(it->second));
  if (has(id)) return Status(std::string("ready"));
  return std::nullopt;
}

nlohmann::json SubtitleManager::statusJson(const std::string& id) const {
  auto st = status(id);
  if (!st) return nullptr;
  if (const double* d = std::get_if<double>(&*st)) return *d;
  return std::get<std::string>(*st);
}

// ---- Language guess ---------------------------------------------------------

std::optional<SubLang> SubtitleManager::languageHint(const SubItem& item) const {
  const std::string& key = item.group ? *item.group : item.id;
  if (auto remembered = prefs().string(store::speechLanguageKey(key)))
    if (auto l = SubLang::fromRaw(*remembered)) return l;
  if (item.audioLang)
    if (auto l = SubLang::fromRaw(*item.audioLang)) return l;
  std::string hay = item.groupTitle.value_or("") + " " + item.title;
  auto any = [&](std::initializer_list<const char*> words) {
    for (const char* w : words)
      if (hay.find(w) != std::string::npos) return true;
    return false;
  };
  if (any({"粤"})) return SubLang::yue;
  if (any({"英语", "(英)", "（英）"})) return SubLang::en;
  if (any({"韩语", "(韩)", "（韩）"})) return SubLang::ko;
  if (any({"日语", "(日)", "（日）"})) return SubLang::ja;
  if (any({"国语", "普通话"})) return SubLang::zh;
  return std::nullopt;
}

SubLang SubtitleManager::guessLang(const SubItem& item) const {
  return languageHint(item).value_or(SubLang::en);
}

// ---- Requests -----------------------------------------------------------------

void SubtitleManager::enqueue(const std::string& id, std::optional<SubLang> lang, bool force) {
  DebugHooks::log("subs enqueue " + id + " lang=" + (lang ? lang->rawValue() : "auto") +
                  " force=" + (force ? "true" : "false"));
  // Identifiers come from the script side: one that can never name an item is
  // not taken at all (it would only fill the error map).
  if (!folder(id)) return;
  std::optional<SubItem> item = itemLookup_ ? itemLookup_(id) : std::nullopt;
  if (!force && !engineMade(id) && !sharedTried_.count(id) && item && item->done) {
    // The shared service is asked first; when it stores nothing the request
    // comes back here and, the title being marked, goes on.
    sharedTried_.insert(id);
    std::weak_ptr<int> epoch = epoch_;
    plat::MainExecutor::main().post([this, epoch, id, lang] {
      if (epoch.expired()) return;
      fetchShared(id, [this, epoch, id, lang](bool stored) {
        if (epoch.expired() || stored) return;
        enqueue(id, lang, false);
      });
    });
    return;
  }
  if (!modelReady()) {
    // Recorded for any identifier, whatever its download's state.
    errors_[id] = {submsg::Text::missingModel, {}};
    notify();
    return;
  }
  if (!item || !item->done) return;
  if (lang) prefs().set(store::speechLanguageKey(item->group ? *item->group : id), lang->rawValue());
  if (!force && engineMade(id)) return;
  if (running_ && *running_ == id) return;
  if (std::any_of(queue_.begin(), queue_.end(), [&](const auto& q) { return q.first == id; })) return;
  if (!force) {
    // A job that takes the process down with it is not run again at every
    // start; the user can still ask for it.
    if (auto why = givenUp(id)) {
      DebugHooks::log("subs " + id +
                      " not requested again: its job took the process down twice on these files and this model");
      errors_[id] = *why;
      notify();
      return;
    }
  }
  errors_.erase(id);
  queue_.emplace_back(id, lang);
  notify();
  pump();
}

void SubtitleManager::forget(const std::string& id) {
  std::erase_if(queue_, [&](const auto& q) { return q.first == id; });
  progress_.erase(id);
  stage_.erase(id);
  errors_.erase(id);
  cache_.erase(id);
  sharedTried_.erase(id);
  interrupted_.erase(id);
  dropUnfinished(id);
  notify();
}

void SubtitleManager::onLaunch() {
  std::string os = "Linux", ver = "0";
  struct utsname u {};
  if (uname(&u) == 0) {
    os = std::string(u.sysname) + " " + u.release;
    ver = u.release;
  }
  auto test = subprefs::kTestSubs.find(prefs());
  bool testSet = subprefs::kTestSubs.isSet(prefs());
  DebugHooks::log("subs onLaunch os=" + os + " dev=" + ver + " supported=true test=" +
                  (test ? *test : std::string("-")));
  runTestHooks();
  if (!testSet) {
    sweepTimer_ = plat::MainExecutor::main().postAfter(kSweepDelay, [this] {
      sweepTimer_ = 0;
      launchSweep();
    });
  }
}

void SubtitleManager::launchSweep() {
  if (!autoGenerate() || !itemList_) return;
  std::vector<SubItem> done;
  for (SubItem& it : itemList_())
    if (it.done) done.push_back(std::move(it));
  if (!modelReady()) {
    // Without the model only the shared service is asked, about the 40 oldest
    // finished titles (the list is newest first) that have no file.
    std::size_t from = done.size() > kSweepLookups ? done.size() - kSweepLookups : 0;
    for (std::size_t i = from; i < done.size(); ++i)
      if (!has(done[i].id)) fetchSharedIfNeeded(done[i].id);
    return;
  }
  for (const SubItem& it : done)
    if (!engineMade(it.id)) enqueue(it.id, std::nullopt, false);
}

// ---- Notices and progress -----------------------------------------------------

void SubtitleManager::notify() {
  auto& nc = plat::NotificationCenter::shared();
  nc.post(plat::kSubsChanged);
  nc.post(plat::kPlaybackChanged);
}

void SubtitleManager::setProgress(const std::string& id, double value, const std::string& stage) {
  progress_[id] = value;
  stage_[id] = stage;
  auto now = plat::MainExecutor::main().clock().now();
  if (!lastEmit_ || now - *lastEmit_ > kProgressEvery) {
    lastEmit_ = now;
    notify();
  }
}

// ---- Preferences --------------------------------------------------------------

bool SubtitleManager::showSubs() { return subprefs::kShowSubs.get(); }
void SubtitleManager::setShowSubs(bool on) {
  subprefs::kShowSubs.set(on);
  postSubsChanged();
}

bool SubtitleManager::autoGenerate() { return subprefs::kAutoSubs.get(); }
void SubtitleManager::setAutoGenerate(bool on) { subprefs::kAutoSubs.set(on); }

long long SubtitleManager::position() { return subprefs::kPosition.get(); }
void SubtitleManager::setPosition(long long p) {
  subprefs::kPosition.set(p);
  postSubsChanged();
}

long long SubtitleManager::sizeLevel() { return subprefs::kSizeLevel.get(); }
void SubtitleManager::setSizeLevel(long long level) {
  subprefs::kSizeLevel.set(level);
  postSubsChanged();
}

double SubtitleManager::sizeScale() {
  static constexpr double kScale[] = {0.8, 1.0, 1.3};
  return kScale[subprefs::kSizeLevel.clamp(sizeLevel())];
}

long long SubtitleManager::displayMode() { return subprefs::kDisplayMode.get(); }
void SubtitleManager::setDisplayMode(long long mode) {
  subprefs::kDisplayMode.set(mode);
  postSubsChanged();
}

double SubtitleManager::offset(const std::string& id) { return prefs().doubleValue(store::subtitleOffsetKey(id)); }
void SubtitleManager::setOffset(const std::string& id, double seconds) {
  double stored = std::round(seconds * 10) / 10;  // halves away from zero
  if (!std::isfinite(stored)) stored = 0;
  prefs().set(store::subtitleOffsetKey(id), stored);
  postSubsChanged();
}
