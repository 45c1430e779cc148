// The speech engine: AAC decoding for it, the worker protocol (with the real
// Node worker and a generated random-weight model, and with scripted stand-ins),
// the line filter and the model folder check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/ChildProcess.h"
#include "platform/Files.h"
#include "platform/OwnFolder.h"
#include "platform/Installed.h"
#include "platform/Shared.h"
#include "subtitles/audio/AacCodec.h"
#include "subtitles/audio/AudioDecode.h"
#include "subtitles/records/SubText.h"
#include "subtitles/recognition/WhisperSubtitles.h"
#include "support/TestEnv.h"
#include "SpeechFixtures.h"

namespace fs = std::filesystem;
using speechtest::readWatch;
using speechtest::serveModel;
using speechtest::Watched;
using speechtest::watchedWorker;

namespace {

// A failure's words in the language of now, or nothing.
std::optional<std::string> words(const std::optional<submsg::Message>& m) {
  if (m) return submsg::say(*m);
  return std::nullopt;
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }
int sh(const std::string& cmd) { return std::system(("cd /tmp && " + cmd).c_str()); }

// An ADTS file of a sine tone (ffmpeg's AAC encoder).
void makeTone(const fs::path& out, double seconds, int rate = 48000, int channels = 2, int freq = 440) {
  std::string cmd = "ffmpeg -v error -y -f lavfi -i sine=frequency=" + std::to_string(freq) +
                    ":sample_rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds) +
                    " -ac " + std::to_string(channels) + " -c:a aac -b:a 64k -f adts " + q(out);
  ASSERT_EQ(sh(cmd), 0) << cmd;
}

// Amplitude of one frequency over samples [from, to) at 16 kHz.
double toneAt(const std::vector<float>& x, std::size_t from, std::size_t to, double freq) {
  double re = 0, im = 0;
  for (std::size_t i = from; i < to && i < x.size(); ++i) {
    double a = 2 * std::numbers::pi * freq * double(i) / 16000.0;
    re += x[i] * std::cos(a);
    im += x[i] * std::sin(a);
  }
  return 2 * std::hypot(re, im) / double(to - from);
}

// The ADTS frame starts of a file.
std::vector<std::size_t> adtsFrames(const std::string& b) {
  std::vector<std::size_t> out;
  std::size_t pos = 0;
  while (pos + 7 <= b.size()) {
    auto u = [&](std::size_t i) { return unsigned(static_cast<unsigned char>(b[pos + i])); };
    std::size_t len = ((u(3) & 3) << 11) | (u(4) << 3) | (u(5) >> 5);
    out.push_back(pos);
    pos += len;
  }
  return out;
}

fs::path generator() { return TROVANE_GEN_MODEL; }

// A sine burst in raw samples: from `atMs`, `lenMs` long, at `hz`.
struct Burst {
  int atMs, lenMs, hz;
};
// `totalMs` of raw 16 kHz float samples: silence with the bursts at 0.3 of full scale.
void writeBursts(const fs::path& file, int totalMs, const std::vector<Burst>& bursts) {
  std::vector<float> x(std::size_t(totalMs) * 16, 0.0f);
  for (const Burst& b : bursts)
    for (std::size_t i = 0; i < std::size_t(b.lenMs) * 16; ++i)
      x[std::size_t(b.atMs) * 16 + i] = 0.3f * float(std::sin(2 * std::numbers::pi * b.hz * double(i) / 16000));
  ASSERT_TRUE(plat::writeAtomic(file, std::string(reinterpret_cast<const char*>(x.data()), x.size() * sizeof(float))));
}

}  // namespace

// ---- AAC decoding -----------------------------------------------------------------

TEST(AudioDecode, ToneComesOutAt16kMonoWithTheHeadersLength) {
  testsupport::TempDir tmp;
  struct Case {
    int rate, channels;
  } cases[] = {{48000, 2}, {44100, 1}, {22050, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels));
    fs::path f = tmp / ("tone" + std::to_string(c.rate) + ".aac");
    makeTone(f, 3.0, c.rate, c.channels);
    auto frames = adtsFrames(*plat::readFile(f));
    auto pcm = audiodecode::decodeAdts(f);
    const double expected = double(frames.size()) * 1024.0 / c.rate;
    EXPECT_NEAR(pcm.seconds, expected, 1e-9);
    EXPECT_EQ(pcm.samples.size(), std::size_t(std::llround(expected * 16000)));
    EXPECT_EQ(pcm.frames, int(frames.size()));
    EXPECT_EQ(pcm.badFrames, 0);
    // The lavfi sine has amplitude 1/8; ffmpeg spreads it over two channels at
    // -3 dB each, and mixing equal channels keeps their level.
    const double level = c.channels == 1 ? 0.125 : 0.125 / std::sqrt(2.0);
    EXPECT_NEAR(toneAt(pcm.samples, 8000, 40000, 440), level, 0.01);
    EXPECT_LT(toneAt(pcm.samples, 8000, 40000, 1000), 0.005);
  }
}

// The AAC plugin, opened as the application opens it (from the build tree
// here) at the first decoding, decodes as FFmpeg's decoder linked in does;
// without the plugin, decoding fails with the reason.
TEST(AudioDecode, DecoderFromThePluginDecodesAsTheLinkedOneAndAMissingOneSaysWhy) {
  testsupport::TempDir tmp;
  const fs::path f = tmp / "tone.aac";
  makeTone(f, 2.0, 48000, 2);
  const auto linked = audiodecode::decodeAdts(f);
  ASSERT_FALSE(linked.samples.empty());
  {
    audiodecode::AacLoader loader;
    plat::InstallScope<audiodecode::Codec> installed(loader);
    EXPECT_FALSE(loader.loaded());
    const auto loaded = audiodecode::decodeAdts(f);
    EXPECT_TRUE(loader.loaded());
    EXPECT_EQ(loaded.samples, linked.samples);
    EXPECT_EQ(loaded.frames, linked.frames);
  }
  ::setenv("TROVANE_PLUGIN_DIR", tmp.path().c_str(), 1);
  audiodecode::AacLoader missing;
  plat::InstallScope<audiodecode::Codec> installed(missing);
  try {
    audiodecode::decodeAdts(f);
    ADD_FAILURE() << "decoded without a decoder";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "The audio decoder could not be loaded: cannot find libtrovane-aac.so (looked in " +
                                         tmp.path().string() + ")");
  }
  ::unsetenv("TROVANE_PLUGIN_DIR");
  EXPECT_FALSE(missing.loaded());
}

TEST(AudioDecode, BrokenFramesBecomeSilenceAndLaterAudioKeepsItsTime) {
  testsupport::TempDir tmp;
  // 2 s of 440 Hz then 2 s of 1000 Hz; frames in the first second are broken.
  fs::path a = tmp / "a.aac", b = tmp / "b.aac", joined = tmp / "joined.aac";
  makeTone(a, 2.0, 48000, 2, 440);
  makeTone(b, 2.0, 48000, 2, 1000);
  std::string bytes = *plat::readFile(a) + *plat::readFile(b);
  auto frames = adtsFrames(bytes);
  ASSERT_GT(frames.size(), 60u);
  for (std::size_t k = 10; k < 40; ++k) {
    std::size_t at = frames[k] + 7, end = frames[k + 1];
    for (std::size_t i = at; i < end; ++i) bytes[i] = char(0xFF ^ (i * 31));
  }
  ASSERT_TRUE(plat::writeAtomic(joined, bytes));
  auto pcm = audiodecode::decodeAdts(joined);
  EXPECT_GT(pcm.badFrames, 0);
  EXPECT_EQ(pcm.samples.size(), std::size_t(std::llround(pcm.seconds * 16000)));
  const double bStart = double(adtsFrames(*plat::readFile(a)).size()) * 1024.0 / 48000;
  const std::size_t at = std::size_t(bStart * 16000);
  // The second tone sits where the headers put it, not earlier.
  EXPECT_NEAR(toneAt(pcm.samples, at + 1600, at + 17600, 1000), 0.125 / std::sqrt(2.0), 0.02);
  EXPECT_LT(toneAt(pcm.samples, at - 9600, at - 1600, 1000), 0.01);
}

TEST(AudioDecode, NoFramesGiveNoAudioAndAMissingFileThrows) {
  testsupport::TempDir tmp;
  ASSERT_TRUE(plat::writeAtomic(tmp / "junk.aac", std::string(5000, 'x')));
  auto pcm = audiodecode::decodeAdts(tmp / "junk.aac");
  EXPECT_EQ(pcm.seconds, 0);
  EXPECT_TRUE(pcm.samples.empty());
  EXPECT_THROW(audiodecode::decodeAdts(tmp / "missing.aac"), std::runtime_error);
}

namespace {

// A frame of `size` bytes whose header claims four blocks (4096 samples) at
// 7350 Hz, over half a second; the decoder takes no frame with more than one
// block, so each becomes silence of its claimed length.
std::string claimingFrame(std::size_t size) {
  std::string f("\xFF\xF1\x70\x00\x00\x1F\xFF", 7);
  f[3] = char((size >> 11) & 0x03);
  f[4] = char((size >> 3) & 0xFF);
  f[5] = char(((size & 0x07) << 5) | 0x1F);
  return f + std::string(size - 7, '\0');
}
std::size_t framesFor(double seconds) { return std::size_t(seconds / (4096.0 / 7350)) + 1; }

}  // namespace

// A frame too small for the time it claims is no frame: eight bytes cannot
// hold four blocks of audio. Frames that could, adding up to more than twelve
// hours, are refused before any samples are made.
TEST(AudioDecode, FramesTooSmallForTheirTimeAndHeadersPastTheLongestAudioAreRefused) {
  testsupport::TempDir tmp;
  const std::size_t floor = 7 + 4 * audiodecode::kMinBlockBytes;
  std::string tiny;
  for (std::size_t i = 0; i < framesFor(300); ++i) tiny += claimingFrame(8);
  ASSERT_TRUE(plat::writeAtomic(tmp / "tiny.aac", tiny));
  const auto none = audiodecode::decodeAdts(tmp / "tiny.aac");
  EXPECT_EQ(none.frames, 0);
  EXPECT_EQ(none.seconds, 0);
  EXPECT_TRUE(none.samples.empty());

  std::string bytes;
  for (std::size_t i = 0; i < framesFor(audiodecode::kMaxSeconds); ++i) bytes += claimingFrame(floor);
  ASSERT_TRUE(plat::writeAtomic(tmp / "long.aac", bytes));
  try {
    audiodecode::decodeAdts(tmp / "long.aac");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The audio is longer than 12 hours");
  }
  // A few minutes of the same frames decode to silence of their length.
  bytes.resize(framesFor(300) * floor);
  ASSERT_TRUE(plat::writeAtomic(tmp / "short.aac", bytes));
  const auto pcm = audiodecode::decodeAdts(tmp / "short.aac");
  EXPECT_GT(pcm.seconds, 300);
  EXPECT_EQ(pcm.samples.size(), std::size_t(std::llround(pcm.seconds * audiodecode::kSampleRate)));
}

