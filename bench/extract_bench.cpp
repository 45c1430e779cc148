// Audio extraction benchmark: extracts the AAC audio of an HLS folder three
// ways in interleaved rounds and checks that all outputs are byte-identical:
//   - ours as a process:    the trovane_extract command (start-up included),
//   - ffmpeg as a process:  "ffmpeg -vn -acodec copy -f adts" (start-up included),
//   - ours in-process:      the same demuxer called in this process (no start-up).
// The process rows compare like with like; the in-process row is shown beside
// them, labelled, because it is what the subtitle pipeline pays.
//
//   trovane_extract_bench <hls folder> <trovane_extract> [rounds]
//
// bench/extract_bench.sh makes a 10-minute fixture, pins the run to one core
// where taskset exists and runs this.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "subtitles/SubtitleCore.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Runs a command (no shell) to its end; its wall time in seconds, or -1 when it failed.
double timeProcess(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds(t0, Clock::now());
}

struct Series {
  std::vector<double> s;
  double median() const {
    auto v = s;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double min() const { return *std::min_element(s.begin(), s.end()); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " <hls folder> <trovane_extract> [rounds]\n";
    return 2;
  }
  const fs::path dir = argv[1];
  const std::string cli = argv[2];
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  SubtitleCore::AudioScratch scratch;
  const fs::path inProc = scratch.dir() / "in-process.aac", ours = scratch.dir() / "ours.aac",
                 theirs = scratch.dir() / "ffmpeg.aac";
  const auto segs = SubtitleCore::segmentsIn(dir);
  if (segs.empty()) {
    std::cerr << "no segments in " << dir << "/index.m3u8\n";
    return 1;
  }
  const std::vector<std::string> oursCmd = {cli, dir.string(), ours.string()};
  const std::vector<std::string> ffmpegCmd = {"ffmpeg", "-v", "error", "-y", "-allowed_extensions", "ALL",
                                              "-i", (dir / "index.m3u8").string(), "-vn", "-acodec", "copy",
                                              "-f", "adts", theirs.string()};

  Series tIn, tOurs, tFfmpeg;
  TimeMap map;
  for (int r = 0; r < rounds; ++r) {
    // Alternate which process goes first, so neither always finds a warmer cache.
    const bool oursFirst = r % 2 == 0;
    const double a = timeProcess(oursFirst ? oursCmd : ffmpegCmd);
    const double b = timeProcess(oursFirst ? ffmpegCmd : oursCmd);
    if (a < 0 || b < 0) {
      std::cerr << "a process failed\n";
      return 1;
    }
    tOurs.s.push_back(oursFirst ? a : b);
    tFfmpeg.s.push_back(oursFirst ? b : a);
    const auto t0 = Clock::now();
    map = SubtitleCore::demuxAAC(dir, segs, 0, inProc);
    tIn.s.push_back(seconds(t0, Clock::now()));
  }
  const std::string x = slurp(inProc), y = slurp(ours), z = slurp(theirs);
  const bool same = x == y && y == z;
  std::printf("segments: %zu  audio bytes: %zu  rounds: %d (interleaved)\n", segs.size(), x.size(), rounds);
  std::printf("%-34s %10s %10s %16s\n", "", "median s", "min s", "ffmpeg / this");
  auto row = [&](const char* label, const Series& t) {
    std::printf("%-34s %10.4f %10.4f %15.2fx\n", label, t.median(), t.min(), tFfmpeg.median() / t.median());
  };
  row("ffmpeg as a process", tFfmpeg);
  row("ours as a process (trovane_extract)", tOurs);
  row("ours in-process (no start-up)", tIn);
  std::printf("process against process: ours is %.2fx as fast as ffmpeg (medians)\n",
              tFfmpeg.median() / tOurs.median());
  std::printf("outputs byte-identical: %s\n", same ? "yes" : "NO");
  return same ? 0 : 1;
}
