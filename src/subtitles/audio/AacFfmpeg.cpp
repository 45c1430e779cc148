// FFmpeg's AAC decoder and resampler behind the frame decoder: 16 kHz mono, channels mixed with equal weights.
#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "subtitles/audio/AacCodec.h"
#include "subtitles/audio/AudioDecode.h"

namespace audiodecode {

namespace {

// FFmpeg's free functions take the pointer's address to null it; here that only nulls the
// deleter's own copy. The same holds for the three deleters below.
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrFree {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

// One packet and one frame are reused for every call. A resampler is built from the first usable
// frame and rebuilt when the input format changes; it holds samples between calls, so flush() must
// follow the last decode() to get its tail.
class FfmpegDecoder final : public FrameDecoder {
 public:
  FfmpegDecoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!codec) throw std::runtime_error("no AAC decoder");
    ctx_.reset(avcodec_alloc_context3(codec));
    if (!ctx_ || avcodec_open2(ctx_.get(), codec, nullptr) < 0) throw std::runtime_error("cannot open the AAC decoder");
    frame_.reset(av_frame_alloc());
    pkt_.reset(av_packet_alloc());
    if (!frame_ || !pkt_) throw std::bad_alloc();
  }

  // Decodes one ADTS frame and appends its samples; false when it gave none.
  bool decode(const std::uint8_t* data, std::size_t size, std::vector<float>& out) override {
    // The packet gets its own buffer because FFmpeg needs zeroed padding after the data, which the
    // caller's bytes do not promise.
    if (av_new_packet(pkt_.get(), int(size)) < 0) return false;
    std::copy(data, data + size, pkt_->data);
    int rc = avcodec_send_packet(ctx_.get(), pkt_.get());
    av_packet_unref(pkt_.get());
    if (rc < 0) return false;
    bool any = false;
    // Taking frames until none is left keeps the decoder ready to accept the next packet.
    while (avcodec_receive_frame(ctx_.get(), frame_.get()) == 0) {
      // convert() stands first so that `||` cannot skip it once `any` is true.
      any = convert(frame_.get(), out) || any;
      av_frame_unref(frame_.get());
    }
    return any;
  }

  void flush(std::vector<float>& out) override {
    if (swr_) drain(out);
  }

 private:
  bool convert(AVFrame* f, std::vector<float>& out) {
    if (f->nb_samples <= 0 || f->sample_rate <= 0 || f->ch_layout.nb_channels <= 0) return false;
    if (!swr_ || f->sample_rate != inRate_ || f->format != inFormat_ ||
        av_channel_layout_compare(&f->ch_layout, &inLayout_) != 0) {
      // The old resampler's tail belongs before the new frame's samples, and rebuild() discards
      // whatever is left in it.
      if (swr_) drain(out);
      if (!rebuild(f)) return false;
    }
    // An upper bound that includes samples still held inside: 1024 at 48 kHz come to about 342 at
    // 16 kHz, plus the delay. `out` grows by this and is then trimmed to what was really written.
    int cap = swr_get_out_samples(swr_.get(), f->nb_samples);
    if (cap <= 0) return false;
    std::size_t at = out.size();
    out.resize(at + std::size_t(cap));
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + at);
    int got = swr_convert(swr_.get(), &dst, cap, const_cast<const std::uint8_t**>(f->extended_data), f->nb_samples);
    out.resize(at + std::size_t(std::max(got, 0)));
    // Zero samples still count as success: the resampler has kept the input for later.
    return got >= 0;
  }

  void drain(std::vector<float>& out) {
    for (;;) {
      std::size_t at = out.size();
      out.resize(at + 4096);
      auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + at);
      // Null input tells the resampler that no more is coming, so it gives up its delayed samples
      // until it returns 0.
      int got = swr_convert(swr_.get(), &dst, 4096, nullptr, 0);
      out.resize(at + std::size_t(std::max(got, 0)));
      if (got <= 0) break;
    }
  }

  bool rebuild(AVFrame* f) {
    // Dropped first, so a failed rebuild leaves no resampler and the next frame tries again.
    swr_.reset();
    av_channel_layout_uninit(&inLayout_);
    SwrContext* s = nullptr;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&s, &mono, AV_SAMPLE_FMT_FLT, kSampleRate, &f->ch_layout, AVSampleFormat(f->format),
                            f->sample_rate, 0, nullptr) < 0)
      return false;
    std::unique_ptr<SwrContext, SwrFree> owned(s);
    // Every channel goes into the one output channel with the same weight.
    const int n = f->ch_layout.nb_channels;
    // One row, one weight per input channel: 0.5 each for stereo, 1/6 each for six channels. The
    // weights add up to 1, so the mix stays within the input's range.
    std::vector<double> matrix(std::size_t(n), 1.0 / n);
    // The matrix has to be set before swr_init(), which otherwise builds its own.
    if (swr_set_matrix(s, matrix.data(), n) < 0 || swr_init(s) < 0) return false;
    swr_ = std::move(owned);
    inRate_ = f->sample_rate;
    inFormat_ = f->format;
    // Copied, since decode() unreferences the frame after each conversion.
    av_channel_layout_copy(&inLayout_, &f->ch_layout);
    return true;
  }

  std::unique_ptr<AVCodecContext, CodecFree> ctx_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::unique_ptr<AVPacket, PacketFree> pkt_;
  std::unique_ptr<SwrContext, SwrFree> swr_;
  int inRate_ = 0;
  int inFormat_ = -1;
  AVChannelLayout inLayout_{};
};

}  // namespace

std::unique_ptr<FrameDecoder> makeFfmpegDecoder() { return std::make_unique<FfmpegDecoder>(); }

std::unique_ptr<FrameDecoder> LinkedCodec::makeDecoder() { return makeFfmpegDecoder(); }

}  // namespace audiodecode