// Audio that claims an hour where its segments vouch for twelve seconds: the
// samples stop there, and they stream out in pieces, so what the decoder
// holds stays small however long the audio is.
TEST(AudioDecode, AudioPastTheBoundIsNotDecodedAndSamplesStreamOut) {
  testsupport::TempDir tmp;
  std::string bytes;
  for (std::size_t i = 0; i < framesFor(3600); ++i) bytes += claimingFrame(7 + 4 * audiodecode::kMinBlockBytes);
  ASSERT_TRUE(plat::writeAtomic(tmp / "hour.aac", bytes));

  const double bound = 12.0;
  const auto st = audiodecode::decodeAdtsToFile(tmp / "hour.aac", bound, tmp / "hour.f32");
  EXPECT_DOUBLE_EQ(st.seconds, bound);
  const auto expected = std::uint64_t(std::llround(bound * audiodecode::kSampleRate));
  EXPECT_EQ(st.samples, expected);
  EXPECT_EQ(fs::file_size(tmp / "hour.f32"), expected * sizeof(float));
  EXPECT_LT(st.frames, int(framesFor(bound)) + 2);  // nothing past the bound was read
  EXPECT_LE(st.peakHeld, audiodecode::kPieceSamples + 8192);
  EXPECT_THROW(audiodecode::decodeAdtsToFile(tmp / "hour.aac", bound, tmp / "hour.f32"), std::runtime_error)
      << "an existing samples file is never written into";

  // The whole hour, counted as it passes: far more samples than are ever held.
  std::uint64_t passed = 0;
  std::size_t largest = 0;
  const auto all = audiodecode::decodeAdts(tmp / "hour.aac", audiodecode::kMaxSeconds,
                                           [&](const float*, std::size_t n) {
                                             passed += n;
                                             largest = std::max(largest, n);
                                           });
  EXPECT_GT(all.seconds, 3600);
  EXPECT_EQ(passed, all.samples);
  EXPECT_EQ(passed, std::uint64_t(std::llround(all.seconds * audiodecode::kSampleRate)));
  EXPECT_LE(largest, audiodecode::kPieceSamples + 8192);
  EXPECT_LE(all.peakHeld, audiodecode::kPieceSamples + 8192);
}

// ---- Text repair --------------------------------------------------------------------

TEST(SubTextRepair, InvalidUtf8IsReplacedAndWhiteSpaceTrimmed) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"\xE4\xB8\xAD", "中"},
      {"\xE4\xB8", "\xEF\xBF\xBD"},                      // cut-off character
      {"a\xC3(b", "a\xEF\xBF\xBD(b"},                     // lead byte without continuation
      {"\xED\xA0\x80x", "\xEF\xBF\xBDx"},                 // encoded surrogate
      {"\xC0\xAFz", "\xEF\xBF\xBDz"},                  // overlong slash
      {"\xE4\xB8\xE4\xB8\xAD", "\xEF\xBF\xBD中"},
  };
  for (const Case& c : cases) EXPECT_EQ(subtext::validUtf8(c.in), c.out) << c.in;
  EXPECT_EQ(subtext::trimSpace(" \t\n\u3000 你好 \u00A0\r\n"), "你好");
  EXPECT_EQ(subtext::trimSpace("\n \n"), "");
  EXPECT_EQ(subtext::trimSpace("a b"), "a b");
}

// ---- Progress and lines -----------------------------------------------------------------

TEST(WhisperFileProgress, OnlyRisesAndStaysBelowOne) {
  WhisperFileProgress p;
  const double inf = INFINITY, nan = NAN;
  struct Step {
    double end, duration;
    std::optional<double> want;
  } steps[] = {
      {inf, 10, std::nullopt}, {nan, 10, std::nullopt}, {1, 0, std::nullopt}, {1, inf, std::nullopt},
      {-3, 10, std::nullopt},  // 0 is not above the start
      {2, 10, 0.2},          {1, 10, std::nullopt}, {2, 10, std::nullopt}, {50, 10, 0.99},
      {60, 10, std::nullopt},
  };
  for (const Step& s : steps) EXPECT_EQ(p.advance(s.end, s.duration), s.want) << s.end << "/" << s.duration;
}

TEST(WhisperLines, FilterNumberClampAndLanguage) {
  std::vector<SpeechChunkResult> chunks = {
      {"de",
       {{0.5, 1.5, "  hello \n"},
        {2, 2, "same start and end"},
        {3, 2.5, "reversed"},
        {4, 5, " \t "},
        {NAN, 6, "no start"},
        {6, INFINITY, "no end"}}},
      {"ja", {{7, 12, "past the end"}, {11, 13, "wholly past the end"}, {-1, 0.2, "before the start"}}},
  };
  auto r = WhisperSubtitles::toLines(chunks, std::nullopt, 10.0);
  EXPECT_EQ(r.language, SubLang::ja);  // the first supported code
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[0].t, "hello");
  EXPECT_EQ(r.lines[0].g, 0);
  EXPECT_EQ(r.lines[1].t, "past the end");
  EXPECT_EQ(r.lines[1].g, 6);  // numbers count the dropped segments too
  EXPECT_EQ(r.lines[1].e, 10.0);
  EXPECT_EQ(r.lines[2].s, 0.0);
  EXPECT_EQ(r.lines[2].g, 8);
  for (const SubLine& l : r.lines) EXPECT_FALSE(l.en || l.zh);

  // A given language wins; no supported code and none given is an error.
  EXPECT_EQ(WhisperSubtitles::toLines(chunks, SubLang::yue, 10).language, SubLang::yue);
  std::vector<SpeechChunkResult> unknown = {{"de", {{0, 1, "x"}}}, {"", {}}};
  EXPECT_THROW(WhisperSubtitles::toLines(unknown, std::nullopt, 10), SubError);
  EXPECT_THROW(WhisperSubtitles::toLines({}, std::nullopt, 10), SubError);
  // Broken text is repaired before it is kept.
  auto fixed = WhisperSubtitles::toLines({{"zh", {{0, 1, "\xE4\xB8\xAD\xE4\xB8"}}}}, std::nullopt, 10);
  ASSERT_EQ(fixed.lines.size(), 1u);
  EXPECT_EQ(fixed.lines[0].t, "中\xEF\xBF\xBD");
}

// ---- Model folder -------------------------------------------------------------------------

class SpeechEngineTest : public ::testing::Test {
 protected:
  testsupport::TestEnv env;
  testsupport::TempDir tmp;

  SpeechEngineTest() { env.defaults().set("qv.prefs", {{"lang", "en"}}); }

  SpeechSettings settings() {
    SpeechSettings s = SpeechSettings::defaults();
    s.modelsDir = tmp / "models-root";
    s.model = HubFile{"test/tiny", "main", "tiny.bin", 0, "0000", ""};
    s.vad = HubFile{};
    s.threads = 2;
    return s;
  }
  // The generated model, installed as a prepared model folder.
  fs::path installModel(const SpeechSettings& s) {
    fs::path dir = s.modelsDir / "models/test/tiny" / WhisperSubtitles::kVariant;
    fs::create_directories(dir);
    std::string cmd = q(generator()) + " " + q(dir / "tiny.bin") + " 64 1 51866";
    EXPECT_EQ(sh(cmd), 0) << cmd;
    EXPECT_TRUE(plat::writeAtomic(s.modelsDir / "model-path.txt", "models/test/tiny/" + std::string(WhisperSubtitles::kVariant)));
    return dir;
  }
};

TEST_F(SpeechEngineTest, ModelPathFileDecidesReadiness) {
  auto s = settings();
  fs::path dir = installModel(s);
  WhisperSubtitles engine(s);
  EXPECT_TRUE(engine.ready());
  fs::create_directories(tmp / "outside");
  fs::copy_file(dir / "tiny.bin", tmp / "outside/tiny.bin");
  fs::create_directory_symlink(tmp / "outside", s.modelsDir / "link");
  const std::string good = "models/test/tiny/" + std::string(WhisperSubtitles::kVariant);
  struct Case {
    std::string text;
    bool ready;
  } cases[] = {
      {good, true},
      {good + "\n", false},            // used as stored, not trimmed
      {"models/../models/test", false},  // ".." anywhere
      {(dir).string(), false},         // absolute
      {"link", false},                 // leads out of the models folder
      {"models/test", false},          // no model file in it
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(plat::writeAtomic(s.modelsDir / "model-path.txt", c.text));
    EXPECT_EQ(engine.ready(), c.ready) << c.text;
  }
  ASSERT_TRUE(plat::writeAtomic(s.modelsDir / "model-path.txt", good));
  fs::remove(dir / "tiny.bin");
  EXPECT_FALSE(engine.ready());
}

// The worker comes from beside the executable, else (for the build tree's
// programs, as this test) from the source tree; where there is none (the
// program cannot find its own folder), a transcription fails saying why.
TEST_F(SpeechEngineTest, TheWorkerComesFromTheInstallOrTheBuildTreeAndNoneFailsSayingWhy) {
  EXPECT_EQ(SpeechSettings::defaults().worker, fs::path(TROVANE_SOURCE_SPEECH) / "transcribe.js");
  auto s = settings();
  installModel(s);
  s.worker.clear();
  WhisperSubtitles engine(s);
  const fs::path audio = tmp / "subs-x-0.aac";
  makeTone(audio, 1.0);
  std::string error = "(none)";
  try {
    engine.transcribeNow(audio, SubLang::en, 1.0, nullptr);
  } catch (const SubError& e) {
    error = e.what();
  }
  EXPECT_EQ(error, std::string("The speech engine cannot be found: ") + plat::kOwnFolderUnknown);
}

