// The video surface: an OpenGL widget that draws a media engine through the
// engine's renderer. Detached, it shows black (the player keeps playing).
#pragma once

#include <QOpenGLWidget>

#include <functional>
#include <memory>

#include "playback/engine/MediaEngine.h"

class QOpenGLShaderProgram;

class PlayerView final : public QOpenGLWidget {
  Q_OBJECT
 public:
  // `engine` (may be null: black) must outlive the view's renderer, which goes
  // with the view.
  explicit PlayerView(media::MediaPlayer* engine, QWidget* parent = nullptr);
  ~PlayerView() override;

  void setAttached(bool attached);
  // Picture brightness drawn over the video: a black layer at opacity `dim`
  // and a white layer at opacity `glow` blended in soft-light mode (which
  // lifts the picture's tones without washing it out). 0 and 0: untouched.
  void setTone(double dim, double glow);
  double dim() const { return dim_; }
  double glow() const { return glow_; }
  bool attached() const { return attached_; }
  // Frames drawn from the engine so far.
  int framesDrawn() const { return frames_; }
  // Whether the GL set-up ran (the engine may load titles from then on: its
  // video output needs the render context at that moment).
  bool ready() const { return ready_; }
  // Whether the engine has handed over its first decoded picture.
  bool pictured() const { return pictured_; }
  // Called once, when the GL set-up has run.
  std::function<void()> onReady;
  // Called once (queued) when the engine hands over its first picture (a
  // decoded frame, not the blank it draws before it has one).
  std::function<void()> onPicture;

 protected:
  void initializeGL() override;
  void paintGL() override;

 private:
  void onUpdate();
  void drawTone();
  void markReady();
  void notePicture();
  media::MediaPlayer* engine_;
  std::unique_ptr<media::VideoRenderer> render_;
  bool attached_ = true;
  bool ready_ = false;
  bool pictured_ = false;
  int frames_ = 0;
  double dim_ = 0, glow_ = 0;
  QOpenGLShaderProgram* toneProgram_ = nullptr;
  unsigned toneTexture_ = 0;
  int toneW_ = 0, toneH_ = 0;
};
