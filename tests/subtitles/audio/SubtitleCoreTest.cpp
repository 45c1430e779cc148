// Segment list, audio extraction on hand-built transport streams, and display
// line splitting.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <system_error>

#include "TsBuilder.h"
#include "platform/Files.h"
#include "subtitles/audio/AudioDecode.h"
#include "subtitles/audio/SubtitleCore.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;
using SubtitleCore::Segment;
using testsupport::TempDir;
using testsupport::TestEnv;

namespace {

void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

std::string readAll(const fs::path& p) { return plat::readFile(p).value_or("<missing>"); }

constexpr int kPmt = 0x1000, kVideo = 0x100, kAudio = 0x101;

// A segment: tables, then one PES per element of `pesList` on the audio PID,
// with a video packet in between.
std::string segment(const std::vector<std::string>& pesList, int streamType = 0x0F) {
  tsbuild::Ts ts;
  ts.pat(kPmt);
  ts.pmt(kPmt, {{0x1B, kVideo}, {streamType, kAudio}});
  for (const auto& es : pesList) {
    ts.raw(kVideo, std::string(300, 'v'));
    ts.pes(kAudio, es);
  }
  return ts.bytes;
}

// An audio PES packet: its timestamp in seconds and its frames.
struct Timed {
  double at;
  std::string es;
};
// A segment of audio PES packets with the given timestamps.
std::string timedSegment(const std::vector<Timed>& pesList) {
  tsbuild::Ts ts;
  ts.pat(kPmt);
  ts.pmt(kPmt, {{0x1B, kVideo}, {0x0F, kAudio}});
  for (const Timed& p : pesList) {
    ts.raw(kVideo, std::string(300, 'v'));
    ts.pes(kAudio, p.es, std::llround(p.at * 90000));
  }
  return ts.bytes;
}
// `count` packets of 24 frames at 48 kHz (0.512 s each), timestamped from `from` on.
std::vector<Timed> steady(double from, int count) {
  std::vector<Timed> out;
  for (int k = 0; k < count; ++k) out.push_back({from + 0.512 * k, tsbuild::frames(24, 3)});
  return out;
}
// `count` of the smallest frames that pass for audio, each claiming 4096
// samples at 7,350 Hz (0.557 s) in 23 bytes.
std::string tinyFrames(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += tsbuild::adtsFrame(12, 3, 16);
  return s;
}
// The time the ADTS frames of `bytes`, read back to back, claim; -1 unless
// they are whole frames to the end.
double adtsSeconds(const std::string& bytes) {
  static constexpr double kRate[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                       16000, 12000, 11025, 8000,  7350,  1,     1,     1};
  double seconds = 0;
  std::size_t pos = 0;
  while (pos + 7 <= bytes.size()) {
    auto b = [&](std::size_t i) { return unsigned(std::uint8_t(bytes[pos + i])); };
    if (b(0) != 0xFF || b(1) < 0xF0) return -1;
    const std::size_t len = ((b(3) & 3) << 11) | (b(4) << 3) | (b(5) >> 5);
    if (len < 7) return -1;
    seconds += ((b(6) & 3) + 1) * 1024.0 / kRate[(b(2) >> 2) & 0x0F];
    pos += len;
  }
  return pos == bytes.size() ? seconds : -1;
}

struct Demux {
  TestEnv env;  // L() reads the preference store
  TempDir dir;
  Demux() { env.defaults().set("qv.prefs", {{"lang", "en"}}); }
  fs::path out = dir / "audio.aac";
  std::vector<double> progress;

  TimeMap run(const std::vector<Segment>& segs, double videoStart = 0) {
    return SubtitleCore::demuxAAC(dir.path(), segs, videoStart, out, [&](double f) { progress.push_back(f); });
  }
};

}  // namespace

// ---- Segment list -------------------------------------------------------------------