// ---- The real worker ------------------------------------------------------------------------

// The real engine, on a tone in pieces of at most 2 s: every sample reaches it
// exactly once and no piece is longer.
TEST_F(SpeechEngineTest, RealWorkerTranscribesWithTheGeneratedModel) {
  auto s = settings();
  installModel(s);
  s.node = "/bin/sh";
  s.worker = watchedWorker(tmp / "worker.sh", "SPEECH_WATCH=" + q(tmp / "watch.log"));
  s.pieceSeconds = 2;
  WhisperSubtitles engine(s);
  fs::path audio = tmp / "subs-x-0.aac";
  makeTone(audio, 4.0);
  // The whole file is vouched for: its last frame ends a little past 4 s.
  const auto pcm = audiodecode::decodeAdts(audio);
  std::vector<double> reports;
  SpeechResult r = engine.transcribeNow(audio, SubLang::en, pcm.seconds, [&](double v) { reports.push_back(v); });
  EXPECT_EQ(r.language, SubLang::en);
  const Watched seen = readWatch(tmp / "watch.log");
  EXPECT_GE(seen.transcribed.size(), 2u);
  EXPECT_LE(seen.largest(), 2u * 16000);
  EXPECT_EQ(seen.transcribedTotal(), pcm.samples.size());
  EXPECT_TRUE(seen.wholeReads.empty());
  // Random weights say something; whatever it is lies within the audio.
  const double duration = pcm.seconds;
  for (const SubLine& l : r.lines) {
    EXPECT_GE(l.s, 0);
    EXPECT_LE(l.e, duration);
    EXPECT_LT(l.s, l.e);
    EXPECT_FALSE(l.t.empty());
  }
  // The engine is called without callbacks; progress moves once per piece.
  EXPECT_EQ(seen.withCallbacks, 0u);
  ASSERT_EQ(reports.size(), seen.transcribed.size() + 2);
  EXPECT_EQ(reports.front(), 0.0);
  EXPECT_EQ(reports.back(), 1.0);
  for (std::size_t i = 1; i + 1 < reports.size(); ++i) {
    EXPECT_GT(reports[i], reports[i - 1]);
    EXPECT_LE(reports[i], 0.99);
  }
  EXPECT_FALSE(fs::exists(tmp / "subs-x-0.f32"));  // the samples file is gone
}

// The binding, when a call has callbacks, waits at its end until they have all
// run, and can miss the wake-up that ends that wait: its last callback signals
// without the waiter's lock, and one that lands between the waiter's check and
// its wait is lost (the call then never finishes). cond_pause_shim.c,
// preloaded into the worker, pauses in every condition-variable wait with the
// lock held, which makes that loss certain for a call with callbacks. The
// worker calls the real engine without them, so every piece still finishes.
TEST_F(SpeechEngineTest, EveryPieceFinishesWhenWakeUpsComeLate) {
  auto s = settings();
  installModel(s);
  const fs::path watch = tmp / "watch.log", pauses = tmp / "pauses.log";
  s.node = "/bin/sh";
  s.worker = watchedWorker(tmp / "worker.sh", "LD_PRELOAD=" + q(TROVANE_COND_PAUSE_SHIM) + " COND_PAUSE_LOG=" +
                                                  q(pauses) + " SPEECH_WATCH=" + q(watch));
  s.pieceSeconds = 1;
  // A piece that never finishes fails here rather than at the suite's bound;
  // a piece takes about a second on a loaded machine.
  s.stallTimeout = std::chrono::seconds(120);
  WhisperSubtitles engine(s);
  const fs::path audio = tmp / "tone.aac";
  makeTone(audio, 6.0);
  const auto pcm = audiodecode::decodeAdts(audio);
  std::vector<double> reports;
  engine.transcribeNow(audio, SubLang::en, pcm.seconds, [&](double v) { reports.push_back(v); });
  const Watched seen = readWatch(watch);
  EXPECT_GE(seen.transcribed.size(), 6u);
  EXPECT_EQ(seen.transcribedTotal(), pcm.samples.size());
  EXPECT_EQ(seen.withCallbacks, 0u);
  // Each piece finished and said so, then the whole.
  EXPECT_EQ(reports.size(), seen.transcribed.size() + 2);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), 1.0);
  // The shim was in the worker and held its waits.
  const std::string paused = plat::readFile(pauses).value_or("");
  EXPECT_GT(std::count(paused.begin(), paused.end(), '\n'), 0);
}

// Recognition in pieces gives the lines and times of a run over the whole file
// in one piece, with and without the voice-activity detector. The engine here
// is speech_standin.js's, which says where the bursts of sound are: the
// random-weight model's text depends on where its 30 s windows fall and on
// the sampling state earlier calls left, so no cutting can match it. No piece
// handed on is longer than the window, the samples file is never read whole,
// and without the detector every sample reaches the engine exactly once.
TEST_F(SpeechEngineTest, WorkerInPiecesGivesTheLinesOfTheWholeFileRun) {
  constexpr int kTotalMs = 40000;
  // Bursts under a second, at least half a second apart: the quiet search at
  // the end of every 5 s window finds silence.
  std::vector<Burst> apart;
  for (int k = 0, at = 500; at + 1000 <= kTotalMs; ++k, at += 1500) apart.push_back({at, 700 + 100 * (k % 4), 300 + 100 * (k % 6)});
  // The first window (0-5 s) ends in the silence at 3.2-4 s, so the second
  // starts at 3.95 s; its quiet search (7.28-8.95 s) lies wholly inside a 4 s
  // burst, which is cut there: the detector's regions on both sides of the
  // edge must be one region again, or the chunk that starts at 4 s would take
  // the first part and end at the edge. Bursts 1.5 s apart follow.
  std::vector<Burst> across = {{500, 1000, 300}, {2000, 1200, 500}, {4000, 1500, 700}, {6500, 4000, 400}};
  for (int k = 0, at = 11000; at + 800 <= kTotalMs; ++k, at += 1500) across.push_back({at, 800, 300 + 100 * (k % 6)});
  const Burst longOne = across[3];

  const fs::path detector = tmp / "vad.bin", failing = tmp / "failing-vad.bin";
  ASSERT_TRUE(plat::writeAtomic(detector, "stand-in voice activity\n"));
  ASSERT_TRUE(plat::writeAtomic(failing, "stand-in voice activity failing after 1\n"));
  struct Case {
    const char* name;
    const std::vector<Burst>& bursts;
    std::optional<fs::path> vad;
  } cases[] = {
      {"no detector", apart, std::nullopt},
      {"detector", apart, detector},
      {"detector, a burst across a window's edge", across, detector},
      // The rest of the file goes on without it, from the window it failed on.
      {"detector failing at its second window", apart, failing},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path samples = tmp / "clip.f32";
    fs::remove(samples);
    writeBursts(samples, kTotalMs, c.bursts);
    auto recognise = [&](double pieceSeconds, Watched& seen, bool vadFails) {
      auto s = settings();
      const fs::path watch = tmp / ("watch-" + std::to_string(++run) + ".log");
      s.node = "/bin/sh";
      s.worker = watchedWorker(tmp / "worker.sh", "SPEECH_STANDIN=bursts SPEECH_WATCH=" + q(watch));
      s.pieceSeconds = pieceSeconds;
      WhisperSubtitles engine(s);
      std::vector<double> progress;
      auto reply = engine.runWorker(samples, tmp / "model.bin", c.vad, SubLang::en,
                                    [&](double v) { progress.push_back(v); });
      EXPECT_EQ(reply.vadError, vadFails ? std::optional<std::string>("the stand-in detector failed") : std::nullopt);
      seen = readWatch(watch);
      // Progress moves once per piece recognised, rising; without the
      // detector the last piece ends the file.
      EXPECT_EQ(progress.size(), seen.transcribed.size());
      for (std::size_t i = 0; i < progress.size(); ++i) {
        EXPECT_GT(progress[i], i == 0 ? 0.0 : progress[i - 1]) << i;
        EXPECT_LE(progress[i], 1.0) << i;
      }
      if (!c.vad) {
        EXPECT_EQ(progress.empty() ? 0.0 : progress.back(), 1.0);
      }
      EXPECT_EQ(seen.withCallbacks, 0u);
      return WhisperSubtitles::toLines(reply.chunks, SubLang::en, kTotalMs / 1000.0).lines;
    };
    Watched wholeSeen, piecesSeen;
    const auto whole = recognise(100, wholeSeen, false);
    const auto pieces = recognise(5, piecesSeen, c.vad == failing);

    // The stand-in heard every burst where it is.
    ASSERT_EQ(whole.size(), c.bursts.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
      EXPECT_NEAR(whole[i].s, c.bursts[i].atMs / 1000.0, 0.002) << i;
      EXPECT_NEAR(whole[i].e, (c.bursts[i].atMs + c.bursts[i].lenMs) / 1000.0, 0.002) << i;
      EXPECT_EQ(whole[i].t, "tone " + std::to_string(c.bursts[i].hz)) << i;
    }
    ASSERT_EQ(pieces.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(pieces[i].s, whole[i].s) << i;
      EXPECT_EQ(pieces[i].e, whole[i].e) << i;
      EXPECT_EQ(pieces[i].t, whole[i].t) << i;
      EXPECT_EQ(pieces[i].g, whole[i].g) << i;
    }

    EXPECT_EQ(wholeSeen.largest(), std::size_t(kTotalMs) * 16) << "the whole file in one piece";
    EXPECT_LE(piecesSeen.largest(), 5u * 16000) << "the largest piece held";
    EXPECT_GT(piecesSeen.transcribed.size(), c.bursts.size() / 4);
    EXPECT_TRUE(piecesSeen.wholeReads.empty());
    if (!c.vad) {
      EXPECT_EQ(piecesSeen.transcribedTotal(), std::size_t(kTotalMs) * 16);
    }
    if (&c.bursts == &across) {
      // The case is what it says: one of the detector's windows ended inside the long burst.
      bool cut = false;
      std::size_t edge = 0;
      for (std::size_t n : piecesSeen.detected) {
        edge += n;
        cut = cut || (edge > std::size_t(longOne.atMs) * 16 && edge < std::size_t(longOne.atMs + longOne.lenMs) * 16);
      }
      EXPECT_TRUE(cut);
    }
  }
}

