// The check of a finished title's files before it plays, on a title of many
// segments, against the least any such check must do: one size query per file
// the plan names (with the names already in memory). Interleaved rounds,
// median and minimum of each and their ratio.
//
//   trovane_title_check <work folder> [segments=5000] [rounds=15]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "downloads/DownloadRecords.h"
#include "downloads/SegmentAccounting.h"
#include "downloads/TitleFiles.h"
#include "platform/Files.h"
#include "store/LibraryStore.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kId = "0C6F4E2A-1B7D-4C58-9A51-3E2F7D9B8A10";

// Builds the title on disk in the order the check needs: the segment files, the plan, the
// playlist, and last the sizes. writeSizes gets only the folder and the names, so the files it
// covers must stand there before it runs.
DLPlan writeTitle(const fs::path& root, int segments) {
  const fs::path folder = store::itemFolder(root, kId);
  fs::create_directories(folder);
  DLPlan plan;
  plan.playlistURL = "https://media.example/v/media.m3u8";
  plan.localPlaylist = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
  for (int i = 0; i < segments; ++i) {
    const std::string name = store::segmentName(static_cast<std::size_t>(i), "ts");
    plan.segments.push_back({"https://media.example/v/segment-" + std::to_string(i) + ".ts?token=abcdef0123456789", name});
    plan.localPlaylist += "#EXTINF:4.000,\n" + name + "\n";
    // Filler of 188 * 8 = 1504 bytes a file, so the default 5000 segments take about 7.5 MB.
    plat::writeAtomic(folder / name, std::string(188 * 8, 'G'), 0600, false);
  }
  plan.localPlaylist += "#EXT-X-ENDLIST\n";
  // Agrees with the 4.000 seconds given to each segment in the playlist: 5000 segments make 20000
  // seconds.
  plan.duration = 4.0 * segments;
  plat::writeAtomic(store::planPath(root, kId), encodePlan(plan), 0600, false);
  plat::writeAtomic(store::playlistPath(root, kId), plan.localPlaylist, 0600, false);
  titlefiles::writeSizes(folder, playableFiles(plan));
  return plan;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  std::vector<double> times;
  // Sorts the times in place, so the order of the rounds is lost. An even count gives the upper of
  // the two middle values: with 4 rounds, index 2. There must be at least one time, which the
  // lower bound on rounds in main ensures.
  double median() {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  }
  double min() { return *std::min_element(times.begin(), times.end()); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <work folder> [segments] [rounds]\n", argv[0]);
    return 2;
  }
  const fs::path root = fs::path(argv[1]) / "store";
  // Text that is no number reads as 0 and is raised to 1, so a mistyped count runs with one
  // segment, not with the default.
  const int segments = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5000;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 15;
  const DLPlan plan = writeTitle(root, segments);
  // Made once outside the timed part, so the floor pays neither for reading the plan nor for
  // building the names.
  const std::vector<std::string> names = playableFiles(plan);
  const fs::path folder = store::itemFolder(root, kId);

  Figures ours, floor;
  // Both sides run in each round, so a slow spell of the machine tends to touch both and disturbs
  // their ratio less.
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto found = titlefiles::check(root, kId);
    ours.times.push_back(ms(Clock::now() - t0));
    if (!found.complete()) {
      std::fprintf(stderr, "the stored title does not check as whole\n");
      return 1;
    }
    t0 = Clock::now();
    std::size_t present = 0;
    for (const auto& n : names) present += SegmentAccounting::fileSize(folder / n).has_value();
    floor.times.push_back(ms(Clock::now() - t0));
    if (present != names.size()) return 1;
  }
  std::printf("title check, %d segments, %d rounds (ms)\n", segments, rounds);
  std::printf("  %-34s median %8.2f  min %8.2f\n", "check (plan, sizes, every file)", ours.median(), ours.min());
  std::printf("  %-34s median %8.2f  min %8.2f\n", "size query per file (floor)", floor.median(), floor.min());
  // The lower bound keeps the division defined should the floor's median come out as 0.
  std::printf("  ratio check / floor: median %.2fx\n", ours.median() / std::max(floor.median(), 1e-6));
  return 0;
}
