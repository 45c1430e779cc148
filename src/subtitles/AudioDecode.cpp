// ADTS frames found and bounded, decoded with libavcodec, resampled to 16 kHz mono, passed on.
#include "subtitles/AudioDecode.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "platform/Files.h"

namespace audiodecode {

namespace {

constexpr int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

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

class Decoder {
 public:
  Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!codec) throw std::runtime_error("no AAC decoder");
    ctx_.reset(avcodec_alloc_context3(codec));
    if (!ctx_ || avcodec_open2(ctx_.get(), codec, nullptr) < 0) throw std::runtime_error("cannot open the AAC decoder");
    frame_.reset(av_frame_alloc());
    pkt_.reset(av_packet_alloc());
    if (!frame_ || !pkt_) throw std::bad_alloc();
  }

  // Decodes one ADTS frame and appends its samples; false when it gave none.
  bool decode(const std::uint8_t* data, std::size_t size, std::vector<float>& out) {
    if (av_new_packet(pkt_.get(), int(size)) < 0) return false;
    std::copy(data, data + size, pkt_->data);
    int rc = avcodec_send_packet(ctx_.get(), pkt_.get());
    av_packet_unref(pkt_.get());
    if (rc < 0) return false;
    bool any = false;
    while (avcodec_receive_frame(ctx_.get(), frame_.get()) == 0) {
      any = convert(frame_.get(), out) || any;
      av_frame_unref(frame_.get());
    }
    return any;
  }

  void flush(std::vector<float>& out) {
    if (swr_) drain(out);
  }

 private:
  bool convert(AVFrame* f, std::vector<float>& out) {
    if (f->nb_samples <= 0 || f->sample_rate <= 0 || f->ch_layout.nb_channels <= 0) return false;
    if (!swr_ || f->sample_rate != inRate_ || f->format != inFormat_ ||
        av_channel_layout_compare(&f->ch_layout, &inLayout_) != 0) {
      if (swr_) drain(out);
      if (!rebuild(f)) return false;
    }
    int cap = swr_get_out_samples(swr_.get(), f->nb_samples);
    if (cap <= 0) return false;
    std::size_t at = out.size();
    out.resize(at + std::size_t(cap));
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + at);
    int got = swr_convert(swr_.get(), &dst, cap, const_cast<const std::uint8_t**>(f->extended_data), f->nb_samples);
    out.resize(at + std::size_t(std::max(got, 0)));
    return got >= 0;
  }

  void drain(std::vector<float>& out) {
    for (;;) {
      std::size_t at = out.size();
      out.resize(at + 4096);
      auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + at);
      int got = swr_convert(swr_.get(), &dst, 4096, nullptr, 0);
      out.resize(at + std::size_t(std::max(got, 0)));
      if (got <= 0) break;
    }
  }

  bool rebuild(AVFrame* f) {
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
    std::vector<double> matrix(std::size_t(n), 1.0 / n);
    if (swr_set_matrix(s, matrix.data(), n) < 0 || swr_init(s) < 0) return false;
    swr_ = std::move(owned);
    inRate_ = f->sample_rate;
    inFormat_ = f->format;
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

// The next ADTS frame at or after `pos`: its start and length, or nothing.
// Bytes that do not start a whole frame are passed over.
struct Frame {
  std::size_t at = 0, len = 0;
  double seconds = 0;  // from its header
};
std::optional<Frame> nextFrame(const std::uint8_t* b, std::size_t n, std::size_t pos) {
  for (; pos + 7 <= n; ++pos) {
    if (b[pos] != 0xFF || (b[pos + 1] & 0xF6) != 0xF0) continue;  // not a sync word
    unsigned sfi = (b[pos + 2] >> 2) & 0x0F;
    std::size_t len = (std::size_t(b[pos + 3] & 0x03) << 11) | (std::size_t(b[pos + 4]) << 3) | (std::size_t(b[pos + 5]) >> 5);
    unsigned blocks = b[pos + 6] & 0x03;
    const std::size_t header = (b[pos + 1] & 0x01) ? 7 : 9;  // without / with a checksum
    if (sfi > 12 || len < header + (blocks + 1) * kMinBlockBytes || pos + len > n) continue;
    return Frame{pos, len, double(blocks + 1) * 1024.0 / kRates[sfi]};
  }
  return std::nullopt;
}

// Holds decoded samples until a piece is full, then hands them on; never more
// than `limit` samples in all.
class Emitter {
 public:
  Emitter(const SampleSink& sink, std::uint64_t limit) : sink_(sink), limit_(limit) {}
  // Where the decoder appends; settle() after each append.
  std::vector<float>& buffer() { return buf_; }
  std::uint64_t count() const { return sent_ + buf_.size(); }
  std::size_t peak() const { return peak_; }

  void settle() {
    if (count() > limit_) buf_.resize(std::size_t(limit_ - sent_));
    peak_ = std::max(peak_, buf_.size());
    if (buf_.size() >= kPieceSamples) handOn();
  }
  // Appends `n` samples of silence (as far as the limit allows), a piece at a time.
  void silence(std::uint64_t n) {
    n = std::min(n, limit_ - count());
    while (n > 0) {
      // settle() hands a full piece on, so there is always room here.
      const std::size_t k = std::size_t(std::min<std::uint64_t>(n, kPieceSamples - buf_.size()));
      buf_.resize(buf_.size() + k, 0.0f);
      n -= k;
      settle();
    }
  }
  void handOn() {
    if (!buf_.empty()) sink_(buf_.data(), buf_.size());
    sent_ += buf_.size();
    buf_.clear();
  }

 private:
  const SampleSink& sink_;
  const std::uint64_t limit_;
  std::uint64_t sent_ = 0;
  std::vector<float> buf_;
  std::size_t peak_ = 0;
};

}  // namespace

