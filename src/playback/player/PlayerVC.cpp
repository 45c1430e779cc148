// The player controller's presentation, view life, loading and failure handling (see PlayerVC.h).
#include "playback/player/PlayerVC.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "playback/player/PlayerPrefs.h"
#include "platform/Files.h"
#include "platform/Shared.h"
#include "platform/UserDefaults.h"
#include "store/LibraryStore.h"

namespace {

plat::UserDefaults& defaults() { return plat::UserDefaults::standard(); }
plat::MainExecutor& mainq() { return plat::MainExecutor::main(); }

double uptimeSeconds() {
  return std::chrono::duration<double>(mainq().clock().now().time_since_epoch()).count();
}
plat::Millis ms(double seconds) {
  return plat::Millis(static_cast<long long>(std::llround(std::max(seconds, 0.0) * 1000)));
}

// The stored speed: a positive finite number, else 1.
float storedRate() {
  double r = player::prefs::kRate.get(defaults());
  if (std::isfinite(r) && r > 0) return static_cast<float>(r);
  return 1.0f;
}

// A text with its line breaks as blanks, for one line of the debug log.
std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

double storedBrightness() {
  double b = player::prefs::kBrightness.get(defaults());
  if (!std::isfinite(b)) return 1.0;
  return player::prefs::kBrightness.clamp(std::round(b * 20) / 20);
}

}  // namespace

bool PlayerVC::desktopDefault = true;
bool PlayerVC::spatialAudioOff = false;

bool PlayerVC::isAudioStartFailure(const std::optional<media::MediaError>& error) {
  if (!error) return false;
  const media::MediaError* e = &*error;
  for (int depth = 0; e && depth < 32; ++depth, e = e->underlying.get())
    if (e->code == kAudioStartFailureCode) return true;
  return false;
}

// ------------------------------------------------------------ entry

PlayerVC::PlayerVC(player::PlayerFactory& players, const player::Title& item) : players_(players), item_(item) {
  const auto& ports = players.ports();
  player_ = ports.engines(false);
  // The preview's engine is made when a preview first shows.
  preview_ = std::make_unique<player::ScrubPreview>([make = ports.engines] { return make(true); });
  preview_->onEngine = [this](media::MediaPlayer* engine) { screen_->setPreviewEngine(engine); };
  extras_ = ports.extras ? ports.extras(*this) : std::make_unique<PlayerExtras>(*this);
  screen_ = &nullScreen_;
  rate_ = storedRate();
  videoBrightness_ = storedBrightness();
  desktopUI_ = desktopDefault;
}

PlayerVC::~PlayerVC() {
  keepScreenAwake(false);
  preview_.reset();
  if (player_) {
    player_->onItemStatus = nullptr;
    player_->onPlayedToEnd = nullptr;
    player_->onFailedToPlayToEnd = nullptr;
    player_->onTimeControl = nullptr;
    player_->onSeekFailed = nullptr;
  }
  for (auto id : {hideWork_, hudWork_, nextWork_})
    if (id) mainq().cancel(id);
}

bool PlayerVC::isPresented() const {
  auto* host = players_.host();
  return host && host->isPresented(*this);
}

int PlayerVC::supportedInterfaceOrientations() const {
  if (largeScreen()) return 30;
  return landscape_ ? 24 : 2;
}

void PlayerVC::cancelWork(plat::MainExecutor::TimerId& id) {
  if (id) mainq().cancel(id);
  id = 0;
}

// ------------------------------------------------------------ view life

void PlayerVC::attachScreen(player::Screen* screen) {
  // The preview's picture belongs to the screen that drew it.
  if (preview_) preview_->release();
  screen_ = screen ? screen : &nullScreen_;
}

