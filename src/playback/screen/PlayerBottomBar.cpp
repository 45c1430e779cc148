// The player screen's bottom bar: time row, seek and volume bars, playback controls, fitted text buttons.
#include "playback/screen/PlayerScreen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "playback/screen/BarFit.h"
#include "playback/screen/PlayerScreenParts.h"
#include "playback/screen/ScrubBar.h"
#include "playback/screen/ScrubPreviewBox.h"
#include "platform/Shared.h"

using playerui::onController;
using playerui::q;
using namespace playerui;  // the bar's measures

// Creates the bottom bar's widgets and wires them to the controller, then keeps the bar current
// and fitted to the window's width. Input goes out through handlers that reach the controller by
// the weak vc_; its state comes back through the setters, which write straight to the widgets, so
// this has to run before them. Whatever changes a text button's label or shows the next-episode
// button ends in fitBar. That measures the row, picks the text buttons that must leave and hands
// them to setOverflow, which hides them and lists their twin submenus under "More".
void PlayerScreen::buildBottomBar() {
  // Bottom bar: the time row above the controls row.
  bottomBar_ = new QWidget(overlay_);
  auto* bottom = new QVBoxLayout(bottomBar_);
  bottom->setContentsMargins(0, 0, 0, 0);
  bottom->setSpacing(6);
  auto* timeRow = new QHBoxLayout();
  timeRow->setSpacing(10);
  auto timeLabel = [this] {
    auto* l = new QLabel("0:00", bottomBar_);
    l->setStyleSheet("color: white; font-size: 13px; font-weight: 500;");
    l->setFont(QFont("DejaVu Sans Mono"));
    l->setStyleSheet("color: white; font-family: 'DejaVu Sans Mono', monospace; font-size: 13px;");
    l->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    return l;
  };
  curLabel_ = timeLabel();
  durLabel_ = timeLabel();
  seekBar_ = new ScrubBar(bottomBar_);
  timeRow->addWidget(curLabel_);
  // The stretch of 1 gives the seek bar all the width the two labels leave. Their size policy is
  // Fixed, so a longer time text narrows the bar and is not cut itself.
  timeRow->addWidget(seekBar_, 1);
  timeRow->addWidget(durLabel_);
  bottom->addLayout(timeRow);

  playBtn_ = button("pause.fill", 22, L("播放 / 暂停（空格）", "Play / Pause (Space)"));
  backBtn_ = button("gobackward.10", 20, L("后退 10 秒（←）", "Back 10s (←)"));
  fwdBtn_ = button("goforward.10", 20, L("快进 10 秒（→）", "Forward 10s (→)"));
  nextBtn_ = button("forward.end.fill", 18, L("下一集（N）", "Next episode (N)"));
  // Stays hidden until setNextHidden(false).
  nextBtn_->hide();
  volBtn_ = button("speaker.wave.3.fill", 17, L("静音（M）", "Mute (M)"));
  volBar_ = new ScrubBar(bottomBar_);
  volBar_->setFillColor(Qt::white);
  volBar_->setFixedSize(kVolumeBarWidth, 28);
  volBar_->setToolTip(q(L("音量（↑ ↓ / 滚轮）", "Volume (↑ ↓ / scroll)")));
  volBar_->setAccessibleName(q(L("音量", "Volume")));
  auto textButton = [this](const std::string& tip) {
    auto* b = new QToolButton(bottomBar_);
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoRaise(true);
    b->setStyleSheet("QToolButton { color: white; font-size: 15px; font-weight: 600; border: none; }"
                     "QToolButton::menu-indicator { image: none; }");
    b->setToolTip(q(tip));
    b->setPopupMode(QToolButton::InstantPopup);
    return b;
  };
  speedBtn_ = textButton(L("播放速度（[ ]）", "Playback speed ([ ])"));
  skipBtn_ = textButton(L("自动跳过片头片尾", "Skip intro / outro automatically"));
  ccBtn_ = textButton(L("字幕（C）", "Subtitles (C)"));
  barfit::setLabel(ccBtn_, q(L("字幕", "Subtitles")));
  brightBtn_ = textButton(L("画面亮度（⇧↑ ⇧↓）", "Picture brightness (⇧↑ ⇧↓)"));
  brightBtn_->setIcon(playerSymbolIcon("sun.max", 18));
  brightBtn_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  // setStyleSheet replaces the whole sheet, so the font rule is appended to what textButton set;
  // passed alone it would drop the colour and the hidden menu arrow.
  brightBtn_->setStyleSheet(brightBtn_->styleSheet() + "QToolButton { font-family: 'DejaVu Sans Mono', monospace; }");
  fullBtn_ = button("arrow.up.left.and.arrow.down.right", 17, L("全屏（F / 双击画面）", "Full screen (F / double-click)"));
  moreBtn_ = button("ellipsis", 17, L("更多", "More"));
  moreBtn_->setAccessibleName(q(L("更多", "More")));
  moreBtn_->setPopupMode(QToolButton::InstantPopup);
  moreBtn_->setStyleSheet(moreBtn_->styleSheet() + "QToolButton::menu-indicator { image: none; }");
  // The menu starts empty and setOverflow fills it. It has to exist before the loop below, which
  // makes each entry a child of it.
  moreBtn_->setMenu(new QMenu(moreBtn_));
  moreBtn_->hide();
  fillBtn_ = button("arrow.up.left.and.arrow.down.right", 18, L("铺满屏幕 / 完整画面", "Fill screen / Fit to screen"));
  volBtn_->setAccessibleName(q(L("静音", "Mute")));
  fullBtn_->setAccessibleName(q(L("全屏", "Full screen")));
  brightBtn_->setAccessibleName(q(L("画面亮度", "Picture brightness")));

  auto* controls = new QHBoxLayout();
  controls->setSpacing(kRowSpacing);
  auto* left = new QHBoxLayout();
  left->setSpacing(kLeftSpacing);
  for (QWidget* w : std::initializer_list<QWidget*>{playBtn_, backBtn_, fwdBtn_, nextBtn_, volBtn_}) left->addWidget(w);
  // The layout already puts kLeftSpacing between the mute button and the volume bar, so only the
  // difference is added to reach kVolumeGap. minimumWindowSize counts the gap the same way.
  left->addSpacing(kVolumeGap - kLeftSpacing);
  left->addWidget(volBar_);
  auto* right = new QHBoxLayout();
  right->setSpacing(kRightSpacing);
  for (QWidget* w : std::initializer_list<QWidget*>{speedBtn_, skipBtn_, ccBtn_, brightBtn_, fillBtn_, moreBtn_, fullBtn_})
    right->addWidget(w);
  controls->addLayout(left);
  controls->addStretch(1);
  controls->addLayout(right);
  // Kept for fitBar, which returns early while barLeft_ is null, so a call that comes before the
  // groups exist does nothing.
  barLeft_ = left;
  barRight_ = right;
  auto* controlsRow = new QWidget(bottomBar_);
  controlsRow->setFixedHeight(36);
  controlsRow->setLayout(controls);
  controls->setContentsMargins(0, 0, 0, 0);
  bottom->addWidget(controlsRow);
  // The icon buttons have one width, so the window's smallest size is known
  // before any player shows (minimumWindowSize).
  for (QWidget* w : std::initializer_list<QWidget*>{playBtn_, backBtn_, fwdBtn_, nextBtn_, volBtn_, moreBtn_, fullBtn_})
    w->setFixedWidth(kBarIconWidth);
  // Neither layout shows fit/fill (nor the screen lock).
  fillBtn_->setVisible(false);

  // Wiring: each handler reaches the controller through a weak reference.
  connect(playBtn_, &QToolButton::clicked, this, onController(vc_, [](PlayerVC& s) { s.playButton(); }));
  connect(backBtn_, &QToolButton::clicked, this, onController(vc_, [](PlayerVC& s) { s.skip(-10); }));
  connect(fwdBtn_, &QToolButton::clicked, this, onController(vc_, [](PlayerVC& s) { s.skip(10); }));
  connect(nextBtn_, &QToolButton::clicked, this, onController(vc_, [](PlayerVC& s) { s.nextButton(); }));
  connect(volBtn_, &QToolButton::clicked, this, onController(vc_, [](PlayerVC& s) { s.extras().toggleMute(); }));
  connect(fullBtn_, &QToolButton::clicked, this, onController(vc_, [](PlayerVC& s) { s.extras().toggleFullScreen(); }));
  // The subtitles button: a click toggles the subtitles or opens the menu (as
  // the controller decides); a long press always opens the menu, rebuilt as
  // it opens.
  connect(ccBtn_, &QToolButton::clicked, this, onController(vc_, [](PlayerVC& s) { s.extras().toggleSubsQuick(); }));
  ccBtn_->setMenu(new QMenu(ccBtn_));
  connect(ccBtn_->menu(), &QMenu::aboutToShow, this, onController(vc_, [](PlayerVC& s) { s.extras().rebuildCCMenu(); }));
  connect(fillBtn_, &QToolButton::clicked, this, onController(vc_, [](PlayerVC& s) { s.toggleFill(); }));
  skipBtn_->setMenu(new QMenu(skipBtn_));
  connect(skipBtn_->menu(), &QMenu::aboutToShow, this, onController(vc_, [](PlayerVC& s) { s.rebuildSkipMenu(); }));
  // The "More" menu's submenus show the same menus as the buttons they stand
  // for (rendered into both), rebuilt as they open where the button's is.
  for (QToolButton* b : {speedBtn_, skipBtn_, ccBtn_, brightBtn_}) {
    auto* entry = new QMenu(moreBtn_->menu());
    entry->setTitle(b->toolTip());
    // The pairs are stored in the bar's order, and setOverflow lists the entries of "More" by
    // walking them, whatever order the buttons left in.
    moreEntries_.emplace_back(b, entry);
  }
  connect(moreEntry(ccBtn_), &QMenu::aboutToShow, this,
          onController(vc_, [](PlayerVC& s) { s.extras().rebuildCCMenu(); }));
  connect(moreEntry(skipBtn_), &QMenu::aboutToShow, this, onController(vc_, [](PlayerVC& s) { s.rebuildSkipMenu(); }));
  // Its entries change only while it is closed.
  connect(moreBtn_->menu(), &QMenu::aboutToHide, this, [this] { QTimer::singleShot(0, this, [this] { fitBar(); }); });
  // The cast carries the phase over by number, so ScrubBar::Phase and player::ScrubPhase must give
  // equal values to the same phases. Once the controller is gone, lock() gives null and the drag
  // has no effect.
  seekBar_->onScrub = [w = vc_](ScrubBar::Phase ph, double f) {
    if (auto s = w.lock()) s->seekBarScrub(static_cast<player::ScrubPhase>(ph), f);
  };
  seekBar_->setOnHover([w = vc_](bool inside, double x) {
    if (auto s = w.lock()) s->seekBarHover(inside, x);
  });
  // One step is ten seconds, with the sign giving the direction: a step of -1 calls skip(-10).
  seekBar_->onAccessibilityStep = [w = vc_](int step) {
    if (auto s = w.lock()) s->skip(10.0 * step);
  };
  // One step is a tenth of the volume range, counted from the player's present volume: +1 at 0.5
  // asks for 0.6.
  volBar_->onAccessibilityStep = [w = vc_](int step) {
    if (auto s = w.lock()) s->extras().setVolume(s->player().volume() + 0.1f * static_cast<float>(step), 0.05f);
  };
  volBar_->onScrub = [w = vc_](ScrubBar::Phase ph, double f) {
    if (auto s = w.lock()) s->volumeBarScrub(static_cast<player::ScrubPhase>(ph), f);
  };
}

