// Audio extraction on HLS folders made by ffmpeg at test time, checked against
// ffmpeg's own stream copy and its packet counts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "platform/Files.h"
#include "platform/Shared.h"
#include "subtitles/audio/SubtitleCore.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;
using SubtitleCore::Segment;

namespace {

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

int sh(const std::string& cmd) { return std::system(("cd /tmp && " + cmd).c_str()); }

std::string readAll(const fs::path& p) { return plat::readFile(p).value_or("<missing>"); }

const char* kVideo = "-f lavfi -i testsrc=size=160x90:rate=10:duration=8 ";
const char* kVideoOut = "-map 0:v -map 1:a -c:v libx264 -preset ultrafast -g 10 ";

// An HLS folder of `count` two-second TS segments with AAC at `rate`.
void makeHls(const fs::path& dir, int rate, const std::string& extra = "") {
  fs::create_directories(dir);
  std::string cmd = "ffmpeg -v error -y " + std::string(kVideo) +
                    "-itsoffset 1.5 -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) +
                    ":duration=8 " + kVideoOut + "-c:a aac -b:a 64k -output_ts_offset 10 " + extra +
                    " -f hls -hls_time 2 -hls_list_size 0 -hls_segment_filename " + q(dir / "seg%05d.ts") + " " +
                    q(dir / "index.m3u8");
  ASSERT_EQ(sh(cmd), 0) << cmd;
}

// ffmpeg's stream copy of the audio of a playlist or a single file.
std::string ffmpegAdts(const fs::path& input, const fs::path& out) {
  std::string opts = input.extension() == ".m3u8" ? "-allowed_extensions ALL " : "";
  std::string cmd = "ffmpeg -v error -y " + opts + "-i " + q(input) + " -vn -acodec copy -f adts " + q(out);
  EXPECT_EQ(sh(cmd), 0) << cmd;
  return readAll(out);
}

// Number of audio packets (AAC frames) ffprobe counts in one segment.
long audioPackets(const fs::path& seg) {
  fs::path out = seg.string() + ".count";
  std::string cmd = "ffprobe -v error -select_streams a -count_packets -show_entries stream=nb_read_packets "
                    "-of csv=p=0 " + q(seg) + " > " + q(out);
  EXPECT_EQ(sh(cmd), 0) << cmd;
  return std::stol(readAll(out));
}

class Extract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new testsupport::TempDir();
    makeHls(root() / "hls48", 48000);
    makeHls(root() / "hls44", 44100, "-ac 1");
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  static fs::path root() { return root_->path(); }

  void SetUp() override { env_.defaults().set("qv.prefs", {{"lang", "en"}}); }

  TimeMap extract(const fs::path& dir, const fs::path& out) {
    return SubtitleCore::demuxAAC(dir, SubtitleCore::segmentsIn(dir), 0, out);
  }

  std::string notAacError(const fs::path& dir) {
    try {
      extract(dir, work_ / "x.aac");
    } catch (const SubError& e) {
      return e.message();
    }
    return "no error";
  }

  testsupport::TestEnv env_;
  testsupport::TempDir work_;
  static testsupport::TempDir* root_;
};
testsupport::TempDir* Extract::root_ = nullptr;

}  // namespace

TEST_F(Extract, SameBytesAsFfmpegAndTimeFromFrameCounts) {
  for (const char* name : {"hls48", "hls44"}) {
    fs::path dir = root() / name;
    auto segs = SubtitleCore::segmentsIn(dir);
    ASSERT_EQ(segs.size(), 4u) << name;
    EXPECT_EQ(segs[0], (Segment{"seg00000.ts", 2}));
    TimeMap map = extract(dir, work_ / "ours.aac");
    const std::string ours = readAll(work_ / "ours.aac");
    EXPECT_GT(ours.size(), 10000u);
    EXPECT_TRUE(ours == ffmpegAdts(dir / "index.m3u8", work_ / "ff.aac")) << name << ": bytes differ";
    const double rate = std::string(name) == "hls48" ? 48000 : 44100;
    long frames = 0;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      EXPECT_DOUBLE_EQ(map.audioStart[i], frames * 1024 / rate) << name << " segment " << i;
      EXPECT_DOUBLE_EQ(map.videoStart[i], 2.0 * i);
      frames += audioPackets(dir / segs[i].name);
    }
    // The first segment's audio starts late (the audio was offset), so its
    // segment holds fewer frames than a full two seconds.
    EXPECT_LT(map.audioStart[1], 1.9);
  }
}

TEST_F(Extract, JunkBeforeTheFirstSyncByteIsSkipped) {
  fs::path dir = work_ / "junk";
  fs::create_directories(dir);
  std::mt19937 rng(3);
  for (const auto& e : fs::directory_iterator(root() / "hls48")) {
    std::string bytes = readAll(e.path());
    if (e.path().extension() == ".ts") {
      std::string junk(777, '\0');
      for (char& c : junk) c = char(rng() % 5 == 0 ? 0x47 : rng() & 0xFF);
      bytes = junk + bytes;
    }
    ASSERT_TRUE(plat::writeAtomic(dir / e.path().filename(), bytes));
  }
  TimeMap junkMap = extract(dir, work_ / "junk.aac");
  TimeMap cleanMap = extract(root() / "hls48", work_ / "clean.aac");
  EXPECT_TRUE(readAll(work_ / "junk.aac") == readAll(work_ / "clean.aac"));
  EXPECT_EQ(junkMap.audioStart, cleanMap.audioStart);
}

