// The preview box's own video surface for the preview engine, its time label and its frame.
#include "playback/screen/ScrubPreviewBox.h"

#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include "playback/screen/PaddedLabel.h"
#include "playback/screen/PlayerView.h"

ScrubPreviewBox::ScrubPreviewBox(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFixedSize(kWidth, kHeight);
  label_ = new PaddedLabel(this);
  label_->setInset(QMargins(6, 2, 6, 2));
  label_->setStyleSheet("color: white; background: rgba(0,0,0,153); border-radius: 4px;"
                        " font-family: 'DejaVu Sans Mono', monospace; font-size: 13px; font-weight: 600;");
  label_->setAlignment(Qt::AlignCenter);
  hide();
}

void ScrubPreviewBox::setEngine(media::MediaPlayer* engine, std::function<void()> ready) {
  // The surface holds the engine's render context: it goes before the engine.
  delete surface_;
  surface_ = nullptr;
  pictured_ = false;
  update();
  if (!engine) return;
  surface_ = new PlayerView(engine, this);
  surface_->lower();
  // The box and its picture come together.
  surface_->onPicture = [this] {
    pictured_ = true;
    placeSurface();
    update();
  };
  placeSurface();
  if (surface_->ready()) {
    QTimer::singleShot(0, this, ready);
  } else {
    surface_->onReady = std::move(ready);
  }
  surface_->show();
}

void ScrubPreviewBox::placeSurface() {
  if (!surface_) return;
  if (pictured_) {
    surface_->setGeometry(2, 2, width() - 4, height() - 4);
    return;
  }
  // Until its first picture the surface only has to be on screen (it sets up
  // its drawing and takes the engine's frames only there): one point, behind
  // the time.
  surface_->setGeometry(QRect(label_->geometry().center(), QSize(1, 1)));
}

void ScrubPreviewBox::setTime(const QString& text) {
  label_->setText(text);
  layoutParts();
}

QString ScrubPreviewBox::time() const { return label_->text(); }

void ScrubPreviewBox::layoutParts() {
  label_->adjustSize();
  label_->move((width() - label_->width()) / 2, height() - 6 - label_->height());
  label_->raise();
  placeSurface();
}

void ScrubPreviewBox::resizeEvent(QResizeEvent*) { layoutParts(); }

void ScrubPreviewBox::paintEvent(QPaintEvent*) {
  // No picture yet: the time alone, over the video.
  if (!pictured_) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 8, 8);
  p.fillPath(path, Qt::black);
  p.setPen(QPen(QColor(255, 255, 255, 217), 1.5));
  p.drawPath(path);
}
