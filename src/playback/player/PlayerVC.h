// The full-screen video player: one downloaded title at a time, played from the
// loopback server. This is the controller; it owns the media players and drives
// the screen's views through player::Screen. Everything runs on the main thread.
//
// Entry: player::PlayerFactory::present(item). Only one player exists at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "playback/player/PlayerTitle.h"
#include "playback/engine/MediaEngine.h"
#include "playback/player/PlayerFactory.h"
#include "playback/player/PlayerKeys.h"
#include "playback/player/PlayerPorts.h"
#include "playback/player/PlayerText.h"
#include "playback/player/PointerGestures.h"
#include "playback/player/ScrubPreview.h"
#include "playback/player/SubtitleLayout.h"
#include "playback/player/SubtitlePort.h"
#include "platform/Executor.h"
#include "platform/NotificationCenter.h"

class PlayerVC;

// The handlers of the player's menus, adjustments, keys, gestures, subtitle
// overlay and picture in picture. Speed, picture brightness and volume live in
// PlayerAdjustments.cpp, the subtitle display and its menu in
// PlayerSubtitles.cpp, the keys and the window in PlayerKeys.cpp. Picture in
// picture and the scrub preview do nothing here; a fuller set replaces them
// through the ports' extras factory (player::PlayerPorts::extras).
class PlayerExtras {
 public:
  explicit PlayerExtras(PlayerVC& vc) : vc_(vc) {}
  virtual ~PlayerExtras() = default;

  // Picture in picture through the installed port (see PlayerVC::togglePip).
  virtual bool pipSupported() const;
  virtual void stopPip();

  // ---- speed, picture brightness, volume
  virtual void rebuildSpeedMenu();
  virtual void setRate(float rate);
  // Draws the brightness factor (dim or glow layer) and refreshes its button.
  virtual void applyVideoBrightness();
  // Rounds to 0.05 and clamps to 0.3 ... 2 (not a number: 1), remembers it,
  // draws it and shows it.
  virtual void setVideoBrightness(double factor);
  virtual void showBrightnessHUD();
  virtual void syncVolumeUI();
  virtual void setVolume(float volume, float step);
  virtual void toggleMute();

  // ---- subtitles
  virtual void rebuildCCMenu();
  virtual void toggleSubsQuick();
  // The "C" key: turns the lines on or off, or says how to get subtitles
  // when the title has none.
  virtual void subtitlesKey();
  std::string noSubtitlesNote() const;
  // The question before the speech model is downloaded (`autoGenerate`: the
  // other titles get subtitles afterwards too).
  static std::string modelQuestion(bool autoGenerate);
  virtual void reloadSubs();
  virtual void updateSub(double time);
  virtual void layoutSubs();
  // A drag of the subtitle box: it starts with the box centred at `centre`
  // and has moved by `translation` since.
  virtual void beginSubtitleDrag(player::PointF centre) { subDragStart_ = centre; }
  virtual void dragSubtitle(player::PointF translation);
  // Recognition with the speech model (`language` nothing: detect it); asks
  // to download the model first when it is not there.
  virtual void requestWhisperSubs(const std::optional<std::string>& language);

  // ---- keys and window
  virtual void toggleFullScreen();
  virtual void escape();
  virtual void playNext();
  // The play button: pause a running player, else Play (PlayerVC::playPressed).
  virtual void togglePlay();

  // ---- what the controls show (for the screen and tests)
  double videoDim() const { return videoDim_; }
  double videoGlow() const { return videoGlow_; }
  const player::MenuSpec& brightnessMenu() const { return brightMenu_; }
  const std::string& brightnessTitle() const { return brightTitle_; }
  const std::string& brightnessSymbol() const { return brightSymbol_; }
  const player::MenuSpec& speedMenu() const { return speedMenu_; }
  const std::string& speedTitle() const { return speedTitle_; }
  const std::string& volumeSymbol() const { return volSymbol_; }
  double volumeShown() const { return volShown_; }
  const player::MenuSpec& ccMenu() const { return ccMenu_; }
  const std::string& ccTitle() const { return ccTitle_; }
  bool ccMenuOnClick() const { return ccMenuOnClick_; }
  const std::vector<player::SubCue>& subLines() const { return subLines_; }
  bool subChineseAudio() const { return subChineseAudio_; }
  double subOffset() const { return subOff_; }
  // The text in the subtitle box (kept while hidden) and whether it shows.
  const std::string& subText() const { return subText_; }
  bool subShown() const { return subShown_; }
  const player::SubtitleLayout& subLayout() const { return subLayout_; }

