// Draws a media engine's pictures into an OpenGL context. A renderer is made,
// used and destroyed on the thread where its context is current, and goes
// before the engine it draws.
#pragma once

#include <functional>

namespace media {

class VideoRenderer {
 public:
  // Resolves an OpenGL function of the current context (`ctx` is passed back).
  using ProcAddress = void* (*)(void* ctx, const char* name);

  virtual ~VideoRenderer() = default;
  // Called from any thread when there is something new to draw; set once,
  // before the first frame.
  virtual void setUpdateCallback(std::function<void()> fn) = 0;
  // After an update call: whether a new frame waits to be drawn.
  virtual bool frameWaiting() = 0;
  // Whether the frame waiting is a decoded picture (not a redraw; before its
  // first picture the engine draws a blank).
  virtual bool pictureWaiting() = 0;
  // Draws into framebuffer `fbo` of `width` by `height` pixels (upside down
  // with `flipY`, as a widget's framebuffer wants).
  virtual void render(int fbo, int width, int height, bool flipY) = 0;
};

}  // namespace media