TEST(SegmentList, PlaylistVariantsGiveTheSameList) {
  const std::vector<Segment> clean = {{"seg00000.ts", 9.97}, {"seg00001.ts", 5}, {"seg00002.ts", 0}};
  const char* cases[] = {
      "#EXTM3U\n#EXTINF:9.97,Title\nseg00000.ts\n#EXTINF:,5\nseg00001.ts\nseg00002.ts\n#EXT-X-ENDLIST\n",
      "#EXTM3U\r\n\r\n#EXT-X-KEY:METHOD=NONE\r\n#EXTINF:9.97,Title\r\n  seg00000.ts \t\r\n"
      "#EXT-X-MAP:URI=\"init.mp4\"\r\n#EXTINF:,5\r\nseg00001.ts\r\n\r\nseg00002.ts",
      "#EXTM3U\r#EXTINF:9.97,\rseg00000.ts\v#EXTINF:,5\fseg00001.ts\xC2\x85seg00002.ts",
      "#EXTM3U\xE2\x80\xA8#EXTINF:9.97\xE2\x80\xA9seg00000.ts\n#EXTINF:,5\n\xE3\x80\x80seg00001.ts\xC2\xA0\n"
      "# a comment\nseg00002.ts\n",
  };
  for (const char* text : cases) EXPECT_EQ(SubtitleCore::segments(text), clean) << text;
}

TEST(SegmentList, DurationsFromExtinf) {
  struct Case {
    const char* extinf;
    double duration;
  } cases[] = {
      {"#EXTINF:9.97,Title", 9.97}, {"#EXTINF:,5", 5},      {"#EXTINF:abc,", 0},   {"#EXTINF:", 0},
      {"#EXTINF:,,", 0},            {"#EXTINF:+4.5,", 4.5}, {"#EXTINF:7 ,x", 0},   {"#EXTINF:inf,", 0},
      {"#EXTINF:nan,", 0},          {"#EXTINF:1e1,", 10},   {"#EXTINF:10abc,", 0},
  };
  for (const auto& c : cases) {
    auto segs = SubtitleCore::segments(std::string(c.extinf) + "\nseg.ts\n");
    ASSERT_EQ(segs.size(), 1u) << c.extinf;
    EXPECT_DOUBLE_EQ(segs[0].duration, c.duration) << c.extinf;
  }
  // The later of two EXTINF lines counts; a media line resets the pending duration.
  auto segs = SubtitleCore::segments("#EXTINF:3,\n#EXTINF:4,\na.ts\nb.ts\n");
  EXPECT_EQ(segs, (std::vector<Segment>{{"a.ts", 4}, {"b.ts", 0}}));
}

TEST(SegmentList, ReadsIndexFileAndRejectsInvalidText) {
  TempDir dir;
  EXPECT_TRUE(SubtitleCore::segmentsIn(dir.path()).empty());  // missing
  writeFile(dir / "index.m3u8", "#EXTINF:2,\nseg00000.ts\n");
  EXPECT_EQ(SubtitleCore::segmentsIn(dir.path()), (std::vector<Segment>{{"seg00000.ts", 2}}));
  writeFile(dir / "index.m3u8", "#EXTINF:2,\nseg\xFF\xFE.ts\n");
  EXPECT_TRUE(SubtitleCore::segmentsIn(dir.path()).empty());  // not UTF-8
}

// ---- Extraction ---------------------------------------------------------------------

