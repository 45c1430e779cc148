// The engine's renderer on the GL widget, its frames, the brightness pass and detaching.
#include "playback/screen/PlayerView.h"

#include <QMetaObject>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>

#include <algorithm>
#include <cmath>

namespace {
// Runs a media engine's video output inside an OpenGL widget. When the GL context is set up, the
// engine makes a renderer that looks up GL functions through the current context; its update
// callback is queued to the widget's thread, which asks for a repaint. Painting lets the renderer
// draw into the widget's framebuffer, then optionally runs a shader pass that brightens or darkens
// the result. The ready and first-picture callbacks are each queued at most once, and GL resources
// are freed with the context made current.
void* procAddress(void*, const char* name) {
  auto* ctx = QOpenGLContext::currentContext();
  return ctx ? reinterpret_cast<void*>(ctx->getProcAddress(QByteArray(name))) : nullptr;
}
}  // namespace

PlayerView::PlayerView(media::MediaPlayer* engine, QWidget* parent) : QOpenGLWidget(parent), engine_(engine) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

// The shader program, the texture and the renderer all belong to the GL context, so they go here
// with it current; left to member destruction, the renderer would be freed after that.
PlayerView::~PlayerView() {
  if (toneProgram_ || toneTexture_) {
    makeCurrent();
    delete toneProgram_;
    toneProgram_ = nullptr;
    if (toneTexture_ && QOpenGLContext::currentContext())
      QOpenGLContext::currentContext()->functions()->glDeleteTextures(1, &toneTexture_);
    toneTexture_ = 0;
    doneCurrent();
  }
  if (render_) {
    makeCurrent();
    render_.reset();
    doneCurrent();
  }
}

// Qt can call this again with a new context, for example after a move to another window; an
// existing renderer is then kept. Having no engine or getting no renderer still counts as ready,
// so whoever waits on onReady is not left waiting, and painting shows black.
void PlayerView::initializeGL() {
  if (!engine_ || render_) {
    markReady();
    return;
  }
  render_ = engine_->makeRenderer(procAddress, nullptr);
  if (!render_) {
    markReady();
    return;
  }
  // Any thread: hand over to the widget's thread.
  render_->setUpdateCallback([this] { QMetaObject::invokeMethod(this, [this] { onUpdate(); }, Qt::QueuedConnection); });
  markReady();
}

void PlayerView::markReady() {
  if (ready_) return;
  ready_ = true;
  // Moving the callback out drops what it captured once it has run; queueing it lets GL setup
  // return first.
  if (auto f = std::move(onReady)) QMetaObject::invokeMethod(this, f, Qt::QueuedConnection);
}

void PlayerView::notePicture() {
  if (pictured_ || !render_) return;
  // A frame waiting to be drawn that is not a redraw is a decoded picture
  // (the engine's redraws before its first picture draw a blank).
  if (!render_->pictureWaiting()) return;
  pictured_ = true;
  if (onPicture) QMetaObject::invokeMethod(this, onPicture, Qt::QueuedConnection);
}

void PlayerView::onUpdate() {
  if (!render_ || !render_->frameWaiting()) return;
  notePicture();
  update();
}

void PlayerView::paintGL() {
  auto* f = QOpenGLContext::currentContext()->functions();
  if (!render_ || !attached_) {
    f->glClearColor(0, 0, 0, 1);
    f->glClear(GL_COLOR_BUFFER_BIT);
    return;
  }
  // A repaint of its own may take the frame before the update tells of it.
  notePicture();
  // The renderer wants device pixels: a widget 800 wide at a ratio of 1.5 is drawn 1200 wide.
  const qreal dpr = devicePixelRatioF();
  render_->render(static_cast<int>(defaultFramebufferObject()), static_cast<int>(width() * dpr),
                  static_cast<int>(height() * dpr), true);
  ++frames_;
  if (dim_ > 0 || glow_ > 0) drawTone();
}

void PlayerView::setTone(double dim, double glow) {
  // NaN and infinities become 0 before clamping, so 1.4 gives 1 but infinity gives 0.
  dim_ = std::clamp(std::isfinite(dim) ? dim : 0.0, 0.0, 1.0);
  glow_ = std::clamp(std::isfinite(glow) ? glow : 0.0, 0.0, 1.0);
  update();
}

