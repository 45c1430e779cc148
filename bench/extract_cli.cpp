// Extracts the AAC audio of a downloaded HLS folder into one ADTS file, the
// way the subtitle pipeline does, as a process of its own: the command-line
// front end bench/extract_bench.sh times against ffmpeg as a process.
//
//   trovane_extract <hls folder> <out.aac>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "subtitles/audio/SubtitleCore.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <hls folder> <out.aac>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const auto segs = SubtitleCore::segmentsIn(dir);
  if (segs.empty()) {
    std::fprintf(stderr, "no segments in %s/index.m3u8\n", argv[1]);
    return 1;
  }
  try {
    SubtitleCore::demuxAAC(dir, segs, 0, argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "extraction failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
