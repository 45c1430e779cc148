// The native module the script side calls as the global `QVNative`: 21
// asynchronous methods (six answer through a promise), 8 constants and 2
// events. It owns only what crosses the boundary: argument checks, the item
// dictionary, the throttled change events, the script side's preference
// dictionary "qv.prefs" and the per-title playback keys.
//
// Threads: every method enters on the module's own serial queue, in the order
// the script side called; the ones that touch downloads, the player or the
// subtitle pipeline post their work to the main executor from there, so they
// also run in call order. Events may be sent from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/BridgePorts.h"
#include "app/bridge/SerialQueue.h"
#include "platform/BackgroundJobs.h"
#include "platform/Executor.h"

namespace bridge {

class LatestThrottle;

// Argument kinds of the method table.
enum class Arg {
  String,          // string
  StringOrNull,    // string or null
  Number,          // number
  Bool,            // truth value
  StringArray,     // array of strings
  Dict,            // object
  DictArray,       // array of objects (string values are kept, others dropped)
};

class QVNative : public std::enable_shared_from_this<QVNative> {
 public:
  struct Services {
    DownloadsPort* downloads = nullptr;
    PlayerPort* player = nullptr;
    SubtitlesPort* subtitles = nullptr;
    UpdaterPort* updater = nullptr;
    // The application's background jobs: bundle installs (blocking) run there,
    // and may outlive the module, never the updater (the pool is joined first).
    plat::BackgroundJobs* jobs = nullptr;
  };

  struct MethodInfo {
    const char* name;
    std::vector<Arg> args;
    bool promise;  // answers through resolve/reject, passed after the arguments
    bool onMain;   // the work runs on the main executor
    void (QVNative::*run)(const Json& args, const Promise& promise);
  };

  static constexpr const char* kName = "QVNative";
  static constexpr const char* kDownloadsChanged = "QVDownloadsChanged";
  static constexpr const char* kOTAProgress = "QVOTAProgress";
  static constexpr plat::Millis kListThrottle{500};
  static constexpr plat::Millis kPlaybackThrottle{800};
  static constexpr size_t kLogLimit = 600;  // user-perceived characters

  static std::shared_ptr<QVNative> create(std::shared_ptr<ScriptHostPort> host, Services services,
                                          plat::MainExecutor& main = plat::MainExecutor::main());
  ~QVNative();
  QVNative(const QVNative&) = delete;
  QVNative& operator=(const QVNative&) = delete;

  // The export table, in order; and the events the script side may listen to.
  static const std::vector<MethodInfo>& methods();
  static const std::vector<std::string>& supportedEvents();
  // The table as JSON for the host page: [{"name", "args": [...], "promise"}].
  static Json describeMethods();
  // Does `args` (a JSON array) fit the method's argument kinds?
  static bool argsFit(const MethodInfo& info, const Json& args);

  // The constants, read by the host once when it sets the module up (main thread).
  Json constants() const;

  // Entry from the host: queues the call on the module's queue. False (and
  // nothing runs) when the method is unknown or the arguments do not fit.
  bool invoke(const std::string& method, const Json& args, Promise promise = {});
  // The host calls these when the script side adds its first listener and
  // removes its last one.
  void startObserving();
  void stopObserving();

  // The download list as the script side receives it (main thread).
  Json serializeList() const;
  bool listening() const { return listening_.load(); }

  // Tests: waits until the module's queue has run everything posted so far.
  void drainQueue() { queue_.drain(); }
  bool onModuleQueue() const { return queue_.isCurrent(); }

 private:
  QVNative(std::shared_ptr<ScriptHostPort> host, Services services, plat::MainExecutor& main);

  void setPref(const Json& a, const Promise& p);
  void list(const Json& a, const Promise& p);
  void enqueue(const Json& a, const Promise& p);
  void resume(const Json& a, const Promise& p);
  void pause(const Json& a, const Promise& p);
  void pauseAll(const Json& a, const Promise& p);
  void resumeAll(const Json& a, const Promise& p);
  void remove(const Json& a, const Promise& p);
  void play(const Json& a, const Promise& p);
  void freeSpace(const Json& a, const Promise& p);
  void otaStatus(const Json& a, const Promise& p);
  void otaInstall(const Json& a, const Promise& p);
  void otaMarkGood(const Json& a, const Promise& p);
  void log(const Json& a, const Promise& p);
  void resetPosition(const Json& a, const Promise& p);
  void setPosition(const Json& a, const Promise& p);
  void genSubs(const Json& a, const Promise& p);
  void setSubsPref(const Json& a, const Promise& p);
  void setSubsSize(const Json& a, const Promise& p);
  void subsPrefs(const Json& a, const Promise& p);
  void reload(const Json& a, const Promise& p);

  void subscribe();  // main thread
  void sendList();   // main thread

  struct Observation;
  std::shared_ptr<ScriptHostPort> host_;
  Services svc_;
  plat::MainExecutor& main_;
  std::atomic<bool> listening_{false};
  // Bumped by every start and stop; a start's main-thread part only subscribes
  // when no later start or stop came in between.
  std::atomic<std::uint64_t> observeGen_{0};
  std::unique_ptr<Observation> bag_;  // main thread
  SerialQueue queue_;  // last: joined first when the module goes away
};

// The first `limit` user-perceived characters (grapheme clusters) of UTF-8 text.
std::string firstGraphemes(const std::string& text, size_t limit);

}  // namespace bridge
