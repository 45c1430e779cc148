// The subtitle job runner and generation pipeline: requests, the one-at-a-time
// queue, progress and notices on the virtual clock, failures and interruption,
// the model preparation and the launch test hooks. A scripted speech engine
// gives exact lines; the audio extraction is real (ffmpeg-made HLS items).
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <thread>

#include "platform/Files.h"
#include "platform/NotificationCenter.h"
#include "platform/Shared.h"
#include "store/LibraryStore.h"
#include "subtitles/pipeline/SubtitleManager.h"
#include "subtitles/translation/Translator.h"
#include "subtitles/recognition/WhisperSubtitles.h"
#include "support/TestEnv.h"
#include "SpeechFixtures.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kA = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string kB = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
const std::string kC = "11111111-2222-4333-8444-555555555555";

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }
int sh(const std::string& cmd) { return std::system(("cd /tmp && " + cmd).c_str()); }

// A speech engine whose answers the test gives.
class FakeSpeech final : public SpeechRecognizer {
 public:
  struct Call {
    fs::path audio;
    std::optional<SubLang> lang;
    double audioSeconds = 0;
    bool audioExisted = false;
    std::function<void(double)> progress;
    std::function<void(std::optional<SpeechResult>, SpeechFailure)> done;
  };
  bool isReady = true;
  std::string stamp = "model 1";
  std::deque<Call> calls;
  std::vector<std::function<void(double)>> prepareProgress;
  std::vector<std::function<void(std::optional<submsg::Message>)>> prepareDone;

  bool ready() const override { return isReady; }
  std::string modelStamp() const override { return isReady ? stamp : ""; }
  void transcribe(const fs::path& audio, std::optional<SubLang> lang, double audioSeconds,
                  std::function<void(double)> progress,
                  std::function<void(std::optional<SpeechResult>, SpeechFailure)> done) override {
    calls.push_back(Call{audio, lang, audioSeconds, fs::exists(audio), std::move(progress), std::move(done)});
  }
  void prepare(std::function<void(double)> progress,
               std::function<void(std::optional<submsg::Message>)> done) override {
    prepareProgress.push_back(std::move(progress));
    prepareDone.push_back(std::move(done));
  }
  // Answers the oldest transcription (`died`: the engine's process died under it).
  void answer(std::optional<SpeechResult> r, std::string error = "", bool died = false) {
    Call c = std::move(calls.front());
    calls.pop_front();
    c.done(std::move(r), SpeechFailure{submsg::told(error), died});
  }
};

SpeechResult result(SubLang lang, std::vector<std::pair<double, std::string>> lines) {
  SpeechResult r;
  r.language = lang;
  std::int64_t g = 0;
  for (auto& [s, t] : lines) r.lines.push_back(SubLine{s, s + 1.5, t, std::nullopt, g++, std::nullopt});
  return r;
}

class Jobs : public ::testing::Test {
 protected:
  static testsupport::TempDir* fixtures_;
  static void SetUpTestSuite() {
    fixtures_ = new testsupport::TempDir();
    fs::path dir = fixtures_->path() / "hls";
    fs::create_directories(dir);
    std::string cmd = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=6 -c:a aac -b:a 48k "
                      "-f hls -hls_time 2 -hls_list_size 0 -hls_segment_filename " + q(dir / "seg%05d.ts") + " " +
                      q(dir / "index.m3u8");
    ASSERT_EQ(sh(cmd), 0) << cmd;
  }
  static void TearDownTestSuite() { delete fixtures_; }

  void SetUp() override {
    env_.defaults().set("qv.prefs", {{"lang", "en"}});
    rewire();
    for (const char* name : {plat::kSubsChanged, plat::kPlaybackChanged})
      tokens_.push_back(plat::NotificationCenter::shared().observe(
          name, [this, name](const nlohmann::json&) { notices_.push_back(name); }));
  }
  // A fresh manager wired to this fixture.
  void rewire() {
    // In the same place, so work still coming back from the last one finds a
    // manager that drops it.
    manager_.emplace();
    m().setItemSource(
        [this](const std::string& id) -> std::optional<SubItem> {
          for (const auto& it : items_)
            if (it.id == id) return it;
          return std::nullopt;
        },
        [this] { return items_; });
    m().setSpeech(&speech_);
    SubtitleManager::Host host;
    host.holdSleep = [this](bool on) { events_.push_back(on ? "sleep+" : "sleep-"); };
    host.keepScreenOn = [this](bool on) { events_.push_back(on ? "screen+" : "screen-"); };
    host.isActive = [this] { return active_; };
    host.presentPlayer = [this](const std::string& id) { presented_.push_back(id); };
    m().setHost(host);
  }
  void TearDown() override {
    manager_.emplace();
    // Work still on its way back (extraction threads) finds the reset.
    env_.exec().waitUntil([] { return SubtitleManager::backgroundWork() == 0; }, 20000ms);
    env_.exec().runPending();
  }

  SubtitleManager& m() { return *manager_; }

  // A finished item whose folder holds the HLS fixture.
  SubItem addItem(const std::string& id, const std::string& title = "Film") {
    fs::path dir = plat::downloadRoot() / id;
    fs::create_directories(dir);
    for (const auto& e : fs::directory_iterator(fixtures_->path() / "hls"))
      fs::copy_file(e.path(), dir / e.path().filename(), fs::copy_options::overwrite_existing);
    SubItem it;
    it.id = id;
    it.title = title;
    it.done = true;
    items_.push_back(it);
    return it;
  }
  fs::path subsFile(const std::string& id) { return plat::downloadRoot() / id / store::kSubtitlesFile; }
  void writeSubs(const std::string& id, const SubFile& f) { ASSERT_TRUE(plat::writeAtomic(subsFile(id), encodeSubFile(f))); }
  // Runs main-thread work (and waits for the extraction thread) until the
  // engine has been asked.
  void waitForEngine(std::size_t calls = 1) {
    ASSERT_TRUE(env_.exec().waitUntil([&] { return speech_.calls.size() >= calls; }, 20000ms));
  }
  void settle() { env_.exec().runPending(); }
  std::string status(const std::string& id) { return m().statusJson(id).dump(); }
  // What the manager keeps of a failure, in words of the language of now.
  static std::optional<std::string> words(const std::optional<submsg::Message>& m) {
    if (m) return submsg::say(*m);
    return std::nullopt;
  }
  std::optional<std::string> lastError() { return words(m().lastError()); }
  std::optional<std::string> modelError() { return words(m().modelError()); }
  std::string log() { return plat::readFile(plat::downloadRoot() / "debug.log").value_or(""); }

