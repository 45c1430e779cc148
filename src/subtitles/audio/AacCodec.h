// The AAC decoder under the audio decoding (AudioDecode.h), behind a small
// interface so that FFmpeg's libraries stay out of the application's start:
// the application opens the AAC plugin (libtrovane-aac.so) at the first
// decoding (AacLoader, made by the composition root and installed as the
// process's codec); tests and tools link FFmpeg's decoder directly
// (LinkedCodec, installed for the whole program by linking trovane_aac_linked).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Plugin.h"

namespace audiodecode {

// One stream's decoder: ADTS frames in, 16 kHz mono float samples out.
class FrameDecoder {
 public:
  virtual ~FrameDecoder() = default;
  // Decodes one ADTS frame and appends its samples; false when it gave none.
  virtual bool decode(const std::uint8_t* data, std::size_t size, std::vector<float>& out) = 0;
  // Appends what the resampler still holds.
  virtual void flush(std::vector<float>& out) = 0;
};

// Makes decoders; the one installed (plat::Installed<Codec>) serves the
// process.
class Codec {
 public:
  static constexpr const char* kServiceName = "the AAC decoder";
  virtual ~Codec() = default;
  // A new decoder. Throws std::runtime_error when there is none to be had.
  virtual std::unique_ptr<FrameDecoder> makeDecoder() = 0;
};

// FFmpeg's AAC decoder with its resampler (AacFfmpeg.cpp). Throws
// std::runtime_error when it cannot be opened.
std::unique_ptr<FrameDecoder> makeFfmpegDecoder();

// FFmpeg's decoder linked into the program.
class LinkedCodec final : public Codec {
 public:
  std::unique_ptr<FrameDecoder> makeDecoder() override;
};

// The plugin's one entry point, with C linkage: a new decoder, or null with
// the reason in `error` (also when `version` is not the interface version it
// was built with).
using DecoderMakeFn = FrameDecoder* (*)(int version, std::string* error);
inline constexpr const char* kAacPluginFile = "libtrovane-aac.so";
inline constexpr const char* kAacMakeSymbol = "trovane_aac_decoder";
// Changes with FrameDecoder.
inline constexpr int kAacInterfaceVersion = 1;

// FFmpeg's decoder from the AAC plugin, opened at the first decoder asked
// for (any thread).
class AacLoader final : public Codec {
 public:
  std::unique_ptr<FrameDecoder> makeDecoder() override;
  // Whether the plugin is open (after the first decoder was made).
  bool loaded() const { return plugin_.loaded(); }

 private:
  plat::PluginEntry<DecoderMakeFn> plugin_{kAacPluginFile, kAacMakeSymbol};
};

}  // namespace audiodecode