TEST(Demux, WritesPayloadsUnchangedAndMapsTime) {
  Demux d;
  // 48 kHz (index 3): 47 frames ~ 1.0027 s, then 40 frames.
  const std::string a1 = tsbuild::frames(20, 3), a2 = tsbuild::frames(27, 3), b1 = tsbuild::frames(40, 3, 100);
  writeFile(d.dir / "s0.ts", segment({a1, a2}));
  writeFile(d.dir / "s1.ts", segment({b1}));
  TimeMap map = d.run({{"s0.ts", 10}, {"s1.ts", 10}, {"s0.ts", 5}}, 3);
  EXPECT_EQ(readAll(d.out), a1 + a2 + b1 + a1 + a2);
  ASSERT_EQ(map.audioStart.size(), 3u);
  EXPECT_DOUBLE_EQ(map.audioStart[0], 0);
  EXPECT_DOUBLE_EQ(map.audioStart[1], 47 * 1024 / 48000.0);
  EXPECT_DOUBLE_EQ(map.audioStart[2], 87 * 1024 / 48000.0);
  EXPECT_EQ(map.videoStart, (std::vector<double>{3, 13, 23}));
  struct stat st {};
  ASSERT_EQ(::stat(d.out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Demux, ToleratesBrokenBytes) {
  const std::string a = tsbuild::frames(10, 4), b = tsbuild::frames(12, 4);
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string clean = segment({a, b});
  std::string stray = clean;
  stray.insert(188 * 3, 1, '\x13');  // one stray byte between packets
  std::string strayFirst = clean;
  strayFirst.insert(188, 1, '\x13');  // right after the first packet of the file
  std::string tail = clean + std::string(100, '\x47');
  std::string junk = std::string("\x00\x47\x11junkjunk\x47", 12) + std::string(500, '\x55') + clean;
  tsbuild::Ts withEmpty;  // adaptation-only packets on the audio PID carry nothing
  withEmpty.pat(kPmt);
  withEmpty.pmt(kPmt, {{0x0F, kAudio}});
  withEmpty.pes(kAudio, a);
  withEmpty.adaptationOnly(kAudio);
  withEmpty.pes(kAudio, b);
  for (const Case& c : {Case{"stray byte", stray}, Case{"stray after first", strayFirst}, Case{"partial tail", tail}, Case{"junk first", junk},
                        Case{"adaptation only", withEmpty.bytes}}) {
    Demux d;
    writeFile(d.dir / "s.ts", c.bytes);
    TimeMap map = d.run({{"s.ts", 4}, {"s.ts", 4}});
    EXPECT_EQ(readAll(d.out), a + b + a + b) << c.name;
    EXPECT_DOUBLE_EQ(map.audioStart[1], 22 * 1024 / 44100.0) << c.name;
  }
}

TEST(Demux, LargeSegmentsAcrossReadChunks) {
  // Larger than one read chunk (4 MiB), with stray bytes around the chunk
  // boundary: the same audio as without them.
  Demux d;
  tsbuild::Ts ts;
  ts.pat(kPmt);
  ts.pmt(kPmt, {{0x1B, kVideo}, {0x0F, kAudio}});
  std::string expected;
  int frameCount = 0;
  while (ts.bytes.size() < (6u << 20)) {
    std::string es = tsbuild::frames(5, 3, 90 + int(ts.bytes.size() % 50));
    expected += es;
    frameCount += 5;
    ts.raw(kVideo, std::string(1000, 'v'));
    ts.pes(kAudio, es);
  }
  // 23 junk bytes after packet 10, and one more before the packet that then
  // starts exactly one packet before the end of the first read (4 MiB + 376
  // bytes): its sync can only be confirmed once the next bytes are read.
  std::string bytes = ts.bytes;
  const std::size_t firstRead = (4u << 20) + 2 * 188;
  const std::size_t late = firstRead - 188 - 1 - 23;
  ASSERT_EQ(late % 188, 0u);
  bytes.insert(late, 1, '\x13');
  bytes.insert(10 * 188, 23, '\x13');
  writeFile(d.dir / "big.ts", bytes);
  TimeMap map = d.run({{"big.ts", 60}, {"big.ts", 60}});
  EXPECT_TRUE(readAll(d.out) == expected + expected);
  EXPECT_DOUBLE_EQ(map.audioStart[1], frameCount * 1024 / 48000.0);
}

TEST(Demux, HugePesPacketsAreCutAtTheirAllowanceInBoundedMemory) {
  // One PES packet of 40 MB of frames under a single timestamp, then one of
  // 40 MB without a start code, then a normal one. One timestamp vouches for
  // two seconds of audio: the output is the frames of the first payload that
  // fit in them and the last payload, and a child process limited to 48 MiB
  // more address space still gets through.
  Demux d;
  const fs::path big = d.dir / "big.ts";
  const int fitting = int(2.0 / (1024 / 48000.0));
  std::string expected;
  {
    std::ofstream f(big, std::ios::binary);
    tsbuild::Ts ts;
    ts.pat(kPmt);
    ts.pmt(kPmt, {{0x0F, kAudio}});
    ts.raw(kAudio, std::string("\x00\x00\x01\xC0\x00\x00\x80\x80\x05\x21\x00\x01\x00\x01", 14), true);
    std::size_t written = 0;
    for (int k = 0; written < (40u << 20); ++k) {
      const int payload = 700 + k % 13 * 37;
      const std::string es = tsbuild::frames(40, 3, payload, char('a' + k % 7));
      const int kept = std::clamp(fitting - 40 * k, 0, 40);
      expected += es.substr(0, std::size_t(kept * (7 + payload)));
      written += es.size();
      ts.raw(kAudio, es, false);
      f << ts.bytes;
      ts.bytes.clear();
    }
    ts.raw(kAudio, std::string(100, 'x'), true);  // no start code: dropped whole
    for (std::size_t n = 0; n < (40u << 20); n += 64 << 10) {
      ts.raw(kAudio, std::string(64 << 10, '\0'), false);
      f << ts.bytes;
      ts.bytes.clear();
    }
    const std::string last = tsbuild::frames(5, 3);
    ts.pes(kAudio, last);
    expected += last;
    f << ts.bytes;
  }
  writeFile(d.dir / "s.ts", segment({tsbuild::frames(1, 3)}));
  TimeMap map = d.run({{"big.ts", 1}, {"s.ts", 1}});
  EXPECT_TRUE(readAll(d.out) == expected + tsbuild::frames(1, 3));
  EXPECT_DOUBLE_EQ(map.audioStart[1], (fitting + 5) * 1024 / 48000.0);

#if !defined(__SANITIZE_ADDRESS__)
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    rlim_t limit = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (48u << 20);
    struct rlimit rl {limit, limit};
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(3);
    try {
      SubtitleCore::demuxAAC(d.dir.path(), {{"big.ts", 1}}, 0, d.dir / "child.aac");
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
#endif
}

TEST(Demux, NormalStreamsAreWrittenWhole) {
  // Whatever their timestamps do, streams whose packets hold what a real
  // encoder puts there lose nothing: every payload is written and the map
  // counts every frame.
  const std::string sixSeconds = tsbuild::frames(288, 3);
  auto joined = [](std::vector<Timed> a, const std::vector<Timed>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<Timed>> segments;
  } cases[] = {
      {"steady", {steady(10, 12), steady(10 + 0.512 * 12, 12)}},
      // One packet a segment: the next segment's first timestamp closes it.
      {"one packet a segment", {{{0, sixSeconds}}, {{6.144, sixSeconds}}, steady(12.288, 2)}},
      {"spliced", {joined(steady(500, 6), steady(0, 6)), steady(3.072, 6)}},
      {"33-bit wrap", {steady(95443.0, 6), steady(95443.0 + 0.512 * 6, 6)}},
      {"all timestamps 0", {steady(0, 1), joined(steady(0, 1), steady(0, 1))}},
      {"backwards", {steady(20, 4), steady(0, 4), steady(1000, 4)}},
  };
  for (const Case& c : cases) {
    Demux d;
    std::vector<Segment> segs;
    std::string expected;
    std::vector<double> starts;
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
      const std::string name = "s" + std::to_string(i) + ".ts";
      writeFile(d.dir / name, timedSegment(c.segments[i]));
      segs.push_back({name, 0});
      starts.push_back(adtsSeconds(expected));
      for (const Timed& p : c.segments[i]) expected += p.es;
    }
    const TimeMap map = d.run(segs);
    EXPECT_TRUE(readAll(d.out) == expected) << c.name;
    for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_NEAR(map.audioStart[i], starts[i], 1e-9) << c.name;
    EXPECT_GE(map.audioLimit, adtsSeconds(expected)) << c.name;
  }

  // A broken frame header ends the count of a packet's frames, not its output.
  Demux d;
  const std::string broken = tsbuild::frames(10, 3) + std::string("\xFF\xF1\x4C\x80\x00\x7F\xFC", 7) +
                             tsbuild::frames(10, 3);
  writeFile(d.dir / "s.ts", timedSegment({{0, broken}}));
  const TimeMap map = d.run({{"s.ts", 1}, {"s.ts", 1}});
  EXPECT_TRUE(readAll(d.out) == broken + broken);
  EXPECT_DOUBLE_EQ(map.audioStart[1], 11 * 1024 / 48000.0);
}

TEST(Demux, FramesPastWhatTheTimestampsSpanAreCut) {
  // Frames that claim far more time than the stream's timestamps span: each
  // segment gives its span and two seconds, never more than a second a
  // transport packet; the frames written are whole and the map counts exactly them.
  auto every = [](double step, int count, const std::string& es) {
    std::vector<Timed> out;
    for (int k = 0; k < count; ++k) out.push_back({step * k, es});
    return out;
  };
  auto shifted = [](std::vector<Timed> v, double by) {
    for (Timed& p : v) p.at += by;
    return v;
  };
  const std::string claims111s = tinyFrames(200);
  struct Case {
    const char* name;
    std::vector<std::vector<Timed>> segments;
    double most;  // seconds
  } cases[] = {
      {"honest timestamps", {every(0.6, 10, claims111s), shifted(every(0.6, 10, claims111s), 6)}, 6 + 2 + 5.4 + 2},
      {"one timestamp", {{{0, tinyFrames(2000)}}}, 2},
      {"all timestamps 0", {every(0, 20, claims111s)}, 20 * 2},
      {"jumps of an hour", {every(3600, 3, claims111s)}, 3 * 2},
      // A packet each, 30 s apart: a second a packet.
      {"forged steps", {every(30, 40, tinyFrames(7))}, 40},
  };
  for (const Case& c : cases) {
    Demux d;
    std::vector<Segment> segs;
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
      const std::string name = "s" + std::to_string(i) + ".ts";
      writeFile(d.dir / name, timedSegment(c.segments[i]));
      segs.push_back({name, 43000});
    }
    const TimeMap map = d.run(segs);
    const double written = adtsSeconds(readAll(d.out));
    EXPECT_GT(written, 0) << c.name;
    EXPECT_LE(written, map.audioLimit) << c.name;
    EXPECT_LE(map.audioLimit, c.most + 1e-9) << c.name;
    EXPECT_LE(map.audioStart.back(), written) << c.name;
  }
}

// The title a page could make: two six-second segments of frames that each
// claim half a second in 23 bytes, listed as lasting nothing or 43,000 s. The
// samples decoded for it cover its real span and a little more.
TEST(Demux, AHostileTitleDecodesNoMoreThanItsSegmentsSpan) {
  auto segmentFrom = [](double start) {
    std::vector<Timed> pes;
    for (int k = 0; k < 10; ++k) pes.push_back({start + 0.6 * k, tinyFrames(400)});
    return timedSegment(pes);
  };
  for (double listed : {0.0, 43000.0}) {
    Demux d;
    writeFile(d.dir / "s0.ts", segmentFrom(0));
    writeFile(d.dir / "s1.ts", segmentFrom(6));
    const TimeMap map = d.run({{"s0.ts", listed}, {"s1.ts", listed}});
    const auto st = audiodecode::decodeAdtsToFile(d.out, map.audioLimit, d.dir / "samples.f32");
    const auto bytesPerSecond = std::uintmax_t(audiodecode::kSampleRate * sizeof(float));
    EXPECT_LE(fs::file_size(d.dir / "samples.f32"), (12 + 2 * 2) * bytesPerSecond) << listed;
    EXPECT_GE(fs::file_size(d.dir / "samples.f32"), 12 * bytesPerSecond) << listed;
    EXPECT_DOUBLE_EQ(st.seconds, adtsSeconds(readAll(d.out))) << listed;
  }
}

TEST(Demux, PesCutAtSegmentEndIsWrittenThereAndItsRestDropped) {
  Demux d;
  const std::string a = tsbuild::frames(3, 3), big = tsbuild::frames(12, 3, 60);
  tsbuild::Ts s0;
  s0.pat(kPmt);
  s0.pmt(kPmt, {{0x0F, kAudio}});
  s0.pes(kAudio, a);
  tsbuild::Ts whole;  // the big PES split over two segments after its first packet
  whole.pes(kAudio, big);
  s0.bytes += whole.bytes.substr(0, 188);
  tsbuild::Ts s1;
  s1.bytes = whole.bytes.substr(188);
  s1.pes(kAudio, a);
  writeFile(d.dir / "s0.ts", s0.bytes);
  writeFile(d.dir / "s1.ts", s1.bytes);
  d.run({{"s0.ts", 2}, {"s1.ts", 2}});
  // First packet of the big PES: 184 bytes minus the 14-byte PES header.
  EXPECT_EQ(readAll(d.out), a + big.substr(0, 184 - 14) + a);
}

TEST(Demux, ChoosesFirstAdtsStreamAndRejectsOthers) {
  {
    Demux d;
    const std::string first = tsbuild::frames(4, 3, 40, 'a'), second = tsbuild::frames(4, 3, 40, 'A');
    tsbuild::Ts ts;
    ts.pat(kPmt);
    ts.pmt(kPmt, {{0x1B, kVideo}, {0x0F, 0x102}, {0x0F, kAudio}});
    ts.pes(kAudio, second);
    ts.pes(0x102, first);
    writeFile(d.dir / "s.ts", ts.bytes);
    d.run({{"s.ts", 1}});
    EXPECT_EQ(readAll(d.out), first);
  }
  for (int type : {0x11 /* LATM */, 0x03 /* MPEG audio */, 0x1B /* video only */}) {
    Demux d;
    writeFile(d.dir / "s.ts", segment({tsbuild::frames(4, 3)}, type));
    try {
      d.run({{"s.ts", 1}});
      ADD_FAILURE() << "type " << type << " was taken as AAC";
    } catch (const SubError& e) {
      EXPECT_EQ(e.message(), "Unsupported audio format (not AAC)");
    }
  }
}

TEST(Demux, RandomBytesWithStrayTableLookalikesAreNotAac) {
  // Encrypted segments are random bytes: a lone 0x47 followed by something that
  // looks like a program table must not be read as one.
  Demux d;
  std::mt19937 rng(7);
  std::string data(188 * 200, '\0');
  for (char& c : data) c = char(rng() & 0xFF);
  tsbuild::Ts fake;
  fake.pat(kPmt);
  fake.pmt(kPmt, {{0x0F, kAudio}});
  fake.pes(kAudio, tsbuild::frames(3, 3));
  data.replace(1001, 188, fake.bytes.substr(0, 188));
  data.replace(5003, 188, fake.bytes.substr(188, 188));
  data.replace(9007, 188, fake.bytes.substr(376, 188));
  for (std::size_t i : {1001 + 188, 5003 + 188, 9007 + 188}) data[i] = 0x00;  // no confirming sync byte
  writeFile(d.dir / "s.ts", data);
  EXPECT_THROW(d.run({{"s.ts", 1}}), SubError);
}

TEST(Demux, CorruptedSegmentsNeverCrashOrOverrun) {
  // Random byte changes and cuts of a valid segment: extraction either gives
  // audio or the not-AAC error, and never reads past a packet or a buffer.
  const std::string good = segment({tsbuild::frames(30, 3), tsbuild::frames(7, 4, 300)});
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::string bad = good;
    int changes = 1 + int(rng() % 40);
    for (int k = 0; k < changes; ++k) bad[rng() % bad.size()] = char(rng() & 0xFF);
    if (round % 3 == 0) bad.resize(rng() % bad.size());
    Demux d;
    writeFile(d.dir / "s.ts", bad);
    try {
      TimeMap map = d.run({{"s.ts", 2}, {"s.ts", 2}});
      EXPECT_EQ(map.audioStart.size(), 2u);
      EXPECT_GE(map.audioStart[1], 0);
    } catch (const SubError&) {
    }
  }
}