  testsupport::TestEnv env_;
  FakeSpeech speech_;
  std::vector<SubItem> items_;
  std::vector<std::string> events_;
  std::vector<std::string> presented_;
  bool active_ = true;
  std::vector<plat::NotificationCenter::Token> tokens_;
  std::vector<std::string> notices_;
  std::optional<SubtitleManager> manager_;  // last: goes first
};
testsupport::TempDir* Jobs::fixtures_ = nullptr;

}  // namespace

TEST_F(Jobs, EnglishJobWritesTheFileWithVideoTimesAndCleansUp) {
  addItem(kA);
  m().enqueue(kA, SubLang::en, false);
  settle();  // the shared service is asked first (and has nothing)
  EXPECT_NE(log().find("subs " + kA + " no shared-subtitles client: no shared file"), std::string::npos);
  EXPECT_EQ(m().running(), kA);
  waitForEngine();
  EXPECT_EQ(m().stage().at(kA), "model");
  EXPECT_DOUBLE_EQ(m().progress().at(kA), 0.05);
  const FakeSpeech::Call& call = speech_.calls.front();
  EXPECT_TRUE(call.audioExisted);
  EXPECT_EQ(call.lang, SubLang::en);
  // The engine decodes no further than the segments' timestamps span: six
  // seconds, and at most two more a segment.
  const std::size_t segments = store::readLocalPlaylist(fixtures_->path() / "hls").size();
  EXPECT_GT(call.audioSeconds, 6.0);
  EXPECT_LT(call.audioSeconds, 6.1 + 2.0 * double(segments));
  const fs::path audio = call.audio;
  EXPECT_EQ(audio.filename(), "subs-" + kA + "-0.aac");

  // Engine reports: only rising, at most 0.05 + 0.6 x p.
  call.progress(0.5);
  settle();
  EXPECT_DOUBLE_EQ(m().progress().at(kA), 0.35);
  EXPECT_EQ(m().stage().at(kA), "asr");
  call.progress(0.2);
  call.progress(1.0);
  settle();
  EXPECT_DOUBLE_EQ(m().progress().at(kA), 0.65);

  auto late = call.progress;
  speech_.answer(result(SubLang::en, {{0.5, "Hello there"}, {3.0, "Second line"}}));
  settle();
  EXPECT_FALSE(fs::exists(audio));
  EXPECT_FALSE(fs::exists(audio.parent_path()));
  auto file = decodeSubFile(*plat::readFile(subsFile(kA)));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->version, 2);
  EXPECT_EQ(file->lang, "en");
  EXPECT_EQ(file->engine, kSpeechEngineTag);
  EXPECT_EQ(file->shared, std::nullopt);
  ASSERT_EQ(file->lines.size(), 2u);
  EXPECT_EQ(file->lines[0].en, file->lines[0].t);
  // The fixture's audio starts after the stream's offset: lines are moved to
  // video time, in order, a little after their audio time.
  EXPECT_GE(file->lines[0].s, 0.5);
  EXPECT_LT(file->lines[0].s, 2.5);
  EXPECT_NEAR(file->lines[1].s - file->lines[0].s, 2.5, 0.05);
  EXPECT_EQ(status(kA), "\"ready\"");
  EXPECT_FALSE(m().running());
  EXPECT_TRUE(m().progress().empty());
  EXPECT_FALSE(lastError());
  EXPECT_EQ(m().lines(kA)->size(), 2u);
  EXPECT_EQ(events_, (std::vector<std::string>{"screen+", "sleep+", "sleep-", "screen-"}));
  EXPECT_NE(log().find("asr ok engine=" + std::string(kSpeechEngineTag) + " cues=2 "), std::string::npos);
  EXPECT_NE(log().find("done lines=2 0s sample=Hello there | Second line"), std::string::npos);

  // A report of the finished job changes nothing.
  late(0.9);
  settle();
  EXPECT_TRUE(m().progress().empty());

  // An engine-made file is not redone unless forced, and then over the file.
  notices_.clear();
  m().enqueue(kA, std::nullopt, false);
  settle();
  EXPECT_TRUE(notices_.empty());
  EXPECT_FALSE(m().isBusy(kA));
  m().enqueue(kA, std::nullopt, true);
  EXPECT_TRUE(m().isBusy(kA));
}

TEST_F(Jobs, WorkOfAGoneManagerReachesNoNewOne) {
  // What the job's audio extraction hands back reaches the main thread after
  // another manager took the same place (as when the manager goes while the
  // extraction runs: its going waits for it), and must start nothing there.
  addItem(kA);
  m().enqueue(kA, std::nullopt, true);
  settle();  // the job runs: its extraction is on its way
  ASSERT_EQ(m().running(), kA);
  // The extraction ends and hands its result to the main thread, which does
  // not run it before the manager is replaced.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (SubtitleManager::backgroundWork() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(SubtitleManager::backgroundWork(), 0);
  rewire();
  settle();
  EXPECT_FALSE(m().isBusy(kA)) << status(kA);
  EXPECT_TRUE(m().progress().empty());
  EXPECT_TRUE(speech_.calls.empty());
}

TEST_F(Jobs, ListedLengthsDoNotRaiseTheAudioDecoded) {
  // The same segments listed as lasting 43,000 s, nothing or less than
  // nothing: the engine is told what the segments vouch for each time.
  addItem(kA);
  const fs::path playlist = plat::downloadRoot() / kA / "index.m3u8";
  const auto segs = store::readLocalPlaylist(playlist.parent_path());
  std::vector<double> told;
  for (const char* listed : {"", "43000", "0", "-5"}) {
    if (*listed) {
      std::string text = "#EXTM3U\n";
      for (const auto& seg : segs) text += std::string("#EXTINF:") + listed + ",\n" + seg.name + "\n";
      ASSERT_TRUE(plat::writeAtomic(playlist, text + "#EXT-X-ENDLIST\n"));
    }
    m().enqueue(kA, SubLang::en, true);
    waitForEngine();
    told.push_back(speech_.calls.front().audioSeconds);
    speech_.answer(std::nullopt, "stop here");
    settle();
  }
  for (double t : told) EXPECT_EQ(t, told.front());
}

