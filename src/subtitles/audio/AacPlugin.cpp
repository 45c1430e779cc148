// The AAC plugin's entry point: FFmpeg's decoder behind the frame decoder interface.
#include <exception>
#include <type_traits>

#include "subtitles/audio/AacCodec.h"

extern "C" __attribute__((visibility("default"))) audiodecode::FrameDecoder* trovane_aac_decoder(
    int version, std::string* error) {
  if (version != audiodecode::kAacInterfaceVersion) {
    if (error) *error = std::string(audiodecode::kAacPluginFile) + " belongs to another version of Trovane";
    return nullptr;
  }
  try {
    return audiodecode::makeFfmpegDecoder().release();
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return nullptr;
  }
}

// The entry point has the type the loader calls it by.
static_assert(std::is_same_v<decltype(&trovane_aac_decoder), audiodecode::DecoderMakeFn>);