// Each piece's lines and then its progress go out as soon as the piece is
// recognised, before the next piece starts, with and without the detector:
// what the finished pieces said is out while the rest is recognised, and the
// progress (how far the file is done) moves once per piece. The lines sent
// along the way are those of the final answer. speech_standin.js recognises.
TEST_F(SpeechEngineTest, EachPieceSendsItsLinesAndProgressBeforeTheNext) {
  constexpr int kTotalMs = 20000;
  std::vector<Burst> bursts;
  for (int k = 0, at = 500; at + 1000 <= kTotalMs; ++k, at += 1500) bursts.push_back({at, 700, 300 + 100 * (k % 6)});
  const fs::path samples = tmp / "clip.f32", detector = tmp / "vad.bin";
  writeBursts(samples, kTotalMs, bursts);
  ASSERT_TRUE(plat::writeAtomic(detector, "stand-in voice activity\n"));
  for (const std::optional<fs::path>& vad : {std::optional<fs::path>(), std::optional<fs::path>(detector)}) {
    SCOPED_TRACE(vad ? "detector" : "no detector");
    const fs::path watch = tmp / (vad ? "watch-vad.log" : "watch.log");
    const fs::path script = watchedWorker(tmp / "worker.sh", "SPEECH_STANDIN=bursts SPEECH_WATCH=" + q(watch));
    auto child = plat::ChildProcess::spawn({"/bin/sh", script.string(), "--parent=" + std::to_string(::getpid())});
    const nlohmann::json request = {{"model", (tmp / "model.bin").string()},
                                    {"vad", vad ? nlohmann::json(vad->string()) : nlohmann::json()},
                                    {"audio", samples.string()},
                                    {"language", "en"},
                                    {"heartbeatMs", 600000},
                                    {"pieceSeconds", 5}};
    ASSERT_TRUE(child->write(request.dump() + "\n"));
    std::optional<std::pair<double, double>> piece;  // recognised now, not yet reported
    bool linesSent = false;
    int pieces = 0;
    double lastProgress = 0;
    nlohmann::json streamed = nlohmann::json::array(), done;
    for (std::string line; done.is_null();) {
      ASSERT_EQ(child->readLine(line, std::chrono::seconds(60)), plat::ChildProcess::Read::line) << child->errorTail();
      const auto msg = nlohmann::json::parse(line);
      const std::string type = msg["type"];
      if (type == "piece") {
        ASSERT_FALSE(piece) << "a piece started before the last one was reported";
        piece = {msg["t0"].get<double>(), msg["t1"].get<double>()};
        linesSent = false;
        ++pieces;
      } else if (type == "segments") {
        ASSERT_TRUE(piece) << line;
        ASSERT_FALSE(linesSent) << "one line of lines per piece";
        linesSent = true;
        for (const auto& seg : msg["segments"]) {
          EXPECT_GE(seg["t0"].get<double>(), piece->first) << line;
          EXPECT_LE(seg["t1"].get<double>(), piece->second) << line;
          streamed.push_back(seg);
        }
      } else if (type == "progress") {
        ASSERT_TRUE(piece) << line;
        EXPECT_NEAR(msg["value"].get<double>(), piece->second / (kTotalMs / 1000.0), 1e-9);
        EXPECT_GT(msg["value"].get<double>(), lastProgress);
        lastProgress = msg["value"];
        piece.reset();
      } else if (type == "done") {
        EXPECT_FALSE(piece) << "the last piece was not reported";
        done = msg;
      } else {
        ASSERT_TRUE(type == "loaded" || type == "vad") << line;
      }
    }
    EXPECT_EQ(child->waitOrKill(std::chrono::seconds(60)), 0);
    nlohmann::json final = nlohmann::json::array();
    for (const auto& r : done["results"])
      for (const auto& seg : r["segments"]) final.push_back(seg);
    EXPECT_EQ(streamed, final);
    EXPECT_EQ(streamed.size(), bursts.size()) << "every burst heard";
    const Watched seen = readWatch(watch);
    EXPECT_EQ(std::size_t(pieces), seen.transcribed.size());
    EXPECT_GT(pieces, 2);
    EXPECT_EQ(seen.withCallbacks, 0u);
    if (!vad) {
      EXPECT_EQ(lastProgress, 1.0);
    }
  }
}

// A samples file past 2 GiB (nine and a half hours of silence, then a burst):
// the worker reads it and places the burst at its time.
TEST_F(SpeechEngineTest, WorkerReadsSamplesPastTwoGigabytes) {
  constexpr std::uint64_t kAt = std::uint64_t(9.5 * 3600) * 16000;  // the burst's first sample
  const fs::path samples = tmp / "long.f32";
  {
    std::vector<float> burst(16000);
    for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = 0.3f * float(std::sin(2 * std::numbers::pi * 500 * double(i) / 16000));
    std::ofstream out(samples, std::ios::binary);
    out.seekp(std::streamoff(kAt * sizeof(float)));
    out.write(reinterpret_cast<const char*>(burst.data()), std::streamsize(burst.size() * sizeof(float)));
    std::vector<float> after(16000, 0.0f);
    out.write(reinterpret_cast<const char*>(after.data()), std::streamsize(after.size() * sizeof(float)));
    ASSERT_TRUE(out.good());
  }
  ASSERT_GT(fs::file_size(samples), std::uintmax_t(2) << 30);
  auto s = settings();
  s.node = "/bin/sh";
  s.worker = watchedWorker(tmp / "worker.sh", "SPEECH_STANDIN=bursts SPEECH_WATCH=" + q(tmp / "watch.log"));
  s.pieceSeconds = 300;
  WhisperSubtitles engine(s);
  const auto reply = engine.runWorker(samples, tmp / "model.bin", std::nullopt, SubLang::en, {});
  const double seconds = double(fs::file_size(samples) / sizeof(float)) / 16000;
  const auto lines = WhisperSubtitles::toLines(reply.chunks, SubLang::en, seconds).lines;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NEAR(lines[0].s, 9.5 * 3600, 0.002);
  EXPECT_NEAR(lines[0].e, 9.5 * 3600 + 1, 0.002);
  EXPECT_EQ(lines[0].t, "tone 500");
  EXPECT_LE(readWatch(tmp / "watch.log").largest(), 300u * 16000);
}

TEST_F(SpeechEngineTest, AsyncTranscriptionAnswersOnTheMainExecutor) {
  auto s = settings();
  installModel(s);
  WhisperSubtitles engine(s);
  fs::path audio = tmp / "a.aac";
  makeTone(audio, 2.0);
  bool done = false;
  std::string error;
  engine.transcribe(audio, SubLang::zh, 2.0, {}, [&](std::optional<SpeechResult> r, SpeechFailure e) {
    EXPECT_TRUE(env.exec().isMainThread());
    done = true;
    error = submsg::say(e.said);
    EXPECT_TRUE(r.has_value());
  });
  ASSERT_TRUE(env.exec().waitUntil([&] { return done; }, std::chrono::milliseconds(60000)));
  EXPECT_EQ(error, "");
}

TEST_F(SpeechEngineTest, ErrorsBeforeAndFromTheWorker) {
  auto s = settings();
  fs::path audio = tmp / "a.aac";
  makeTone(audio, 1.0);
  {
    WhisperSubtitles noModel(s);
    try {
      noModel.transcribeNow(audio, SubLang::en, 1.0, {});
      FAIL() << "no error";
    } catch (const SubError& e) {
      EXPECT_EQ(e.message(), "Download the high-accuracy model in the subtitle menu first (~626 MB)");
    }
  }
  installModel(s);
  ASSERT_TRUE(plat::writeAtomic(tmp / "empty.aac", ""));
  {
    WhisperSubtitles engine(s);
    try {
      engine.transcribeNow(tmp / "empty.aac", SubLang::en, 1.0, {});
      FAIL() << "no error";
    } catch (const SubError& e) {
      EXPECT_EQ(e.message(), "Invalid audio duration");
    }
  }
  // Stand-in workers: one that reports an error, one that dies, one that
  // crashes, one that hangs.
  ASSERT_TRUE(plat::writeAtomic(tmp / "err.sh", "read req; echo '{\"type\":\"error\",\"message\":\"model is broken\"}'\n"));
  ASSERT_TRUE(plat::writeAtomic(tmp / "die.sh", "read req; echo 'engine crashed here' >&2; exit 3\n"));
  ASSERT_TRUE(plat::writeAtomic(tmp / "segv.sh", "read req; kill -SEGV $$\n"));
  ASSERT_TRUE(plat::writeAtomic(tmp / "hang.sh", "read req; echo '{\"type\":\"loaded\"}'; exec sleep 60\n"));
  // Bytes that never finish a line are no sign of life; nor is a line without end.
  ASSERT_TRUE(plat::writeAtomic(tmp / "dribble.sh",
                                "read req; echo '{\"type\":\"loaded\"}'; while printf x; do sleep 0.05; done\n"));
  ASSERT_TRUE(plat::writeAtomic(tmp / "long.sh", "read req; exec tr '\\0' x </dev/zero\n"));
  // Says it is alive, often, and never gets anywhere: the engine hung inside
  // while the worker's own loop still runs.
  ASSERT_TRUE(plat::writeAtomic(tmp / "stuck.sh", "read req; echo '{\"type\":\"loaded\"}'; "
                                                  "while echo '{\"type\":\"alive\"}'; do sleep 0.05; done\n"));
  struct Case {
    const char* script;
    std::string message;
    // Workers that answer get time enough for a loaded machine; the silent
    // ones are stopped after a short wait.
    std::chrono::milliseconds silence = std::chrono::seconds(60);
    std::chrono::milliseconds stall = std::chrono::seconds(600);
    // The worker died under the work (by a signal) rather than saying why.
    bool died = false;
  } cases[] = {
      {"err.sh", "model is broken"},
      {"die.sh", "The speech engine ended unexpectedly (status 3): engine crashed here"},
      {"segv.sh", "The speech engine ended unexpectedly (status 139)", std::chrono::seconds(60),
       std::chrono::seconds(600), true},
      {"hang.sh", "The speech engine stopped answering and was stopped", std::chrono::milliseconds(300)},
      {"dribble.sh", "The speech engine stopped answering and was stopped", std::chrono::milliseconds(300)},
      {"long.sh", "The speech engine sent a line longer than 16 MB and was stopped"},
      {"stuck.sh", "The speech engine made no progress and was stopped", std::chrono::seconds(60),
       std::chrono::milliseconds(300)},
      // Silent and without progress: the bound that runs out first is the one reported.
      {"hang.sh", "The speech engine made no progress and was stopped", std::chrono::seconds(60),
       std::chrono::milliseconds(300)},
  };
  for (const Case& c : cases) {
    auto t = s;
    t.node = "/bin/sh";
    t.worker = tmp / c.script;
    t.silenceTimeout = c.silence;
    t.stallTimeout = c.stall;
    WhisperSubtitles engine(t);
    try {
      engine.transcribeNow(audio, SubLang::en, 1.0, {});
      ADD_FAILURE() << c.script << ": no error";
    } catch (const SubError& e) {
      EXPECT_EQ(e.message(), c.message) << c.script;
      EXPECT_EQ(dynamic_cast<const SpeechEngineDied*>(&e) != nullptr, c.died) << c.script;
    }
    EXPECT_FALSE(fs::exists(tmp / "a.f32"));
  }
}