 protected:
  PlayerVC& vc_;

 private:
  void hideSub();
  // Turns the lines on or off and says so.
  void flipSubtitles();
  player::RectF pictureInView() const;
  player::MenuSpec timingMenu();

  double videoDim_ = 0, videoGlow_ = 0;
  player::MenuSpec brightMenu_, speedMenu_, ccMenu_;
  std::string brightTitle_, brightSymbol_, speedTitle_, volSymbol_, ccTitle_;
  double volShown_ = 0;
  bool ccMenuOnClick_ = true;

  std::vector<player::SubCue> subLines_;
  bool subChineseAudio_ = false;
  std::size_t subIdx_ = 0;
  double subOff_ = 0;
  std::string subText_;
  bool subShown_ = false;
  player::SubtitleLayout subLayout_;
  player::RectF lastPicture_;
  player::PointF subDragStart_;
  bool reloading_ = false, reloadAgain_ = false;
  // The display mode the Chinese pass was last asked for, for the title last
  // loaded: asked once each (and again when the title is opened again), so a
  // pass that fails (offline) is not started again by the notice of its end.
  std::string subsTitle_;
  std::optional<long long> chineseAskedFor_;
  // A model download the user started from this player: its end is told here.
  bool modelStartedHere_ = false;
};

class PlayerVC : public std::enable_shared_from_this<PlayerVC> {
 public:
  enum class PanMode { none, seek, bright, volume, subtitle };

  // ---- class-wide
  static bool desktopDefault;    // true
  static bool spatialAudioOff;   // set once an audio-output start failure was seen

  // An episode number in a title (see player::episode).
  static std::optional<player::EpisodeKey> episode(std::string_view title) {
    return player::episode(title);
  }
  // True when the error or an error beneath it carries the audio-output start
  // failure code.
  static bool isAudioStartFailure(const std::optional<media::MediaError>& error);
  // The failure a stream that broke off well before its end is reported as.
  static constexpr const char* kEarlyEndDomain = "player";
  static constexpr std::int64_t kEarlyEndCode = -1;
  static constexpr std::int64_t kAudioStartFailureCode = -66681;

  // Made by player::PlayerFactory, in whose ports it plays.
  ~PlayerVC();
  PlayerVC(const PlayerVC&) = delete;
  PlayerVC& operator=(const PlayerVC&) = delete;

  // ---- life on screen (called by the host)
  void attachScreen(player::Screen* screen);
  void viewDidLoad();
  void viewDidAppear();
  void viewWillDisappear();
  void viewDidDisappear();
  bool isPresented() const;
  bool viewIsLoaded() const { return viewLoaded_; }

  // ---- loading and recovery
  void load(const player::Title& item);
  void teardown();
  // The library changed: when the title playing left it (deleted), the
  // player ends as at the title's end, without an error.
  void libraryChanged();
  media::ItemPtr makeMainItem(const std::string& url);
  // An exact seek of the main engine; `then` runs when it completes. (The
  // engine alone tells a failed seek from a real end.)
  void seekMain(double target, std::function<void(bool)> then);
  void handleFailure(const media::ItemPtr& failed, std::optional<media::MediaError> extra);

  // ---- small services
  void showHUD(const std::string& text, double seconds);
  void showControls(bool autoHide);
  void hideControls();
  // Hides the controls in a few seconds, unless playback is paused or they are in use.
  void scheduleHide();
  // From the finished state it plays on from there.
  void seek(double seconds);
  // Play: on from where the player stands; at the end of a finished title
  // (where the engine holds) it starts the title over.
  void playPressed();
  // A question over the player (its own, or any dialog over its window): the
  // video pauses while one is open and plays on once none is, if it played
  // before. Shown and ended calls pair up and may nest.
  void questionShown();
  void questionEnded();
  bool questionOpen() const { return questions_ > 0; }
  // Puts the player's own question to the user (through the screen), as above.
  void ask(player::Alert alert);
  // A seek the engine could not do: the player stays where it was and says so.
  void seekFailed(double target);
  void updateNowPlaying();
  // Hands the desktop's play, pause, toggle, skip and position commands to
  // this controller (on the main executor).
  void setupRemote();

