// FFmpeg's AAC decoder from the AAC plugin, opened at the first decoder asked for.
#include <stdexcept>

#include "subtitles/audio/AacCodec.h"

namespace audiodecode {

std::unique_ptr<FrameDecoder> AacLoader::makeDecoder() {
  DecoderMakeFn fn = plugin_.get();
  if (!fn) throw std::runtime_error("The audio decoder could not be loaded: " + plugin_.error());
  std::string error;
  std::unique_ptr<FrameDecoder> decoder(fn(kAacInterfaceVersion, &error));
  if (!decoder) throw std::runtime_error("The audio decoder could not be opened: " + error);
  return decoder;
}

}  // namespace audiodecode