// ---- Voice activity -------------------------------------------------------------------------

// With the detector in place, recognition runs over the speech only: a clip of
// two spoken parts 35 s apart becomes two chunks, and nothing is placed in the
// silence. The detector file cannot be generated and is not fetched here:
// TROVANE_VAD_MODEL names a copy of the pinned ggml-silero-v5.1.2.bin.
TEST_F(SpeechEngineTest, VoiceActivityChunksSkipTheSilence) {
  const char* given = std::getenv("TROVANE_VAD_MODEL");
  if (!given || !*given)
    GTEST_SKIP() << "no voice-activity detector file: set TROVANE_VAD_MODEL to a copy of ggml-silero-v5.1.2.bin "
                    "(885,098 bytes) to run this test";
  const HubFile pin = SpeechSettings::defaults().vad;
  ASSERT_EQ(plat::sha256HexOfFile(given), pin.sha256) << given << " is not the pinned detector file";
  auto s = settings();
  const fs::path dir = installModel(s);
  fs::copy_file(given, dir / pin.name);
  s.vad = pin;
  const fs::path part = tmp / "part.wav", clip = tmp / "two-parts.aac";
  std::string cmd = "espeak-ng -w " + q(part) + " 'The train leaves the station at nine in the evening.' && " +
                    "ffmpeg -nostdin -v error -y -i " + q(part) + " -f lavfi -t 35 -i anullsrc=r=22050:cl=mono -i " +
                    q(part) + " -filter_complex '[0:a][1:a][2:a]concat=n=3:v=0:a=1' -c:a aac -b:a 48k -f adts " +
                    q(clip);
  ASSERT_EQ(sh(cmd), 0) << cmd;
  const auto pcm = audiodecode::decodeAdts(clip);
  const fs::path samples = tmp / "two-parts.f32";
  ASSERT_TRUE(plat::writeAtomic(samples, std::string(reinterpret_cast<const char*>(pcm.samples.data()),
                                                     pcm.samples.size() * sizeof(float))));
  WhisperSubtitles engine(s);
  const auto chunks = engine.runWorker(samples, dir / "tiny.bin", dir / pin.name, SubLang::en, {}).chunks;
  ASSERT_EQ(chunks.size(), 2u);
  // Two equal spoken parts around 35 s of silence: the second starts at
  // (total + 35) / 2; a second's slack for the detector's padding.
  const double secondStart = (pcm.seconds + 35.0) / 2 - 1.0;
  for (const auto& seg : chunks[1].segments) EXPECT_GE(seg.t0, secondStart) << seg.text;
  // The whole road with the detector in place.
  const SpeechResult r = engine.transcribeNow(clip, SubLang::en, pcm.seconds, {});
  for (const SubLine& l : r.lines) EXPECT_LE(l.e, pcm.seconds);
}

// ---- The worker's lifetime ----------------------------------------------------------------

namespace {
// The exit status of child `pid` (128 + signal when killed), or -1 when it has
// not ended within `limit` (it is killed then).
int waitBounded(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}
}  // namespace

// The worker never runs on for nobody: it ends when the process that started
// it is killed (even while its input stays open) and when its input ends.
TEST_F(SpeechEngineTest, TheWorkerEndsWithItsParentAndWithItsInput) {
  const std::string worker = SpeechSettings::defaults().worker.string();
  // A shell stands in for the application: it starts the worker on its own
  // input (which this test keeps open), says the worker's id, and is killed.
  // Orphans come back to this test process, so it can wait for the worker.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto parent = plat::ChildProcess::spawn({"/bin/sh", "-c", "exec 3<&0; node \"$0\" --parent=$$ <&3 3<&- & echo $!; wait", worker});
  std::string line;
  ASSERT_EQ(parent->readLine(line, std::chrono::seconds(60)), plat::ChildProcess::Read::line);
  const pid_t pid = pid_t(std::stol(line));
  ASSERT_GT(pid, 0);
  parent->kill();
  EXPECT_EQ(waitBounded(pid, std::chrono::seconds(60)), 3) << "the worker outlived its parent";
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);

  auto direct = plat::ChildProcess::spawn({"node", worker});
  direct->closeInput();
  EXPECT_EQ(direct->waitOrKill(std::chrono::seconds(60)), 2);
}

