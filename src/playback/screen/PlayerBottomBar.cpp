// The player screen's bottom bar: time row, seek and volume bars, playback controls, fitted text buttons.
#include "playback/screen/PlayerScreen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "playback/screen/BarFit.h"
#include "playback/engine/MpvPlayer.h"
#include "playback/screen/PlayerScreenParts.h"
#include "playback/screen/ScrubBar.h"
#include "playback/screen/ScrubPreviewBox.h"
#include "platform/Shared.h"

using playerui::onController;
using playerui::q;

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
  timeRow->addWidget(seekBar_, 1);
  timeRow->addWidget(durLabel_);
  bottom->addLayout(timeRow);

  playBtn_ = button("pause.fill", 22, L("播放 / 暂停（空格）", "Play / Pause (Space)"));
  backBtn_ = button("gobackward.10", 20, L("后退 10 秒（←）", "Back 10s (←)"));
  fwdBtn_ = button("goforward.10", 20, L("快进 10 秒（→）", "Forward 10s (→)"));
  nextBtn_ = button("forward.end.fill", 18, L("下一集（N）", "Next episode (N)"));
  nextBtn_->hide();
  volBtn_ = button("speaker.wave.3.fill", 17, L("静音（M）", "Mute (M)"));
  volBar_ = new ScrubBar(bottomBar_);
  volBar_->setFillColor(Qt::white);
  volBar_->setFixedSize(84, 28);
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
  brightBtn_->setStyleSheet(brightBtn_->styleSheet() + "QToolButton { font-family: 'DejaVu Sans Mono', monospace; }");
  fullBtn_ = button("arrow.up.left.and.arrow.down.right", 17, L("全屏（F / 双击画面）", "Full screen (F / double-click)"));
  fillBtn_ = button("arrow.up.left.and.arrow.down.right", 18, L("铺满屏幕 / 完整画面", "Fill screen / Fit to screen"));
  volBtn_->setAccessibleName(q(L("静音", "Mute")));
  fullBtn_->setAccessibleName(q(L("全屏", "Full screen")));
  brightBtn_->setAccessibleName(q(L("画面亮度", "Picture brightness")));

  auto* controls = new QHBoxLayout();
  controls->setSpacing(12);
  auto* left = new QHBoxLayout();
  left->setSpacing(18);
  for (QWidget* w : std::initializer_list<QWidget*>{playBtn_, backBtn_, fwdBtn_, nextBtn_, volBtn_}) left->addWidget(w);
  left->addSpacing(-12);
  left->addWidget(volBar_);
  auto* right = new QHBoxLayout();
  right->setSpacing(20);
  for (QWidget* w : std::initializer_list<QWidget*>{speedBtn_, skipBtn_, ccBtn_, brightBtn_, fillBtn_, fullBtn_}) right->addWidget(w);
  controls->addLayout(left);
  controls->addStretch(1);
  controls->addLayout(right);
  barLeft_ = left;
  barRight_ = right;
  auto* controlsRow = new QWidget(bottomBar_);
  controlsRow->setFixedHeight(36);
  controlsRow->setLayout(controls);
  controls->setContentsMargins(0, 0, 0, 0);
  bottom->addWidget(controlsRow);
  for (QWidget* w : std::initializer_list<QWidget*>{playBtn_, volBtn_}) w->setFixedWidth(32);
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
  seekBar_->onScrub = [w = vc_](ScrubBar::Phase ph, double f) {
    if (auto s = w.lock()) s->seekBarScrub(static_cast<player::ScrubPhase>(ph), f);
  };
  seekBar_->setOnHover([w = vc_](bool inside, double x) {
    if (auto s = w.lock()) s->seekBarHover(inside, x);
  });
  seekBar_->onAccessibilityStep = [w = vc_](int step) {
    if (auto s = w.lock()) s->skip(10.0 * step);
  };
  volBar_->onAccessibilityStep = [w = vc_](int step) {
    if (auto s = w.lock()) s->extras().setVolume(s->player().volume() + 0.1f * static_cast<float>(step), 0.05f);
  };
  volBar_->onScrub = [w = vc_](ScrubBar::Phase ph, double f) {
    if (auto s = w.lock()) s->volumeBarScrub(static_cast<player::ScrubPhase>(ph), f);
  };
}