void PlayerVC::viewDidLoad() {
  // Shown again (back from picture in picture): the new screen catches up.
  if (viewLoaded_) {
    refreshScreen();
    return;
  }
  viewLoaded_ = true;
  screen_->attachVideo(true);
  if (desktopUI_) {
    double d = player::prefs::kVolume.get(defaults());
    if (std::isfinite(d)) player_->setVolume(static_cast<float>(player::prefs::kVolume.clamp(d)));
  }
  if (audioOutput != "auto") player_->setAudioDevice(audioOutput);
  extras_->syncVolumeUI();
  extras_->rebuildSpeedMenu();
  extras_->applyVideoBrightness();
  screen_->setNextHidden(nextHidden_);
  installItemHandlers();

  std::weak_ptr<PlayerVC> w = weak_from_this();
  subObs_ = player_->addPeriodicTimeObserver(0.15, [w](double t) {
    if (auto s = w.lock()) s->extras_->updateSub(t);
  });
  subsNote_ = plat::NotificationCenter::shared().observe(
      plat::kSubsChanged, [w](const nlohmann::json&) {
        if (auto s = w.lock()) s->extras_->reloadSubs();
      });
  timeObs_ = player_->addPeriodicTimeObserver(0.5, [w](double) {
    if (auto s = w.lock()) s->tick();
  });
  player_->onTimeControl = [w](media::TimeControl tc) {
    if (auto s = w.lock()) s->applyTimeControl(tc);
  };
  applyTimeControl(player_->timeControlStatus());

  auto& nc = plat::NotificationCenter::shared();
  bgObs_.push_back(nc.observe(plat::kDidEnterBackground, [w](const nlohmann::json&) {
    auto s = w.lock();
    if (!s) return;
    s->sliderScrubbing_ = s->scrubbing_ = false;
    s->panMode_ = PanMode::none;
    s->hidePreview();
    s->savePosition();
    if (!s->pipActive_) s->screen_->attachVideo(false);
  }));
  bgObs_.push_back(nc.observe(plat::kWillEnterForeground, [w](const nlohmann::json&) {
    auto s = w.lock();
    if (!s) return;
    s->players_.server().revalidate();
    s->screen_->attachVideo(true);
  }));
  setupRemote();
  load(item_);
}

void PlayerVC::setupRemote() {
  // The port may call from any thread: each command runs later on the main
  // executor, and only while this controller exists.
  auto later = [w = weak_from_this()](std::function<void(PlayerVC&)> fn) {
    mainq().post([w, fn = std::move(fn)] {
      auto s = w.lock();
      if (s && !s->tornDown_) fn(*s);
    });
  };
  player::RemoteCommands c;
  c.play = [later] { later([](PlayerVC& s) { s.playPressed(); }); };
  c.pause = [later] { later([](PlayerVC& s) { s.player_->pause(); }); };
  c.togglePlayPause = [later] { later([](PlayerVC& s) { s.playButton(); }); };
  c.skip = [later](double seconds) {
    if (!std::isfinite(seconds) || seconds == 0) return;
    later([seconds](PlayerVC& s) { s.skip(seconds); });
  };
  c.changePlaybackPosition = [later](std::optional<double> seconds) {
    double to = seconds.value_or(0);
    later([to](PlayerVC& s) { s.seek(to); });
  };
  players_.nowPlaying().addCommandHandlers(std::move(c));
}

void PlayerVC::viewDidAppear() {
  if (!didAppear_) {
    didAppear_ = true;
    applyOrientation();
  }
  scheduleHide();
}

void PlayerVC::viewWillDisappear() {
  endScrub();
  savePosition();
  if (!pipActive_) player_->pause();
}

void PlayerVC::viewDidDisappear() {
  if (!pipActive_) teardown();
}

void PlayerVC::applyTimeControl(media::TimeControl tc) {
  screen_->setPlaySymbol(tc == media::TimeControl::paused ? "play.fill" : "pause.fill");
  spinning_ = tc == media::TimeControl::waitingToPlay;
  screen_->setSpinner(spinning_);
  // Playing or about to: the screen stays on (in picture in picture too).
  keepScreenAwake(tc != media::TimeControl::paused);
  updateNowPlaying();
}

void PlayerVC::keepScreenAwake(bool on) {
  if (on == screenAwake_) return;
  screenAwake_ = on;
  if (auto* port = players_.ports().screenAwake) port->keepAwake(on);
}

// ------------------------------------------------------------ loading

