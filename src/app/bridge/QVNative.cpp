// The native module's method table and argument checks, its methods, the item list and its events.
#include "app/bridge/QVNative.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include "app/bridge/AppPrefs.h"
#include "app/bridge/Throttle.h"
#include "platform/Files.h"
#include "platform/NotificationCenter.h"
#include "platform/PlatformPrefs.h"
#include "platform/Shared.h"
#include "platform/UserDefaults.h"
#include "store/LibraryStore.h"

namespace bridge {

namespace {

// The codes genSubs passes on as a chosen language. A string outside this list is treated like
// null: the language is left to detection and the job is not forced.
const char* const kSubLangs[] = {"zh", "yue", "en", "ko", "ja"};

// Decides whether one argument has the JSON type its table row asks for, so the methods can read
// it without checking again. Integers and fractions both count as numbers, a boolean does not, and
// null fits StringOrNull alone. An empty array fits both array kinds, since there is no element to
// refuse it.
bool fits(Arg kind, const Json& v) {
  switch (kind) {
    case Arg::String: return v.is_string();
    case Arg::StringOrNull: return v.is_string() || v.is_null();
    case Arg::Number: return v.is_number();
    case Arg::Bool: return v.is_boolean();
    case Arg::StringArray:
      if (!v.is_array()) return false;
      for (const auto& e : v)
        if (!e.is_string()) return false;
      return true;
    case Arg::Dict: return v.is_object();
    case Arg::DictArray:
      if (!v.is_array()) return false;
      for (const auto& e : v)
        if (!e.is_object()) return false;
      return true;
  }
  // Reached only by a kind the switch does not name. It fits no value, so a method using such a
  // kind would be refused on every call.
  return false;
}

// The spelling of an argument kind in describeMethods. A new Arg needs a case here and in fits,
// otherwise it is described as an empty string.
const char* argName(Arg kind) {
  switch (kind) {
    case Arg::String: return "string";
    case Arg::StringOrNull: return "string?";
    case Arg::Number: return "number";
    case Arg::Bool: return "boolean";
    case Arg::StringArray: return "string[]";
    case Arg::Dict: return "object";
    case Arg::DictArray: return "object[]";
  }
  return "";
}

// Requires that argsFit has already accepted the value as a StringArray; get<std::string> throws
// on an element of another type.
std::vector<std::string> strings(const Json& a) {
  std::vector<std::string> out;
  for (const auto& e : a) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace

// One round of observing, owned by bag_ and replaced as a whole. C++ destroys members in reverse
// order of declaration, so the order below matters: the callbacks held by the last two members
// keep raw pointers to the throttles.
struct QVNative::Observation {
  // Throttles first: the subscriptions that push into them go away before them.
  std::unique_ptr<LatestThrottle> listThrottle;
  // Kept apart from the list throttle because it runs at its own interval, kPlaybackThrottle. Both
  // end in the same sendList.
  std::unique_ptr<LatestThrottle> playbackThrottle;
  Subscription downloads;
  plat::NotificationCenter::Token playback;
};

// Each row gives the name, the argument kinds, whether the call answers through its promise,
// whether it runs on the main thread, and the member function. Rows that touch downloads, the
// player or subtitles must have the fourth value true, as those ports may be used on the main
// thread only.
const std::vector<QVNative::MethodInfo>& QVNative::methods() {
  using A = Arg;
  // Built once and constant afterwards: invoke keeps a pointer to a row in the calls it queues, so
  // rows must not move or go away while the process runs.
  static const std::vector<MethodInfo> table = {
      {"setPref", {A::String, A::StringOrNull}, false, false, &QVNative::setPref},
      {"list", {}, true, true, &QVNative::list},
      {"enqueue", {A::StringArray, A::Dict}, true, true, &QVNative::enqueue},
      {"resume", {A::String}, false, true, &QVNative::resume},
      {"pause", {A::String}, false, true, &QVNative::pause},
      {"pauseAll", {}, false, true, &QVNative::pauseAll},
      {"resumeAll", {}, false, true, &QVNative::resumeAll},
      {"remove", {A::StringArray}, false, true, &QVNative::remove},
      {"play", {A::String, A::StringArray}, false, true, &QVNative::play},
      {"freeSpace", {}, true, false, &QVNative::freeSpace},
      {"otaStatus", {}, true, false, &QVNative::otaStatus},
      {"otaInstall", {A::String, A::String, A::String, A::DictArray}, true, false,
       &QVNative::otaInstall},
      {"otaMarkGood", {}, false, false, &QVNative::otaMarkGood},
      {"log", {A::String}, false, false, &QVNative::log},
      {"resetPosition", {A::String}, false, true, &QVNative::resetPosition},
      {"setPosition", {A::String, A::Number, A::Number, A::Bool}, false, true,
       &QVNative::setPosition},
      {"genSubs", {A::StringArray, A::StringOrNull}, false, true, &QVNative::genSubs},
      {"setSubsPref", {A::String, A::Bool}, false, true, &QVNative::setSubsPref},
      {"setSubsSize", {A::Number}, false, true, &QVNative::setSubsSize},
      {"subsPrefs", {}, true, true, &QVNative::subsPrefs},
      {"reload", {}, false, true, &QVNative::reload},
  };
  return table;
}

const std::vector<std::string>& QVNative::supportedEvents() {
  static const std::vector<std::string> events = {kDownloadsChanged, kOTAProgress};
  return events;
}

// Turns the table into data for the script side. The setPref row, for example, becomes {"name":
// "setPref", "args": ["string", "string?"], "promise": false}. The thread a method runs on is not
// told.
Json QVNative::describeMethods() {
  Json out = Json::array();
  for (const auto& m : methods()) {
    Json args = Json::array();
    for (Arg a : m.args) args.push_back(argName(a));
    out.push_back({{"name", m.name}, {"args", args}, {"promise", m.promise}});
  }
  return out;
}

// The count must match exactly, so an optional value is passed as null and not left out: for
// setPref, ["k", null] fits and ["k"] does not.
bool QVNative::argsFit(const MethodInfo& info, const Json& args) {
  if (!args.is_array() || args.size() != info.args.size()) return false;
  for (size_t i = 0; i < info.args.size(); ++i)
    if (!fits(info.args[i], args[i])) return false;
  return true;
}

// Instances have to be owned by a shared_ptr, because the module hands out weak_from_this. Without
// such an owner those weak pointers would be expired from the start, and each main-thread call
// would be dropped.
std::shared_ptr<QVNative> QVNative::create(std::shared_ptr<ScriptHostPort> host, Services services,
                                           plat::MainExecutor& main) {
  return std::shared_ptr<QVNative>(new QVNative(std::move(host), services, main));
}

QVNative::QVNative(std::shared_ptr<ScriptHostPort> host, Services services,
                   plat::MainExecutor& main)
    : host_(std::move(host)),
      svc_(services),
      main_(main),
      queue_("qv.native") {}

// Tasks on the module queue use a plain `this`, so the queue is drained before any member goes.
// Tasks on the main thread hold weak pointers instead and need no waiting for.
QVNative::~QVNative() {
  listening_ = false;
  queue_.drain();
  // The subscriptions belong to the main thread.
  if (bag_ && !main_.isMainThread()) {
    std::shared_ptr<Observation> bag(bag_.release());
    main_.post([bag] {});
  }
}

// The values fall back when something is absent: "zh" without a preferred language, and "0" for
// version and build and an empty runtime without an updater.
Json QVNative::constants() const {
  auto langs = plat::preferredLanguages();
  auto& d = plat::UserDefaults::standard();
  Json debug = Json::object();
  for (const auto& r : appprefs::kScriptDebug) debug[r.field] = r.row.get(d);
  return {
      {"locale", langs.empty() ? std::string("zh") : langs.front()},
      {"appVersion", svc_.updater ? svc_.updater->version() : "0"},
      {"appBuild", svc_.updater ? svc_.updater->build() : "0"},
      {"runtime", svc_.updater ? svc_.updater->runtime() : ""},
      {"otaProgress", true},
      {"watchProgress", true},
      {"prefs", plat::prefs::kScriptSettings.get(d)},
      {"debug", debug},
  };
}

// False means an unknown name or arguments that do not fit; nothing is queued then, and the
// promise is left for the caller to deal with. True means only that the call was accepted, since
// the method runs later.
bool QVNative::invoke(const std::string& method, const Json& args, Promise promise) {
  const MethodInfo* info = nullptr;
  for (const auto& m : methods())
    if (method == m.name) info = &m;
  if (!info || !argsFit(*info, args)) return false;
  std::weak_ptr<QVNative> weak = weak_from_this();
  // Every call goes through the module queue, the main-thread ones too. The plain `this` is valid
  // here because the destructor drains this queue; `weak` is for the second hop, which the
  // destructor does not wait for.
  queue_.post([this, weak, info, args, promise = std::move(promise)]() mutable {
    if (!info->onMain) {
      (this->*(info->run))(args, promise);
      return;
    }
    // The module may be gone by the time the main thread gets here; the call is then dropped.
    main_.post([weak, info, args = std::move(args), promise = std::move(promise)] {
      if (auto self = weak.lock()) ((*self).*(info->run))(args, promise);
    });
  });
  return true;
}

// ---- module-queue methods -------------------------------------------------------

void QVNative::setPref(const Json& a, const Promise&) {
  auto& d = plat::UserDefaults::standard();
  // All script settings are stored as one object, so changing one key means reading the whole,
  // editing it and writing it back. With {"a": "1"} stored, ["a", null] leaves {} and ["b", "2"]
  // leaves both keys.
  Json prefs = plat::prefs::kScriptSettings.get(d);
  const std::string key = a[0].get<std::string>();
  if (a[1].is_string())
    prefs[key] = a[1];
  else
    prefs.erase(key);
  plat::prefs::kScriptSettings.set(d, prefs);
}

void QVNative::freeSpace(const Json&, const Promise& p) {
  std::error_code ec;
  auto info = std::filesystem::space(plat::homeDir(), ec);
  std::int64_t bytes = 0;
  // The standard library reports a figure it cannot determine as the largest uintmax_t, even
  // without an error. Such a value does not fit int64 and, like a failure, is answered as 0.
  if (!ec && info.available <= static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max()))
    bytes = static_cast<std::int64_t>(info.available);
  p.resolve(bytes);
}

void QVNative::otaStatus(const Json&, const Promise& p) {
  p.resolve(svc_.updater ? svc_.updater->status() : Json::object());
}

void QVNative::otaMarkGood(const Json&, const Promise&) {
  if (svc_.updater) svc_.updater->markGood();
}

void QVNative::log(const Json& a, const Promise&) {
  // Cut by whole visible characters and not by bytes, so a long message does not normally end in
  // the middle of one.
  DebugHooks::log("js " + firstGraphemes(a[0].get<std::string>(), kLogLimit));
}

// Checks what can be refused at once, then leaves the blocking install to the jobs executor. Each
// path settles the promise: a bad address here, a job that was not taken at the end, and otherwise
// the job itself.
void QVNative::otaInstall(const Json& a, const Promise& p) {
  const std::string url = a[0].get<std::string>();
  if (!svc_.updater || !svc_.updater->parsesAsURL(url)) {
    p.reject("bad_url", "bad url");
    return;
  }
  std::vector<UpdaterPort::Asset> assets;
  for (const auto& entry : a[3]) {
    UpdaterPort::Asset asset;
    // Asset fields that are not strings are left out without an error: {"a": "x", "b": 3} becomes
    // just {"a": "x"}.
    for (const auto& [k, v] : entry.items())
      if (v.is_string()) asset[k] = v.get<std::string>();
    assets.push_back(std::move(asset));
  }
  std::weak_ptr<QVNative> weak = weak_from_this();
  UpdaterPort* updater = svc_.updater;
  if (!svc_.jobs) {
    p.reject("ota", "updates are not available");
    return;
  }
  // The job outlives this call, so it holds copies of the arguments and the promise. The updater
  // is captured as a plain pointer and must stay alive until the job has ended.
  const bool posted = svc_.jobs->post([weak, updater, url, sha = a[1].get<std::string>(), version = a[2].get<std::string>(),
               assets = std::move(assets), p] {
    // Progress needs the module only for its host. Once the module is gone the events stop, while
    // the install itself carries on.
    auto progress = [weak](std::int64_t received, std::int64_t total) {
      if (auto self = weak.lock())
        self->host_->sendEvent(kOTAProgress, {{"received", received}, {"total", total}});
    };
    auto error = updater->install(url, sha, version, assets, progress);
    if (error)
      p.reject("ota", *error);
    else
      p.resolve(true);
  });
  // A job that was not taken will never run, so the promise has to be settled here.
  if (!posted) p.reject("ota", "the application is quitting");
}

// ---- main-thread methods ----------------------------------------------------------

void QVNative::list(const Json&, const Promise& p) { p.resolve(serializeList()); }

// A page address keys one title. A title that is waiting, downloading or
// paused is never replaced by surprise: a script that sets "askBeforeReplacing"
// hears "busy" (with the title and its progress) when other playlist addresses
// would replace the ones it runs with, and nothing changes. Without a title of
// its own, a page's title keeps the one it has (the expired-link path adds the
// same page again with a new address).
void QVNative::enqueue(const Json& a, const Promise& p) {
  const Json& meta = a[1];
  const std::vector<std::string> candidates = strings(a[0]);
  // A missing field and one that is not a string both read as empty.
  auto text = [&](const char* key) {
    auto v = meta.find(key);
    return v != meta.end() && v->is_string() ? v->get<std::string>() : std::string();
  };
  std::string title = text("title");
  const std::string pageURL = text("pageURL");
  // The record that already holds this page address. An add without a page address matches none,
  // so it is never "busy" and takes over no title.
  std::optional<ItemInfo> held;
  if (svc_.downloads && !pageURL.empty())
    for (auto& it : svc_.downloads->items())
      if (it.pageURL == pageURL) {
        // items() returned a list of its own, so moving a record out of it leaves the engine's
        // data alone.
        held = std::move(it);
        break;
      }
  auto ask = meta.find("askBeforeReplacing");
  const bool asking = ask != meta.end() && ask->is_boolean() && ask->get<bool>();
  const bool busy = held && (held->status == "queued" || held->status == "probing" ||
                             held->status == "downloading" || held->status == "paused");
  // The comparison includes the order: the same addresses listed differently count as other ones.
  // Identical lists go on to start even for a busy item.
  if (asking && busy && held->candidates != candidates) {
    p.resolve({{"result", "busy"},
               {"id", held->id},
               {"title", held->title},
               {"status", held->status},
               {"completed", held->completed},
               {"total", held->total}});
    return;
  }
  // Settled before start is called: the given title first, then the held item's, then "Video".
  if (title.empty()) title = held && !held->title.empty() ? held->title : std::string("Video");
  DownloadsPort::StartAnswer answer{"started", std::nullopt};
  if (svc_.downloads) answer = svc_.downloads->start(candidates, title, pageURL, meta);
  // The title of the item that now holds the page address (a finished one
  // keeps its own).
  std::string shown = title;
  // The items are read again because start may have added or renamed one; `held` shows the state
  // before it.
  if (svc_.downloads && answer.id)
    for (const auto& it : svc_.downloads->items())
      if (it.id == *answer.id) shown = it.title;
  p.resolve({{"result", answer.result}, {"id", answer.id.value_or("")}, {"title", shown}});
}

void QVNative::resume(const Json& a, const Promise&) {
  if (svc_.downloads) svc_.downloads->resume(a[0].get<std::string>());
}

void QVNative::pause(const Json& a, const Promise&) {
  if (svc_.downloads) svc_.downloads->pause(a[0].get<std::string>());
}

void QVNative::pauseAll(const Json&, const Promise&) {
  if (svc_.downloads) svc_.downloads->pauseAll();
}

void QVNative::resumeAll(const Json&, const Promise&) {
  if (svc_.downloads) svc_.downloads->resumeAll();
}

void QVNative::remove(const Json& a, const Promise&) {
  if (!svc_.downloads) return;
  for (const auto& id : strings(a[0])) svc_.downloads->remove(id);
}

void QVNative::play(const Json& a, const Promise&) {
  const std::string id = a[0].get<std::string>();
  // An id the engine does not know is ignored, so the player is only asked for existing items.
  if (svc_.downloads && svc_.player && svc_.downloads->has(id)) svc_.player->present(id);
}

// Clears the position and the watched mark but not the time of last playing, so the item still
// shows "lastPlayed" in the list. The notification makes an observing module send the list again.
void QVNative::resetPosition(const Json& a, const Promise&) {
  const std::string id = a[0].get<std::string>();
  auto& d = plat::UserDefaults::standard();
  d.remove(store::positionKey(id));
  d.remove(store::watchedKey(id));
  plat::NotificationCenter::shared().post(plat::kPlaybackChanged);
}

// Writes three independent values. A position of 0 or less removes the stored one, and `watched`
// is set or removed, but a played time of 0 or less keeps the earlier one. So ["x", 0, 0, true]
// forgets the position, marks x watched and leaves its last-played time.
void QVNative::setPosition(const Json& a, const Promise&) {
  const std::string id = a[0].get<std::string>();
  const double seconds = a[1].get<double>();
  const double playedMs = a[2].get<double>();
  const bool watched = a[3].get<bool>();
  auto& d = plat::UserDefaults::standard();
  if (seconds > 0)
    d.set(store::positionKey(id), seconds);
  else
    d.remove(store::positionKey(id));
  if (watched)
    d.set(store::watchedKey(id), true);
  else
    d.remove(store::watchedKey(id));
  if (playedMs > 0) d.set(store::playedKey(id), playedMs);
  plat::NotificationCenter::shared().post(plat::kPlaybackChanged);
}

void QVNative::genSubs(const Json& a, const Promise&) {
  std::optional<std::string> lang;
  if (a[1].is_string())
    for (const char* code : kSubLangs)
      if (a[1].get<std::string>() == code) lang = code;
  // Naming a known language forces the job; with detection it is queued unforced. ["yue"] style
  // codes must match exactly, so "YUE" means detection.
  const bool force = lang.has_value();
  if (!svc_.subtitles) return;
  for (const auto& id : strings(a[0])) svc_.subtitles->enqueue(id, lang, force);
}

void QVNative::setSubsPref(const Json& a, const Promise&) {
  if (!svc_.subtitles) return;
  const std::string key = a[0].get<std::string>();
  const bool value = a[1].get<bool>();
  if (key == "show") {
    svc_.subtitles->setShowSubs(value);
  } else if (key == "auto") {
    svc_.subtitles->setAutoGenerate(value);
    // Switching this on also covers what has already finished: each "done" item is queued with
    // detection and without force. Switching it off queues nothing and cancels nothing here.
    if (value && svc_.downloads)
      for (const auto& item : svc_.downloads->items())
        if (item.status == "done") svc_.subtitles->enqueue(item.id, std::nullopt, false);
  }
}

void QVNative::setSubsSize(const Json& a, const Promise&) {
  if (!svc_.subtitles) return;
  // Fractions are cut toward zero, so 1.9 gives 1 and -0.5 gives 0. A huge 1e300 is first limited
  // to 1e9, because converting a double outside the range of long long is undefined; the port then
  // brings it within 0...2.
  double level = std::trunc(a[0].get<double>());
  // Far outside 0...2 either way; keep the conversion defined.
  level = std::clamp(level, -1e9, 1e9);
  svc_.subtitles->setSizeLevel(static_cast<long long>(level));
}

// Without a subtitle pipeline the answer has the same fields, so the script side can read it in
// the same way.
void QVNative::subsPrefs(const Json&, const Promise& p) {
  if (!svc_.subtitles) {
    p.resolve({{"supported", false}, {"show", false}, {"auto", false}, {"lastError", ""}, {"size", 1}});
    return;
  }
  auto* s = svc_.subtitles;
  p.resolve({{"supported", s->supported()},
             {"show", s->showSubs()},
             {"auto", s->autoGenerate()},
             {"lastError", s->lastError().value_or("")},
             {"size", s->sizeLevel()}});
}

// The reason given to the host is "ota" for every reload the script asks for.
void QVNative::reload(const Json&, const Promise&) { host_->reload("ota"); }

// ---- the download list ----------------------------------------------------------------

Json QVNative::serializeList() const {
  // Used for both the answer to list and the change event, so the two have the same shape. Without
  // a download engine it is an empty array, not null.
  Json out = Json::array();
  if (!svc_.downloads) return out;
  auto& d = plat::UserDefaults::standard();
  // Fetched once for the whole list; an item missing from the table gets a speed of 0.
  auto speeds = svc_.downloads->speeds();
  for (const auto& it : svc_.downloads->items()) {
    auto speed = speeds.find(it.id);
    Json j = {
        {"id", it.id},
        {"title", it.title},
        {"pageURL", it.pageURL},
        {"status", it.status},
        {"total", it.total},
        {"completed", it.completed},
        {"bytes", it.bytes},
        {"duration", it.duration},
        {"progress", it.progress},
        {"createdAt", it.createdAtMs},
        {"speed", speed == speeds.end() ? 0.0 : speed->second},
    };
    // From here on a key is present only when it has something to say, so the script side must
    // take an absent key as "none" or false.
    if (it.error) j["error"] = *it.error;
    // Only with an error, and only when trying again cannot mend it.
    if (it.error && it.retryable == false) j["retryable"] = false;
    if (it.needsRepair) j["repair"] = true;
    if (it.group) j["group"] = *it.group;
    if (it.groupTitle) j["groupTitle"] = *it.groupTitle;
    if (it.episode) j["episode"] = *it.episode;
    if (it.episodeOrder) j["episodeOrder"] = *it.episodeOrder;
    if (it.poster) j["poster"] = *it.poster;
    if (auto eta = svc_.downloads->eta(it.id)) j["eta"] = *eta;
    // Stored values are read untyped and checked before use, so one of an unexpected type is left
    // out instead of making get throw.
    Json pos = d.object(store::positionKey(it.id));
    if (pos.is_number() && pos.get<double>() > 0) j["position"] = pos.get<double>();
    Json watched = d.object(store::watchedKey(it.id));
    if (watched.is_boolean() && watched.get<bool>()) j["watched"] = true;
    Json played = d.object(store::playedKey(it.id));
    if (played.is_number() && played.get<double>() > 0) j["lastPlayed"] = played.get<double>();
    if (svc_.subtitles) {
      Json subs = svc_.subtitles->status(it.id);
      if (!subs.is_null()) j["subs"] = subs;
    }
    out.push_back(std::move(j));
  }
  return out;
}

// ---- observation ------------------------------------------------------------------------

void QVNative::startObserving() {
  // Each start and stop takes a new generation number. With start, stop, start in quick succession
  // the numbers are 1, 2, 3: the first main-thread part finds 3 instead of its 1 and does nothing,
  // and only the last one subscribes.
  queue_.post([this] {
    listening_ = true;
    const auto gen = ++observeGen_;
    std::weak_ptr<QVNative> weak = weak_from_this();
    main_.post([weak, gen] {
      auto self = weak.lock();
      if (self && self->observeGen_.load() == gen) self->subscribe();
    });
  });
}

void QVNative::stopObserving() {
  queue_.post([this] {
    // Takes effect ahead of the main-thread part, so a throttle that still fires before the
    // subscriptions are gone sends nothing.
    listening_ = false;
    // Makes a start that is still waiting on the main thread out of date.
    ++observeGen_;
    // The subscriptions live on the main thread; the main queue runs in order,
    // so this also ends a start whose main-thread part has not run yet.
    std::weak_ptr<QVNative> weak = weak_from_this();
    main_.post([weak] {
      if (auto self = weak.lock()) self->bag_.reset();
    });
  });
}

void QVNative::sendList() {
  // The list is built only while somebody listens, which saves reading the engine and the stored
  // positions for nothing.
  if (listening_) host_->sendEvent(kDownloadsChanged, serializeList());
}

void QVNative::subscribe() {
  // The old round ends before the new one is set up, so a repeated start does not leave two sets
  // of callbacks.
  bag_.reset();
  auto bag = std::make_unique<Observation>();
  std::weak_ptr<QVNative> weak = weak_from_this();
  // The module owns the throttles through bag_, so a strong pointer in their callback would be a
  // cycle that keeps the module alive.
  auto fire = [weak] {
    if (auto self = weak.lock()) self->sendList();
  };
  bag->listThrottle = std::make_unique<LatestThrottle>(main_, kListThrottle, fire);
  bag->playbackThrottle = std::make_unique<LatestThrottle>(main_, kPlaybackThrottle, fire);
  // A plain pointer is enough: the token that holds the callback is destroyed before the throttle
  // it points to.
  LatestThrottle* playback = bag->playbackThrottle.get();
  bag->playback = plat::NotificationCenter::shared().observe(
      plat::kPlaybackChanged, [playback](const Json&) { playback->push(); });
  bag_ = std::move(bag);
  if (svc_.downloads) {
    LatestThrottle* list = bag_->listThrottle.get();
    // observe calls back at once, so the current list is pushed right after subscribing and not
    // only at the first change.
    bag_->downloads = svc_.downloads->observe([list] { list->push(); });
  }
}

// ---- text ---------------------------------------------------------------------------------

std::string firstGraphemes(const std::string& text, size_t limit) {
  // Walks the text with ICU's character boundaries and cuts after the limit-th one; a shorter text
  // is returned whole. If ICU cannot open the text or create the iterator, the limit counts bytes
  // instead.
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) return text.substr(0, limit);
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    utext_close(ut);
    return text.substr(0, limit);
  }
  it->setText(ut, status);
  size_t count = 0;
  int32_t end = it->first();
  std::string out = text;
  for (int32_t pos = it->next(); pos != icu::BreakIterator::DONE; pos = it->next()) {
    // For UTF-8 text ICU gives boundaries as byte offsets, which is what substr needs. With "e", a
    // two-byte combining accent and "x", a limit of 1 stops at offset 3 and keeps the accent with
    // its letter.
    if (++count == limit) {
      end = pos;
      out = text.substr(0, static_cast<size_t>(end));
      break;
    }
  }
  // The UText was opened here and has to be closed here, once the walk no longer reads from it.
  utext_close(ut);
  return out;
}

}  // namespace bridge