TEST(Demux, SampleRateComesFromEachFrame) {
  Demux d;
  // 48 kHz for segment 0, 24 kHz (index 6) for segment 1, then index 15 (not in
  // the table): rate unchanged, samples still counted.
  std::string s1 = tsbuild::frames(10, 6);
  std::string s2;
  for (int i = 0; i < 5; ++i) s2 += tsbuild::adtsFrame(15, 1, 30);  // two raw blocks each
  writeFile(d.dir / "s0.ts", segment({tsbuild::frames(30, 3)}));
  writeFile(d.dir / "s1.ts", segment({s1}));
  writeFile(d.dir / "s2.ts", segment({s2}));
  TimeMap map = d.run({{"s0.ts", 1}, {"s1.ts", 1}, {"s2.ts", 1}, {"s0.ts", 1}});
  const double t1 = 30 * 1024 / 48000.0, t2 = t1 + 10 * 1024 / 24000.0, t3 = t2 + 5 * 2048 / 24000.0;
  EXPECT_DOUBLE_EQ(map.audioStart[1], t1);  // not re-divided by the later 24 kHz
  EXPECT_DOUBLE_EQ(map.audioStart[2], t2);
  EXPECT_DOUBLE_EQ(map.audioStart[3], t3);
}

TEST(Demux, MissingAndUnsafeSegmentsKeepTheirMapEntries) {
  Demux d;
  const std::string a = tsbuild::frames(10, 3);
  writeFile(d.dir / "s.ts", segment({a}));
  fs::create_directories(d.dir / "sub");
  writeFile(d.dir / "sub" / "x.ts", segment({a}));
  fs::create_symlink(d.dir / "s.ts", d.dir / "link.ts");
  TimeMap map = d.run({{"s.ts", 2}, {"gone.ts", 2}, {"../s.ts", 2}, {"sub/x.ts", 2}, {"link.ts", 2},
                       {"sub", 2}, {"s.ts", 2}});
  EXPECT_EQ(readAll(d.out), a + a);
  const double one = 10 * 1024 / 48000.0;
  EXPECT_EQ(map.audioStart, (std::vector<double>{0, one, one, one, one, one, one}));
  EXPECT_EQ(map.videoStart, (std::vector<double>{0, 2, 4, 6, 8, 10, 12}));
  EXPECT_EQ(d.progress, (std::vector<double>{1 / 7.0}));
}

