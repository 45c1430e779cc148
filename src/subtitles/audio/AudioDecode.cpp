// ADTS frames found and bounded, decoded by the installed AAC decoder, passed on.
#include "subtitles/audio/AudioDecode.h"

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

#include "platform/Files.h"
#include "platform/Installed.h"
#include "subtitles/audio/AacCodec.h"

namespace audiodecode {

namespace {

constexpr int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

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
  auto dec = plat::Installed<Codec>::get().makeDecoder();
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
    const bool decoded = dec->decode(b + f->at, f->len, out.buffer());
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
  dec->flush(out.buffer());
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