void PlayerScreen::fitBar() {
  if (!barLeft_) return;
  // The text buttons get what the row leaves: the left group, the other
  // buttons on the right and the spacings.
  const std::vector<QToolButton*> texts{speedBtn_, skipBtn_, ccBtn_, brightBtn_};
  int others = 0, shown = 0;
  for (int i = 0; i < barRight_->count(); ++i) {
    QWidget* w = barRight_->itemAt(i)->widget();
    if (!w || w->isHidden()) continue;
    ++shown;
    if (std::find(texts.begin(), texts.end(), w) == texts.end()) others += w->sizeHint().width();
  }
  const int room = std::max(width() - 32, 0) - barLeft_->sizeHint().width() - 12 - others -
                   barRight_->spacing() * std::max(shown - 1, 0);
  barfit::fit(texts, room);
}

void PlayerScreen::setSeek(double fraction, const std::string& accessibility) {
  if (std::isfinite(fraction) && !seekBar_->isScrubbing()) seekBar_->setValue(fraction);
  seekBar_->setAccessibleDescription(q(accessibility));
}

void PlayerScreen::setTimes(const std::optional<std::string>& cur, const std::string& dur) {
  if (cur) curLabel_->setText(q(*cur));
  durLabel_->setText(q(dur));
}

void PlayerScreen::setPlaySymbol(const std::string& symbol) { setSymbol(playBtn_, symbol, 22); }
void PlayerScreen::setFillSymbol(const std::string& symbol) { setSymbol(fillBtn_, symbol, 18); }
void PlayerScreen::setNextHidden(bool hidden) {
  nextBtn_->setVisible(!hidden);
  fitBar();
}
void PlayerScreen::setSkipButton(const std::string& title, const player::MenuSpec& menu) {
  applyMenu(skipBtn_, title, menu);
}
void PlayerScreen::setSpeedButton(const std::string& title, const player::MenuSpec& menu) {
  applyMenu(speedBtn_, title, menu);
}

void PlayerScreen::setVolumeUI(const std::string& symbol, double value, const std::string& accessibility) {
  setSymbol(volBtn_, symbol, 17);
  if (!volBar_->isScrubbing()) volBar_->setValue(value);
  volBar_->setAccessibleDescription(q(accessibility));
}

void PlayerScreen::setBrightnessButton(const std::string& symbol, const std::string& title,
                                       const player::MenuSpec& menu) {
  setSymbol(brightBtn_, symbol, 18);
  applyMenu(brightBtn_, title, menu);
}

void PlayerScreen::setSubtitleButton(const std::string& title, bool menuOnClick) {
  barfit::setLabel(ccBtn_, q(title));
  fitBar();
  ccBtn_->setPopupMode(menuOnClick ? QToolButton::InstantPopup : QToolButton::DelayedPopup);
}

void PlayerScreen::setSubtitleMenu(const player::MenuSpec& menu) { renderMenu(ccBtn_->menu(), menu); }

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
  previewBox_->move(static_cast<int>(std::lround(centerX - ScrubPreviewBox::kWidth / 2.0)), top);
  previewBox_->setTime(q(time));
  previewBox_->show();
}

void PlayerScreen::setPreviewEngine(media::MediaPlayer* engine) {
  auto* mpv = dynamic_cast<MpvPlayer*>(engine);
  previewBox_->setEngine(mpv ? mpv->handle() : nullptr, [w = vc_] {
    if (auto s = w.lock()) s->previewSurfaceReady();
  });
  if (engine && !mpv) {
    if (auto s = vc_.lock()) s->previewSurfaceReady();
  }
}
