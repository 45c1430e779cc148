// Decoding of an ADTS AAC file (the extracted audio of a title) into the
// 16 kHz mono float samples the speech engine takes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace audiodecode {

constexpr int kSampleRate = 16000;
// Longest audio decoded, whatever the title.
constexpr double kMaxSeconds = 12 * 3600;
// Fewest bytes of one raw AAC block (1024 samples): a silent mono block takes
// about four. A frame shorter than its header plus this per block it claims
// cannot hold the time its header gives, and is passed over like bytes that
// are not a frame.
constexpr std::size_t kMinBlockBytes = 4;
// Samples handed on at a time; what the decoder holds stays near this.
constexpr std::size_t kPieceSamples = 64 * 1024;

struct Stats {
  double seconds = 0;           // the audio's length: from its frame headers, cut to the bound
  std::uint64_t samples = 0;    // samples handed on: seconds at 16 kHz, exactly
  int frames = 0;               // ADTS frames read
  int badFrames = 0;            // frames that did not decode (silence in their place)
  std::size_t peakHeld = 0;     // the most samples held at once
};

// Receives the samples in order, a piece at a time.
using SampleSink = std::function<void(const float* samples, std::size_t count)>;

// Decodes the file frame by frame, handing the samples (16 kHz, mono, channels
// mixed with equal weights) to `sink` in pieces of at most kPieceSamples. A
// frame the decoder refuses becomes silence of its nominal length, so later
// audio keeps its place in time; the output is padded or cut to exactly the
// headers' length, or `maxSeconds` when that is shorter (nothing past it is
// decoded). Bytes that are not an ADTS frame are skipped up to the next sync
// word. Throws std::runtime_error when the file cannot be read or its headers
// add up to more than `kMaxSeconds`; an empty or frameless file gives no
// samples. `cancel`, when set, stops early (the result is then incomplete).
Stats decodeAdts(const std::filesystem::path& file, double maxSeconds, const SampleSink& sink,
                 const std::atomic<bool>* cancel = nullptr);

// The same, written to `samplesFile` (created new, mode 0600) as raw native
// floats. Throws std::runtime_error when it cannot be written.
Stats decodeAdtsToFile(const std::filesystem::path& file, double maxSeconds,
                       const std::filesystem::path& samplesFile, const std::atomic<bool>* cancel = nullptr);

struct Pcm {
  std::vector<float> samples;
  double seconds = 0;
  int frames = 0;
  int badFrames = 0;
};
// The whole audio in memory (tests and tools; at most kMaxSeconds).
Pcm decodeAdts(const std::filesystem::path& file, const std::atomic<bool>* cancel = nullptr);

}  // namespace audiodecode
