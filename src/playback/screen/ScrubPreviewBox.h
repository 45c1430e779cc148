// The scrub preview box over the seek bar: 240 by 135 points, black with a
// thin light border and rounded corners, the preview engine's picture filling
// it and the time at its bottom. It draws the engine through its own video
// surface, made when the engine appears and dropped (at once) when it goes.
// Until the engine has handed over its first picture only the time shows: no
// empty box over the video.
#pragma once

#include <QWidget>

#include <functional>

class PaddedLabel;
class PlayerView;
namespace media {
class MediaPlayer;
}

class ScrubPreviewBox final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 240, kHeight = 135;
  explicit ScrubPreviewBox(QWidget* parent);

  // The engine to draw (null: none). `ready` is called once the surface can
  // take the engine's frames.
  void setEngine(media::MediaPlayer* engine, std::function<void()> ready);
  void setTime(const QString& text);
  PlayerView* surface() const { return surface_; }
  QString time() const;
  // Whether the box shows the engine's picture (else only the time).
  bool showsPicture() const { return pictured_; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  void layoutParts();
  void placeSurface();
  PlayerView* surface_ = nullptr;
  PaddedLabel* label_ = nullptr;
  bool pictured_ = false;
};
