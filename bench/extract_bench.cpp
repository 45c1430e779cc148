// Audio extraction benchmark: extracts the AAC audio of an HLS folder with our
// demuxer and with ffmpeg's stream copy in the same run, checks that the two
// files are byte-identical and prints both times and their ratio.
//
//   trovane_extract_bench <hls folder> [rounds]
//
// bench/extract_bench.sh makes a 10-minute fixture and runs this.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "subtitles/SubtitleCore.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

static double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <hls folder> [rounds]\n";
    return 2;
  }
  const fs::path dir = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  SubtitleCore::AudioScratch scratch;
  const fs::path ours = scratch.dir() / "ours.aac", theirs = scratch.dir() / "ffmpeg.aac";
  const auto segs = SubtitleCore::segmentsIn(dir);
  if (segs.empty()) {
    std::cerr << "no segments in " << dir << "/index.m3u8\n";
    return 1;
  }
  const std::string ffmpeg = "ffmpeg -v error -y -allowed_extensions ALL -i '" + (dir / "index.m3u8").string() +
                             "' -vn -acodec copy -f adts '" + theirs.string() + "'";

  double bestOurs = 1e9, bestFfmpeg = 1e9;
  TimeMap map;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    map = SubtitleCore::demuxAAC(dir, segs, 0, ours);
    auto t1 = Clock::now();
    if (std::system(ffmpeg.c_str()) != 0) {
      std::cerr << "ffmpeg failed\n";
      return 1;
    }
    auto t2 = Clock::now();
    bestOurs = std::min(bestOurs, seconds(t0, t1));
    bestFfmpeg = std::min(bestFfmpeg, seconds(t1, t2));
  }
  const std::string a = slurp(ours), b = slurp(theirs);
  const bool same = a == b;
  std::printf("segments: %zu  audio bytes: %zu  last segment audio start: %.3f s\n", segs.size(), a.size(),
              map.audioStart.empty() ? 0.0 : map.audioStart.back());
  std::printf("ours:   %.4f s (best of %d)\n", bestOurs, rounds);
  std::printf("ffmpeg: %.4f s (best of %d)\n", bestFfmpeg, rounds);
  std::printf("ratio ffmpeg/ours: %.1fx\n", bestFfmpeg / bestOurs);
  std::printf("outputs byte-identical: %s\n", same ? "yes" : "NO");
  return same ? 0 : 1;
}
