// The video surface: an OpenGL widget that draws the main media player through
// libmpv's render API. Detached, it shows black (the player keeps playing).
#pragma once

#include <QOpenGLWidget>

#include <functional>

class QOpenGLShaderProgram;
struct mpv_handle;
struct mpv_render_context;

class PlayerView final : public QOpenGLWidget {
  Q_OBJECT
 public:
  explicit PlayerView(mpv_handle* mpv, QWidget* parent = nullptr);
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
  mpv_handle* mpv_;
  mpv_render_context* render_ = nullptr;
  bool attached_ = true;
  bool ready_ = false;
  bool pictured_ = false;
  int frames_ = 0;
  double dim_ = 0, glow_ = 0;
  QOpenGLShaderProgram* toneProgram_ = nullptr;
  unsigned toneTexture_ = 0;
  int toneW_ = 0, toneH_ = 0;
};