void PlayerVC::load(const player::Title& item) {
  endScrub();
  // Saved under the title the main player holds, before `item` changes.
  if (item.id != item_.id) savePosition();
  item_ = item;
  screen_->setTitle(item_.title);
  outroFired_ = false;
  finish_ = Finish::none;
  seekLeftEnd_ = false;
  cancelWork(nextWork_);
  rebuildSkipMenu();
  extras_->reloadSubs();
  startLoadTask();
}

void PlayerVC::startLoadTask() {
  // A newer load makes every older task stop at its next step.
  std::uint64_t generation = ++loadGeneration_;
  errorText_.reset();
  screen_->setError(std::nullopt);
  spinning_ = true;
  screen_->setSpinner(true);
  std::weak_ptr<PlayerVC> w = weak_from_this();
  if (!store::isItemId(item_.id)) {
    // Not a name the store can hold: never joined into an address.
    mainq().post([w, generation] {
      if (auto s = w.lock()) s->loadTaskReady(generation, 0);
    });
    return;
  }
  // The files first: a title with pieces missing says so before it plays.
  players_.library().checkFiles(item_.id, [w, generation](const player::FilesReport& report) {
    if (auto s = w.lock()) s->filesChecked(generation, report);
  });
}

void PlayerVC::filesChecked(std::uint64_t generation, const player::FilesReport& report) {
  if (generation != loadGeneration_ || tornDown_) return;
  if (report.complete) return connectToServer(generation);
  const std::string text = player::filesMissingMessage(report);
  DebugHooks::log("player " + item_.id + " files missing or short: " + oneLine(text));
  if (!report.playable) {
    // Nothing of it can play: said at once, with nothing loaded.
    backToPlayingTitle();
    showError(text);
    return;
  }
  // The user may still play what is there.
  spinning_ = false;
  screen_->setSpinner(false);
  std::weak_ptr<PlayerVC> w = weak_from_this();
  auto current = [w, generation]() -> std::shared_ptr<PlayerVC> {
    auto s = w.lock();
    return s && generation == s->loadGeneration_ && !s->tornDown_ ? s : nullptr;
  };
  player::Alert question;
  question.title = player::filesMissingTitle();
  question.message = text;
  question.cancel = player::filesMissingClose();
  question.confirm = player::filesMissingPlay();
  question.confirmed = [current] {
    if (auto s = current()) s->connectToServer(s->loadGeneration_);
  };
  question.cancelled = [current, text] {
    auto s = current();
    if (!s) return;
    s->showError(text);
    if (auto* host = s->players_.host()) host->dismiss(*s);
  };
  ask(std::move(question));
}

void PlayerVC::connectToServer(std::uint64_t generation) {
  spinning_ = true;
  screen_->setSpinner(true);
  std::weak_ptr<PlayerVC> w = weak_from_this();
  players_.server().ensureReady(store::playlistRequestPath(item_.id), [w, generation](int port) {
    if (auto s = w.lock()) s->loadTaskReady(generation, port);
  });
}

void PlayerVC::showError(const std::string& text) {
  spinning_ = false;
  screen_->setSpinner(false);
  errorText_ = text;
  screen_->setError(text);
  showControls(false);
}