TEST(Demux, ProgressAfterEveryTwentiethSegment) {
  Demux d;
  writeFile(d.dir / "s.ts", segment({tsbuild::frames(2, 3)}));
  std::vector<Segment> segs(45, Segment{"s.ts", 1});
  d.run(segs);
  EXPECT_EQ(d.progress, (std::vector<double>{1 / 45.0, 21 / 45.0, 41 / 45.0}));
}

TEST(Demux, EmptyListFailsWithoutCreatingTheFile) {
  Demux d;
  try {
    d.run({});
    ADD_FAILURE() << "no error";
  } catch (const SubError& e) {
    EXPECT_EQ(e.message(), "Segment list not found (index.m3u8)");
  }
  EXPECT_FALSE(fs::exists(d.out));
}

TEST(Demux, ReplacesAnExistingNameWithoutFollowingIt) {
  Demux d;
  const std::string a = tsbuild::frames(2, 3);
  writeFile(d.dir / "s.ts", segment({a}));
  writeFile(d.dir / "victim", "keep me");
  fs::create_symlink(d.dir / "victim", d.out);
  d.run({{"s.ts", 1}});
  EXPECT_FALSE(fs::is_symlink(d.out));
  EXPECT_EQ(readAll(d.out), a);
  EXPECT_EQ(readAll(d.dir / "victim"), "keep me");
  // A folder where the file should go: the file system's error comes through.
  Demux e;
  fs::create_directories(e.out / "x");
  EXPECT_THROW(e.run({{"s.ts", 1}}), std::system_error);
}