  // The title's length: the engine's when known, else the record's.
  double titleDuration() const;

  // ---- position memory, skipping, next episode (PlayerProgress.cpp)
  void tick(std::optional<double> force = std::nullopt);
  void savePosition();
  double skipIntro() const;
  double skipOutro() const;
  void setSkip(std::optional<double> intro, std::optional<double> outro);
  void rebuildSkipMenu();
  void skip(double delta);
  void finishAndNext(const std::string& reason);
  // After a title's end: the next episode in 3 s, or "Finished".
  void playNextOrFinish(const std::string& reason);
  // The engine reported the end of the title playing: acted on every time.
  void titleEnded();
  std::optional<player::Title> nextItem() const;
  // The next-episode button: the next title when there is one, silently.
  void nextButton();

  // ---- buttons and keys
  // The play button.
  void playButton();
  // The keyboard-shortcuts menu of the desktop interface (eleven rows).
  player::MenuSpec shortcutsMenu();
  // One step up in the speed list 0.5 ... 3 (3 stays 3; a rate above the list
  // counts as 1x, so one step up gives 1.25).
  static float nextSpeedUp(float rate);
  // One step down (0.5 stays 0.5; a rate between two steps counts as the
  // higher one, so 1.1 goes down to 1).
  static float nextSpeedDown(float rate);
  // The keyboard: runs the command of a key (see player::keyCommands).
  void perform(player::KeyAction action);

  // ---- seek bar, scrub preview and pointer tracking (PlayerGestures.cpp)
  // The seek bar's value while it is dragged.
  void scrubMoved(double fraction);
  // Shows the preview for a time; false when it cannot show now.
  bool showPreview(double seconds);
  void hidePreview();
  // Ends a scrub or pan under way: no scrubbing, no pan, no preview shown.
  void endScrub();
  // The screen can draw the preview engine's picture now.
  void previewSurfaceReady();
  player::ScrubPreview& preview() { return *preview_; }
  // The seek bar's drag (value 0 ... 1).
  void seekBarScrub(player::ScrubPhase phase, double value);
  // The pointer over the seek bar (x in the bar's points); inside false when it left.
  void seekBarHover(bool inside, double x);
  const player::ScrubHoverGate& hoverGate() const { return hoverGate_; }
  bool isOverBars(player::PointF p) const;
  // The desktop pointer over the player (root points); inside false when it left.
  void pointerMoved(bool inside, player::PointF p);
  bool pointerInside() const { return pointerInside_; }
  bool pointerOverBars() const { return pointerOverBars_; }
  // Scrolling over the player: began (starts anew) or moved by dy points
  // (negative: up, which raises the volume).
  void scrolled(bool began, double dy);

  // ---- gestures on the picture (PlayerGestures.cpp)
  // Whether the gesture recognizers may see a press: not a secondary click,
  // not on a control, on the desktop not over the bars.
  bool gestureShouldReceive(int buttons, player::PointF p, bool onControl) const;
  // A tap (a click on the desktop) at a point, made at `time` (seconds, the
  // gestures' clock): two within the double-click limits switch full screen.
  void onTap(player::PointF p, double time);
  void onDoubleTap(player::PointF p);
  void onLongPress(player::GestureState state);
  // `resetTranslation` starts the pan's translation again from zero.
  void onPan(const player::PanEvent& pan, const std::function<void()>& resetTranslation);
  PanMode panMode() const { return panMode_; }
  bool boosting() const { return boosting_; }
  double panTarget() const { return panTarget_; }
  // The screen lock: while set, gestures, keys and seek-bar drags do nothing
  // and the controls show the lock button alone.
  void toggleLock();
  // Fit the whole picture in the view, or fill the view (edges cut).
  void toggleFill();
  bool fills() const { return fill_; }
  // The sound output menu (the engine's outputs) and whether it offers a choice.
  player::MenuSpec audioRouteMenu();
  bool hasAudioRoutes() const;
  // The output chosen in this run of the application ("auto": the system's).
  static std::string audioOutput;
  // The touch interface's volume (the system output's; nullopt: none).
  std::function<std::optional<float>()> systemVolume;
  std::function<void(float)> setSystemVolume;