void PlayerVC::loadTaskReady(std::uint64_t generation, int port) {
  if (generation != loadGeneration_ || tornDown_) return;
  if (port <= 0 || port > 65535 || !store::isItemId(item_.id)) {
    loadTaskFailed();
    return;
  }
  std::string url = player::playlistAddress(port, item_.id);
  playURL_ = url;
  recoverTries_ = 0;
  auto mi = makeMainItem(url);
  player_->replaceCurrentItem(mi);
  playing_ = item_;
  preview_->setSource(url);

  double saved = defaults().doubleValue(store::positionKey(item_.id));
  std::weak_ptr<PlayerVC> w = weak_from_this();
  if (saved > 10 && (item_.duration == 0 || item_.duration - 30 > saved)) {
    double target = saved - 3;
    seekMain(target, [w, generation, target](bool) {
      auto s = w.lock();
      if (!s || generation != s->loadGeneration_ || s->tornDown_) return;
      s->showHUD(L("从 " + fmtTime(target) + " 继续播放", "Resuming from " + fmtTime(target)), 2.5);
      s->playFromStart();
    });
    return;
  }
  double intro = skipIntro();
  // An intro end at or past this title's end (a mark set on a longer episode
  // of the series) is not skipped to: the title would end at once, be marked
  // watched and hand over to the next one, and so on through the series.
  double d = titleDuration();
  bool introFits = !(d > 0) || intro < d - 1;
  if (intro > 1 && intro > saved && introFits) {
    seekMain(intro, [w, generation, intro](bool) {
      auto s = w.lock();
      if (!s || generation != s->loadGeneration_ || s->tornDown_) return;
      s->showHUD(L("已跳过片头 " + fmtTime(intro), "Skipped intro " + fmtTime(intro)), 2);
      s->playFromStart();
    });
    return;
  }
  playFromStart();
}

void PlayerVC::playFromStart() {
  play();
  scheduleHide();
  nextHidden_ = !nextItem().has_value();
  screen_->setNextHidden(nextHidden_);
  updateNowPlaying();
}

void PlayerVC::backToPlayingTitle() {
  // The player keeps the media it had: `item` goes back to that title.
  if (playing_ && playing_->id != item_.id && player_->currentItem()) {
    item_ = *playing_;
    screen_->setTitle(item_.title);
    rebuildSkipMenu();
    extras_->reloadSubs();
  }
}

void PlayerVC::loadTaskFailed() {
  spinning_ = false;
  screen_->setSpinner(false);
  const std::string id = item_.id;
  backToPlayingTitle();
  // Files gone since the check are the title's; otherwise the server failed.
  std::weak_ptr<PlayerVC> w = weak_from_this();
  const std::uint64_t generation = loadGeneration_;
  auto told = [w, generation](const player::FilesReport& report) {
    auto s = w.lock();
    if (!s || generation != s->loadGeneration_ || s->tornDown_) return;
    s->showError(report.complete ? L("本地播放服务启动失败，请完全关闭 App 再打开",
                                     "Local playback server failed to start. Fully close the app and reopen it.")
                                 : player::filesMissingMessage(report));
  };
  if (store::isItemId(id))
    players_.library().checkFiles(id, told);
  else
    told(player::FilesReport{});
}

media::ItemPtr PlayerVC::makeMainItem(const std::string& url) {
  auto mi = player_->makeItem(url, {30, spatialAudioOff});
  mainItem_ = mi;  // only the newest item's reports are acted on
  return mi;
}

void PlayerVC::installItemHandlers() {
  std::weak_ptr<PlayerVC> w = weak_from_this();
  player_->onPlayedToEnd = [w](const media::ItemPtr& it) {
    auto s = w.lock();
    if (!s || it != s->mainItem_) return;
    // The engine reports only real ends (never one a failed seek left it
    // at), also while completions of seeks it replaced are still to come.
    double t = s->player_->currentTime();
    if (media::isEarlyEnd(*it, t)) {
      // The stream broke off well before its end: a failure, not the end.
      media::MediaError e{kEarlyEndDomain, kEarlyEndCode, "Playback ended early at " + fmtTime(t), nullptr};
      s->handleFailure(it, e);
      return;
    }
    if (s->playing_ && s->playing_->id != s->item_.id) return;  // a new title is on its way
    s->keepScreenAwake(false);  // the next title takes it again when it plays
    s->titleEnded();
  };
  player_->onItemStatus = [w](const media::ItemPtr& it) {
    auto s = w.lock();
    if (!s || it != s->mainItem_) return;
    if (it->status() == media::MediaItem::Status::failed) s->handleFailure(it, std::nullopt);
  };
  player_->onFailedToPlayToEnd = [w](const media::ItemPtr& it, std::optional<media::MediaError> e) {
    auto s = w.lock();
    if (!s || it != s->mainItem_) return;
    s->handleFailure(it, std::move(e));
  };
  player_->onSeekFailed = [w](const media::ItemPtr& it, double target) {
    auto s = w.lock();
    if (s && it == s->mainItem_) s->seekFailed(target);
  };
}

