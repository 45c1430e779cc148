// Speech worker memory against the title's length: the worker's peak resident
// memory (VmHWM) for titles of different lengths (generated audio: tone bursts
// and pauses, as the raw samples the adapter hands the worker), each run
// stopped once the worker has recognised its first few pieces. Prints one row
// per title and the ratio of the longest title's peak to the shortest's; the
// worker reads the audio a piece at a time, so the ratio stays near 1.
// Usage: trovane_speech_memory <worker.js> <model> <work folder> [pieces] [threads] [pieceSeconds] [minutes...]
//   pieces: recognised before the run stops (default 2); pieceSeconds: the
//   worker's longest piece (default: the adapter's); minutes: the titles
//   (default 10 240).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ChildProcess.h"
#include "subtitles/recognition/WhisperSubtitles.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRate = 16000;

// `minutes` of 16 kHz float samples: 6 s tone bursts of changing pitch, 4 s
// pauses, written ten seconds at a time.
void writeTitle(const fs::path& file, int minutes) {
  std::vector<float> block(std::size_t(10 * kRate), 0.0f);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (int b = 0; b < minutes * 6; ++b) {
    const double hz = 180 + 20 * (b % 12);
    for (std::size_t i = 0; i < std::size_t(6 * kRate); ++i)
      block[i] = float(0.2 * std::sin(2 * std::numbers::pi * hz * double(i) / kRate));
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * sizeof(float)));
  }
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Peak resident memory of a process in MB (VmHWM), or -1.
double peakMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return -1;
}

struct Run {
  int pieces = 0;
  double peak = -1;
};

// Starts the worker on `samples`, lets it recognise `pieces` pieces (or finish),
// reads its peak and stops it.
Run measure(const std::string& worker, const fs::path& model, const fs::path& samples, int pieces, int threads,
            double pieceSeconds) {
  auto child = plat::ChildProcess::spawn({"node", worker, "--parent=" + std::to_string(::getpid())});
  nlohmann::json req = {{"model", model.string()},       {"vad", nullptr},     {"audio", samples.string()},
                        {"language", "en"},              {"threads", threads}, {"heartbeatMs", 2000},
                        {"pieceSeconds", pieceSeconds}};
  if (!child->write(req.dump() + "\n")) throw std::runtime_error("the worker did not take its request");
  Run run;
  std::string line;
  for (;;) {
    auto r = child->readLine(line, std::chrono::minutes(30));
    if (r != plat::ChildProcess::Read::line) throw std::runtime_error("the worker stopped: " + child->errorTail());
    auto msg = nlohmann::json::parse(line, nullptr, false);
    const std::string type = msg.is_object() && msg.contains("type") ? msg["type"].get<std::string>() : "";
    if (type == "error") throw std::runtime_error("worker: " + msg.value("message", std::string()));
    if (type == "piece" || type == "done") {
      run.peak = peakMb(child->pid());
      if (type == "done" || run.pieces == pieces) break;
      ++run.pieces;
    }
  }
  child->write("{\"cmd\":\"stop\"}\n");
  child->kill();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s <worker.js> <model> <work folder> [pieces] [threads] [pieceSeconds] [minutes...]\n",
                 argv[0]);
    return 2;
  }
  const std::string worker = argv[1];
  const fs::path model = fs::absolute(argv[2]), work = argv[3];
  const int pieces = argc > 4 ? std::atoi(argv[4]) : 2;
  const int threads = argc > 5 ? std::atoi(argv[5]) : 4;
  const double pieceSeconds = argc > 6 ? std::atof(argv[6]) : SpeechSettings{}.pieceSeconds;
  std::vector<int> titles;
  for (int i = 7; i < argc; ++i) titles.push_back(std::atoi(argv[i]));
  if (titles.empty()) titles = {10, 240};
  fs::create_directories(work);

  std::vector<Run> runs;
  try {
    for (int minutes : titles) {
      const fs::path samples = work / ("title-" + std::to_string(minutes) + "min.f32");
      if (!fs::exists(samples) || fs::file_size(samples) != std::uintmax_t(minutes) * 60 * kRate * sizeof(float))
        writeTitle(samples, minutes);
      const Run run = measure(worker, model, samples, pieces, threads, pieceSeconds);
      std::printf("title %4d min: samples file %7.1f MB, %d pieces of up to %.0f s recognised, worker peak RSS %7.1f MB\n",
                  minutes, double(fs::file_size(samples)) / 1e6, run.pieces, pieceSeconds, run.peak);
      std::fflush(stdout);
      runs.push_back(run);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  if (runs.size() >= 2 && runs.front().peak > 0)
    std::printf("peak RSS ratio %d min / %d min: %.3f\n", titles.back(), titles.front(),
                runs.back().peak / runs.front().peak);
  return 0;
}
