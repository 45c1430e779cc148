// Fakes of the services the script bridge drives, recording what they were
// asked and on which thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/AppDelegate.h"
#include "app/bridge/BridgePorts.h"
#include "platform/Executor.h"

namespace fakes {

using bridge::Json;

// Tests the thread it is called on, so the fakes call it inside the recorded method; asked later
// from the test body it would describe the test's thread.
inline bool onMain() { return plat::MainExecutor::main().isMainThread(); }

// The methods lock mu, but the fields are public: a test that reads events or reloads directly
// while another thread may still be sending has to lock mu itself.
class Host final : public bridge::ScriptHostPort {
 public:
  struct Event {
    std::string name;
    Json body;
  };
  void sendEvent(const std::string& name, Json body) override {
    std::lock_guard lock(mu);
    events.push_back({name, std::move(body)});
  }
  void reload(const std::string& reason) override {
    std::lock_guard lock(mu);
    reloads.push_back(reason);
    // Overwritten at each reload, so it tells the thread of the latest one only.
    reloadOnMain = onMain();
  }
  // Removes the events of this name and returns them in order, leaving the rest for later calls.
  // With a, b, a recorded, take("a") returns two events and keeps b; a second take("a") returns
  // none.
  std::vector<Event> take(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<Event> out, keep;
    for (auto& e : events) (e.name == name ? out : keep).push_back(e);
    events = keep;
    return out;
  }
  std::mutex mu;
  std::vector<Event> events;
  std::vector<std::string> reloads;
  bool reloadOnMain = false;
};

// Commands are only recorded and never alter list, so a test plays the engine itself: it edits
// list, speedTable or etas and then calls changed(). Nothing here is locked, so calls must not
// overlap across threads.
class Downloads final : public bridge::DownloadsPort {
 public:
  std::vector<bridge::ItemInfo> list;
  std::map<std::string, double> speedTable;
  std::map<std::string, double> etas;
  // Returned by each start() as it stands at that moment; set it before the call under test.
  StartAnswer answer{"started", std::nullopt};
  struct Start {
    std::vector<std::string> candidates;
    std::string title, pageURL;
    Json meta;
  };
  std::vector<Start> starts;
  std::vector<std::string> calls;  // "pause:a", "resume:b", "pauseAll", ...
  // Latches: one recorded command off the main thread makes it false for good. Queries and
  // observe() do not go through record() and are not checked.
  bool allOnMain = true;
  int observers = 0;
  std::map<int, std::function<void()>> handlers;
  int nextHandler = 1;

  void record(const std::string& call) {
    calls.push_back(call);
    allOnMain = allOnMain && onMain();
  }
  // Tells the observers the list or the speeds changed.
  void changed() {
    // Loops over a copy because a handler may subscribe or unsubscribe, which changes handlers and
    // could invalidate the loop's iterator. A handler removed during the round therefore still
    // runs once more.
    auto copy = handlers;
    for (auto& [id, h] : copy) h();
  }

  std::vector<bridge::ItemInfo> items() const override { return list; }
  std::map<std::string, double> speeds() const override { return speedTable; }
  std::optional<double> eta(const std::string& id) const override {
    auto it = etas.find(id);
    if (it == etas.end()) return std::nullopt;
    return it->second;
  }
  bool has(const std::string& id) const override {
    for (const auto& i : list)
      if (i.id == id) return true;
    return false;
  }
  StartAnswer start(const std::vector<std::string>& candidates, const std::string& title,
                    const std::string& pageURL, const Json& meta) override {
    // Recorded without an id, unlike the other per-item commands; the arguments go into starts.
    record("start");
    starts.push_back({candidates, title, pageURL, meta});
    return answer;
  }
  void resume(const std::string& id) override { record("resume:" + id); }
  void pause(const std::string& id) override { record("pause:" + id); }
  void pauseAll() override { record("pauseAll"); }
  void resumeAll() override { record("resumeAll"); }
  void remove(const std::string& id) override { record("remove:" + id); }
  bridge::Subscription observe(std::function<void()> onChange) override {
    int id = nextHandler++;
    handlers[id] = onChange;
    ++observers;
    // Called once before observe() returns, so the observer gets the present state without waiting
    // for changed(), and before its caller holds the Subscription.
    onChange();
    // The callback captures this, so the fake must still exist when the subscription ends. Ids are
    // not reused, so it can erase only its own handler.
    return bridge::Subscription([this, id] {
      handlers.erase(id);
      --observers;
    });
  }
};

class Player final : public bridge::PlayerPort {
 public:
  std::vector<std::string> presented;
  void present(const std::string& id) override { presented.push_back(id); }
};

class Subtitles final : public bridge::SubtitlesPort {
 public:
  std::map<std::string, Json> statuses;
  struct Enqueue {
    std::string id;
    std::optional<std::string> lang;
    bool force;
    // Lets a test compare whole records, with an unset lang differing from any set one.
    bool operator==(const Enqueue&) const = default;
  };
  std::vector<Enqueue> enqueued;
  bool show = true, autoGen = true;
  long long size = 1;
  std::optional<std::string> error;