void PlayerVC::handleFailure(const media::ItemPtr& failed, std::optional<media::MediaError> extra) {
  if (!failed || failed != player_->currentItem()) return;
  double now = uptimeSeconds();
  if (now - lastRecoverAt_ > 120) recoverTries_ = 0;
  std::optional<media::MediaError> error = extra ? extra : failed->error();
  const std::string id = playing_ ? playing_->id : item_.id;

  if (recoverTries_ <= 1 && playURL_) {
    recoverTries_ += 1;
    lastRecoverAt_ = now;
    if (isAudioStartFailure(error)) spatialAudioOff = true;
    char line[512];
    std::snprintf(line, sizeof line, "QVPlayer recover try=%d err=%s %lld spatialOff=%d", recoverTries_,
                  error ? error->domain.c_str() : "-", error ? static_cast<long long>(error->code) : 0LL,
                  spatialAudioOff ? 1 : 0);
    lastRecoverLog_ = line;
    std::fprintf(stderr, "%s\n", line);

    double t = player_->currentTime();
    double resume = (std::isfinite(t) && t > 0) ? t : defaults().doubleValue(store::positionKey(id));
    // The server may have moved to another port since the title was loaded.
    int port = players_.server().port();
    if (port > 0 && store::isItemId(id)) playURL_ = player::playlistAddress(port, id);

    errorText_.reset();
    screen_->setError(std::nullopt);
    spinning_ = true;
    screen_->setSpinner(true);
    auto mi = makeMainItem(*playURL_);
    player_->replaceCurrentItem(mi);
    std::weak_ptr<PlayerVC> w = weak_from_this();
    auto finish = [w, mi] {
      auto s = w.lock();
      if (!s || s->player_->currentItem() != mi) return;
      s->play();
      s->scheduleHide();
    };
    if (resume > 0) {
      seekMain(resume, [finish](bool) { finish(); });
    } else {
      mainq().post(finish);
    }
    return;
  }

  std::string details;
  if (error) {
    details += "\n" + error->domain + " " + std::to_string(error->code);
    details += "\n" + error->description;
    if (error->underlying)
      details += "\n↳ " + error->underlying->domain + " " + std::to_string(error->underlying->code);
  }
  if (!failed->errorLog().empty()) {
    const auto& ev = failed->errorLog().back();
    details += "\nlog: " + std::to_string(ev.statusCode) + " " + ev.domain + " " + ev.comment + " " + ev.uri;
  }
  // The title's own files are the user's to mend (the details stay below);
  // with every file whole it is the engine's failure, and the library keeps
  // no mark.
  spinning_ = false;
  screen_->setSpinner(false);
  std::weak_ptr<PlayerVC> w = weak_from_this();
  const std::uint64_t generation = loadGeneration_;
  players_.library().checkFiles(id, [w, generation, id, details](const player::FilesReport& report) {
    auto s = w.lock();
    if (!s || generation != s->loadGeneration_ || s->tornDown_) return;
    std::string text;
    if (!report.complete) {
      text = player::filesMissingMessage(report) + (details.empty() ? "" : "\n" + details);
      DebugHooks::log("player " + id + " files missing or short:" + oneLine(details));
    } else {
      text = L("播放失败", "Playback failed") + details + L("\n\n请截图发给我", "\n\nPlease send me a screenshot");
    }
    s->showError(text);
  });
}

void PlayerVC::teardown() {
  auto keep = shared_from_this();
  endScrub();
  cancelWork(hideWork_);
  savePosition();
  player_->pause();
  if (timeObs_) player_->removeTimeObserver(timeObs_);
  if (subObs_) player_->removeTimeObserver(subObs_);
  timeObs_ = subObs_ = 0;
  subsNote_.reset();
  bgObs_.clear();
  player_->onTimeControl = nullptr;
  keepScreenAwake(false);
  auto& port = players_.nowPlaying();
  port.removeCommandHandlers();
  port.clear();
  mainItem_.reset();
  nowPlaying_.reset();
  player_->replaceCurrentItem(nullptr);
  preview_->setSource(std::nullopt);
  preview_->release();
  playing_.reset();
  tornDown_ = true;
  ++loadGeneration_;
  players_.tornDown(*this);
}