// Works in two passes: first it decides at the narrowest widths which text buttons stay, then
// barfit::fit shares the width really left among those. It may be called at any time and as often
// as needed, since it starts again from all four text buttons on each call.
void PlayerScreen::fitBar() {
  if (!barLeft_) return;
  // The text buttons get what the row leaves: the left group, the other
  // buttons on the right and the spacings. When they do not fit even at
  // their narrowest, they go into the "More" menu one by one, the ones used
  // least first, until the rest fit.
  const std::vector<QToolButton*> texts{speedBtn_, skipBtn_, ccBtn_, brightBtn_};
  const std::vector<QToolButton*> leaving{skipBtn_, brightBtn_, speedBtn_, ccBtn_};
  int others = 0, shownOthers = 0;
  for (int i = 0; i < barRight_->count(); ++i) {
    QWidget* w = barRight_->itemAt(i)->widget();
    // The "More" button is left out here because need() adds it only when something has left the
    // bar.
    if (!w || w == moreBtn_ || w->isHidden() || std::find(texts.begin(), texts.end(), w) != texts.end()) continue;
    ++shownOthers;
    // The larger of the two, as setFixedWidth shows up in the minimum width and not in the size
    // hint.
    others += std::max(w->sizeHint().width(), w->minimumWidth());
  }
  // Can be negative in a very narrow window; need() is then always larger and all four text
  // buttons leave.
  const int room = std::max(width() - 2 * kBarMargin, 0) - barLeft_->sizeHint().width() - kRowSpacing;
  std::vector<int> narrowest;
  for (QToolButton* b : texts) narrowest.push_back(barfit::minimumWidth(b));
  std::vector<QToolButton*> out;
  auto need = [&] {
    int w = others, items = shownOthers;
    for (size_t i = 0; i < texts.size(); ++i)
      if (std::find(out.begin(), out.end(), texts[i]) == out.end()) {
        w += narrowest[i];
        ++items;
      }
    // The first button to leave brings in "More" with its own width and gap, so the row gains less
    // than that button's width. This is why the sum is made again after each one.
    if (!out.empty()) {
      w += kBarIconWidth;
      ++items;
    }
    return w + barRight_->spacing() * std::max(items - 1, 0);
  };
  // For example, with room 300, one other button of 36, four texts of at least 60, spacing 10 and
  // kBarIconWidth 36: need() is 36 + 240 + 40 = 316, too much. Without skipBtn_ it is 36 + 180 +
  // 36 + 40 = 292, so the loop stops with one button out.
  for (QToolButton* b : leaving) {
    if (need() <= room) break;
    out.push_back(b);
  }
  // An open "More" menu keeps its entries; the bar fits again when it closes.
  if (moreBtn_->menu()->isVisible()) out = overflow_;
  setOverflow(out);
  std::vector<QToolButton*> kept;
  for (QToolButton* b : texts)
    if (std::find(out.begin(), out.end(), b) == out.end()) kept.push_back(b);
  // Counted again from the final list, which an open "More" menu may have replaced. In the example
  // above there are 5 items, so the three kept texts share 300 - 36 - 36 - 40 = 188.
  const int items = shownOthers + static_cast<int>(kept.size()) + (out.empty() ? 0 : 1);
  barfit::fit(kept, room - others - (out.empty() ? 0 : kBarIconWidth) - barRight_->spacing() * std::max(items - 1, 0));
}

