// The application's engine source: the engine plugin (libtrovane-engine.so,
// the libmpv engine with its render side), opened when the first engine is
// asked for, so that the start loads neither libmpv nor the codecs it
// brings. The composition root makes the loader; nothing is opened until a
// title plays or a preview shows. When the plugin cannot be opened, every
// engine made is a stand-in that fails each item it is given with the reason
// (the player then shows "Playback failed" with it).
#pragma once

#include <memory>
#include <string>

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
  std::unique_ptr<MediaPlayer> make(const EngineOptions& options) override;
  // Whether the plugin is open (after the first engine was made).
  bool loaded() const { return plugin_.loaded(); }

 private:
  plat::PluginEntry<EngineMakeFn> plugin_{kEnginePluginFile, kEngineMakeSymbol};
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
