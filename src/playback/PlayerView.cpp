/*
 * Shows mpv's video in a Qt OpenGL widget. initializeGL creates the render context; after that,
 * mpv's update callback is queued to the widget's thread, where onUpdate schedules a repaint and
 * paintGL draws the frame. The mpv handle must outlive the widget, whose destructor frees that
 * context.
 */
#include "playback/PlayerView.h"

#include <QMetaObject>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <mpv/render_gl.h>

namespace {
void* procAddress(void*, const char* name) {
  auto* ctx = QOpenGLContext::currentContext();
  return ctx ? reinterpret_cast<void*>(ctx->getProcAddress(QByteArray(name))) : nullptr;
}
}  // namespace

PlayerView::PlayerView(mpv_handle* mpv, QWidget* parent) : QOpenGLWidget(parent), mpv_(mpv) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

PlayerView::~PlayerView() {
  if (render_) {
    // Freeing the render context releases GL objects, so the widget's GL context must be current.
    makeCurrent();
    mpv_render_context_set_update_callback(render_, nullptr, nullptr);
    mpv_render_context_free(render_);
    render_ = nullptr;
    doneCurrent();
  }
}

void PlayerView::initializeGL() {
  if (!mpv_ || render_) {
    markReady();
    return;
  }
  mpv_opengl_init_params gl{procAddress, nullptr};
  // No advanced control: the engine's calls made from this thread (loading a
  // title) must never wait for this thread to render.
  mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_OPENGL)},
                               {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl},
                               {MPV_RENDER_PARAM_INVALID, nullptr}};
  if (mpv_render_context_create(&render_, mpv_, params) < 0) {
    render_ = nullptr;
    // Failure also counts as ready, so ready does not promise a picture: paintGL then stays black.
    markReady();
    return;
  }
  mpv_render_context_set_update_callback(
      render_,
      [](void* self) {
        // Any thread: hand over to the widget's thread.
        QMetaObject::invokeMethod(static_cast<PlayerView*>(self), [v = static_cast<PlayerView*>(self)] {
          v->onUpdate();
        }, Qt::QueuedConnection);
      },
      this);
  markReady();
}

void PlayerView::markReady() {
  if (ready_) return;
  ready_ = true;
  // Queued, so it runs after initializeGL has returned. An onReady set after this point is not
  // called.
  if (auto f = std::move(onReady)) QMetaObject::invokeMethod(this, f, Qt::QueuedConnection);
}

void PlayerView::onUpdate() {
  if (!render_) return;
  if (mpv_render_context_update(render_) & MPV_RENDER_UPDATE_FRAME) update();
}

void PlayerView::paintGL() {
  auto* f = QOpenGLContext::currentContext()->functions();
  if (!render_ || !attached_) {
    f->glClearColor(0, 0, 0, 1);
    f->glClear(GL_COLOR_BUFFER_BIT);
    return;
  }
  const qreal dpr = devicePixelRatioF();
  // mpv needs device pixels: a 640 by 360 widget at ratio 1.5 gives 960 by 540.
  mpv_opengl_fbo fbo{static_cast<int>(defaultFramebufferObject()), static_cast<int>(width() * dpr),
                     static_cast<int>(height() * dpr), 0};
  int flip = 1;
  mpv_render_param params[] = {{MPV_RENDER_PARAM_OPENGL_FBO, &fbo},
                               {MPV_RENDER_PARAM_FLIP_Y, &flip},
                               {MPV_RENDER_PARAM_INVALID, nullptr}};
  mpv_render_context_render(render_, params);
  // Counts draws, so repainting an unchanged picture adds one too; black fills do not.
  ++frames_;
}

void PlayerView::setAttached(bool attached) {
  attached_ = attached;
  // Repaints at once, since a paused video may send no new frame.
  update();
}