// Uses constants only, so no bar has to be built first. The counts repeat what buildBottomBar lays
// out: an icon button added to the left group, or one on the right that cannot move into "More",
// has to be counted here too. An area smaller than the result caps each side separately.
QSize PlayerScreen::minimumWindowSize(const QSize& area) {
  // The bottom bar at its narrowest: its margins, the left group (five icon
  // buttons, next episode counted, and the volume bar), and on the right the
  // "More" and full-screen buttons. The top bar needs less.
  const int left = 5 * kBarIconWidth + 4 * kLeftSpacing + kVolumeGap + kVolumeBarWidth;
  const int width = 2 * kBarMargin + left + kRowSpacing + kBarIconWidth + kRightSpacing + kBarIconWidth;
  return QSize(width, kMinimumScreenHeight).boundedTo(area);
}

// Null for a button without a pair in moreEntries_; renderMoreEntry relies on that to skip it.
QMenu* PlayerScreen::moreEntry(const QToolButton* b) const {
  for (const auto& [button, entry] : moreEntries_)
    if (button == b) return entry;
  return nullptr;
}

// Sets the buttons' visibility on every call but rebuilds the menu only when the list differs from
// overflow_. The comparison depends on order, which holds because fitBar adds buttons in one fixed
// order or passes overflow_ itself.
void PlayerScreen::setOverflow(const std::vector<QToolButton*>& out) {
  QMenu* more = moreBtn_->menu();
  for (const auto& [button, entry] : moreEntries_) {
    const bool gone = std::find(out.begin(), out.end(), button) != out.end();
    button->setVisible(!gone);
  }
  if (out == overflow_) return;
  // The entries in the bar's order.
  std::vector<QToolButton*> ordered;
  for (const auto& [button, entry] : moreEntries_)
    if (std::find(out.begin(), out.end(), button) != out.end()) ordered.push_back(button);
  overflow_ = out;
  // removeAction only detaches: the submenus stay children of the "More" menu, with their
  // contents, and can be added again later.
  for (QAction* a : more->actions()) more->removeAction(a);
  for (QToolButton* b : ordered) more->addMenu(moreEntry(b));
  moreBtn_->setVisible(!out.empty());
}