// Glow is applied before dim. A channel of 0.25 with glow 0.5 and dim 0.2 has soft light value
// 0.5, mixes to 0.375, then darkens to 0.3.
void PlayerView::drawTone() {
  auto* f = QOpenGLContext::currentContext()->functions();
  const qreal dpr = devicePixelRatioF();
  const int w = static_cast<int>(width() * dpr), h = static_cast<int>(height() * dpr);
  if (w <= 0 || h <= 0) return;
  if (!toneProgram_) {
    toneProgram_ = new QOpenGLShaderProgram();
    toneProgram_->addShaderFromSourceCode(QOpenGLShader::Vertex,
                                          "attribute vec2 pos;\n"
                                          "varying vec2 uv;\n"
                                          "void main() { uv = pos * 0.5 + 0.5; gl_Position = vec4(pos, 0.0, 1.0); }\n");
    // Soft light of a white layer over colour c: sqrt(c) for light tones, a
    // cubic for the darkest ones; then the black layer on top.
    toneProgram_->addShaderFromSourceCode(QOpenGLShader::Fragment,
                                          "#ifdef GL_ES\nprecision mediump float;\n#endif\n"
                                          "uniform sampler2D tex;\n"
                                          "uniform float dim;\n"
                                          "uniform float glow;\n"
                                          "varying vec2 uv;\n"
                                          "void main() {\n"
                                          "  vec3 c = texture2D(tex, uv).rgb;\n"
                                          "  vec3 d = mix(((16.0 * c - 12.0) * c + 4.0) * c, sqrt(c), step(0.25, c));\n"
                                          "  c = mix(c, d, glow);\n"
                                          "  c = mix(c, vec3(0.0), dim);\n"
                                          "  gl_FragColor = vec4(c, 1.0);\n"
                                          "}\n");
    // Attribute locations take effect at linking, so this must come before link().
    toneProgram_->bindAttributeLocation("pos", 0);
    if (!toneProgram_->link()) {
      qWarning("picture brightness: %s", qPrintable(toneProgram_->log()));
      // The failed program is kept, so later frames stop at the isLinked() check instead of
      // compiling again, and the picture shows untoned.
      return;
    }
  }
  if (!toneProgram_->isLinked()) return;
  if (!toneTexture_ || toneW_ != w || toneH_ != h) {
    if (!toneTexture_) f->glGenTextures(1, &toneTexture_);
    f->glBindTexture(GL_TEXTURE_2D, toneTexture_);
    f->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    // The copy matches the framebuffer pixel for pixel, so no smoothing is needed; the default
    // minifying filter would also expect mipmaps, which this texture lacks.
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    toneW_ = w;
    toneH_ = h;
  }
  // The drawn picture becomes the input of one full-surface pass.
  f->glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
  f->glActiveTexture(GL_TEXTURE0);
  f->glBindTexture(GL_TEXTURE_2D, toneTexture_);
  f->glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, w, h);
  f->glViewport(0, 0, w, h);
  f->glDisable(GL_BLEND);
  f->glDisable(GL_SCISSOR_TEST);
  // With a buffer bound, the quad's pointer would be read as an offset into it.
  f->glBindBuffer(GL_ARRAY_BUFFER, 0);
  static const GLfloat quad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
  toneProgram_->bind();
  toneProgram_->setUniformValue("tex", 0);
  toneProgram_->setUniformValue("dim", static_cast<GLfloat>(dim_));
  toneProgram_->setUniformValue("glow", static_cast<GLfloat>(glow_));
  toneProgram_->enableAttributeArray(0);
  toneProgram_->setAttributeArray(0, GL_FLOAT, quad, 2);
  f->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  toneProgram_->disableAttributeArray(0);
  toneProgram_->release();
  f->glBindTexture(GL_TEXTURE_2D, 0);
}

// Detaching keeps the renderer and only makes painting clear to black, so attaching again needs no
// new setup.
void PlayerView::setAttached(bool attached) {
  attached_ = attached;
  update();
}
