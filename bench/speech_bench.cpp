// Speech benchmark: the adapter (AAC decoding, one worker process, model load,
// transcription, line filtering) against the binding called directly from a
// plain Node program on the same audio (decoded beforehand) and model.
// Prints each round's wall times and the median ratio adapter / direct.
// Usage: trovane_speech_bench <speech folder> <model> <audio.aac> <samples.f32> [rounds] [threads]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "subtitles/audio/AudioDecode.h"
#include "subtitles/recognition/WhisperSubtitles.h"

namespace fs = std::filesystem;

namespace {
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <speech folder> <model> <audio.aac> <samples.f32> [rounds] [threads]\n", argv[0]);
    return 2;
  }
  const fs::path speechDir = argv[1], model = fs::absolute(argv[2]), given = argv[3], samples = argv[4];
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 3;
  const int threads = argc > 6 ? std::atoi(argv[6]) : 4;

  // A models folder naming the model the way a prepared one does.
  const fs::path models = fs::temp_directory_path() / ("trovane-speech-bench-" + std::to_string(getpid()));
  fs::create_directories(models / "m");
  fs::copy_file(model, models / "m" / model.filename(), fs::copy_options::overwrite_existing);
  plat::writeAtomic(models / "model-path.txt", "m");
  // The adapter writes its samples beside the audio: a copy of our own keeps
  // them out of the caller's folder (another run may use the same input).
  const fs::path audio = models / given.filename();
  fs::copy_file(given, audio, fs::copy_options::overwrite_existing);
  // Settings of its own: a tool has no preference store, which the
  // application's defaults read.
  SpeechSettings s;
  s.modelsDir = models;
  s.worker = speechDir / "transcribe.js";
  s.model = HubFile{"bench/model", "main", model.filename().string(), 0, "", ""};
  s.vad = HubFile{};
  s.threads = threads;
  WhisperSubtitles engine(s);

  using clock = std::chrono::steady_clock;
  std::vector<double> adapter, direct;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = clock::now();
    auto result = engine.transcribeNow(audio, SubLang::en, audiodecode::kMaxSeconds, {});  // the whole file
    double a = std::chrono::duration<double>(clock::now() - t0).count();
    t0 = clock::now();
    std::string cmd = "node '" + (fs::absolute(argv[0]).parent_path() / "speech_direct.js").string() + "' '" +
                      fs::absolute(speechDir).string() + "' '" + model.string() + "' '" + fs::absolute(samples).string() +
                      "' en " + std::to_string(threads) + " > /dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    double d = std::chrono::duration<double>(clock::now() - t0).count();
    if (rc != 0) {
      std::fprintf(stderr, "direct run failed (%d)\n", rc);
      return 1;
    }
    adapter.push_back(a);
    direct.push_back(d);
    std::printf("round %d: adapter %.3f s (%zu lines)  direct %.3f s  ratio %.3f\n", r + 1, a, result.lines.size(), d,
                a / d);
  }
  std::printf("median: adapter %.3f s  direct %.3f s  ratio %.3f\n", median(adapter), median(direct),
              median(adapter) / median(direct));
  fs::remove_all(models);
  return 0;
}
