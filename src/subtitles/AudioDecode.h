// Decoding of an ADTS AAC file (the extracted audio of a title) into the
// 16 kHz mono float samples the speech engine takes.
#pragma once

#include <atomic>
#include <filesystem>
#include <vector>

namespace audiodecode {

constexpr int kSampleRate = 16000;
// Longest audio decoded (the samples of all of it are held in memory).
constexpr double kMaxSeconds = 12 * 3600;

struct Pcm {
  std::vector<float> samples;  // 16 kHz, mono, channels mixed with equal weights
  double seconds = 0;          // the stream's length from its frame headers
  int frames = 0;              // ADTS frames read
  int badFrames = 0;           // frames that did not decode (silence in their place)
};

// Decodes the whole file frame by frame. A frame the decoder refuses becomes
// silence of its nominal length, so later audio keeps its place in time; the
// output is padded or cut to exactly `seconds`. Bytes that are not an ADTS
// frame are skipped up to the next sync word. Throws std::runtime_error when
// the file cannot be read or its headers add up to more than `kMaxSeconds`;
// an empty or frameless file gives no samples.
// `cancel`, when set, stops early (the result is then incomplete).
Pcm decodeAdts(const std::filesystem::path& file, const std::atomic<bool>* cancel = nullptr);

}  // namespace audiodecode
