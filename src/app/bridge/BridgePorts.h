// What the script bridge needs of the rest of the application, as small
// interfaces: the script host it talks back to, and the download engine, the
// player, the subtitle pipeline and the updater it drives. The application
// wires the real services (ServiceAdapters); tests use fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Subscription.h"

namespace bridge {

using Json = nlohmann::json;

// A live observation; cancelled when destroyed.
using Subscription = plat::Subscription;

// The answer channel of one promise-returning call. The host makes sure each
// promise settles at most once and that settling after the page went away is
// harmless; callable from any thread.
struct Promise {
  std::function<void(Json value)> resolve;
  std::function<void(const std::string& code, const std::string& message)> reject;
};

// The script host as the module sees it. Both calls may come from any thread.
class ScriptHostPort {
 public:
  virtual ~ScriptHostPort() = default;
  virtual void sendEvent(const std::string& name, Json body) = 0;
  // Loads the bundle again (asking for its location again).
  virtual void reload(const std::string& reason) = 0;
};

// What the script side sees of one download record.
struct ItemInfo {
  std::string id;
  std::string title;
  std::string pageURL;
  std::string status;  // "queued", "probing", "downloading", "paused", "done", "failed"
  std::int64_t total = 0;
  std::int64_t completed = 0;
  std::int64_t bytes = 0;
  double duration = 0;
  double progress = 0;
  double createdAtMs = 0;  // milliseconds since 1970-01-01 UTC
  std::optional<std::string> error;
  std::optional<bool> retryable;  // false: trying again cannot mend the error
  // Finished, with files missing or short: still "done", with the repair text
  // as its error and "repair": true; it plays what is there, and Resume
  // fetches just what is missing.
  bool needsRepair = false;
  std::optional<std::string> group;
  std::optional<std::string> groupTitle;
  std::optional<std::string> episode;
  std::optional<std::int64_t> episodeOrder;
  std::optional<std::string> poster;
  // The playlist addresses it was given; never handed to the script side.
  std::vector<std::string> candidates;
};

// The download engine. Main thread only.
class DownloadsPort {
 public:
  struct StartAnswer {
    std::string result;             // "started", "resumed", "renamed" or "alreadyDone"
    std::optional<std::string> id;  // the item that now holds the page address
  };

  virtual ~DownloadsPort() = default;
  virtual std::vector<ItemInfo> items() const = 0;  // newest first
  virtual std::map<std::string, double> speeds() const = 0;
  virtual std::optional<double> eta(const std::string& id) const = 0;
  virtual bool has(const std::string& id) const = 0;
  virtual StartAnswer start(const std::vector<std::string>& candidates, const std::string& title,
                            const std::string& pageURL, const Json& meta) = 0;
  virtual void resume(const std::string& id) = 0;
  virtual void pause(const std::string& id) = 0;
  virtual void pauseAll() = 0;
  virtual void resumeAll() = 0;
  virtual void remove(const std::string& id) = 0;
  // Calls onChange once at once, then whenever the item list or the speed
  // table changes.
  virtual Subscription observe(std::function<void()> onChange) = 0;
};

// The player. Main thread only.
class PlayerPort {
 public:
  virtual ~PlayerPort() = default;
  virtual void present(const std::string& id) = 0;
};

// The subtitle pipeline. Main thread only.
class SubtitlesPort {
 public:
  virtual ~SubtitlesPort() = default;
  // A number (job progress), a string ("queued", "error:...", "ready") or null.
  virtual Json status(const std::string& id) const = 0;
  // `lang` is one of "zh", "yue", "en", "ko", "ja", or nothing for "detect".
  virtual void enqueue(const std::string& id, const std::optional<std::string>& lang, bool force) = 0;
  virtual bool supported() const = 0;
  virtual bool showSubs() const = 0;
  virtual void setShowSubs(bool on) = 0;
  virtual bool autoGenerate() const = 0;
  virtual void setAutoGenerate(bool on) = 0;
  virtual long long sizeLevel() const = 0;
  virtual void setSizeLevel(long long level) = 0;  // keeps it within 0...2
  virtual std::optional<std::string> lastError() const = 0;
};

// The bundle updater. Any thread.
class UpdaterPort {
 public:
  using Progress = std::function<void(std::int64_t received, std::int64_t expected)>;
  using Asset = std::map<std::string, std::string>;

  virtual ~UpdaterPort() = default;
  virtual std::string runtime() const = 0;
  virtual std::string version() const = 0;
  virtual std::string build() const = 0;
  virtual Json status() = 0;
  virtual void markGood() = 0;
  virtual bool parsesAsURL(const std::string& url) const = 0;
  // Blocking; runs off the main thread. The error text, or nothing on success.
  virtual std::optional<std::string> install(const std::string& url, const std::string& sha256,
                                             const std::string& version,
                                             const std::vector<Asset>& assets,
                                             const Progress& progress) = 0;
};

}  // namespace bridge