  // The desktop volume bar's drag: the controls stay while it runs.
  void volumeBarScrub(player::ScrubPhase phase, double value);
  // The orientation button (touch interface): flips the wanted orientation.
  void rotateButton();
  bool landscape() const { return landscape_; }

  // ---- picture in picture (PlayerGestures.cpp)
  // The button: stop it when it runs, else start it.
  void togglePip();
  void pipWillStart();
  void pipDidStart();
  void pipFailed();
  // The floating window asks for the full player back; `done` once it shows.
  void pipRestore(std::function<void(bool restored)> done);
  void pipDidStop();
  // Gives a screen (again) everything it shows: title, status, menus, levels.
  void refreshScreen();

  // ---- orientation rule (computed; no effect on the desktop)
  bool largeScreen() const { return true; }
  int supportedInterfaceOrientations() const;
  void applyOrientation() {}

  // ---- state
  // The factory that made this player, with the surroundings it plays in.
  player::PlayerFactory& players() const { return players_; }
  const player::Title& item() const { return item_; }
  media::MediaPlayer& player() { return *player_; }
  PlayerExtras& extras() { return *extras_; }
  player::Screen* screen() const { return screen_; }
  float rate() const { return rate_; }
  void setRateField(float r) { rate_ = r; }
  double videoBrightness() const { return videoBrightness_; }
  void setVideoBrightnessField(double b) { videoBrightness_ = b; }
  // The playback time, 0 when unknown.
  double currentTimeOr0() const;
  bool desktopUI() const { return desktopUI_; }
  bool controlsVisible() const { return controlsVisible_; }
  void setControlsVisibleField(bool v) { controlsVisible_ = v; }
  bool locked() const { return locked_; }
  bool scrubbing() const { return scrubbing_; }
  void setScrubbing(bool s) { scrubbing_ = s; }
  bool sliderScrubbing() const { return sliderScrubbing_; }
  // The seek bar's value while the user drags it.
  void setSeekValue(double v) { seekValue_ = v; }
  void setSliderScrubbing(bool s) { sliderScrubbing_ = s; }
  bool pipActive() const { return pipActive_; }
  void setPipActive(bool a) { pipActive_ = a; }
  bool outroFired() const { return outroFired_; }
  // Where the title stands once its end or its outro was acted on: none again
  // after a seek or a load, and after Play from the outro's pause.
  enum class Finish { none, outro, end };
  Finish finishState() const { return finish_; }
  bool nextPending() const { return nextWork_ != 0; }
  bool hidePending() const { return hideWork_ != 0; }
  const std::string& hudText() const { return hudText_; }
  bool hudShown() const { return hudShown_; }
  const std::optional<std::string>& errorText() const { return errorText_; }
  bool spinning() const { return spinning_; }
  const std::optional<std::string>& playURL() const { return playURL_; }
  int recoverTries() const { return recoverTries_; }
  bool nextHidden() const { return nextHidden_; }
  const player::MenuSpec& skipMenu() const { return skipMenu_; }
  const std::string& skipTitle() const { return skipTitle_; }
  // The title whose media the main player holds (positions are saved under it).
  const std::optional<player::Title>& playingItem() const { return playing_; }
  // The last recovery log line (also written to the log).
  const std::string& lastRecoverLog() const { return lastRecoverLog_; }
  // The now-playing values last published: title, duration, elapsed, rate
  // (and the title's id).
  using NowPlaying = player::NowPlayingInfo;
  const std::optional<NowPlaying>& nowPlaying() const { return nowPlaying_; }

