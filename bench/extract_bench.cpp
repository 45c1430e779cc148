// Audio extraction benchmark: extracts the AAC audio of an HLS folder three
// ways in interleaved rounds and checks that all outputs are byte-identical:
//   - ours as a process:    the trovane_extract command (start-up included),
//   - ffmpeg as a process:  "ffmpeg -vn -acodec copy -f adts" (start-up included),
//   - ours in-process:      the same demuxer called in this process (no start-up).
// The process rows compare like with like; the in-process row is shown beside
// them, labelled, because it is what the subtitle pipeline pays. Each row has
// the wall time and the CPU time (user + system) of the run: on a machine shared
// with other work the wall time of a short process mostly measures waiting for
// a core, the CPU time what the process itself costs.
//
//   trovane_extract_bench <hls folder> <trovane_extract> [rounds]
//
// bench/extract_bench.sh makes a 10-minute fixture, pins the run to one core
// where taskset exists and runs this.
#include <spawn.h>
#include <sys/resource.h>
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

#include "subtitles/audio/SubtitleCore.h"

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

double cpuSeconds(const rusage& u) {
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Run {
  double wall = -1, cpu = -1;  // seconds; -1 when it failed
};

// Runs a command (no shell) to its end: its wall and CPU time.
Run timeProcess(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return {seconds(t0, Clock::now()), cpuSeconds(usage)};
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

  Series tIn, tOurs, tFfmpeg, cIn, cOurs, cFfmpeg;
  TimeMap map;
  for (int r = 0; r < rounds; ++r) {
    // Alternate which process goes first, so neither always finds a warmer cache.
    const bool oursFirst = r % 2 == 0;
    const Run a = timeProcess(oursFirst ? oursCmd : ffmpegCmd);
    const Run b = timeProcess(oursFirst ? ffmpegCmd : oursCmd);
    if (a.wall < 0 || b.wall < 0) {
      std::cerr << "a process failed\n";
      return 1;
    }
    const Run& o = oursFirst ? a : b;
    const Run& f = oursFirst ? b : a;
    tOurs.s.push_back(o.wall);
    cOurs.s.push_back(o.cpu);
    tFfmpeg.s.push_back(f.wall);
    cFfmpeg.s.push_back(f.cpu);
    rusage u0{}, u1{};
    getrusage(RUSAGE_THREAD, &u0);
    const auto t0 = Clock::now();
    map = SubtitleCore::demuxAAC(dir, segs, 0, inProc);
    tIn.s.push_back(seconds(t0, Clock::now()));
    getrusage(RUSAGE_THREAD, &u1);
    cIn.s.push_back(cpuSeconds(u1) - cpuSeconds(u0));
  }
  const std::string x = slurp(inProc), y = slurp(ours), z = slurp(theirs);
  const bool same = x == y && y == z;
  std::printf("segments: %zu  audio bytes: %zu  rounds: %d (interleaved)\n", segs.size(), x.size(), rounds);
  std::printf("%-36s %9s %9s %14s %9s %9s %14s\n", "", "median s", "min s", "ffmpeg / this", "CPU med", "CPU min",
              "ffmpeg / this");
  auto row = [&](const char* label, const Series& t, const Series& c) {
    std::printf("%-36s %9.4f %9.4f %13.2fx %9.4f %9.4f %13.2fx\n", label, t.median(), t.min(),
                tFfmpeg.median() / t.median(), c.median(), c.min(), cFfmpeg.median() / c.median());
  };
  row("ffmpeg as a process", tFfmpeg, cFfmpeg);
  row("ours as a process (trovane_extract)", tOurs, cOurs);
  row("ours in-process (no start-up)", tIn, cIn);
  std::printf("process against process: ours is %.2fx as fast as ffmpeg (medians; CPU time %.2fx)\n",
              tFfmpeg.median() / tOurs.median(), cFfmpeg.median() / cOurs.median());
  std::printf("ours as a process / in-process: %.2f wall, %.2f CPU (medians; aim: at most 1.5)\n",
              tOurs.median() / tIn.median(), cOurs.median() / cIn.median());
  std::printf("outputs byte-identical: %s\n", same ? "yes" : "NO");
  return same ? 0 : 1;
}
