// The player screen (desktop interface): the video surface, the subtitle
// label, the control overlay with its top bar and bottom bar, the HUD, the
// spinner and the error label. It draws what the controller tells it
// (player::Screen) and hands the user's actions to the controller.
// Its methods live in PlayerScreen.cpp (the frame, input and the window host),
// PlayerBottomBar.cpp, PlayerMenus.cpp and PlayerOverlays.cpp.
//
// PlayerWindowHost shows the screen over the application's window, covering
// it, one player at a time; the window's own state is the user's, and the
// keyboard goes back to where it was when the player leaves.
#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <utility>
#include <vector>

#include "playback/player/EnginePrimer.h"
#include "playback/player/PlayerPorts.h"
#include "playback/player/PlayerVC.h"
#include "playback/player/ViewGeometry.h"
#include "playback/screen/ElidedLabel.h"

class QGraphicsOpacityEffect;
class QHBoxLayout;
class QKeyEvent;
class QLabel;
class QMenu;
class QPropertyAnimation;
class QToolButton;
class GradientView;
class PaddedLabel;
class PlayerMpris;
class PipWindow;
class PlayerView;
class ScrubBar;
class ScrubPreviewBox;

namespace player {
class Spinner;
}

class PlayerScreen final : public QWidget, public player::Screen {
  Q_OBJECT
 public:
  // `video`: a surface already drawing the player's engine (back from picture
  // in picture) to take instead of making one.
  PlayerScreen(const std::shared_ptr<PlayerVC>& vc, QWidget* parent, PlayerView* video = nullptr);
  ~PlayerScreen() override;

  // ---- player::Screen
  void setTitle(const std::string& title) override;
  void setError(const std::optional<std::string>& text) override;
  void setSpinner(bool running) override;
  void setFillSymbol(const std::string& symbol) override;
  void setPipSymbol(const std::string& symbol) override;
  void setLockSymbol(const std::string& symbol) override;
  void setHud(const std::string& text, double opacity) override;
  void setControlsVisible(bool visible, bool locked) override;
  void setSeek(double fraction, const std::string& accessibility) override;
  void setTimes(const std::optional<std::string>& cur, const std::string& dur) override;
  void setPlaySymbol(const std::string& symbol) override;
  void setNextHidden(bool hidden) override;
  void setSkipButton(const std::string& title, const player::MenuSpec& menu) override;
  void setSpeedButton(const std::string& title, const player::MenuSpec& menu) override;
  void setVolumeUI(const std::string& symbol, double value, const std::string& accessibility) override;
  void setVideoTone(double dim, double glow) override;
  void setBrightnessButton(const std::string& symbol, const std::string& title, const player::MenuSpec& menu) override;
  void setSubtitleButton(const std::string& title, bool menuOnClick) override;
  void setSubtitleMenu(const player::MenuSpec& menu) override;
  void setSubtitleText(const std::string& text) override;
  void setSubtitleVisible(bool visible) override;
  bool subtitleVisible() const override;
  void setSubtitleLayout(const player::SubtitleLayout& layout) override;
  player::SizeF viewSize() const override;
  player::SizeF measureSubtitle(const std::string& text, double fontPx, double width) const override;
  void presentAlert(const player::Alert& alert) override;
  void setFullScreenSymbol(bool fullScreen) override;
  void attachVideo(bool attached) override;
  bool pointerOverBars() const override;
  bool volumeBarDragging() const override;
  player::ScreenGeometry layoutGeometry() const override;
  void setPreview(bool shown, double centerX, const std::string& time) override;
  void setPreviewEngine(media::MediaPlayer* engine) override;
  void hidePointerUntilMoved() override;
  bool applicationActive() const override;

  // For tests and tools.
  PlayerView* videoView() const { return pv_; }
  // Lets go of the video surface (the caller gives it a new parent at once),
  // or takes one back.
  PlayerView* releaseVideoView();
  void adoptVideoView(PlayerView* view);
  QWidget* topBar() const { return topBar_; }
  QWidget* bottomBar() const { return bottomBar_; }
  QLabel* errorLabel() const;
  QLabel* hudLabel() const;
  ElidedLabel* titleLabel() const { return titleLabel_; }
  QLabel* curLabel() const { return curLabel_; }
  ScrubBar* seekBar() const { return seekBar_; }
  QToolButton* playButton() const { return playBtn_; }
  QToolButton* subtitleButton() const { return ccBtn_; }
  QToolButton* brightnessButton() const { return brightBtn_; }
  QToolButton* speedButton() const { return speedBtn_; }
  QToolButton* skipButton() const { return skipBtn_; }
  QToolButton* fullScreenButton() const { return fullBtn_; }
  // The bottom bar's "More" button: the bar's text buttons that do not fit
  // its width wait in its menu, each as a submenu with the button's menu.
  QToolButton* moreButton() const { return moreBtn_; }