TEST_F(Extract, MissingSegmentLeavesAGap) {
  fs::path dir = work_ / "gap";
  fs::copy(root() / "hls48", dir);
  fs::remove(dir / "seg00002.ts");
  TimeMap map = extract(dir, work_ / "gap.aac");
  std::string expected;
  for (const char* seg : {"seg00000.ts", "seg00001.ts", "seg00003.ts"})
    expected += ffmpegAdts(root() / "hls48" / seg, work_ / "one.aac");
  EXPECT_TRUE(readAll(work_ / "gap.aac") == expected);
  ASSERT_EQ(map.audioStart.size(), 4u);
  EXPECT_EQ(map.audioStart[2], map.audioStart[3]);
  EXPECT_EQ(map.videoStart, (std::vector<double>{0, 2, 4, 6}));
}

TEST_F(Extract, SampleRateChangeKeepsEarlierTimes) {
  // 48 kHz segments followed by 44.1 kHz ones in one playlist.
  fs::path dir = work_ / "mixed";
  fs::create_directories(dir);
  std::string playlist = "#EXTM3U\n";
  std::vector<fs::path> sources;
  for (const char* name : {"hls48", "hls44"})
    for (int i = 0; i < 4; ++i) {
      fs::path src = root() / name / ("seg0000" + std::to_string(i) + ".ts");
      std::string local = std::string(name) + "-" + std::to_string(i) + ".ts";
      fs::copy_file(src, dir / local);
      playlist += "#EXTINF:2,\n" + local + "\n";
      sources.push_back(src);
    }
  ASSERT_TRUE(plat::writeAtomic(dir / "index.m3u8", playlist));
  TimeMap map = extract(dir, work_ / "mixed.aac");
  double t = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    EXPECT_NEAR(map.audioStart[i], t, 1e-9) << "segment " << i;
    t += audioPackets(sources[i]) * 1024 / (i < 4 ? 48000.0 : 44100.0);
  }
}

TEST_F(Extract, OtherAudioFormatsAndContainersAreNotAac) {
  const std::string notAac = "Unsupported audio format (not AAC)";
  struct Case {
    const char* name;
    std::string ffmpegArgs;  // output options and target, run in the case folder
  } cases[] = {
      {"latm", "-map 0:v -map 1:a -c:v libx264 -preset ultrafast -c:a aac -f mpegts -mpegts_flags latm seg00000.ts"},
      {"mp2", "-map 0:v -map 1:a -c:v libx264 -preset ultrafast -c:a mp2 -f mpegts seg00000.ts"},
      {"fmp4", std::string(kVideoOut) + "-c:a aac -f hls -hls_time 2 -hls_list_size 0 -hls_segment_type fmp4 "
                                        "-hls_segment_filename seg%05d.m4s index.m3u8"},
      {"encrypted", std::string(kVideoOut) + "-c:a aac -f hls -hls_time 2 -hls_list_size 0 -hls_key_info_file "
                                             "keyinfo -hls_segment_filename seg%05d.ts index.m3u8"},
  };
  for (const Case& c : cases) {
    fs::path dir = work_ / c.name;
    fs::create_directories(dir);
    ASSERT_TRUE(plat::writeAtomic(dir / "key.bin", std::string("0123456789abcdef")));
    ASSERT_TRUE(plat::writeAtomic(dir / "keyinfo", "key.bin\n" + (dir / "key.bin").string() + "\n"));
    std::string cmd = "cd " + q(dir) + " && ffmpeg -v error -y " + kVideo +
                      "-f lavfi -i sine=sample_rate=48000:duration=8 " + c.ffmpegArgs;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    if (!fs::exists(dir / "index.m3u8")) {
      ASSERT_TRUE(plat::writeAtomic(dir / "index.m3u8", std::string("#EXTINF:8,\nseg00000.ts\n")));
    }
    ASSERT_FALSE(SubtitleCore::segmentsIn(dir).empty()) << c.name;
    EXPECT_EQ(notAacError(dir), notAac) << c.name;
  }
}

