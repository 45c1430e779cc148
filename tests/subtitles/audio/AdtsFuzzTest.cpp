// libFuzzer target for the decoding of an extracted audio file (see
// trovane_fuzz): any bytes decode to exactly the length their frame headers
// give. The input is handed over as a file in memory. Aborts on any broken
// invariant.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "subtitles/audio/AudioDecode.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (av_log_set_level(AV_LOG_QUIET), true);  // the decoder's complaints
  (void)quiet;
  const int fd = ::memfd_create("adts", MFD_CLOEXEC);
  require(fd >= 0);
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = ::write(fd, data + at, size - at);
    require(n > 0);
    at += std::size_t(n);
  }
  const audiodecode::Pcm pcm = audiodecode::decodeAdts("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  require(std::isfinite(pcm.seconds) && pcm.seconds >= 0);
  require(pcm.samples.size() == std::size_t(std::llround(pcm.seconds * audiodecode::kSampleRate)));
  require(pcm.badFrames >= 0 && pcm.badFrames <= pcm.frames);
  return 0;
}