TEST_F(Jobs, OneJobAtATimeAndQueuedRequestsKeepTheirLanguage) {
  SubItem a = addItem(kA);
  SubItem b = addItem(kB);
  b.group = "series";
  items_.back() = b;
  m().enqueue(kA, SubLang::en, true);
  m().enqueue(kB, SubLang::ja, true);
  m().enqueue(kB, SubLang::ko, true);  // waiting: keeps "ja", but the series remembers "ko"
  m().enqueue(kA, SubLang::zh, true);  // running: nothing changes
  EXPECT_EQ(status(kB), "\"queued\"");
  EXPECT_EQ(env_.defaults().string("subs-whisper-lang-series"), "ko");
  EXPECT_EQ(env_.defaults().string("subs-whisper-lang-" + kA), "zh");
  waitForEngine();
  EXPECT_EQ(speech_.calls.size(), 1u);
  speech_.answer(std::nullopt, "engine failed");
  waitForEngine();
  EXPECT_EQ(speech_.calls.front().lang, SubLang::ja);
  EXPECT_EQ(m().running(), kB);
  EXPECT_EQ(status(kA), "\"error:engine failed\"");
  EXPECT_EQ(lastError(), "engine failed");
  EXPECT_NE(log().find("subs " + kA + " FAILED: engine failed"), std::string::npos);
  // pump() while a job runs does nothing.
  m().pump();
  EXPECT_EQ(m().running(), kB);
  EXPECT_EQ(speech_.calls.size(), 1u);
}