 private:
  friend class player::PlayerFactory;
  PlayerVC(player::PlayerFactory& players, const player::Title& item);
  void startLoadTask();
  // The library's check of the title's files: a whole title goes on to the
  // server; one with pieces missing asks first (or, when nothing of it can
  // play, says so).
  void filesChecked(std::uint64_t generation, const player::FilesReport& report);
  void connectToServer(std::uint64_t generation);
  void loadTaskReady(std::uint64_t generation, int port);
  void loadTaskFailed();
  // A load that did not happen: `item` goes back to the title still playing.
  void backToPlayingTitle();
  // Stops the spinner and shows `text` with the controls, without auto-hide.
  void showError(const std::string& text);
  void playFromStart();
  // Plays at the chosen speed, or once the questions open are answered.
  void play();
  void installItemHandlers();
  void applyTimeControl(media::TimeControl tc);
  // Holds or lets go of the screen (through the port), once per change.
  void keepScreenAwake(bool on);
  std::string seriesKey() const;
  void cancelWork(plat::MainExecutor::TimerId& id);
  template <typename F>
  std::function<void()> weakTask(F f);

  player::PlayerFactory& players_;
  player::Title item_;
  std::optional<player::Title> playing_;
  std::unique_ptr<media::MediaPlayer> player_;
  std::unique_ptr<player::ScrubPreview> preview_;
  std::unique_ptr<PlayerExtras> extras_;
  player::Screen* screen_ = nullptr;
  player::Screen nullScreen_;

  media::ItemPtr mainItem_;  // the item whose reports are watched
  media::MediaPlayer::ObserverId timeObs_ = 0, subObs_ = 0;
  std::vector<plat::NotificationCenter::Token> bgObs_;
  plat::NotificationCenter::Token subsNote_;

  bool pipActive_ = false;
  bool landscape_ = true;
  bool locked_ = false;
  float rate_ = 1.0f;
  bool scrubbing_ = false;
  bool sliderScrubbing_ = false;
  bool controlsVisible_ = true;
  plat::MainExecutor::TimerId hideWork_ = 0, hudWork_ = 0, nextWork_ = 0;
  double videoBrightness_ = 1.0;
  plat::SteadyTime lastSave_{};
  bool lastSaveSet_ = false;
  bool desktopUI_ = true;
  // The outro of this pass through the title's last part was acted on, or
  // the title's end passed it: the outro check only. Armed again once the
  // position falls back below the outro.
  bool outroFired_ = false;
  Finish finish_ = Finish::none;
  // A seek left the finished state at the title's end and has not landed: a
  // failure of it leaves the player there, finished as before.
  bool seekLeftEnd_ = false;
  std::optional<std::string> playURL_;
  int recoverTries_ = 0;
  // Questions open over the player, and whether it plays once they are gone.
  int questions_ = 0;
  bool playAfterQuestion_ = false;
  double lastRecoverAt_ = 0;
  bool didAppear_ = false;
  PanMode panMode_ = PanMode::none;
  bool viewLoaded_ = false;
  bool tornDown_ = false;
  std::uint64_t loadGeneration_ = 0;
  double seekValue_ = 0;
  player::ScrubHoverGate hoverGate_;
  double panStart_ = 0, panTarget_ = 0, panBrightAccum_ = 0;
  float panVolumeStart_ = 0;
  bool boosting_ = false;
  bool fill_ = false;
  player::DoubleClickDetector clicks_;
  bool pointerInside_ = false;
  bool pointerOverBars_ = false;
  player::PointF lastPointer_{-100, -100};
  double scrollAccum_ = 0;

  // What the views show (kept for the screen and for tests).
  std::string hudText_;
  bool hudShown_ = false;
  std::optional<std::string> errorText_;
  bool spinning_ = false;
  bool screenAwake_ = false;
  bool nextHidden_ = true;
  player::MenuSpec skipMenu_;
  std::string skipTitle_;
  std::optional<NowPlaying> nowPlaying_;
  std::string lastRecoverLog_;
};

// A task that runs `f` on the controller only while it still exists.
template <typename F>
std::function<void()> PlayerVC::weakTask(F f) {
  std::weak_ptr<PlayerVC> w = weak_from_this();
  return [w, f]() mutable {
    if (auto self = w.lock()) f(*self);
  };
}
