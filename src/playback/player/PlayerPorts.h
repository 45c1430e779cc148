// What the player controller needs from its surroundings, as small interfaces:
// the loopback server, the library of downloads, the window that shows the
// player, the screen's views, the desktop's media controls, and the handlers of menus, adjustments, gestures,
// subtitles and picture in picture (which have minimal defaults here). They
// come together in player::PlayerPorts, which the player factory hands to
// every controller it makes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "playback/player/PlayerTitle.h"
#include "store/LibraryStore.h"
#include "playback/player/SubtitleLayout.h"
#include "playback/player/ViewGeometry.h"

class PlayerVC;
class PlayerExtras;
namespace media {
class MediaPlayer;
}

namespace player {

// The loopback file server.
class Server {
 public:
  virtual ~Server() = default;
  virtual void start() = 0;
  // Answers (on the main thread) the port when the server serves `path` with
  // status 200, else 0.
  virtual void ensureReady(const std::string& path, std::function<void(int port)> done) = 0;
  // The port the server listens on now (0 when it does not run).
  virtual int port() const = 0;
  virtual void revalidate() = 0;
  // Header lines ("Name: value") every request to the server must carry.
  virtual std::vector<std::string> requestHeaders() const = 0;
};

// Where the loopback server listening on `port` serves the playlist of the
// title `id`.
inline std::string playlistAddress(int port, const std::string& id) {
  return "http://127.0.0.1:" + std::to_string(port) + "/" + store::playlistRequestPath(id);
}

// The library of downloads.
class Library {
 public:
  virtual ~Library() = default;
  // Every item, newest first.
  virtual std::vector<player::Title> items() const = 0;
  // The root folder of the download store.
  virtual std::filesystem::path rootDir() const = 0;
  // Checks the title's files on disk against what was stored, without holding
  // up the main thread, and answers on the main executor. The library itself
  // marks the title as needing repair, or takes the mark away, from what it
  // finds there.
  virtual void checkFiles(const std::string& /*id*/, std::function<void(const FilesReport&)> done) {
    done(FilesReport{});
  }
};

// One entry of a menu given as data; the screen renders it. An entry with
// `submenu` set is a submenu titled `title` holding `children`. A disabled
// entry does nothing when chosen; a keeps-open entry leaves its menu open.
struct MenuAction {
  std::string title;
  std::string symbol;
  bool destructive = false;
  bool checked = false;
  std::function<void()> run;
  std::string subtitle;
  bool disabled = false;
  bool keepsOpen = false;
  bool submenu = false;
  std::vector<MenuAction> children;
};
inline MenuAction makeAction(std::string title, std::string symbol, bool destructive, bool checked,
                             std::function<void()> run) {
  MenuAction a;
  a.title = std::move(title);
  a.symbol = std::move(symbol);
  a.destructive = destructive;
  a.checked = checked;
  a.run = std::move(run);
  return a;
}
struct MenuSpec {
  std::string title;
  std::vector<MenuAction> actions;
};

// A question put to the user.
struct Alert {
  std::string title;
  std::string message;
  std::string cancel;
  std::string confirm;
  std::function<void()> confirmed;
  // Runs when the question is turned down (the cancel button, Esc, closing it).
  std::function<void()> cancelled;
  // Runs when the question goes, whatever the answer (after `confirmed`).
  std::function<void()> closed;
};

// Where the screen's parts are, in the root view's points (all 0 while the
// screen has no size).
struct ScreenGeometry {
  double width = 0, height = 0;
  // The seek bar's left edge and width.
  double seekBarLeft = 0, seekBarWidth = 0;
  // The top bar's bottom edge and the bottom bar's top edge (nullopt: no bars).
  std::optional<double> topBarBottom, bottomBarTop;
  // The subtitle box while it shows.
  std::optional<RectF> subtitle;
};

// The views of the player screen, as the controller drives them.
class Screen {
 public:
  virtual ~Screen() = default;
  virtual void setTitle(const std::string&) {}
  // nullopt hides the error label.
  virtual void setError(const std::optional<std::string>&) {}
  virtual void setSpinner(bool /*running*/) {}
  // Shows the text at full opacity; `opacity` 0 fades it out over 0.25 s.
  virtual void setHud(const std::string& /*text*/, double /*opacity*/) {}
  // Fades the controls in or out (0.2 s in, 0.25 s out).
  virtual void setControlsVisible(bool /*visible*/, bool /*locked*/) {}
  // The seek bar: fraction (NaN keeps the value) and its accessibility value.
  virtual void setSeek(double /*fraction*/, const std::string& /*accessibility*/) {}
  // Current-time label (nullopt keeps it) and duration label.
  virtual void setTimes(const std::optional<std::string>& /*cur*/, const std::string& /*dur*/) {}
  virtual void setPlaySymbol(const std::string&) {}
  virtual void setNextHidden(bool) {}
  virtual void setSkipButton(const std::string& /*title*/, const MenuSpec&) {}
  virtual void setSpeedButton(const std::string& /*title*/, const MenuSpec&) {}
  // The volume button's symbol, the volume bar's value (0 ... 1; kept while
  // the user drags the bar) and its accessibility value.
  virtual void setVolumeUI(const std::string& /*symbol*/, double /*value*/, const std::string& /*accessibility*/) {}
  // Picture brightness: the opacities of the black layer and of the white
  // soft-light layer over the video (0 hides a layer).
  virtual void setVideoTone(double /*dim*/, double /*glow*/) {}
  // The brightness button: symbol, title (empty for none) and menu.
  virtual void setBrightnessButton(const std::string& /*symbol*/, const std::string& /*title*/, const MenuSpec&) {}
  // The subtitles button's title, and whether a plain click opens its menu
  // (otherwise a click toggles the subtitles and a long press opens the menu).
  virtual void setSubtitleButton(const std::string& /*title*/, bool /*menuOnClick*/) {}
  // The subtitles button's menu; an open menu is updated in place.
  virtual void setSubtitleMenu(const MenuSpec&) {}
  // The subtitle box: its text and whether it shows.
  virtual void setSubtitleText(const std::string& /*text*/) {}
  virtual void setSubtitleVisible(bool) {}
  virtual bool subtitleVisible() const { return false; }
  // Places the subtitle box (see player::SubtitleLayout).
  virtual void setSubtitleLayout(const SubtitleLayout&) {}
  // The size of the player's view, and of the subtitle box's text set in a
  // font of `fontPx` pixels when wrapped at `width`.
  virtual SizeF viewSize() const { return {}; }
  virtual SizeF measureSubtitle(const std::string& /*text*/, double /*fontPx*/, double /*width*/) const {
    return {};
  }
  // A question with a cancel and a confirm button; `confirmed` runs on confirm.
  virtual void presentAlert(const Alert&) {}
  virtual void setFullScreenSymbol(bool /*fullScreen*/) {}
  // Whether the video surface shows the main player.
  virtual void attachVideo(bool) {}
  virtual bool pointerOverBars() const { return false; }
  virtual bool volumeBarDragging() const { return false; }
  virtual ScreenGeometry layoutGeometry() const { return {}; }
  // The scrub preview box: shown centred on x (root points) with its time, or
  // hidden (at once, opacity 0).
  virtual void setPreview(bool /*shown*/, double /*centerX*/, const std::string& /*time*/) {}
  // The preview engine whose picture the box shows (null: it is gone; the
  // screen lets go of its surface at once). Once the surface can draw, the
  // screen calls PlayerVC::previewSurfaceReady().
  virtual void setPreviewEngine(media::MediaPlayer*) {}
  virtual void setFillSymbol(const std::string&) {}
  virtual void setPipSymbol(const std::string&) {}
  virtual void setLockSymbol(const std::string&) {}
  // Hides the pointer over the player until it moves.
  virtual void hidePointerUntilMoved() {}
  // Whether the application is the active one.
  virtual bool applicationActive() const { return true; }
};

// The window that shows the player over the application.
class Host {
 public:
  virtual ~Host() = default;
  // Shows the player (building its screen, then viewDidLoad and viewDidAppear).
  // False when there is no window to show it in.
  virtual bool present(const std::shared_ptr<PlayerVC>& vc) = 0;
  // Takes the player off screen (viewWillDisappear, viewDidDisappear).
  virtual void dismiss(PlayerVC& vc) = 0;
  virtual bool isPresented(const PlayerVC& vc) const = 0;
  virtual bool isFullScreen() const { return false; }
  virtual void toggleFullScreen() {}
};

// Picture in picture: the playing picture in a small window of its own that
// stays on top, while the player leaves the screen. The port reports back
// through the player's pip* methods: start → pipWillStart, then pipDidStart
// or pipFailed; the window's restore → pipRestore, then pipDidStop; its
// closing (or stop) → pipDidStop.
class PictureInPicture {
 public:
  virtual ~PictureInPicture() = default;
  // Whether it works here (the button shows only then).
  virtual bool supported() const = 0;
  virtual bool active() const = 0;
  virtual void start(const std::shared_ptr<PlayerVC>& vc) = 0;
  virtual void stop() = 0;
};

// The desktop's media controls and its "now playing" information. A port
// calls the handlers on the thread it receives commands on; the controller's
// handlers hand their work to the main executor and return at once.
struct RemoteCommands {
  std::function<void()> play;
  std::function<void()> pause;
  std::function<void()> togglePlayPause;
  // Moves by this many seconds (forward when positive).
  std::function<void(double seconds)> skip;
  // Jumps to a position in seconds; nullopt when the command carries none.
  std::function<void(std::optional<double> seconds)> changePlaybackPosition;
};

// What the desktop shows about the title playing.
struct NowPlayingInfo {
  std::string id;     // the title's identity (tells titles apart; not shown)
  std::string title;
  double duration = 0;  // seconds
  double elapsed = 0;   // seconds, at the time of publishing
  double rate = 0;      // 0 while paused
};

class NowPlayingPort {
 public:
  virtual ~NowPlayingPort() = default;
  // The step of the skip buttons, in seconds.
  static constexpr double kSkipInterval = 10;
  // Replaces the command handlers (one player at a time).
  virtual void addCommandHandlers(RemoteCommands commands) = 0;
  // Drops every command handler.
  virtual void removeCommandHandlers() = 0;
  virtual void publish(const NowPlayingInfo& info) = 0;
  // Nothing is playing any more.
  virtual void clear() = 0;
};

// Holds off the desktop's idle blanking of the screen while a title plays.
class ScreenAwake {
 public:
  virtual ~ScreenAwake() = default;
  // On: keep the screen on (holding already counts); off: let it blank again.
  virtual void keepAwake(bool on) = 0;
};

class SubtitlePort;

// Makes the media engines of a controller (`preview`: the scrub preview's).
using EngineFactory = std::function<std::unique_ptr<media::MediaPlayer>(bool preview)>;
// Runs its argument on the main thread once the engine factory can make an
// engine without keeping the main thread waiting (see media::EngineSource).
using EnginesReady = std::function<void(std::function<void()>)>;
// Makes the handlers of a controller's menus, adjustments and subtitles.
using ExtrasFactory = std::function<std::unique_ptr<PlayerExtras>(PlayerVC&)>;

// Everything a controller reaches outside itself. The server, the library and
// the engine factory are required; the rest is optional: no host (nothing is
// shown), no extras factory (the minimal handlers), no media controls (nothing
// is published), no picture in picture (not offered), no subtitle port (titles
// have no subtitles). The objects pointed to must outlive their use here; an
// owner that goes first clears its entry.
struct PlayerPorts {
  Host* host = nullptr;
  Server* server = nullptr;
  Library* library = nullptr;
  EngineFactory engines;
  // Null: engines can be made at once.
  EnginesReady enginesReady;
  ExtrasFactory extras;
  NowPlayingPort* nowPlaying = nullptr;
  PictureInPicture* pictureInPicture = nullptr;
  SubtitlePort* subtitles = nullptr;
  ScreenAwake* screenAwake = nullptr;
};

}  // namespace player
