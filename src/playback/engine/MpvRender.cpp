// libmpv's render API behind the engine's renderer: the render context on the
// caller's OpenGL context, its update calls, the frames it waits with and draws.
#include <mpv/render_gl.h>

#include <utility>

#include "playback/engine/MpvPlayer.h"

namespace {

class MpvRenderer final : public media::VideoRenderer {
 public:
  explicit MpvRenderer(mpv_render_context* render) : render_(render) {}
  ~MpvRenderer() override {
    mpv_render_context_set_update_callback(render_, nullptr, nullptr);
    mpv_render_context_free(render_);
  }

  void setUpdateCallback(std::function<void()> fn) override {
    update_ = std::move(fn);
    mpv_render_context_set_update_callback(
        render_, [](void* self) { static_cast<MpvRenderer*>(self)->update_(); }, this);
  }

  bool frameWaiting() override { return mpv_render_context_update(render_) & MPV_RENDER_UPDATE_FRAME; }

  bool pictureWaiting() override {
    mpv_render_frame_info info{};
    if (mpv_render_context_get_info(render_, {MPV_RENDER_PARAM_NEXT_FRAME_INFO, &info}) < 0) return false;
    return (info.flags & MPV_RENDER_FRAME_INFO_PRESENT) && !(info.flags & MPV_RENDER_FRAME_INFO_REDRAW);
  }

  void render(int fbo, int width, int height, bool flipY) override {
    mpv_opengl_fbo target{fbo, width, height, 0};
    int flip = flipY ? 1 : 0;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_OPENGL_FBO, &target},
                                 {MPV_RENDER_PARAM_FLIP_Y, &flip},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    mpv_render_context_render(render_, params);
  }

 private:
  mpv_render_context* render_;
  std::function<void()> update_;
};

}  // namespace

bool MpvPlayer::drawsVideo() const { return handle() != nullptr; }

std::unique_ptr<media::VideoRenderer> MpvPlayer::makeRenderer(media::VideoRenderer::ProcAddress resolve, void* ctx) {
  if (!handle()) return nullptr;
  mpv_opengl_init_params gl{resolve, ctx};
  // No advanced control: the engine's calls made from the drawing thread
  // (loading a title) must never wait for that thread to render.
  mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_OPENGL)},
                               {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl},
                               {MPV_RENDER_PARAM_INVALID, nullptr}};
  mpv_render_context* render = nullptr;
  if (mpv_render_context_create(&render, handle(), params) < 0) return nullptr;
  return std::make_unique<MpvRenderer>(render);
}