namespace {

// The largest step between the audio timestamps of one segment (the PES
// packets of stream 0xC0), in seconds; 0 with fewer than two.
double largestAudioStep(const fs::path& seg) {
  const std::string b = readAll(seg);
  std::vector<double> pts;
  for (std::size_t i = 0; i + 188 <= b.size(); i += 188) {
    auto u = [&](std::size_t k) { return std::int64_t(static_cast<unsigned char>(b[i + k])); };
    if (u(0) != 0x47 || !(u(1) & 0x40)) continue;
    std::size_t pay = 4;
    if (u(3) & 0x20) pay += 1 + std::size_t(u(4));
    if (pay + 14 > 188 || u(pay) != 0 || u(pay + 1) != 0 || u(pay + 2) != 1 || u(pay + 3) != 0xC0 ||
        !(u(pay + 7) & 0x80))
      continue;
    const std::size_t t = pay + 9;
    pts.push_back(double(((u(t) & 0x0E) << 29) | (u(t + 1) << 22) | ((u(t + 2) & 0xFE) << 14) | (u(t + 3) << 7) |
                         (u(t + 4) >> 1)) /
                  90000);
  }
  double largest = 0;
  for (std::size_t k = 1; k < pts.size(); ++k) largest = std::max(largest, pts[k] - pts[k - 1]);
  return largest;
}

// Seconds the ADTS frames of a file claim (all at 48 kHz here).
double adtsSeconds48(const std::string& b) {
  std::size_t pos = 0, frames = 0;
  while (pos + 7 <= b.size()) {
    auto u = [&](std::size_t i) { return std::size_t(static_cast<unsigned char>(b[pos + i])); };
    const std::size_t len = ((u(3) & 3) << 11) | (u(4) << 3) | (u(5) >> 5);
    if (len <= 6) break;
    frames += (u(6) & 3) + 1;
    pos += len;
  }
  return double(frames) * 1024 / 48000;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// Audio past what a segment's timestamps vouch for is cut, and the debug log
// names each cut segment once with the seconds dropped; streams as encoders
// make them keep all their audio and the log says nothing. The streams are
// ffmpeg's: its usual packing (a timestamp about every third of a second), a
// timestamp only every 0.7 s (the longest gap a conforming stream may leave),
// and timestamps forged to run at a quarter of the audio's pace.
TEST_F(Extract, AudioPastTheTimestampsIsCutAndLogged) {
  const std::string audio = "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=16 -c:a aac -b:a 48k ";
  struct Case {
    const char* name;
    std::string ffmpegArgs;  // run in the case folder
    double stepFrom, stepTo;  // the largest step between audio timestamps in a segment
    bool cut;
  } cases[] = {
      {"usual", std::string(kVideo) + audio + kVideoOut + "-f hls -hls_time 2 -hls_list_size 0 -hls_segment_filename "
                                                          "seg%05d.ts index.m3u8",
       0.05, 0.4, false},
      {"every 0.7 s", std::string(kVideo) + audio + kVideoOut + "-max_delay 1400000 -hls_segment_options "
                                                                "pes_payload_size=100000 -f hls -hls_time 2 "
                                                                "-hls_list_size 0 -hls_segment_filename seg%05d.ts "
                                                                "index.m3u8",
       0.69, 0.71, false},
      {"forged", audio + "-bsf:a setts=ts=TS/4 -f hls -hls_time 1 -hls_list_size 0 -hls_segment_filename "
                         "seg%05d.ts index.m3u8",
       0.05, 0.2, true},
  };
  const fs::path debugLog = plat::downloadRoot() / "debug.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = work_ / c.name;
    fs::create_directories(dir);
    const std::string cmd = "cd " + q(dir) + " && ffmpeg -v error -y " + c.ffmpegArgs;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const auto segs = SubtitleCore::segmentsIn(dir);
    ASSERT_GE(segs.size(), 3u);
    double claimed = 0;
    for (const auto& seg : segs) {
      claimed += double(audioPackets(dir / seg.name)) * 1024 / 48000;
      if (seg.name == segs.back().name) continue;  // the last may be a frame or two
      const double step = largestAudioStep(dir / seg.name);
      EXPECT_GE(step, c.stepFrom) << seg.name;
      EXPECT_LE(step, c.stepTo) << seg.name;
    }

    fs::remove(debugLog);
    const TimeMap map = extract(dir, work_ / "out.aac");
    const std::string ours = readAll(work_ / "out.aac");
    const std::string log = plat::readFile(debugLog).value_or("");
    const double written = adtsSeconds48(ours);
    EXPECT_LE(written, map.audioLimit + 1e-9);
    if (!c.cut) {
      EXPECT_TRUE(ours == ffmpegAdts(dir / "index.m3u8", work_ / "ff.aac")) << "all the audio, unchanged";
      EXPECT_NEAR(written, claimed, 1e-9);
      EXPECT_EQ(log.find("cut where its timestamps end"), std::string::npos) << log;
      continue;
    }
    // Four seconds of audio a segment under one second of timestamps: each
    // full segment keeps its span and the two seconds' slack.
    EXPECT_LT(written, claimed - 3);
    std::size_t lines = 0;
    double dropped = 0;
    for (const auto& seg : segs) {
      const std::string said = "subs " + std::string(c.name) + " audio of segment " + seg.name +
                               " cut where its timestamps end: ";
      const std::size_t n = occurrences(log, said);
      EXPECT_LE(n, 1u) << seg.name << " once";
      if (n == 0) continue;
      ++lines;
      dropped += std::stod(log.substr(log.find(said) + said.size()));
    }
    EXPECT_GE(lines, segs.size() - 1) << log;
    EXPECT_NEAR(dropped, claimed - written, 0.005 * double(lines)) << log;
  }
}
