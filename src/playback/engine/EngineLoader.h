// The application's engine source: the engine plugin (libtrovane-engine.so,
// the libmpv engine with its render side), so that the start loads neither
// libmpv nor the codecs it brings. The composition root makes the loader and
// nothing is opened then; preload() opens the plugin on a thread of the
// loader's own (the application asks for it once its library is up and
// idle), and whenReady() lets a play that comes before that load has ended
// wait for it on the main executor, without blocking the main thread. make()
// itself opens the plugin when nothing did (tests, tools). When the plugin
// cannot be opened, every engine made is a stand-in that fails each item it
// is given with the reason (the player then shows "Playback failed" with it).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/BackgroundJobs.h"
#include "platform/Plugin.h"
#include "playback/engine/EngineSource.h"
#include "playback/engine/MediaEngine.h"

namespace plat {
class MainExecutor;
}

namespace media {

// The plugin's one entry point, with C linkage: a new engine for `options`
// that posts to `main` (the plugin keeps its own copy of the base layer);
// null when `version` is not the interface version it was built with.
using EngineMakeFn = MediaPlayer* (*)(const EngineOptions* options, plat::MainExecutor* main, int version);
inline constexpr const char* kEnginePluginFile = "libtrovane-engine.so";
inline constexpr const char* kEngineMakeSymbol = "trovane_engine_make";
// Changes with MediaEngine.h, VideoRenderer.h or EngineOptions.
inline constexpr int kEngineInterfaceVersion = 1;

class EngineLoader final : public EngineSource {
 public:
  EngineLoader();
  // Waits for an opening under way (the plugin stays open).
  ~EngineLoader() override;
  std::unique_ptr<MediaPlayer> make(const EngineOptions& options) override;
  // Starts opening the plugin in the background, once (main thread).
  void preload() override;
  // `then` runs at once when the opening has ended (opened or failed), else
  // on the main executor when it ends; starts it when nothing did (main
  // thread; callbacks run in the order given).
  void whenReady(std::function<void()> then) override;
  // Whether the plugin is open (waits for an opening under way).
  bool loaded() const { return plugin_.loaded(); }

 private:
  // Main-thread state of the background opening.
  struct Opening {
    bool started = false;
    bool ended = false;
    std::vector<std::function<void()>> waiting;
  };
  plat::PluginEntry<EngineMakeFn> plugin_{kEnginePluginFile, kEngineMakeSymbol};
  std::shared_ptr<Opening> opening_ = std::make_shared<Opening>();
  // Declared last: destroyed first, so an opening under way ends before the plugin's handle goes.
  plat::BackgroundJobs opener_{"trovane.engine", 1};
};

// An engine that plays nothing: every item it is given fails with `reason`.
class UnavailableEngine final : public MediaPlayer {
 public:
  explicit UnavailableEngine(std::string reason);
  ~UnavailableEngine() override;
  void replaceCurrentItem(ItemPtr item) override;
  ItemPtr currentItem() const override { return cur_; }
  double currentTime() const override { return std::numeric_limits<double>::quiet_NaN(); }
  void seek(double, double, double, std::function<void(bool)> completion) override;
  void playImmediately(float) override {}
  void pause() override {}
  void setRate(float) override {}
  float rate() const override { return 0; }
  TimeControl timeControlStatus() const override { return TimeControl::paused; }
  void setVolume(float v) override { volume_ = v; }
  float volume() const override { return volume_; }
  void setMuted(bool m) override { muted_ = m; }
  bool muted() const override { return muted_; }
  ObserverId addPeriodicTimeObserver(double, std::function<void(double)>) override { return ++lastObserver_; }
  void removeTimeObserver(ObserverId) override {}

 private:
  std::string reason_;
  ItemPtr cur_;
  float volume_ = 1;
  bool muted_ = false;
  ObserverId lastObserver_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace media