void PlayerVC::libraryChanged() {
  if (tornDown_ || !mainItem_) return;
  const std::string id = playing_ ? playing_->id : item_.id;
  for (const auto& it : players_.library().items())
    if (it.id == id) return;
  // Its files are gone: what the engine reads or reports of it from now on
  // is no failure to show. The title ends here as at its end.
  cancelWork(nextWork_);
  hidePreview();
  preview_->setSource(std::nullopt);
  preview_->release();
  mainItem_.reset();
  player_->replaceCurrentItem(nullptr);
  keepScreenAwake(false);
  spinning_ = false;
  screen_->setSpinner(false);
  errorText_.reset();
  screen_->setError(std::nullopt);
  screen_->setPlaySymbol("play.fill");
  outroFired_ = true;
  playNextOrFinish("end");
}

// ------------------------------------------------------------ small services

void PlayerVC::showHUD(const std::string& text, double seconds) {
  hudText_ = text;
  hudShown_ = true;
  screen_->setHud(text, 1);
  cancelWork(hudWork_);
  hudWork_ = mainq().postAfter(ms(seconds), weakTask([](PlayerVC& s) {
    s.hudWork_ = 0;
    s.hudShown_ = false;
    s.screen_->setHud(s.hudText_, 0);
  }));
}

void PlayerVC::showControls(bool autoHide) {
  controlsVisible_ = true;
  screen_->setControlsVisible(true, locked_);
  if (autoHide)
    scheduleHide();
  else
    cancelWork(hideWork_);
}

double PlayerVC::titleDuration() const {
  if (auto ci = player_->currentItem()) {
    double d = ci->duration();
    if (std::isfinite(d) && d > 0) return d;
  }
  return item_.duration;
}

double PlayerVC::currentTimeOr0() const {
  double t = player_->currentTime();
  return std::isfinite(t) ? t : 0;
}

void PlayerVC::seek(double seconds) {
  cancelWork(nextWork_);
  double d = titleDuration();
  double target = std::min(std::max(d - 1, 0.0), std::max(std::isfinite(seconds) ? seconds : 0, 0.0));
  // From the finished state (the engine holds at the end it reached, or the
  // outro paused it) a seek plays on, as it does anywhere else.
  const bool finished = finish_ != Finish::none && player_->timeControlStatus() == media::TimeControl::paused;
  if (finish_ == Finish::end) seekLeftEnd_ = true;
  finish_ = Finish::none;
  std::weak_ptr<PlayerVC> w = weak_from_this();
  seekMain(target, [w](bool landed) {
    auto s = w.lock();
    if (!s) return;
    if (landed) s->seekLeftEnd_ = false;
    s->updateNowPlaying();
  });
  if (finished) play();
  tick(target);
}

void PlayerVC::playPressed() {
  if (finish_ == Finish::end) {
    // Nothing is left to play where the engine holds: from the start (a seek
    // from the finished state plays).
    seek(0);
  } else {
    // Played on from the outro's pause, the title is no longer finished.
    finish_ = Finish::none;
    player_->playImmediately(rate_);
  }
  scheduleHide();
}

void PlayerVC::seekMain(double target, std::function<void(bool)> then) {
  player_->seek(target, 0, 0, std::move(then));
}

void PlayerVC::play() {
  if (questions_ > 0) {
    // After the question.
    playAfterQuestion_ = true;
    return;
  }
  player_->playImmediately(rate_);
}

void PlayerVC::questionShown() {
  if (questions_++ > 0) return;
  playAfterQuestion_ = player_->timeControlStatus() != media::TimeControl::paused;
  if (playAfterQuestion_) player_->pause();
  showControls(false);
}

void PlayerVC::questionEnded() {
  if (questions_ == 0 || --questions_ > 0) return;
  if (!playAfterQuestion_ || tornDown_) return;
  playAfterQuestion_ = false;
  if (!player_->currentItem()) return;
  player_->playImmediately(rate_);
  scheduleHide();
}