TEST_F(Jobs, FailuresAreRecordedAndEarlierFilesKept) {
  struct Case {
    const char* name;
    std::function<void(Jobs&)> setUp;  // before the request
    std::optional<SpeechResult> answer;
    std::string error;  // what the engine says
    std::string recorded;
  } cases[] = {
      {"engine error", {}, std::nullopt, "model is broken", "model is broken"},
      {"no dialogue", {}, result(SubLang::en, {}), "", "No dialogue recognized"},
      // Without translation every line lacks English: an empty file is an error.
      {"nothing left", {}, result(SubLang::ja, {{1, "こんにちは"}}), "", "Translation failed (needs internet): no English lines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rewire();
    items_.clear();
    addItem(kA);
    SubFile old{2, "en", {SubLine{0, 1, "old", "old", 0, {}}}, "other-engine", {}};
    writeSubs(kA, old);
    m().enqueue(kA, std::nullopt, true);
    waitForEngine();
    speech_.answer(c.answer, c.error);
    settle();
    EXPECT_EQ(status(kA), "\"error:" + c.recorded + "\"");
    EXPECT_EQ(lastError(), c.recorded);
    EXPECT_EQ(decodeSubFile(*plat::readFile(subsFile(kA))), old);
    EXPECT_TRUE(m().interrupted().empty());
  }
}

// A translation that fails ends the whole job: its error is recorded and the
// title keeps its earlier file (no file with lines left untranslated).
TEST_F(Jobs, FailedTranslationFailsTheJobAndKeepsTheEarlierFile) {
  env_.defaults().set(Translator::kEndpointKey, "http://127.0.0.1:1");  // nothing listens
  plat::HttpSession http;
  NoPlatformTranslation platform;
  Translator translator(http, env_.exec(), platform);
  m().setNetwork(&translator, nullptr);
  addItem(kA);
  SubFile old{2, "en", {SubLine{0, 1, "old", "old", 0, {}}}, "other-engine", {}};
  writeSubs(kA, old);
  m().enqueue(kA, SubLang::ja, true);
  waitForEngine();
  speech_.answer(result(SubLang::ja, {{1, "こんにちは"}, {3, "さようなら"}}));
  ASSERT_TRUE(env_.exec().waitUntil([&] { return !m().running(); }, 20000ms, /*jumpTimers=*/true));
  const std::string prefix = "Translation failed (needs internet): ";
  ASSERT_TRUE(lastError());
  EXPECT_EQ(lastError()->rfind(prefix, 0), 0u) << *lastError();
  EXPECT_GT(lastError()->size(), prefix.size()) << "the web error follows";
  EXPECT_EQ(status(kA), "\"error:" + *lastError() + "\"");
  EXPECT_EQ(decodeSubFile(*plat::readFile(subsFile(kA))), old);
  EXPECT_NE(log().find("google translation failed: "), std::string::npos);
  rewire();  // a fresh manager: this one must not outlive the translator
}

// Each rewire() is a new start of the application with the same preferences
// after an orderly quit (the manager goes, as the application's end destroys
// it); crash() is a new start after the process died mid-job: the stored
// preferences are what they were while the job ran. At every start the
// launch sweep asks for the title (without forcing it).
namespace {
const char* kRecord = "subs-unfinished-jobs";
const std::string kGivenUp = "Subtitle generation did not finish; retry it from the subtitle menu";
}  // namespace

TEST_F(Jobs, OnlyJobsThatTookTheProcessDownAreGivenUp) {
  addItem(kA);
  auto launch = [&] {
    m().onLaunch();
    env_.exec().advance(8000ms);
    settle();  // the shared service is asked first (and has nothing)
  };
  auto startJob = [&](bool force) {
    if (force) m().enqueue(kA, std::nullopt, true);
    else launch();
    waitForEngine();
  };
  auto crash = [&] {
    const nlohmann::json stored = env_.defaults().object(kRecord);
    rewire();
    env_.defaults().set(kRecord, stored);
    speech_.calls.clear();
  };
  auto fail = [&](const std::string& error, bool died) {
    speech_.answer(std::nullopt, error, died);
    settle();
    rewire();
  };
  auto hiddenThenFail = [&] {
    active_ = false;
    plat::NotificationCenter::shared().post(plat::kDidEnterBackground);
    settle();
    speech_.answer(std::nullopt, "cut short");
    settle();
    active_ = true;
    rewire();
  };
  const std::string died = "The speech engine ended unexpectedly (status 139)";
  const std::map<std::string, std::function<void()>> ends = {
      {"quit", [&] { rewire(); speech_.calls.clear(); }},
      {"crash", crash},
      {"error", [&] { fail("Translation failed (needs internet): timed out", false); }},
      {"background", hiddenThenFail},
      {"engine died", [&] { fail(died, true); }},
  };
  const fs::path seg = plat::downloadRoot() / kA / "seg00001.ts";
  struct Case {
    const char* name;
    std::vector<std::string> jobs;  // how each job (one per start) ended
    std::function<void()> then;     // before the next start
    std::optional<std::string> refused;  // the status of a refused request
  } cases[] = {
      {"quit during the job, twice", {"quit", "quit"}, {}, std::nullopt},
      {"an error, twice", {"error", "error"}, {}, std::nullopt},
      {"stopped for the background, twice", {"background", "background"}, {}, std::nullopt},
      {"one crash", {"crash"}, {}, std::nullopt},
      {"two crashes", {"crash", "quit", "crash"}, {}, kGivenUp},
      {"an error, then two crashes: the last known error", {"error", "crash", "crash"}, {},
       "Translation failed (needs internet): timed out"},
      {"the speech engine died twice", {"engine died", "engine died"}, {}, died},
      {"two crashes, then the files changed", {"crash", "crash"},
       [&] { fs::last_write_time(seg, fs::last_write_time(seg) + 1h); }, std::nullopt},
      {"two crashes, then another model", {"crash", "crash"}, [&] { speech_.stamp = "model 2"; }, std::nullopt},
      {"two crashes, then the model installed again", {"crash", "crash"},
       [&] {
         m().prepareModel(kB, std::nullopt);  // no such item: only the others are requested
         speech_.prepareDone.back()(std::nullopt);
         EXPECT_TRUE(env_.defaults().object(kRecord).is_null());
         settle();
         waitForEngine();  // the title, requested again
         rewire();
         speech_.calls.clear();
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rewire();
    speech_.calls.clear();
    env_.defaults().remove(kRecord);
    speech_.stamp = "model 1";
    for (const std::string& end : c.jobs) {
      startJob(false);
      ends.at(end)();
    }
    if (c.then) c.then();
    launch();
    if (!c.refused) {
      EXPECT_TRUE(m().isBusy(kA)) << status(kA);
      waitForEngine();
      speech_.calls.clear();
      continue;
    }
    EXPECT_FALSE(m().isBusy(kA));
    EXPECT_TRUE(speech_.calls.empty());
    EXPECT_EQ(status(kA), nlohmann::json("error:" + *c.refused).dump());
    EXPECT_NE(log().find("subs " + kA + " not requested again"), std::string::npos);
    // The user's own request still runs.
    startJob(true);
    speech_.calls.clear();
  }

  // A success clears the record; so does removing the title from the library.
  rewire();
  startJob(true);
  speech_.answer(result(SubLang::en, {{0.5, "Hello"}}));
  settle();
  EXPECT_EQ(status(kA), "\"ready\"");
  EXPECT_EQ(env_.defaults().object(kRecord), nlohmann::json::object());
  crash();
  startJob(true);
  crash();
  EXPECT_EQ(env_.defaults().object(kRecord).size(), 1u);
  m().forget(kA);
  EXPECT_EQ(env_.defaults().object(kRecord), nlohmann::json::object());
}

// What the record holds for a title, and records that are not ours (out of
// range, malformed) or an earlier version's (every start counted, none known
// to have taken the process down): only two starts that never ended, on the
// same files and model, refuse the title.
TEST_F(Jobs, StoredRecordsAreReadWithCare) {
  addItem(kA);
  m().enqueue(kA, std::nullopt, true);
  waitForEngine();
  const nlohmann::json running = env_.defaults().object(kRecord)[kA];
  ASSERT_TRUE(running.is_object()) << env_.defaults().object(kRecord).dump();
  EXPECT_EQ(running["starts"], 1);
  EXPECT_EQ(running["ended"], 0);
  EXPECT_FALSE(running.contains("error"));
  speech_.answer(std::nullopt, "engine failed");
  settle();
  const nlohmann::json failed = env_.defaults().object(kRecord)[kA];
  EXPECT_EQ(failed["starts"], 1);
  EXPECT_EQ(failed["ended"], 1);
  EXPECT_EQ(failed["error"], "engine failed");
  EXPECT_EQ(failed["files"], running["files"]);

  const nlohmann::json files = running["files"];
  auto entry = [&](nlohmann::json starts, nlohmann::json ended) {
    nlohmann::json e = {{"files", files}, {"starts", std::move(starts)}, {"error", "engine failed"}};
    if (!ended.is_null()) e["ended"] = std::move(ended);
    return e;
  };
  struct Case {
    const char* name;
    nlohmann::json stored;
    bool refused;
  } cases[] = {
      {"two starts never ended", entry(5, 3), true},
      {"one start never ended", entry(5, 4), false},
      {"an earlier version's record", entry(5, nullptr), false},
      {"the largest count", entry(9223372036854775807LL, 0), false},
      {"a negative count", entry(-2, -4), false},
      {"more ends than starts", entry(2, 3), false},
      {"a count with a fraction", entry(2.5, 0), false},
      {"a count as text", entry("2", 0), false},
      {"other files", {{"files", "0"}, {"starts", 2}, {"ended", 0}}, false},
      {"not an object", "starts", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rewire();
    speech_.calls.clear();
    env_.defaults().set(kRecord, {{kA, c.stored}});
    m().enqueue(kA, std::nullopt, false);
    settle();
    EXPECT_EQ(!m().isBusy(kA), c.refused);
    if (c.refused) {
      EXPECT_EQ(status(kA), "\"error:engine failed\"");
      continue;
    }
    // A start on a record that is no record of ours begins a new one.
    waitForEngine();
    speech_.calls.clear();
    const nlohmann::json now = env_.defaults().object(kRecord)[kA];
    EXPECT_LE(now["starts"].get<std::int64_t>(), 6);
    EXPECT_EQ(now["starts"].get<std::int64_t>() - now["ended"].get<std::int64_t>(),
              c.stored.is_object() && c.stored.contains("ended") && c.stored["ended"] == 4 ? 2 : 1)
        << now.dump();
  }
}

// A title's subtitle status error is kept as what it is (a text of the
// pipeline's table and its values) and said in the language of now, whatever
// the language was when it happened; words told by the speech engine are
// shown as they are. The record of jobs that took the process down keeps the
// code beside the words: a record of the last version (words only) is shown
// as it was stored.
TEST_F(Jobs, SubtitleStatusErrorsAreSaidInTheLanguageOfNow) {
  const auto lang = [&](const char* code) { env_.defaults().set("qv.prefs", nlohmann::json{{"lang", code}}); };
  const auto statusIn = [&](const char* code) {
    lang(code);
    return status(kA);
  };
  struct Case {
    const char* name;
    std::function<void()> fail;  // runs in Chinese
    std::string en, zh;          // the status error in each language
  };
  const Case cases[] = {
      {"no speech model",
       [&] {
         speech_.isReady = false;
         m().enqueue(kA, std::nullopt, true);
         speech_.isReady = true;
       },
       "Download the high-accuracy model from the player subtitle menu first", "请先在播放器字幕菜单下载高精度模型"},
      {"no dialogue",
       [&] {
         m().enqueue(kA, std::nullopt, true);
         waitForEngine();
         speech_.answer(result(SubLang::en, {}));
       },
       "No dialogue recognized", "没有识别到对白"},
      {"the engine's own words",
       [&] {
         m().enqueue(kA, std::nullopt, true);
         waitForEngine();
         speech_.answer(std::nullopt, "model is broken");
       },
       "model is broken", "model is broken"},
      {"cut when the window was hidden",
       [&] {
         m().enqueue(kA, std::nullopt, true);
         waitForEngine();
         active_ = false;
         plat::NotificationCenter::shared().post(plat::kDidEnterBackground);
         settle();
         speech_.answer(std::nullopt, "cut short");
         settle();
         active_ = true;
       },
       "Interrupted because the app went to background. It resumes when you return",
       "App 切到后台，生成中断了，回到 App 会自动继续"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rewire();
    items_.clear();
    speech_.calls.clear();
    addItem(kA);
    lang("zh");
    c.fail();
    settle();
    EXPECT_EQ(statusIn("en"), nlohmann::json("error:" + c.en).dump());
    EXPECT_EQ(statusIn("zh"), nlohmann::json("error:" + c.zh).dump());
    EXPECT_EQ(lastError().value_or(c.zh), c.zh);  // the bridge's "lastError", when one was recorded
  }

  // The record of a title whose jobs took the process down twice.
  rewire();
  items_.clear();
  speech_.calls.clear();
  addItem(kA);
  m().enqueue(kA, std::nullopt, true);
  waitForEngine();
  speech_.calls.clear();
  const nlohmann::json files = env_.defaults().object(kRecord)[kA]["files"];
  ASSERT_TRUE(files.is_string());
  struct Stored {
    const char* name;
    nlohmann::json error;  // the record's error keys
    std::string en, zh;
  };
  const Stored stored[] = {
      {"a code", {{"error", "x"}, {"errorCode", "noDialogue"}}, "No dialogue recognized", "没有识别到对白"},
      {"a code with a value", {{"error", "x"}, {"errorCode", "engineLineTooLong"}, {"errorValues", {"64"}}},
       "The speech engine sent a line longer than 64 MB and was stopped", "语音识别引擎输出的一行超过 64 MB，已停止"},
      {"the last version's words", {{"error", "没有识别到对白"}}, "没有识别到对白", "没有识别到对白"},
      {"a newer version's code", {{"error", "Engine on fire"}, {"errorCode", "engineOnFire"}}, "Engine on fire",
       "Engine on fire"},
      {"no error kept", nlohmann::json::object(), kGivenUp, "字幕生成没有完成，可在字幕菜单重试"},
  };
  for (const Stored& r : stored) {
    SCOPED_TRACE(r.name);
    rewire();
    speech_.calls.clear();
    nlohmann::json entry = {{"files", files}, {"starts", 2}, {"ended", 0}};
    entry.update(r.error);
    env_.defaults().set(kRecord, {{kA, entry}});
    m().enqueue(kA, std::nullopt, false);
    settle();
    ASSERT_FALSE(m().isBusy(kA));
    EXPECT_EQ(statusIn("en"), nlohmann::json("error:" + r.en).dump());
    EXPECT_EQ(statusIn("zh"), nlohmann::json("error:" + r.zh).dump());
  }

  // A failure is stored as its code beside the words of the moment.
  rewire();
  env_.defaults().remove(kRecord);
  lang("zh");
  m().enqueue(kA, std::nullopt, true);
  waitForEngine();
  speech_.answer(result(SubLang::en, {}));
  settle();
  const nlohmann::json kept = env_.defaults().object(kRecord)[kA];
  EXPECT_EQ(kept["error"], "没有识别到对白") << kept;
  EXPECT_EQ(kept["errorCode"], "noDialogue") << kept;
  EXPECT_FALSE(kept.contains("errorValues")) << kept;
}

TEST_F(Jobs, SegmentListMissingAndItemGone) {
  addItem(kA);
  ASSERT_TRUE(plat::writeAtomic(plat::downloadRoot() / kA / "index.m3u8", "#EXTM3U\n#EXT-X-ENDLIST\n"));
  std::vector<double> seen;
  auto tok = plat::NotificationCenter::shared().observe(plat::kSubsChanged, [&](const nlohmann::json&) {
    if (m().progress().count(kA)) seen.push_back(m().progress().at(kA));
  });
  m().enqueue(kA, SubLang::en, true);
  settle();
  EXPECT_EQ(status(kA), "\"error:Segment list not found (index.m3u8)\"");
  ASSERT_FALSE(seen.empty());
  for (double v : seen) EXPECT_EQ(v, 0);  // never past the start

  // A title deleted after it was queued ends quietly and the next one runs.
  addItem(kB);
  addItem(kC);
  m().enqueue(kB, SubLang::en, true);
  m().enqueue(kC, SubLang::en, true);
  items_.erase(std::remove_if(items_.begin(), items_.end(), [](const SubItem& i) { return i.id == kC; }), items_.end());
  waitForEngine();
  speech_.answer(std::nullopt, "fails");
  settle();
  EXPECT_FALSE(m().running());
  EXPECT_EQ(m().errors().count(kC), 0u);
  EXPECT_FALSE(fs::exists(subsFile(kC)));
  EXPECT_EQ(speech_.calls.size(), 0u);
}

TEST_F(Jobs, HiddenWindowInterruptsAndShowingItResumes) {
  addItem(kA);
  m().enqueue(kA, SubLang::ja, true);
  waitForEngine();
  // Losing the focus alone is not going to the background.
  plat::NotificationCenter::shared().post(plat::kDidEnterBackground);
  settle();
  active_ = false;  // now hidden
  plat::NotificationCenter::shared().post(plat::kDidEnterBackground);
  settle();
  EXPECT_NE(log().find("app went to background during generation"), std::string::npos);
  active_ = true;   // shown again before the job fails: still counts as cut
  speech_.answer(std::nullopt, "cut short");
  settle();
  EXPECT_EQ(status(kA),
            "\"error:Interrupted because the app went to background. It resumes when you return\"");
  EXPECT_EQ(m().interrupted().at(kA), SubLang::ja);
  EXPECT_NE(log().find("FAILED: cut short"), std::string::npos);

  plat::NotificationCenter::shared().post(plat::kDidBecomeActive);
  waitForEngine();
  EXPECT_EQ(speech_.calls.front().lang, SubLang::ja);
  EXPECT_TRUE(m().interrupted().empty());
  EXPECT_EQ(m().running(), kA);

  // A failure while the window is only unfocused is the real error.
  plat::NotificationCenter::shared().post(plat::kDidEnterBackground);
  settle();
  speech_.answer(std::nullopt, "real failure");
  settle();
  EXPECT_EQ(status(kA), "\"error:real failure\"");
  EXPECT_TRUE(m().interrupted().empty());
}

TEST_F(Jobs, SharedFilesAreLookedUpAgainAndMissingModelRecorded) {
  addItem(kA);
  writeSubs(kA, SubFile{2, "en", {SubLine{0, 1, "x", "x", 0, {}}}, kSpeechEngineTag, true});
  speech_.isReady = false;
  m().enqueue(kA, std::nullopt, false);
  settle();
  EXPECT_NE(log().find("subs " + kA + " no shared-subtitles client"), std::string::npos);
  EXPECT_EQ(status(kA), "\"error:Download the high-accuracy model from the player subtitle menu first\"");
  // Looked up once per run: the next request goes straight on.
  speech_.isReady = true;
  m().enqueue(kA, std::nullopt, false);
  EXPECT_TRUE(m().isBusy(kA));
}

TEST_F(Jobs, ModelPreparation) {
  addItem(kA);
  addItem(kB);
  writeSubs(kB, SubFile{2, "en", {SubLine{0, 1, "x", "x", 0, {}}}, kSpeechEngineTag, {}});  // engine-made
  addItem(kC);
  speech_.isReady = false;
  m().prepareModel(kA, SubLang::en);
  m().prepareModel(kC, SubLang::ja);  // ignored while the first runs
  ASSERT_EQ(speech_.prepareDone.size(), 1u);
  EXPECT_EQ(m().modelProgress(), 0.0);
  speech_.prepareProgress[0](0.45);
  settle();
  EXPECT_EQ(m().modelProgress(), 0.45);

  // A failure is shown, written to the debug log with its cause, and a new
  // attempt may start.
  speech_.prepareDone[0](submsg::told("disk full"));
  settle();
  EXPECT_FALSE(m().modelProgress());
  EXPECT_EQ(modelError(), "disk full");
  EXPECT_NE(log().find("subs model download failed: disk full"), std::string::npos);
  EXPECT_EQ(events_, (std::vector<std::string>{"screen+", "screen-"}));
  speech_.prepareProgress[0](0.9);  // after the end: ignored
  settle();
  EXPECT_FALSE(m().modelProgress());

  m().prepareModel(kA, SubLang::en);
  ASSERT_EQ(speech_.prepareDone.size(), 2u);
  EXPECT_FALSE(modelError());
  speech_.isReady = true;
  speech_.prepareDone[1](std::nullopt);
  settle();
  // The asked-for title runs (forced, its language), the other finished title
  // without an engine-made file waits; the engine-made one is left alone.
  EXPECT_EQ(m().running(), kA);
  EXPECT_EQ(status(kC), "\"queued\"");
  EXPECT_EQ(m().isBusy(kB), false);
  waitForEngine();
  EXPECT_EQ(speech_.calls.front().lang, SubLang::en);
}

// What the status says after each step is the newest outcome only, with the
// step that failed: an old model download error never outlives a later
// recognition.
TEST_F(Jobs, TheStatusShowsTheNewestOutcome) {
  addItem(kA);
  speech_.isReady = false;
  auto modelErrorOrDash = [&] { return modelError().value_or("-"); };
  struct Step {
    const char* name;
    std::function<void()> act;
    std::string status, modelError;
  } steps[] = {
      {"no model: the title's own error", [&] { m().enqueue(kA, SubLang::en, true); settle(); },
       "\"error:Download the high-accuracy model from the player subtitle menu first\"", "-"},
      {"the download fails: the model's error",
       [&] {
         m().prepareModel(kA, SubLang::en);
         speech_.prepareDone.back()(submsg::told("Could not resolve host: hub.example"));
         settle();
       },
       "\"error:Download the high-accuracy model from the player subtitle menu first\"",
       "Could not resolve host: hub.example"},
      {"the model is in place (put there another way) and recognition succeeds",
       [&] {
         speech_.isReady = true;
         m().enqueue(kA, SubLang::en, true);
         waitForEngine();
         speech_.answer(result(SubLang::en, {{0.5, "hello"}}));
         ASSERT_TRUE(env_.exec().waitUntil([&] { return !m().isBusy(kA); }, 20000ms));
         settle();
       },
       "\"ready\"", "-"},
      {"a later download failure is told as such",
       [&] {
         m().prepareModel(kA, SubLang::en);
         speech_.prepareDone.back()(submsg::told("disk full"));
         settle();
       },
       "\"ready\"", "disk full"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    st.act();
    EXPECT_EQ(status(kA), st.status);
    EXPECT_EQ(modelErrorOrDash(), st.modelError);
  }
  EXPECT_FALSE(lastError());
}

TEST_F(Jobs, TestHooks) {
  addItem(kA);
  writeSubs(kA, SubFile{2, "en", {SubLine{0, 1, "x", "x", 0, {}}}, "other", {}});
  env_.defaults().set("qvTestSubs", kA);
  env_.defaults().set("qvTestPlayAt", 120);
  env_.defaults().set("qvTestPlay", kB);
  m().onLaunch();
  // The title has a file and no job: after 2 s it opens at 120 s.
  env_.exec().advance(1999ms);
  EXPECT_TRUE(presented_.empty());
  env_.exec().advance(1ms);
  settle();
  EXPECT_EQ(presented_, std::vector<std::string>{kA});
  EXPECT_EQ(env_.defaults().doubleValue(store::positionKey(kA)), 120);
  EXPECT_FALSE(m().isBusy(kA));  // it had a file: nothing requested
  // "qvTestPlay" names a title that does not exist: nothing opens; no sweep.
  env_.exec().advance(10000ms);
  EXPECT_EQ(presented_.size(), 1u);
  m().runTestHooks();  // once per process
  env_.exec().advance(5000ms);
  EXPECT_EQ(presented_.size(), 1u);
}

TEST_F(Jobs, TestHookGeneratesThenPlays) {
  addItem(kA);
  env_.defaults().set("qvTestSubs", kA);
  env_.defaults().set("qvTestSubsLang", "en");
  env_.defaults().set("qvTestPlayAt", 30);
  m().onLaunch();
  env_.exec().advance(2000ms);
  EXPECT_EQ(m().running(), kA);
  waitForEngine();
  speech_.answer(result(SubLang::en, {{1, "Line"}}));
  settle();
  EXPECT_EQ(presented_, std::vector<std::string>{kA});
  EXPECT_EQ(env_.defaults().doubleValue(store::positionKey(kA)), 30);
}

TEST_F(Jobs, LaunchSweepRequestsFinishedTitlesWithoutEngineFiles) {
  addItem(kA);
  addItem(kB);
  writeSubs(kB, SubFile{2, "en", {SubLine{0, 1, "x", "x", 0, {}}}, kSpeechEngineTag, {}});
  m().onLaunch();
  env_.exec().advance(8000ms);
  settle();
  EXPECT_TRUE(m().isBusy(kA));
  EXPECT_FALSE(m().isBusy(kB));
  // "qvTestSubs" stored empty: no sweep, no generation.
  rewire();
  env_.defaults().set("qvTestSubs", "");
  m().onLaunch();
  env_.exec().advance(10000ms);
  settle();
  EXPECT_FALSE(m().isBusy(kA));
}

// The whole road with the real speech engine: an espeak-ng clip in an HLS
// item, the Node worker on a generated random-weight model, requested through
// the "qvTestSubs" hook. Random weights say nonsense, but it lands in the file
// at times inside the video.
TEST_F(Jobs, TestHookRunsTheRealPipeline) {
  testsupport::TempDir tmp;
  const fs::path dir = plat::downloadRoot() / kA;
  fs::create_directories(dir);
  std::string cmd = "espeak-ng -w " + q(tmp / "speech.wav") +
                    " 'Good evening. The train leaves at nine, so we should hurry to the station.' && "
                    "ffmpeg -v error -y -i " + q(tmp / "speech.wav") +
                    " -c:a aac -b:a 48k -ar 44100 -f hls -hls_time 2 -hls_list_size 0 -hls_segment_filename " +
                    q(dir / "seg%05d.ts") + " " + q(dir / "index.m3u8");
  ASSERT_EQ(sh(cmd), 0) << cmd;
  SubItem it;
  it.id = kA;
  it.title = "Clip";
  it.done = true;
  items_.push_back(it);

  SpeechSettings settings = SpeechSettings::defaults();
  settings.modelsDir = tmp / "models";
  settings.model = HubFile{"test/tiny", "main", "tiny.bin", 0, "", ""};
  settings.vad = HubFile{};
  settings.threads = 2;
  const fs::path modelDir = settings.modelsDir / "m";
  fs::create_directories(modelDir);
  ASSERT_EQ(sh(q(TROVANE_GEN_MODEL) + " " + q(modelDir / "tiny.bin") + " 64 1 51866"), 0);
  ASSERT_TRUE(plat::writeAtomic(settings.modelsDir / "model-path.txt", "m"));
  WhisperSubtitles engine(settings);
  ASSERT_TRUE(engine.ready());
  m().setSpeech(&engine);

  env_.defaults().set("qvTestSubs", kA);
  env_.defaults().set("qvTestSubsLang", "en");
  env_.defaults().set("qvTestPlayAt", 1);
  m().onLaunch();
  env_.exec().advance(2000ms);
  ASSERT_TRUE(env_.exec().waitUntil([&] { return !m().isBusy(kA); }, 60000ms));
  ASSERT_EQ(m().errors().count(kA), 0u) << submsg::say(m().errors().at(kA));
  auto file = decodeSubFile(plat::readFile(subsFile(kA)).value_or(""));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->lang, "en");
  EXPECT_EQ(file->engine, kSpeechEngineTag);
  ASSERT_FALSE(file->lines.empty());
  double videoEnd = 0;
  for (const auto& s : store::readLocalPlaylist(dir)) videoEnd += s.duration;
  for (const SubLine& l : file->lines) {
    EXPECT_LT(l.s, l.e);
    EXPECT_GE(l.s, 0);
    EXPECT_LE(l.e, videoEnd + 2.0);  // the stream's start offset at most
    EXPECT_EQ(l.en, l.t);
  }
  EXPECT_EQ(presented_, std::vector<std::string>{kA});
  m().setSpeech(nullptr);
}

// Voice activity comes back by itself. The model is downloaded from the
// subtitle menu while the hub lacks the voice-activity file: the model is
// ready and the requested title is recognised without voice activity, and
// within this run no job asks the hub again. At the next start the first job
// asks once; when the hub still lacks the file that job goes on without it.
// Once the hub has the file, the first job of the next start fetches it,
// checks it and recognises with it, and later jobs use it without asking. A
// file that fails its pins or was set aside comes back the same way. The
// engine is the real one with speech_standin.js's recognition (it hears the
// item's tone) and detector; the hub is a loopback fake.
TEST_F(Jobs, VoiceActivityComesBackAtTheNextStart) {
  testsupport::TempDir tmp;
  testsupport::FakeHttpServer hub;
  addItem(kA);
  const std::string model(4096, 'm');  // the stand-in recognises without reading it
  const std::string detector = "stand-in voice activity\n" + std::string(2000, 'v');
  SpeechSettings settings = SpeechSettings::defaults();
  settings.modelsDir = tmp / "models";
  settings.hub = hub.url("");
  settings.allowLoopbackHttp = true;
  settings.model = HubFile{"test/tiny", "0123abc", "tiny.bin", std::int64_t(model.size()), plat::sha256Hex(model), ""};
  settings.vad = HubFile{"test/vad", "main", "vad.bin", std::int64_t(detector.size()), plat::sha256Hex(detector), ""};
  const fs::path watch = tmp / "watch.log";
  settings.node = "/bin/sh";
  settings.worker = speechtest::watchedWorker(tmp / "worker.sh", "SPEECH_STANDIN=bursts SPEECH_WATCH=" + q(watch));
  const fs::path folder = settings.modelsDir / "models/test/tiny" / WhisperSubtitles::kVariant;
  const std::string vadPath = speechtest::hubPath(settings.vad);
  speechtest::serveModel(hub, settings.model, model);
  testsupport::FakeResponse missing;
  missing.status = 404;
  hub.on(vadPath, missing);

  std::unique_ptr<WhisperSubtitles> engine;
  auto newRun = [&] {
    rewire();
    m().setSpeech(nullptr);
    engine = std::make_unique<WhisperSubtitles>(settings);
    m().setSpeech(engine.get());
  };
  auto waitIdle = [&] {
    ASSERT_TRUE(env_.exec().waitUntil([&] { return !m().modelProgress() && !m().isBusy(kA); }, 60000ms));
  };
  // Recognises the title once; true when the detector was loaded and ran.
  auto job = [&]() -> bool {
    fs::remove(watch);
    fs::remove(subsFile(kA));
    m().enqueue(kA, SubLang::en, true);
    waitIdle();
    EXPECT_EQ(status(kA), "\"ready\"") << log();
    const speechtest::Watched seen = speechtest::readWatch(watch);
    EXPECT_FALSE(seen.transcribed.empty());
    const bool loaded = seen.vadLoads.size() == 1 && seen.vadLoads[0].second;
    EXPECT_EQ(loaded, !seen.detected.empty());
    return loaded;
  };

  // The model from the subtitle menu, the hub lacking the file.
  newRun();
  m().prepareModel(kA, SubLang::en);
  waitIdle();
  EXPECT_FALSE(modelError());
  EXPECT_TRUE(engine->ready());
  EXPECT_EQ(hub.count(vadPath), 1);
  EXPECT_EQ(status(kA), "\"ready\"") << log();
  EXPECT_TRUE(speechtest::readWatch(watch).vadLoads.empty());
  EXPECT_FALSE(job());
  EXPECT_EQ(hub.count(vadPath), 1) << "the preparation was this run's try";

  newRun();  // the hub still lacks it: the job goes on without it
  EXPECT_FALSE(job());
  EXPECT_EQ(hub.count(vadPath), 2);
  EXPECT_NE(log().find("vad.bin could not be fetched again (HTTP 404)"), std::string::npos);
  speechtest::serveModel(hub, settings.vad, detector);
  EXPECT_FALSE(job());
  EXPECT_EQ(hub.count(vadPath), 2) << "once per run";

  struct Case {
    const char* name;
    std::function<void()> before;  // what became of the file
  } cases[] = {
      {"the hub has it now", {}},
      {"failed its pins",
       [&] { ASSERT_TRUE(plat::writeAtomic(folder / "vad.bin", std::string(detector.size(), 'x'))); }},
      {"set aside", [&] { fs::rename(folder / "vad.bin", folder / "vad.bin.unusable"); }},
  };
  int asked = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    newRun();
    EXPECT_TRUE(job());
    EXPECT_EQ(hub.count(vadPath), ++asked);
    EXPECT_TRUE(plat::readFile(folder / "vad.bin") == detector);
    EXPECT_TRUE(job()) << "used from then on";
    EXPECT_EQ(hub.count(vadPath), asked);
  }
  EXPECT_NE(log().find("vad.bin was fetched again and is used from now on"), std::string::npos);
  EXPECT_EQ(hub.count(speechtest::hubPath(settings.model)), 1) << "the model itself is fetched once";
  m().setSpeech(nullptr);
}

TEST_F(Jobs, LaunchSweepWithoutModelAsksOnlyAboutTheOldestFortyWithoutFiles) {
  speech_.isReady = false;
  char id[37];
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) {  // newest first
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    ids.push_back(id);
    SubItem it;
    it.id = id;
    it.title = "T";
    it.done = i != 20;  // one of the oldest forty is not finished
    items_.push_back(it);
  }
  fs::create_directories(plat::downloadRoot() / ids[30]);
  writeSubs(ids[30], SubFile{2, "en", {SubLine{0, 1, "x", "x", 0, {}}}, "other", {}});
  m().onLaunch();
  env_.exec().advance(8000ms);
  settle();
  // The oldest forty finished titles are the last forty of the finished ones.
  std::set<std::string> want;
  std::vector<std::string> finished;
  for (int i = 0; i < 50; ++i)
    if (i != 20) finished.push_back(ids[i]);
  for (std::size_t i = finished.size() - 40; i < finished.size(); ++i)
    if (finished[i] != ids[30]) want.insert(finished[i]);
  EXPECT_EQ(m().sharedTried(), want);
  EXPECT_TRUE(m().errors().empty());  // nothing was requested for generation
}