  Json status(const std::string& id) const override {
    auto it = statuses.find(id);
    // An id without an entry gives a default-constructed Json. enqueue() adds no entry, so tests
    // fill statuses themselves.
    return it == statuses.end() ? Json() : it->second;
  }
  void enqueue(const std::string& id, const std::optional<std::string>& lang, bool force) override {
    enqueued.push_back({id, lang, force});
  }
  bool supported() const override { return true; }
  bool showSubs() const override { return show; }
  void setShowSubs(bool on) override { show = on; }
  bool autoGenerate() const override { return autoGen; }
  void setAutoGenerate(bool on) override { autoGen = on; }
  long long sizeLevel() const override { return size; }
  void setSizeLevel(long long level) override { size = level; }
  std::optional<std::string> lastError() const override { return error; }
};

class Updater final : public bridge::UpdaterPort {
 public:
  std::atomic<int> installs{0};
  std::atomic<int> marks{0};
  std::optional<std::string> failWith;
  // Not atomic, unlike the counters: read it only once the install is known to have finished.
  std::vector<Asset> lastAssets;
  std::function<void()> gate;  // runs first in install (on the install's thread)

  std::string runtime() const override { return "qv-test-v1"; }
  std::string version() const override { return "1.2.3"; }
  std::string build() const override { return "42"; }
  Json status() override { return {{"runtime", "qv-test-v1"}, {"current", ""}}; }
  void markGood() override { ++marks; }
  // A simple rule in place of real parsing: "abc" passes, while "a b" and an empty string fail.
  bool parsesAsURL(const std::string& url) const override {
    return !url.empty() && url.find(' ') == std::string::npos;
  }
  std::optional<std::string> install(const std::string&, const std::string&, const std::string&,
                                     const std::vector<Asset>& assets,
                                     const Progress& progress) override {
    // Runs before installs is counted, so a gate that blocks holds the install with the count
    // unchanged. The check is needed because calling an empty std::function throws.
    if (gate) gate();
    ++installs;
    lastAssets = assets;
    // Both progress reports go out even when failWith is set; the failure appears only in the
    // returned value.
    progress(10, 100);
    progress(100, 100);
    return failWith;
  }
};

// Collects one promise's answer; waits for it when it settles on another thread.
class Answer {
 public:
  // Both callbacks capture this, so the Answer must outlive every copy of the promise. Settling
  // twice is not prevented: a later call overwrites what its own kind stored.
  bridge::Promise promise() {
    return {[this](Json v) {
              std::lock_guard lock(mu_);
              value_ = std::move(v);
              settled_ = true;
              // Notified with mu_ held, so a waiter cannot return and destroy this Answer while
              // notify_all is still using cv_.
              cv_.notify_all();
            },
            [this](const std::string& code, const std::string& message) {
              std::lock_guard lock(mu_);
              code_ = code;
              message_ = message;
              settled_ = true;
              cv_.notify_all();
            }};
  }
  bool wait() {
    std::unique_lock lock(mu_);
    // The predicate covers a promise settled before the wait began as well as spurious wakeups.
    // The result is false if nothing settled within 10 seconds.
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return settled_; });
  }
  bool settled() {
    std::lock_guard lock(mu_);
    return settled_;
  }
  // Does not wait, and gives a default Json before settling or after a rejection, so call wait()
  // first and look at code() to tell the cases apart.
  Json value() {
    std::lock_guard lock(mu_);
    return value_;
  }
  std::string code() {
    std::lock_guard lock(mu_);
    return code_;
  }
  std::string message() {
    std::lock_guard lock(mu_);
    return message_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool settled_ = false;
  Json value_;
  std::string code_, message_;
};

// Launch services that do nothing, for tests of the shell alone.
class NoServices final : public LaunchServices {
 public:
  void startLoopbackServer() override {}
  void revalidateLoopbackServer() override {}
  void ensureDownloadManager() override {}
  void subtitlesOnLaunch() override {}
  void saveDownloads() override {}
};

}  // namespace fakes