TEST(AudioScratch, PrivateFolderRemovedWithItsFiles) {
  fs::path dir, file;
  {
    SubtitleCore::AudioScratch scratch;
    dir = scratch.dir();
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    file = scratch.audioFile("5F0E1A4C-0000-4000-8000-00000000000A", 0.9);
    EXPECT_EQ(file.filename(), "subs-5F0E1A4C-0000-4000-8000-00000000000A-0.aac");
    EXPECT_EQ(file.parent_path(), dir);
    writeFile(file, "x");
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(dir));
}

// A killed application leaves its scratch folder behind; a later start removes
// the folders of processes that are gone and leaves running ones' alone.
TEST(AudioScratch, StaleFoldersOfEndedProcessesAreRemoved) {
  testsupport::TempDir tmp;
  const char* saved = std::getenv("TMPDIR");
  const std::string savedValue = saved ? saved : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  // A process id that is certainly gone: a child already reaped.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  fs::path live;
  {
    SubtitleCore::AudioScratch mine;  // this process's own, in use
    live = mine.dir();
    EXPECT_EQ(live.filename().string().rfind("trovane-subs-" + std::to_string(::getpid()) + "-", 0), 0u);
    const fs::path deadOne = tmp / ("trovane-subs-" + std::to_string(dead) + "-Ab12Cd");
    const fs::path older = tmp / "trovane-subs-Xy34Zw";  // named without an owner
    const fs::path target = tmp / "elsewhere";
    const fs::path link = tmp / ("trovane-subs-" + std::to_string(dead) + "-link");
    for (const fs::path& d : {deadOne, older, target}) fs::create_directories(d);
    writeFile(deadOne / "subs-x-0.aac", std::string(1000, 'a'));
    writeFile(target / "keep", "k");
    fs::create_directory_symlink(target, link);

    EXPECT_EQ(SubtitleCore::AudioScratch::removeStale(), 2);
    EXPECT_FALSE(fs::exists(deadOne));
    EXPECT_FALSE(fs::exists(older));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::is_symlink(link));  // not followed, not removed
    EXPECT_TRUE(fs::exists(target / "keep"));
  }
  EXPECT_FALSE(fs::exists(live));
  if (saved) ::setenv("TMPDIR", savedValue.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

// ---- Display splitting ----------------------------------------------------------------

namespace {
std::string words(std::size_t n) {  // n characters of 4-letter words and spaces
  std::string s;
  while (s.size() < n) s += (s.empty() ? "" : " ") + std::string("word");
  s.resize(n);
  if (s.back() == ' ') s.back() = 'x';
  return s;
}

std::size_t longestPiece(const std::vector<SubLine>& out) {
  std::size_t m = 0;
  for (const auto& l : out) m = std::max(m, l.en->size());
  return m;
}
}  // namespace

TEST(SplitForDisplay, PieceCountsAndLengths) {
  struct Case {
    std::size_t length;
    std::size_t pieces;   // expected number of pieces (greedy fill may exceed ceil(n / 80))
    std::size_t longest;  // no piece longer than this (the target length)
  } cases[] = {{84, 1, 84}, {85, 3, 43}, {89, 2, 45}, {160, 2, 80}, {161, 3, 54}, {300, 4, 75}};
  for (const auto& c : cases) {
    SubLine line{0, 10, "t", words(c.length), 4, "zh"};
    auto out = SubtitleCore::splitForDisplay({line});
    ASSERT_EQ(out.size(), c.pieces) << c.length;
    EXPECT_LE(longestPiece(out), c.longest) << c.length;
    if (c.pieces == 1) {
      EXPECT_EQ(out[0], line);  // untouched, group number included
      continue;
    }
    std::string joined;
    for (const auto& l : out) {
      joined += (joined.empty() ? "" : " ") + *l.en;
      EXPECT_EQ(l.t, "t");
      EXPECT_EQ(l.zh, "zh");
      EXPECT_FALSE(l.g.has_value());
    }
    EXPECT_EQ(joined, line.en);
    EXPECT_DOUBLE_EQ(out.front().s, 0);
    EXPECT_DOUBLE_EQ(out.back().e, 10);
    for (std::size_t k = 1; k < out.size(); ++k) EXPECT_DOUBLE_EQ(out[k].s, out[k - 1].e);
  }
}

TEST(SplitForDisplay, TimeSharesAndSpecialLines) {
  // 91 characters falling into two pieces of 45: 10-13 and 13-16.
  std::string en = std::string(45, 'a') + " " + std::string(20, 'b') + " " + std::string(24, 'c');
  auto out = SubtitleCore::splitForDisplay({SubLine{10, 16, "t", en, 1, std::nullopt}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(*out[0].en, std::string(45, 'a'));
  EXPECT_DOUBLE_EQ(out[0].s, 10);
  EXPECT_DOUBLE_EQ(out[0].e, 13);
  EXPECT_DOUBLE_EQ(out[1].s, 13);
  EXPECT_DOUBLE_EQ(out[1].e, 16);
  EXPECT_FALSE(out[1].zh.has_value());

  // One 100-character word: one piece, same times, group number gone.
  out = SubtitleCore::splitForDisplay({SubLine{1, 2, "t", std::string(100, 'x'), 9, "z"}});
  EXPECT_EQ(out, (std::vector<SubLine>{SubLine{1, 2, "t", std::string(100, 'x'), std::nullopt, "z"}}));

  // No English, or only spaces.
  SubLine noEn{0, 5, std::string(300, 'r'), std::nullopt, 2, std::string(300, 'z')};
  out = SubtitleCore::splitForDisplay({noEn, SubLine{5, 6, "t", std::string(90, ' '), 3, {}}, noEn});
  EXPECT_EQ(out, (std::vector<SubLine>{noEn, noEn}));

  // Characters are user-perceived: 84 accented letters (letter + combining mark) stay whole.
  std::string accented;
  for (int i = 0; i < 84; ++i) accented += "e\xCC\x81";
  out = SubtitleCore::splitForDisplay({SubLine{0, 1, "t", accented, 1, {}}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].g, 1);
}