// A fraction that is not finite, as from dividing by an unknown duration, leaves the bar where it
// is. During a drag the user's position stands too, while the description is still updated.
void PlayerScreen::setSeek(double fraction, const std::string& accessibility) {
  if (std::isfinite(fraction) && !seekBar_->isScrubbing()) seekBar_->setValue(fraction);
  seekBar_->setAccessibleDescription(q(accessibility));
}

// Without a value for cur the current-time label keeps its text; the duration is set either way.
void PlayerScreen::setTimes(const std::optional<std::string>& cur, const std::string& dur) {
  if (cur) curLabel_->setText(q(*cur));
  durLabel_->setText(q(dur));
}

// The icon sizes here and in the other symbol setters repeat those in buildBottomBar; a different
// number would make the icon change size with its first update.
void PlayerScreen::setPlaySymbol(const std::string& symbol) { setSymbol(playBtn_, symbol, 22); }
void PlayerScreen::setFillSymbol(const std::string& symbol) { setSymbol(fillBtn_, symbol, 18); }
void PlayerScreen::setNextHidden(bool hidden) {
  nextBtn_->setVisible(!hidden);
  // The next-episode button counts in the left group's size hint, so showing it takes room from
  // the text buttons and hiding it gives room back.
  fitBar();
}
// applyMenu sets the label, fits the bar again, and renders the menu into both the button's own
// menu and its entry under "More".
void PlayerScreen::setSkipButton(const std::string& title, const player::MenuSpec& menu) {
  applyMenu(skipBtn_, title, menu);
}
void PlayerScreen::setSpeedButton(const std::string& title, const player::MenuSpec& menu) {
  applyMenu(speedBtn_, title, menu);
}