Stats decodeAdts(const std::filesystem::path& file, double maxSeconds, const SampleSink& sink,
                 const std::atomic<bool>* cancel) {
  auto bytes = plat::readFile(file);
  if (!bytes) throw std::runtime_error("Cannot read the audio file");
  const auto* b = reinterpret_cast<const std::uint8_t*>(bytes->data());
  const std::size_t n = bytes->size();

  // The length the headers give, before anything is decoded: frames that
  // claim a long stretch of audio would otherwise ask for far more than the
  // file's size suggests.
  double total = 0;
  for (auto f = nextFrame(b, n, 0); f; f = nextFrame(b, n, f->at + f->len)) {
    total += f->seconds;
    if (total > kMaxSeconds) throw std::runtime_error("The audio is longer than 12 hours");
  }
  const double bound = std::isfinite(maxSeconds) ? std::clamp(maxSeconds, 0.0, total) : total;
  const auto limit = std::uint64_t(std::llround(bound * kSampleRate));

  Stats st;
  Emitter out(sink, limit);
  Decoder dec;
  double seconds = 0;
  std::uint64_t lag = 0;
  bool cancelled = false;
  for (auto f = nextFrame(b, n, 0); f && seconds < bound; f = nextFrame(b, n, f->at + f->len)) {
    if (cancel && cancel->load()) {
      cancelled = true;
      break;
    }
    seconds += f->seconds;
    ++st.frames;
    const auto due = std::uint64_t(std::llround(std::min(seconds, bound) * kSampleRate));
    const bool decoded = dec.decode(b + f->at, f->len, out.buffer());
    out.settle();
    if (decoded) {
      // How far the output trails the headers (the resampler's small delay).
      lag = due > out.count() ? due - out.count() : 0;
    } else {
      // A frame that gave nothing is made up with silence of its length, so
      // what follows stays at its time.
      ++st.badFrames;
      if (out.count() + lag < due) out.silence(due - lag - out.count());
    }
  }
  dec.flush(out.buffer());
  out.settle();
  if (!cancelled) out.silence(limit - out.count());
  out.handOn();
  st.samples = out.count();
  st.seconds = cancelled ? double(st.samples) / kSampleRate : bound;
  st.peakHeld = out.peak();
  return st;
}

Stats decodeAdtsToFile(const std::filesystem::path& file, double maxSeconds, const std::filesystem::path& samplesFile,
                       const std::atomic<bool>* cancel) {
  const int fd = ::open(samplesFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("Cannot write the audio samples: " + std::string(std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  return decodeAdts(
      file, maxSeconds,
      [fd](const float* samples, std::size_t count) {
        const char* p = reinterpret_cast<const char*>(samples);
        std::size_t left = count * sizeof(float);
        while (left > 0) {
          const ssize_t w = ::write(fd, p, left);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) throw std::runtime_error("Cannot write the audio samples: " + std::string(std::strerror(errno)));
          p += w;
          left -= std::size_t(w);
        }
      },
      cancel);
}

Pcm decodeAdts(const std::filesystem::path& file, const std::atomic<bool>* cancel) {
  Pcm pcm;
  const Stats st = decodeAdts(
      file, kMaxSeconds,
      [&pcm](const float* samples, std::size_t count) { pcm.samples.insert(pcm.samples.end(), samples, samples + count); },
      cancel);
  pcm.seconds = st.seconds;
  pcm.frames = st.frames;
  pcm.badFrames = st.badFrames;
  return pcm;
}

}  // namespace audiodecode