  // The smallest window a player's controls all fit (the "More" menu taking
  // the bar's text buttons), at most `area` (a small screen at a large scale).
  static QSize minimumWindowSize(const QSize& area);
  QLabel* subtitleLabel() const;
  ScrubBar* volumeBar() const { return volBar_; }

  // Renders a menu given as data into `menu`. When the menu already holds
  // entries of the same kinds (an open menu being refreshed), they are updated
  // in place; otherwise the menu is rebuilt.
  static void renderMenu(QMenu* menu, const player::MenuSpec& spec);
  ScrubPreviewBox* previewBox() const { return previewBox_; }
  // Where the controls' fade stands: 1 once they are fully shown, 0 hidden.
  double controlsOpacity() const;
  QToolButton* lockButton() const { return lockBtn_; }
  QToolButton* fillButton() const { return fillBtn_; }
  QToolButton* routeButton() const { return routeBtn_; }

 signals:
  // The title shown in the top bar changed.
  void titleChanged(const QString& title);

 protected:
  void resizeEvent(QResizeEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;
  void focusOutEvent(QFocusEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void wheelEvent(QWheelEvent*) override;
  void leaveEvent(QEvent*) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  // A modal dialog blocks the player's window, or no longer does: the
  // controller hears of it as of a question (once per change).
  void setBlocked(bool blocked);
  bool blocked_ = false;
  // Construction, in layer order (a later layer draws above an earlier one):
  // the subtitle band; the controls overlay that fades, with its gradients;
  // the bottom bar with its controls wired to the controller; the HUD,
  // spinner and error label.
  void buildSubtitleBand();
  void buildControlsOverlay();
  void buildBottomBar();
  void buildMessageLayers();
  QToolButton* button(const char* symbol, int size, const std::string& tip);
  void setSymbol(QToolButton* b, const std::string& symbol, int size);
  void applyMenu(QToolButton* b, const std::string& title, const player::MenuSpec& spec);
  void layoutViews();
  // Fits the bottom bar's text buttons to the bar's width; the ones that do
  // not fit go into the "More" menu.
  void fitBar();
  // The "More" menu's submenu that stands for a text button of the bar, and
  // its rendering (the button's menu, under the button's name).
  QMenu* moreEntry(const QToolButton* b) const;
  void renderMoreEntry(const QToolButton* b, const player::MenuSpec& spec);
  void setOverflow(const std::vector<QToolButton*>& out);
  bool ownsMenu(const QMenu* menu) const;
  // Moves one of the player's menus, as it shows, inside the window when it
  // fits (a submenu stays beside its menu).
  void keepMenuInWindow(QObject* shown);
  // Places the spinner, the HUD and the error label.
  void placeMessages();
  void placeSubtitle();
  // The command of a key event for this screen (none when it is not one of
  // the player's keys or comes from outside the player's window).
  std::optional<player::KeyAction> keyAction(QObject* target, QKeyEvent* e) const;
  // Whether a point of the screen lies over the top or bottom bar while the
  // controls show: at most 8 below the top bar, or from 12 above the bottom bar.
  bool overBars(QPointF p) const;
  // Whether a press at this point lands on a control (or inside one).
  bool onControl(QPointF p) const;

  std::weak_ptr<PlayerVC> vc_;
  PlayerView* pv_ = nullptr;
  PaddedLabel* subLabel_ = nullptr;
  QWidget* overlay_ = nullptr;
  QGraphicsOpacityEffect* overlayFx_ = nullptr;
  QPropertyAnimation* overlayAnim_ = nullptr;
  GradientView* topShade_ = nullptr;
  GradientView* bottomShade_ = nullptr;
  QWidget* topBar_ = nullptr;
  QWidget* bottomBar_ = nullptr;
  QToolButton *closeBtn_ = nullptr, *pipBtn_ = nullptr, *helpBtn_ = nullptr;
  QToolButton *playBtn_ = nullptr, *backBtn_ = nullptr, *fwdBtn_ = nullptr, *nextBtn_ = nullptr;
  QToolButton *volBtn_ = nullptr, *speedBtn_ = nullptr, *skipBtn_ = nullptr, *ccBtn_ = nullptr;
  QToolButton *brightBtn_ = nullptr, *fullBtn_ = nullptr, *moreBtn_ = nullptr;
  // The text buttons in the "More" menu (in the bar's order), and the menu's
  // submenu for each text button.
  std::vector<QToolButton*> overflow_;
  std::vector<std::pair<QToolButton*, QMenu*>> moreEntries_;
  QHBoxLayout *barLeft_ = nullptr, *barRight_ = nullptr;
  QToolButton *fillBtn_ = nullptr, *lockBtn_ = nullptr, *routeBtn_ = nullptr;
  QGraphicsOpacityEffect* lockFx_ = nullptr;
  QPropertyAnimation* lockAnim_ = nullptr;
  std::unique_ptr<player::PointerGestures> gestures_;
  ScrubBar* seekBar_ = nullptr;
  ScrubBar* volBar_ = nullptr;
  ElidedLabel* titleLabel_ = nullptr;
  QLabel *curLabel_ = nullptr, *durLabel_ = nullptr;
  PaddedLabel* hud_ = nullptr;
  QGraphicsOpacityEffect* hudFx_ = nullptr;
  QPropertyAnimation* hudAnim_ = nullptr;
  player::Spinner* spinner_ = nullptr;
  PaddedLabel* errorLabel_ = nullptr;
  ScrubPreviewBox* previewBox_ = nullptr;
  player::SubtitleLayout subLayout_;
};

// The player's symbol images, drawn in white at a point size.
QIcon playerSymbolIcon(const std::string& name, int pointSize);

// Shows players over a top-level window. The player covers the window and
// leaves its state alone: full screen comes and goes only when the user asks
// (the toggle), and when the player leaves, the window gets back the full
// screen and maximised state it had before the player came, and its title,
// which names the playing title meanwhile ("<title> — <application>"). The
// keyboard goes back to the control that had it before play; a web page gets
// it back as it lost it, with its own focused element, never moved on to its
// first field as a Tab would.
namespace media {
class EngineSource;
}

class PlayerWindowHost final : public QObject, public player::Host {
  Q_OBJECT
 public:
  // Shows the players `players` makes, playing in engines from `engines`
  // (which outlives this). `silent`: engines without audio output (tests on
  // machines without sound).
  PlayerWindowHost(QWidget* window, player::PlayerFactory& players, media::EngineSource& engines,
                   bool silent = false);
  ~PlayerWindowHost() override;

  // Makes this the host, engine source, media controls (the desktop's MPRIS
  // service on the session bus) and picture in picture in the factory's
  // ports; all but the engines are cleared again when this goes.
  void install();

  // Makes one player screen unseen and lets it go again (once the engine
  // plugin is open, when nothing plays): the first play then finds the
  // screen's widget classes, style sheets and fonts ready, as a later one does.
  // In a shown window the screen is also shown, small, under the rest of the
  // window and out of reach of the user, until its first frame is drawn, so
  // that the window's composition of a video surface is set up too. Then the
  // engine is primed on a stored title (see EnginePrimer). A player's engine
  // made meanwhile ends both first.
  void warmUp();
  // Whether what `warmUp` began is still on.
  bool warmingUp() const { return warm_ || primer_.running(); }

  bool present(const std::shared_ptr<PlayerVC>& vc) override;
  void dismiss(PlayerVC& vc) override;
  bool isPresented(const PlayerVC& vc) const override;
  bool isFullScreen() const override;
  void toggleFullScreen() override;

  PlayerScreen* screen() const { return screen_; }
  PipWindow* pip() const { return pip_.get(); }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void showTitle(const QString& title);
  // Gives the keyboard back to what had it before play, or else to the first
  // control of the window outside the player, before the screen hides (a
  // hidden focus widget would pass the focus on as a Tab does).
  void giveBackFocus(QWidget* leaving);
  // The warm-up's screen drawn (or given up on): it goes, the primer starts.
  void warmUpDrawn();
  // Ends what `warmUp` runs.
  void endWarmUp();

  static constexpr int kWarmUpSide = 64;
  static constexpr int kWarmUpLimitMs = 2000;

  QPointer<QWidget> window_;
  player::PlayerFactory& players_;
  media::EngineSource& engines_;
  bool silent_;
  QPointer<PlayerScreen> screen_;
  std::shared_ptr<PlayerVC> shown_;
  // The warm-up's screen and its controller, which outlives it.
  QPointer<PlayerScreen> warm_;
  std::shared_ptr<PlayerVC> warmVc_;
  QTimer warmEnd_;
  bool makingWarmUp_ = false;
  player::EnginePrimer primer_;
  // The window as it was before the player came (kept while one player
  // replaces another).
  Qt::WindowStates stateBefore_;
  QString titleBefore_;
  QPointer<QWidget> focusBefore_;
  std::unique_ptr<PlayerMpris> mpris_;
  std::unique_ptr<PipWindow> pip_;
};