// The same while the engine hangs on a thread of its own (the binding can lose
// the wake-up that ends a transcription): an ordinary exit of Node waits for
// that thread, for ever. speech_standin.js's hanging engine holds a thread of
// Node's pool on a FIFO that never gets data.
TEST_F(SpeechEngineTest, TheWorkerEndsWhileTheEngineHangs) {
  const std::string worker = SpeechSettings::defaults().worker.string();
  const fs::path never = tmp / "never", samples = tmp / "s.f32";
  ASSERT_EQ(::mkfifo(never.c_str(), 0600), 0);
  ASSERT_TRUE(plat::writeAtomic(samples, std::string(64000, '\0')));
  const std::string request = nlohmann::json{{"model", "m.bin"}, {"audio", samples.string()}, {"heartbeatMs", 600000}}.dump();
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const bool killParent : {true, false}) {
    SCOPED_TRACE(killParent ? "parent killed" : "input closed");
    auto parent = plat::ChildProcess::spawn(
        {"/bin/sh", "-c",
         "exec 3<&0; SPEECH_STANDIN=hang NEVER=\"$2\" node -r \"$1\" \"$0\" --parent=$$ <&3 3<&- & echo $!; wait", worker,
         TROVANE_SPEECH_STANDIN, never.string()});
    std::string line;
    ASSERT_EQ(parent->readLine(line, std::chrono::seconds(60)), plat::ChildProcess::Read::line);
    const pid_t pid = pid_t(std::stol(line));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(parent->write(request + "\n"));
    // The model "loads", then the transcription takes its thread and holds it.
    ASSERT_EQ(parent->readLine(line, std::chrono::seconds(60)), plat::ChildProcess::Read::line);
    ASSERT_EQ(line.rfind("{\"type\":\"loaded\"", 0), 0u) << line;
    do ASSERT_EQ(parent->readLine(line, std::chrono::seconds(60)), plat::ChildProcess::Read::line);
    while (line != "{\"type\":\"hung\"}");
    if (killParent) {
      parent->kill();
      EXPECT_NE(waitBounded(pid, std::chrono::seconds(60)), -1) << "the worker outlived its parent";
    } else {
      parent->closeInput();
      // The shell waits for the worker; after a kill here the worker is ours to end.
      EXPECT_EQ(parent->waitOrKill(std::chrono::seconds(60)), 0) << "the worker outlived its input";
      waitBounded(pid, std::chrono::seconds(0));
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A worker whose output breaks (its reader is gone: EPIPE) ends at once, while
// the engine hangs, its parent lives and its input stays open: nothing else
// would end it. The stand-in parent hands the worker's output to `head`, which
// reads two lines and goes; the worker's next "alive" finds the pipe broken.
TEST_F(SpeechEngineTest, TheWorkerEndsWhenItsOutputBreaks) {
  const std::string worker = SpeechSettings::defaults().worker.string();
  const fs::path never = tmp / "never", out = tmp / "out", samples = tmp / "s.f32";
  ASSERT_EQ(::mkfifo(never.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
  ASSERT_TRUE(plat::writeAtomic(samples, std::string(64000, '\0')));
  auto parent = plat::ChildProcess::spawn(
      {"/bin/sh", "-c",
       "exec 3<&0; SPEECH_STANDIN=hang NEVER=\"$2\" node -r \"$1\" \"$0\" --parent=$$ <&3 3<&- >\"$3\" & w=$!; "
       "echo $w; head -n 2 \"$3\" >/dev/null; echo \"read $?\"; wait $w; echo \"ended $?\"",
       worker, TROVANE_SPEECH_STANDIN, never.string(), out.string()});
  std::string line;
  ASSERT_EQ(parent->readLine(line, std::chrono::seconds(60)), plat::ChildProcess::Read::line);
  const pid_t pid = pid_t(std::stol(line));
  ASSERT_GT(pid, 0);
  // A worker that does not end is not left behind by a failing run.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  } reaper{pid};
  const std::string request =
      nlohmann::json{{"model", "m.bin"}, {"audio", samples.string()}, {"heartbeatMs", 100}}.dump();
  ASSERT_TRUE(parent->write(request + "\n"));
  ASSERT_EQ(parent->readLine(line, std::chrono::seconds(60)), plat::ChildProcess::Read::line);
  ASSERT_EQ(line, "read 0");
  // Ended by itself: by SIGKILL, as the engine is busy.
  ASSERT_EQ(parent->readLine(line, std::chrono::seconds(60)), plat::ChildProcess::Read::line)
      << "the worker runs on with its output broken";
  reaper.pid = 0;  // reaped by the shell
  EXPECT_EQ(line, "ended " + std::to_string(128 + SIGKILL));
}

// ---- Model download from the hub -------------------------------------------------------------

#include "support/FakeHttpServer.h"

namespace {

std::uintmax_t fileSizeOr0(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

class ModelDownload : public SpeechEngineTest {
 protected:
  testsupport::FakeHttpServer hub;
  std::string model;  // a generated model's bytes

  ModelDownload() {
    std::string cmd = q(generator()) + " " + q(tmp / "gen.bin") + " 64 1 51866";
    EXPECT_EQ(sh(cmd), 0);
    model = plat::readFile(tmp / "gen.bin").value_or("");
  }
  SpeechSettings hubSettings() {
    auto s = settings();
    s.hub = hub.url("");
    s.allowLoopbackHttp = true;
    s.model = HubFile{"test/tiny", "0123abc", "tiny.bin", std::int64_t(model.size()), plat::sha256Hex(model), ""};
    return s;
  }
  fs::path variant(const SpeechSettings& s) { return s.modelsDir / "models/test/tiny" / WhisperSubtitles::kVariant; }
  // A preparation that asks the hub only for the bytes from `from` on and
  // installs the whole file.
  void expectResumedFrom(WhisperSubtitles& engine, const SpeechSettings& s, std::uintmax_t from) {
    hub.clearLog();
    EXPECT_EQ(prepareError(engine), "");
    EXPECT_TRUE(engine.ready());
    EXPECT_TRUE(plat::readFile(variant(s) / "tiny.bin") == model);
    auto reqs = hub.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Range"), "bytes=" + std::to_string(from) + "-");
  }
  std::string prepareError(WhisperSubtitles& engine, std::vector<double>* reports = nullptr) {
    try {
      engine.prepareNow([&](double v) {
        if (reports) reports->push_back(v);
      });
      return "";
    } catch (const SubError& e) {
      return e.what();  // a failed transfer's own words
    }
  }
};

TEST_F(ModelDownload, GoodFileIsVerifiedLoadedAndNamed) {
  auto s = hubSettings();
  serveModel(hub, s.model, model);
  WhisperSubtitles engine(s);
  std::vector<double> reports;
  EXPECT_EQ(prepareError(engine, &reports), "");
  EXPECT_TRUE(engine.ready());
  EXPECT_EQ(plat::readFile(s.modelsDir / "model-path.txt"),
            "models/test/tiny/" + std::string(WhisperSubtitles::kVariant));
  EXPECT_TRUE(plat::readFile(variant(s) / "tiny.bin") == model);
  EXPECT_FALSE(fs::exists(variant(s) / "tiny.bin.part"));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), 1.0);
  for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
    EXPECT_LE(reports[i], 0.9);
    EXPECT_LE(reports[i], reports[i + 1]);
  }
  // A second preparation finds the verified file and fetches nothing.
  hub.clearLog();
  EXPECT_EQ(prepareError(engine), "");
  EXPECT_EQ(hub.requests().size(), 0u);
}

TEST_F(ModelDownload, FilesFailingTheCheckAreDeletedAndNothingIsNamed) {
  struct Case {
    const char* name;
    std::function<void(HubFile&)> pin;
  } cases[] = {
      {"wrong sha256", [](HubFile& f) { f.sha256[0] = f.sha256[0] == 'a' ? 'b' : 'a'; }},
      {"wrong size", [](HubFile& f) { f.size += 1; }},
      {"wrong sha1", [](HubFile& f) { f.sha1 = "0000000000000000000000000000000000000000"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = hubSettings();
    s.modelsDir = tmp / (std::string("root-") + c.name);
    c.pin(s.model);
    serveModel(hub, s.model, model);
    WhisperSubtitles engine(s);
    EXPECT_EQ(prepareError(engine), "The downloaded model file failed its check and was deleted: tiny.bin");
    EXPECT_FALSE(engine.ready());
    EXPECT_FALSE(fs::exists(s.modelsDir / "model-path.txt"));
    EXPECT_FALSE(fs::exists(variant(s) / "tiny.bin"));
    EXPECT_FALSE(fs::exists(variant(s) / "tiny.bin.part"));
  }
}

TEST_F(ModelDownload, ACutTransferIsResumedWhereItStopped) {
  auto s = hubSettings();
  const std::size_t cut = model.size() / 3;
  serveModel(hub, s.model, model, cut);
  WhisperSubtitles engine(s);
  EXPECT_NE(prepareError(engine), "");
  EXPECT_FALSE(engine.ready());
  EXPECT_EQ(fs::file_size(variant(s) / "tiny.bin.part"), cut);

  expectResumedFrom(engine, s, cut);
}

// A download ended mid-way (here: the engine goes while the hub holds the
// transfer, as when the application is killed) has its bytes in the partial
// file already; the next start asks for the rest only.
TEST_F(ModelDownload, AKilledDownloadResumesFromThePartialFile) {
  auto s = hubSettings();
  const std::size_t half = model.size() / 2;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto answers = std::make_shared<int>(0);
  hub.onHandler("/test/tiny/resolve/0123abc/tiny.bin", [&, answers](const testsupport::FakeRequest& req) {
    testsupport::FakeResponse r;
    r.body = model;
    if (!req.header("Range").empty()) r.status = 206;
    if ((*answers)++ == 0) {
      // The first answer stops at half the file until the test lets it go.
      r.beforeChunk = [&, half](std::size_t sent) {
        if (sent < half) return;
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
      };
    }
    return r;
  });
  const fs::path part = variant(s) / "tiny.bin.part";
  {
    WhisperSubtitles engine(s);
    engine.prepare({}, [](std::optional<submsg::Message>) {});
    // Bounded wait for the bytes to reach the disk while the transfer still runs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fileSizeOr0(part) < half && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(fileSizeOr0(part), half);
  }  // the engine goes mid-transfer
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  const std::uintmax_t kept = fileSizeOr0(part);
  ASSERT_GE(kept, half);
  ASSERT_LT(kept, model.size());

  WhisperSubtitles engine(s);
  expectResumedFrom(engine, s, kept);
}

// A partial file larger than the pinned size cannot be the start of the file:
// it is dropped and the whole file asked for.
TEST_F(ModelDownload, APartialFileLargerThanThePinIsDropped) {
  auto s = hubSettings();
  serveModel(hub, s.model, model);
  fs::create_directories(variant(s));
  ASSERT_TRUE(plat::writeAtomic(variant(s) / "tiny.bin.part", model + "extra"));
  WhisperSubtitles engine(s);
  EXPECT_EQ(prepareError(engine), "");
  EXPECT_TRUE(plat::readFile(variant(s) / "tiny.bin") == model);
  ASSERT_EQ(hub.requests().size(), 1u);
  EXPECT_EQ(hub.requests()[0].header("Range"), "");
}

// An error page without end, however fast, ends the try with its status, and
// the partial file keeps its bytes for the next try.
TEST_F(ModelDownload, AnEndlessErrorAnswerEndsTheTryAndKeepsThePartialFile) {
  testsupport::FakeResponse endless;
  endless.status = 500;
  endless.endless = true;
  const std::string half = model.substr(0, model.size() / 2);
  for (const bool withPartial : {false, true}) {
    SCOPED_TRACE(withPartial ? "half the file on disk" : "nothing on disk");
    auto s = hubSettings();
    s.modelsDir = tmp / (withPartial ? "root-partial" : "root-empty");
    hub.on("/test/tiny/resolve/0123abc/tiny.bin", endless);
    hub.clearLog();
    fs::create_directories(variant(s));
    if (withPartial) {
      ASSERT_TRUE(plat::writeAtomic(variant(s) / "tiny.bin.part", half));
    }
    WhisperSubtitles engine(s);
    EXPECT_EQ(prepareError(engine), "HTTP 500");
    EXPECT_FALSE(engine.ready());
    ASSERT_EQ(hub.requests().size(), 1u);
    EXPECT_EQ(hub.requests()[0].header("Range"), withPartial ? "bytes=" + std::to_string(half.size()) + "-" : "");
    EXPECT_TRUE(plat::readFile(variant(s) / "tiny.bin.part").value_or("") == (withPartial ? half : ""));
  }
}

// A hub whose ranged answer does not start where the partial file ends gets
// one more request, for the whole file, with the partial file dropped; a hub
// that answers from elsewhere again fails the download, after two requests.
TEST_F(ModelDownload, ARangedAnswerFromElsewhereStartsTheFileAgainOnce) {
  const std::size_t half = model.size() / 2;
  const std::string total = "/" + std::to_string(model.size());
  const std::string last = std::to_string(model.size() - 1);
  // A 206 answer holding the model's bytes from `from` on, named so.
  auto ranged = [&](std::size_t from) {
    testsupport::FakeResponse r;
    r.status = 206;
    r.body = model.substr(from);
    // Chunked, so the server library sends the body and the range as given.
    r.headers = {{"Transfer-Encoding", "chunked"}, {"Content-Range", "bytes " + std::to_string(from) + "-" + last + total}};
    return r;
  };
  struct Case {
    const char* name;
    std::function<testsupport::FakeResponse(const testsupport::FakeRequest&)> answer;
    std::string error;  // a part of it; empty: the model is installed
  };
  const Case cases[] = {
      {"the whole file as a range",
       [&](const testsupport::FakeRequest& req) {
         testsupport::FakeResponse whole;
         whole.body = model;
         return req.header("Range").empty() ? whole : ranged(0);
       },
       ""},
      {"a range past the partial file's end",
       [&](const testsupport::FakeRequest& req) {
         testsupport::FakeResponse whole;
         whole.body = model;
         return req.header("Range").empty() ? whole : ranged(half + 100);
       },
       ""},
      {"always from elsewhere", [&](const testsupport::FakeRequest&) { return ranged(100); },
       "does not continue the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = hubSettings();
    s.modelsDir = tmp / (std::string("root-") + c.name);
    hub.onHandler("/test/tiny/resolve/0123abc/tiny.bin", c.answer);
    hub.clearLog();
    fs::create_directories(variant(s));
    ASSERT_TRUE(plat::writeAtomic(variant(s) / "tiny.bin.part", model.substr(0, half)));
    WhisperSubtitles engine(s);
    const std::string error = prepareError(engine);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_TRUE(engine.ready());
      EXPECT_TRUE(plat::readFile(variant(s) / "tiny.bin") == model);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_FALSE(engine.ready());
    }
    const auto reqs = hub.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("Range"), "bytes=" + std::to_string(half) + "-");
    EXPECT_EQ(reqs[1].header("Range"), "");
  }
}

// Something other than a file where the partial file goes (a link, a folder,
// a FIFO, whose open for writing would wait for a reader without end) is
// never followed or opened: it is removed and the model downloaded, or, when
// it cannot be removed, the download fails saying so, with nothing fetched.
TEST_F(ModelDownload, NotAFileInPlaceOfThePartialFileIsRemovedOrRefused) {
  const fs::path victim = tmp / "victim";
  ASSERT_TRUE(plat::writeAtomic(victim, "keep me"));
  struct Case {
    const char* name;
    std::function<void(const fs::path& part)> make;
    bool removable;
  };
  const Case cases[] = {
      {"a link to another file", [&](const fs::path& p) { fs::create_symlink(victim, p); }, true},
      {"a dangling link", [&](const fs::path& p) { fs::create_symlink(tmp / "nowhere", p); }, true},
      {"an empty folder", [](const fs::path& p) { fs::create_directory(p); }, true},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
      {"a folder with a file in it",
       [](const fs::path& p) {
         fs::create_directory(p);
         ASSERT_TRUE(plat::writeAtomic(p / "inside", "x"));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = hubSettings();
    s.modelsDir = tmp / (std::string("root-") + c.name);
    serveModel(hub, s.model, model);
    hub.clearLog();
    fs::create_directories(variant(s));
    const fs::path part = variant(s) / "tiny.bin.part";
    c.make(part);
    WhisperSubtitles engine(s);
    const std::string error = prepareError(engine);
    if (c.removable) {
      EXPECT_EQ(error, "");
      EXPECT_TRUE(engine.ready());
      EXPECT_TRUE(plat::readFile(variant(s) / "tiny.bin") == model);
      ASSERT_EQ(hub.requests().size(), 1u);
      EXPECT_EQ(hub.requests()[0].header("Range"), "");
    } else {
      EXPECT_EQ(error.rfind("The partial model download is not a file and cannot be removed: " + part.string(), 0), 0u)
          << error;
      EXPECT_FALSE(engine.ready());
      EXPECT_EQ(hub.requests().size(), 0u);
      EXPECT_EQ(plat::readFile(part / "inside"), "x");
    }
  }
  EXPECT_EQ(plat::readFile(victim), "keep me");
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
}

// The hub sending the download to plain http is refused before any request
// goes there, whatever the file.
TEST_F(ModelDownload, ARedirectToPlainHttpIsRefusedBeforeItsRequest) {
  testsupport::FakeHttpServer plain;
  serveModel(plain, HubFile{"test/tiny", "0123abc", "tiny.bin"}, model);
  auto s = hubSettings();
  testsupport::FakeResponse moved;
  moved.status = 302;
  // A host name, not the loopback address the test setting lets through.
  moved.headers = {{"Location", "http://localhost:" + std::to_string(plain.port()) + "/test/tiny/resolve/0123abc/tiny.bin"}};
  hub.on("/test/tiny/resolve/0123abc/tiny.bin", moved);
  WhisperSubtitles engine(s);
  const std::string error = prepareError(engine);
  EXPECT_NE(error.find("redirect away from https was refused"), std::string::npos) << error;
  EXPECT_EQ(plain.requests().size(), 0u);
  EXPECT_EQ(hub.requests().size(), 1u);
  EXPECT_FALSE(engine.ready());
  EXPECT_FALSE(fs::exists(s.modelsDir / "model-path.txt"));
}

// The voice-activity file comes with the model under one progress, checked the
// same way; whatever goes wrong with it, the model is installed and ready and
// recognition runs without it, the debug log says why, and the next
// preparation fetches the file again (not the model). Recognition here is
// speech_standin.js's, and so is the detector of a file that says it is one; a
// file of garbage goes to the real binding, which cannot load it.
TEST_F(ModelDownload, VoiceActivityTroubleNeverStopsTheModel) {
  const std::string detector = "stand-in voice activity\n" + std::string(4000, 'v');
  std::string sameSize = detector;  // same size, other bytes
  sameSize.back() = 'w';
  const std::string garbage(4000, 'g');
  struct Case {
    const char* name;
    std::optional<std::string> served;  // nothing: the hub does not have the file
    std::string pinned;                 // the bytes the pins describe
    std::string preparing, recognising;  // what the debug log says ("": nothing about the file)
  } cases[] = {
      {"missing", std::nullopt, detector, "voice-activity file vad.bin was not installed (HTTP 404)", "vad.bin is missing"},
      {"wrong size", detector + "x", detector, "vad.bin was not installed (the answer announces", "vad.bin is missing"},
      {"wrong SHA-256", sameSize, detector,
       "vad.bin was not installed (The downloaded model file failed its check and was deleted: vad.bin)",
       "vad.bin is missing"},
      {"unloadable", garbage, garbage, "", "the engine could not load the voice-activity file vad.bin"},
      {"present", detector, detector, "", ""},
  };
  const fs::path audio = tmp / "a.aac";
  makeTone(audio, 2.0);
  const fs::path debugLog = plat::downloadRoot() / "debug.log";
  auto logSays = [&](const std::string& what) {
    const std::string text = plat::readFile(debugLog).value_or("");
    fs::remove(debugLog);
    if (what.empty()) {
      EXPECT_EQ(text.find("voice-activity"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(what), std::string::npos) << text;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = hubSettings();
    s.modelsDir = tmp / (std::string("root-") + c.name);
    s.vad = HubFile{"test/vad", "main", "vad.bin", std::int64_t(c.pinned.size()), plat::sha256Hex(c.pinned), ""};
    const std::string modelPath = "/test/tiny/resolve/0123abc/tiny.bin", vadPath = "/test/vad/resolve/main/vad.bin";
    const fs::path watch = tmp / (std::string("watch-") + c.name + ".log");
    s.node = "/bin/sh";
    s.worker = watchedWorker(tmp / "worker.sh", "SPEECH_STANDIN=bursts SPEECH_WATCH=" + q(watch));
    serveModel(hub, s.model, model);
    if (c.served) {
      serveModel(hub, s.vad, *c.served);
    } else {
      testsupport::FakeResponse none;
      none.status = 404;
      hub.on(vadPath, none);
    }
    fs::remove(debugLog);
    WhisperSubtitles engine(s);
    std::vector<double> reports;
    EXPECT_EQ(prepareError(engine, &reports), "");
    EXPECT_TRUE(engine.ready());
    EXPECT_EQ(fs::exists(variant(s) / "vad.bin"), c.served == c.pinned);
    ASSERT_FALSE(reports.empty());
    for (std::size_t i = 0; i + 1 < reports.size(); ++i) EXPECT_LE(reports[i], reports[i + 1]);
    EXPECT_NE(std::find(reports.begin(), reports.end(), 0.9), reports.end());
    EXPECT_EQ(reports.back(), 1.0);
    logSays(c.preparing);

    const SpeechResult r = engine.transcribeNow(audio, SubLang::en, 2.0, {});
    EXPECT_EQ(r.lines.size(), 1u) << "the tone, recognised";
    const Watched seen = readWatch(watch);
    const bool present = c.served == c.pinned && c.pinned == detector;
    const bool unloadable = c.pinned == garbage;
    ASSERT_EQ(seen.vadLoads.size(), present || unloadable ? 1u : 0u);
    if (!seen.vadLoads.empty()) {
      EXPECT_EQ(seen.vadLoads[0].second, present);
    }
    EXPECT_EQ(seen.detected.empty(), !present) << "the detector ran";
    EXPECT_EQ(fs::exists(variant(s) / "vad.bin"), present);
    EXPECT_EQ(fs::exists(variant(s) / "vad.bin.unusable"), unloadable) << "set aside";
    logSays(c.recognising);
    if (present) continue;

    // The next preparation fetches the file again, and not the model.
    serveModel(hub, s.vad, c.pinned);
    hub.clearLog();
    EXPECT_EQ(prepareError(engine), "");
    EXPECT_TRUE(plat::readFile(variant(s) / "vad.bin") == c.pinned);
    EXPECT_EQ(hub.count(vadPath), 1);
    EXPECT_EQ(hub.count(modelPath), 0);
  }
}

// The voice-activity file is under a megabyte, and its fetch is bounded by a
// cap of its own (4 MiB) where no size is pinned (the pins of another file set
// in the preference store): a hub that sends it without end, or announces more
// than the cap, is cut off there, not at the gigabytes a model file may have,
// and no partial file is left behind. Both roads that fetch it: the
// preparation, and the first recognition of a start that finds it missing. A
// partial file larger than the cap (left by an older fetch) is dropped.
TEST_F(ModelDownload, TheVoiceActivityFileHasASmallCapAndLeavesNothingWhenCut) {
  constexpr std::size_t kCap = std::size_t(4) << 20;
  const std::string detector = "stand-in voice activity\n" + std::string(4000, 'v');
  testsupport::FakeResponse endless;
  endless.body = std::string(64 * 1024, 'v');
  endless.endless = true;
  testsupport::FakeResponse over;
  over.body = std::string(kCap + 1, 'v');
  testsupport::FakeResponse good;
  good.body = detector;
  const std::string tooLarge = "the body is larger than the limit of " + std::to_string(kCap) + " bytes";
  const std::string announced =
      "the answer announces " + std::to_string(kCap + 1) + " bytes, more than the limit of " + std::to_string(kCap);
  struct Case {
    const char* name;
    const testsupport::FakeResponse& answer;
    bool whileRecognising;        // fetched by a recognition (else by the preparation)
    std::size_t leftover;         // bytes of an older partial file on disk
    std::string error;            // "": the file is installed
  } cases[] = {
      {"endless, preparing", endless, false, 0, tooLarge},
      {"over the cap, preparing", over, false, 0, announced},
      {"endless, recognising", endless, true, 0, tooLarge},
      {"over the cap, recognising", over, true, 0, announced},
      {"endless after a partial file", endless, false, 1000, tooLarge},
      {"a partial file over the cap", good, false, kCap + 100, ""},
  };
  const fs::path audio = tmp / "a.aac";
  makeTone(audio, 1.0);
  const fs::path debugLog = plat::downloadRoot() / "debug.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = hubSettings();
    s.modelsDir = tmp / (std::string("root-") + c.name);
    s.vad = HubFile{"test/vad", "main", "vad.bin", 0, plat::sha256Hex(detector), ""};
    s.node = "/bin/sh";
    s.worker = watchedWorker(tmp / "worker.sh", "SPEECH_STANDIN=bursts");
    serveModel(hub, s.model, model);
    const std::string vadPath = speechtest::hubPath(s.vad);
    const fs::path part = variant(s) / "vad.bin.part";
    testsupport::FakeResponse missing;
    missing.status = 404;
    hub.on(vadPath, c.whileRecognising ? missing : c.answer);
    fs::create_directories(variant(s));
    if (c.leftover > 0) {
      ASSERT_TRUE(plat::writeAtomic(part, std::string(c.leftover, 'v')));
    }
    fs::remove(debugLog);
    {
      WhisperSubtitles engine(s);
      EXPECT_EQ(prepareError(engine), "");
      EXPECT_TRUE(engine.ready());
    }
    if (c.whileRecognising) {
      hub.on(vadPath, c.answer);
      WhisperSubtitles engine(s);  // a new start
      engine.transcribeNow(audio, SubLang::en, 1.0, {});
    }
    const std::string log = plat::readFile(debugLog).value_or("");
    EXPECT_EQ(fs::exists(variant(s) / "vad.bin"), c.error.empty());
    EXPECT_FALSE(fs::exists(part)) << fileSizeOr0(part) << " bytes left";
    if (!c.error.empty()) {
      EXPECT_NE(log.find((c.whileRecognising ? "vad.bin could not be fetched again (" : "vad.bin was not installed (") +
                         c.error + ")"),
                std::string::npos)
          << log;
    }
  }
}

// A model prepared while no voice-activity file was pinned gets the file at
// its next preparation, without fetching the model again.
TEST_F(ModelDownload, AModelPreparedBeforeTheVoiceActivityPinGetsTheFileNextTime) {
  auto s = hubSettings();
  serveModel(hub, s.model, model);
  {
    WhisperSubtitles engine(s);
    EXPECT_EQ(prepareError(engine), "");
  }
  const std::string detector = "stand-in voice activity\n";
  s.vad = HubFile{"test/vad", "main", "vad.bin", std::int64_t(detector.size()), plat::sha256Hex(detector), ""};
  serveModel(hub, s.vad, detector);
  hub.clearLog();
  WhisperSubtitles engine(s);
  EXPECT_EQ(prepareError(engine), "");
  EXPECT_TRUE(engine.ready());
  EXPECT_TRUE(plat::readFile(variant(s) / "vad.bin") == detector);
  EXPECT_EQ(hub.count("/test/vad/resolve/main/vad.bin"), 1);
  EXPECT_EQ(hub.count("/test/tiny/resolve/0123abc/tiny.bin"), 0);
}

TEST_F(ModelDownload, PlainHttpAndUnpinnedFilesAreRefused) {
  auto s = hubSettings();
  serveModel(hub, s.model, model);
  {
    auto t = s;
    t.allowLoopbackHttp = false;  // the hub address is http://127.0.0.1
    WhisperSubtitles engine(t);
    EXPECT_EQ(prepareError(engine), "The model hub must be reached over https: " + t.hub);
  }
  {
    auto t = s;
    t.hub = "http://example.invalid";  // plain http elsewhere, even when allowed
    WhisperSubtitles engine(t);
    EXPECT_EQ(prepareError(engine), "The model hub must be reached over https: http://example.invalid");
  }
  {
    auto t = s;
    t.model.sha256.clear();
    WhisperSubtitles engine(t);
    EXPECT_EQ(prepareError(engine), "The speech model has no pinned digest; it is not downloaded");
  }
  EXPECT_EQ(hub.requests().size(), 0u);
  EXPECT_FALSE(fs::exists(s.modelsDir / "model-path.txt"));
}

TEST_F(ModelDownload, ASecondPreparationWhileOneRunsIsRefused) {
  auto s = hubSettings();
  serveModel(hub, s.model, model);
  WhisperSubtitles engine(s);
  std::vector<std::optional<std::string>> answers;
  engine.prepare({}, [&](std::optional<submsg::Message> e) { answers.push_back(words(e)); });
  engine.prepare({}, [&](std::optional<submsg::Message> e) { answers.push_back(words(e)); });
  EXPECT_TRUE(engine.preparing());
  ASSERT_TRUE(env.exec().waitUntil([&] { return answers.size() == 2; }, std::chrono::milliseconds(60000)));
  EXPECT_EQ(answers[0], "Model preparation already in progress");
  EXPECT_EQ(answers[1], std::nullopt);
  EXPECT_FALSE(engine.preparing());
  EXPECT_TRUE(engine.ready());
}

// A model download that fails is told in words of the interface's language;
// the transfer's own message goes to the debug log.
TEST_F(ModelDownload, AFailedDownloadIsToldInWordsWithTheCauseInTheLog) {
  testsupport::FakeResponse broken;
  broken.status = 500;
  hub.on("/test/tiny/resolve/0123abc/tiny.bin", broken);
  // A port nothing listens on: a closed server's.
  std::string closed;
  {
    testsupport::FakeHttpServer gone;
    closed = gone.url("");
  }
  struct Case {
    const char* name;
    std::string hubURL, lang, words, cause;
  } cases[] = {
      {"nothing answers", closed, "en", "Could not reach the model hub. Check the connection and try again",
       "speech: the model could not be fetched from the hub: "},
      {"nothing answers", closed, "zh", "无法连接模型下载站点。请检查网络连接后重试",
       "speech: the model could not be fetched from the hub: "},
      {"an error answer", hub.url(""), "en", "The model hub did not send the model (HTTP 500). Try again later",
       "speech: the model could not be fetched from the hub: HTTP 500\n"},
      {"an error answer", hub.url(""), "zh", "模型下载站点没有给出模型（HTTP 500）。请稍后重试",
       "speech: the model could not be fetched from the hub: HTTP 500\n"},
  };
  const fs::path debugLog = plat::downloadRoot() / "debug.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.lang);
    env.defaults().set("qv.prefs", {{"lang", c.lang}});
    fs::remove(debugLog);
    auto s = hubSettings();
    s.hub = c.hubURL;
    s.modelsDir = tmp / (std::string("root-") + c.name + c.lang);
    WhisperSubtitles engine(s);
    std::vector<std::optional<std::string>> answers;
    engine.prepare({}, [&](std::optional<submsg::Message> e) { answers.push_back(words(e)); });
    ASSERT_TRUE(env.exec().waitUntil([&] { return answers.size() == 1; }, std::chrono::milliseconds(60000)));
    EXPECT_EQ(answers[0], c.words);
    const std::string log = plat::readFile(debugLog).value_or("");
    EXPECT_NE(log.find(c.cause), std::string::npos) << log;
    EXPECT_FALSE(engine.ready());
  }
}

TEST_F(SpeechEngineTest, SettingsFromThePreferenceStore) {
  auto d = SpeechSettings::defaults();
  EXPECT_EQ(d.hub, "https://huggingface.co");
  // Both files pinned by size and SHA-256, the model at a commit.
  EXPECT_EQ(d.model.revision, "5359861c739e955e79d9a303bcbc70fb988958b1");
  EXPECT_EQ(d.model.size, 574041195);
  EXPECT_EQ(d.model.sha256, "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2");
  EXPECT_EQ(d.vad.name, "ggml-silero-v5.1.2.bin");
  EXPECT_EQ(d.vad.size, 885098);
  EXPECT_EQ(d.vad.sha256, "29940d98d42b91fbd05ce489f3ecf7c72f0a42f027e4875919a28fb4c04ea2cf");
  EXPECT_EQ(d.modelsDir, env.dataRoot() / "SpeechModels");
  // A pinned voice-activity file and another model: the built-in pins go with the old file.
  env.defaults().set("speech-vad-sha256", "ab");
  env.defaults().set("speech-vad-file", "other-vad.bin");
  env.defaults().set("speech-model-file", "other.bin");
  env.defaults().set("speech-model-revision", "0123abcd");
  env.defaults().set("speech-hub", "https://mirror.example");
  auto s = SpeechSettings::defaults();
  EXPECT_EQ(s.vad.sha256, "ab");
  EXPECT_EQ(s.vad.size, 0);  // the built-in size went with the built-in file
  EXPECT_EQ(s.model.name, "other.bin");
  EXPECT_EQ(s.model.revision, "0123abcd");
  EXPECT_FALSE(s.model.pinned());
  EXPECT_EQ(s.hub, "https://mirror.example");
  env.defaults().set("speech-model-sha256", "cd");
  env.defaults().set("speech-model-size", 42);
  s = SpeechSettings::defaults();
  EXPECT_EQ(s.model.sha256, "cd");
  EXPECT_EQ(s.model.size, 42);
}

// Repository, file and revision also name folders under the models folder and
// parts of the download address: anything but plain names counts as absent.
TEST_F(SpeechEngineTest, HostileModelNamesInThePreferenceStoreCountAsAbsent) {
  const auto d = SpeechSettings::defaults();
  struct Case {
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"speech-model-repo", "../../../../tmp/x"},
      {"speech-model-repo", "/etc"},
      {"speech-model-repo", "owner/../.."},
      {"speech-model-repo", "owner/name/extra"},
      {"speech-model-repo", ".hidden/name"},
      {"speech-model-file", "../model.bin"},
      {"speech-model-file", "a/b.bin"},
      {"speech-model-file", ".."},
      {"speech-model-revision", "main/../../x"},
      {"speech-model-revision", "main?x=1"},
      {"speech-model-revision", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    env.defaults().set(c.key, std::string(c.value));
    const auto s = SpeechSettings::defaults();
    EXPECT_EQ(s.model.repo, d.model.repo);
    EXPECT_EQ(s.model.name, d.model.name);
    EXPECT_EQ(s.model.revision, d.model.revision);
    EXPECT_EQ(s.model.sha1, d.model.sha1);  // the built-in pins still apply
    env.defaults().remove(c.key);
  }
  env.defaults().set("speech-model-repo", std::string("owner-1/name.v2_x"));
  EXPECT_EQ(SpeechSettings::defaults().model.repo, "owner-1/name.v2_x");
}