void PlayerVC::ask(player::Alert alert) {
  questionShown();
  alert.closed = weakTask([](PlayerVC& s) { s.questionEnded(); });
  screen_->presentAlert(alert);
}

void PlayerVC::seekFailed(double target) {
  // The engine holds where it stood: at the end of a finished title, which is
  // finished still (Play there starts it over).
  if (seekLeftEnd_) {
    seekLeftEnd_ = false;
    finish_ = Finish::end;
  }
  showHUD(L("无法跳转到 " + fmtTime(target), "Couldn't go to " + fmtTime(target)), 1.5);
  tick();
  updateNowPlaying();
}

void PlayerVC::updateNowPlaying() {
  if (!player_->currentItem()) return;
  NowPlaying np;
  np.id = item_.id;
  np.title = item_.title;
  np.duration = titleDuration();
  np.elapsed = currentTimeOr0();
  np.rate = player_->timeControlStatus() == media::TimeControl::paused ? 0 : rate_;
  nowPlaying_ = np;
  players_.nowPlaying().publish(np);
}

void PlayerVC::scheduleHide() {
  cancelWork(hideWork_);
  hideWork_ = mainq().postAfter(ms(desktopUI_ ? 3 : 4), weakTask([](PlayerVC& s) {
    s.hideWork_ = 0;
    bool running = s.player_->timeControlStatus() != media::TimeControl::paused;
    if (!(running || s.locked_) || s.scrubbing_) return;
    if (s.desktopUI_ && (s.pointerOverBars_ || s.screen_->volumeBarDragging())) return;
    s.hideControls();
  }));
}

void PlayerVC::hideControls() {
  endScrub();
  controlsVisible_ = false;
  screen_->setControlsVisible(false, locked_);
  if (desktopUI_ && pointerInside_ && !pointerOverBars_ && screen_->applicationActive())
    screen_->hidePointerUntilMoved();
}

// ------------------------------------------------------------ play button and shortcuts

void PlayerVC::playButton() { extras_->togglePlay(); }

player::MenuSpec PlayerVC::shortcutsMenu() {
  player::MenuSpec m{L("快捷键", "Keyboard shortcuts"), {}};
  auto row = [&](const std::string& key, const std::string& what, std::function<void(PlayerVC&)> fn) {
    m.actions.push_back(player::makeAction(key + "\u3000" + what, "", false, false, weakTask(fn)));
  };
  row(L("空格 / K", "Space / K"), L("播放 / 暂停", "Play / Pause"), [](PlayerVC& s) { s.playButton(); });
  row("← / →", L("后退 / 快进 10 秒", "Back / forward 10s"), [](PlayerVC& s) { s.skip(10); });
  row("⇧← / ⇧→", L("后退 / 快进 60 秒", "Back / forward 60s"), [](PlayerVC& s) { s.skip(60); });
  row("↑ / ↓", L("音量", "Volume"),
      [](PlayerVC& s) { s.extras().setVolume(s.player().volume() + 0.1f, 0.05f); });
  row("M", L("静音", "Mute"), [](PlayerVC& s) { s.extras().toggleMute(); });
  row("⇧↑ / ⇧↓", L("画面亮度", "Picture brightness"),
      [](PlayerVC& s) { s.extras().setVideoBrightness(s.videoBrightness() + 0.1); });
  row(L("F / 双击", "F / double-click"), L("全屏", "Full screen"), [](PlayerVC& s) { s.extras().toggleFullScreen(); });
  row("[ / ]", L("减速 / 加速", "Slower / faster"),
      [](PlayerVC& s) { s.extras().setRate(nextSpeedUp(s.rate())); });
  row("C", L("字幕开关", "Subtitles on / off"), [](PlayerVC& s) { s.extras().subtitlesKey(); });
  row("N", L("下一集", "Next episode"), [](PlayerVC& s) { s.extras().playNext(); });
  row("Esc", L("退出全屏 / 返回", "Exit full screen / back"), [](PlayerVC& s) { s.extras().escape(); });
  return m;
}
