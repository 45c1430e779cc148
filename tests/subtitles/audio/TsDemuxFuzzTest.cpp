// libFuzzer target for the audio extraction from stored MPEG-TS segments
// (see trovane_fuzz): the input, cut in two, is a title of two segment files.
// Aborts on any broken invariant.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "subtitles/records/SubRecords.h"
#include "subtitles/audio/SubtitleCore.h"

namespace fs = std::filesystem;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void writeFile(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  require(bool(out));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const SubtitleCore::AudioScratch scratch;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The second segment starts at the first packet boundary past the middle.
  const std::size_t cut = std::min(size, (size / 2 + 187) / 188 * 188);
  writeFile(scratch.dir() / "seg0.ts", bytes.substr(0, cut));
  writeFile(scratch.dir() / "seg1.ts", bytes.substr(cut));
  const std::vector<SubtitleCore::Segment> segs = {{"seg0.ts", 2.0}, {"seg1.ts", 2.5}, {"../seg0.ts", 1.0}};
  try {
    const TimeMap map = SubtitleCore::demuxAAC(scratch.dir(), segs, 0, scratch.dir() / "out.aac");
    require(map.audioStart.size() == segs.size() && map.videoStart.size() == segs.size());
    for (std::size_t i = 0; i < segs.size(); ++i) {
      require(std::isfinite(map.audioStart[i]) && map.audioStart[i] >= 0);
      if (i > 0) require(map.audioStart[i] >= map.audioStart[i - 1]);
    }
    // The audio counted stays within what the segments vouch for, and that
    // within a second for each transport packet they hold.
    require(std::isfinite(map.audioLimit) && map.audioStart.back() <= map.audioLimit + 1e-6);
    require(map.audioLimit <= double(size / 188 + 2));
  } catch (const SubError&) {
    // No AAC stream in it.
  }
  return 0;
}