void PlayerScreen::setVolumeUI(const std::string& symbol, double value, const std::string& accessibility) {
  setSymbol(volBtn_, symbol, 17);
  // A drag in progress keeps its own value, so a volume report cannot pull the handle from under
  // the pointer.
  if (!volBar_->isScrubbing()) volBar_->setValue(value);
  volBar_->setAccessibleDescription(q(accessibility));
}

void PlayerScreen::setBrightnessButton(const std::string& symbol, const std::string& title,
                                       const player::MenuSpec& menu) {
  // The icon is changed before applyMenu, whose call to fitBar then works with the new one in
  // place.
  setSymbol(brightBtn_, symbol, 18);
  applyMenu(brightBtn_, title, menu);
}

void PlayerScreen::setSubtitleButton(const std::string& title, bool menuOnClick) {
  barfit::setLabel(ccBtn_, q(title));
  fitBar();
  // With InstantPopup a press opens the menu straight away. With DelayedPopup a click reaches
  // toggleSubsQuick and only holding the button opens the menu.
  ccBtn_->setPopupMode(menuOnClick ? QToolButton::InstantPopup : QToolButton::DelayedPopup);
}

// Fills the menu and its twin under "More" but leaves the label alone, so the bar need not be
// fitted again.
void PlayerScreen::setSubtitleMenu(const player::MenuSpec& menu) {
  renderMenu(ccBtn_->menu(), menu);
  renderMoreEntry(ccBtn_, menu);
}

void PlayerScreen::setFullScreenSymbol(bool fullScreen) {
  setSymbol(fullBtn_, fullScreen ? "arrow.down.right.and.arrow.up.left" : "arrow.up.left.and.arrow.down.right", 17);
}

bool PlayerScreen::volumeBarDragging() const { return volBar_->isScrubbing(); }

void PlayerScreen::setPreview(bool shown, double centerX, const std::string& time) {
  if (!shown) {
    previewBox_->hide();
    return;
  }
  // Centred on x, its bottom 8 points above the seek bar.
  int top = seekBar_->mapTo(this, QPoint(0, 0)).y() - 8 - ScrubPreviewBox::kHeight;
  // The half width is taken as a double and rounded once at the end: a box 161 wide centred on
  // 300.0 would go to lround(219.5) = 220.
  previewBox_->move(static_cast<int>(std::lround(centerX - ScrubPreviewBox::kWidth / 2.0)), top);
  previewBox_->setTime(q(time));
  previewBox_->show();
}

// The preview box gets only an engine that draws video; any other is passed on as null. The ready
// callback holds the controller weakly, so it may come after the player has closed.
void PlayerScreen::setPreviewEngine(media::MediaPlayer* engine) {
  const bool draws = engine && engine->drawsVideo();
  previewBox_->setEngine(draws ? engine : nullptr, [w = vc_] {
    if (auto s = w.lock()) s->previewSurfaceReady();
  });
  // An engine that draws nothing was not given to the box, so readiness is reported here at once.
  // A null engine means there is no preview, and this branch reports nothing.
  if (engine && !draws) {
    if (auto s = vc_.lock()) s->previewSurfaceReady();
  }
}
