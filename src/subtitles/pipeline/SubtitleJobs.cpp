// The subtitle manager's job runner and generation pipeline: one job at a time
// turns a finished download into "subs.en.json" (audio extraction, speech
// recognition, English and Chinese lines, display splitting), with progress,
// the sleep and screen inhibitors, resumption after the window was hidden, the
// speech model's preparation and the launch test hooks.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/Files.h"
#include "platform/NotificationCenter.h"
#include "platform/Shared.h"
#include "platform/StrictJson.h"
#include "platform/UserDefaults.h"
#include "subtitles/records/SubtitlePrefs.h"
#include "store/LibraryStore.h"
#include "subtitles/records/SubBilingual.h"
#include "subtitles/records/SubText.h"
#include "subtitles/audio/SubtitleCore.h"
#include "subtitles/pipeline/SubtitleManager.h"
#include "subtitles/recognition/WhisperSubtitles.h"

namespace fs = std::filesystem;

namespace {

plat::UserDefaults& prefs() { return plat::UserDefaults::standard(); }

constexpr plat::Millis kSubsHookDelay{2000};
constexpr plat::Millis kPlayHookDelay{3000};

using submsg::Text;

// Whole seconds since `start` on the main clock.
std::string secondsSince(plat::SteadyTime start) {
  auto d = plat::MainExecutor::main().clock().now() - start;
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

void SubtitleManager::setHost(Host host) { host_ = std::move(host); }
void SubtitleManager::setSpeech(SpeechRecognizer* speech) { speech_ = speech; }

bool SubtitleManager::modelReady() const { return speech_ && speech_->ready(); }

void SubtitleManager::keepScreenOn(bool on) {
  if (host_.keepScreenOn) host_.keepScreenOn(on);
}

bool SubtitleManager::appActive() const { return !host_.isActive || host_.isActive(); }

namespace {
std::atomic<int> gOffMain{0};  // extraction threads not yet finished
}

int SubtitleManager::backgroundWork() { return gOffMain.load(); }

void SubtitleManager::offMain(std::function<void()> work, std::function<void()> done) {
  // The manager's own pool: it is joined before the manager's state goes, and
  // `done` runs only while the manager (and the epoch the work began in) lives.
  std::weak_ptr<int> epoch = epoch_;
  // Counted until the job has run, or was dropped because the manager went.
  ++gOffMain;
  std::shared_ptr<void> counted(nullptr, [](void*) { --gOffMain; });
  jobs_->post([epoch, counted, work = std::move(work), done = std::move(done)]() mutable {
    // Utility priority: the rest of the desktop (and playback) goes first.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    work();
    try {
      plat::MainExecutor::main().post([epoch, done = std::move(done)] {
        if (!epoch.expired()) done();
      });
    } catch (const std::logic_error&) {
      // The application is past its main loop: nobody waits for this any more.
    }
  });
}

// ---- The job runner -------------------------------------------------------------

void SubtitleManager::observeApp() {
  observing_ = true;
  auto& nc = plat::NotificationCenter::shared();
  appObservers_.push_back(nc.observe(plat::kDidEnterBackground, [this](const nlohmann::json&) {
    // A window that only lost the focus is still in front of the user.
    if (!running_ || appActive()) return;
    wentBackground_ = true;
    diag(*running_, "app went to background during generation");
  }));
  appObservers_.push_back(nc.observe(plat::kDidBecomeActive, [this](const nlohmann::json&) {
    auto taken = std::exchange(interrupted_, {});
    for (const auto& [id, lang] : taken) {
      errors_.erase(id);
      enqueue(id, lang, true);
    }
  }));
}

void SubtitleManager::pump() {
  if (!observing_) observeApp();
  if (running_) return;
  if (queue_.empty()) {
    keepScreenOn(false);
    return;
  }
  auto [id, lang] = queue_.front();
  queue_.erase(queue_.begin());
  running_ = id;
  runToken_ = plat::makeUUID();
  wentBackground_ = false;
  engineDied_ = false;
  progress_[id] = 0;
  notify();
  keepScreenOn(true);
  std::weak_ptr<int> epoch = epoch_;
  plat::MainExecutor::main().post([this, epoch, id = id, lang = lang] {
    if (!epoch.expired()) runJob(id, lang);
  });
}

// ---- Jobs that did not succeed ------------------------------------------------------

namespace {

// Starts that took the process down with them (starts that never ended),
// after which only a forced request runs the title's job again on the same
// files and model: the first, and one more at a later request (whatever
// killed the process may have been something else).
constexpr std::int64_t kCrashesBeforeGivingUp = 2;
// Counts above this are no record of ours; the counts are moved down, keeping
// the starts that never ended, before they would pass it.
constexpr std::int64_t kLargestCount = 1000;
// Longest error kept in the record, in bytes.
constexpr std::size_t kKeptErrorBytes = 300;

struct UnfinishedJob {
  std::string files;
  std::int64_t starts = 0;
  std::int64_t ended = 0;
  std::optional<submsg::Message> error;
  std::int64_t crashes() const { return starts - ended; }
};

// The title's entry of the record; nothing when absent or malformed.
std::optional<UnfinishedJob> unfinishedJob(const nlohmann::json& all, const std::string& id) {
  using Read = plat::StrictJson<std::runtime_error>;
  const nlohmann::json* entry = Read::find(all, id.c_str());
  if (!entry) return std::nullopt;
  try {
    Read::requireObject(*entry);
    UnfinishedJob job{Read::string(*entry, "files"), Read::integer(*entry, "starts"), 0, std::nullopt};
    // The failure as its code and values; an earlier version's words (or a
    // code this version does not know) are told as they were stored.
    job.error = submsg::readStored(*entry, "error");
    if (!job.error)
      if (auto words = Read::optString(*entry, "error")) job.error = submsg::told(*words);
    // Written before starts were told apart from the ones that ended: none
    // of them is known to have taken the process down.
    job.ended = Read::optInteger(*entry, "ended").value_or(job.starts);
    if (job.starts < 0 || job.starts > kLargestCount || job.ended < 0 || job.ended > job.starts)
      return std::nullopt;
    return job;
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

nlohmann::json toJson(const UnfinishedJob& job) {
  nlohmann::json j = {{"files", job.files}, {"starts", job.starts}, {"ended", job.ended}};
  if (job.error) submsg::store(j, "error", *job.error);
  return j;
}

}  // namespace

std::string SubtitleManager::jobInputs(const fs::path& dir) const {
  const std::string files = SubtitleCore::sourceDigest(dir);
  const std::string model = speech_ ? speech_->modelStamp() : std::string();
  return plat::sha256Hex(files + "\nmodel " + model);
}

void SubtitleManager::noteJobStart(const std::string& id) {
  auto dir = folder(id);
  if (!dir) return;
  nlohmann::json all = subprefs::kUnfinishedJobs.get(prefs());
  UnfinishedJob job;
  job.files = jobInputs(*dir);
  if (auto was = unfinishedJob(all, id); was && was->files == job.files) job = *was;
  if (job.starts >= kLargestCount) {
    job.starts = std::min(job.crashes(), kLargestCount - 1);
    job.ended = 0;
  }
  ++job.starts;
  all[id] = toJson(job);
  subprefs::kUnfinishedJobs.set(prefs(), std::move(all));
}

void SubtitleManager::noteJobEnded(const std::string& id, const std::optional<submsg::Message>& error, bool died) {
  nlohmann::json all = subprefs::kUnfinishedJobs.get(prefs());
  auto job = unfinishedJob(all, id);
  if (!job) return;
  if (!died) job->ended = std::min(job->ended + 1, job->starts);
  if (error) {
    // Values are the engine's or the system's words: each kept to a bound.
    submsg::Message kept = *error;
    for (auto& v : kept.values) v = subtext::validUtf8(std::string_view(v).substr(0, kKeptErrorBytes));
    job->error = std::move(kept);
  }
  all[id] = toJson(*job);
  subprefs::kUnfinishedJobs.set(prefs(), std::move(all));
}

void SubtitleManager::dropUnfinished(const std::string& id) {
  nlohmann::json all = subprefs::kUnfinishedJobs.get(prefs());
  if (all.erase(id) > 0) subprefs::kUnfinishedJobs.set(prefs(), std::move(all));
}

std::optional<submsg::Message> SubtitleManager::givenUp(const std::string& id) const {
  auto job = unfinishedJob(subprefs::kUnfinishedJobs.get(prefs()), id);
  if (!job || job->crashes() < kCrashesBeforeGivingUp) return std::nullopt;
  auto dir = folder(id);
  if (!dir || jobInputs(*dir) != job->files) return std::nullopt;
  return job->error.value_or(submsg::Message{Text::didNotFinish, {}});
}

// ---- The job ----------------------------------------------------------------------

void SubtitleManager::runJob(const std::string& id, std::optional<SubLang> lang) {
  if (host_.holdSleep) host_.holdSleep(true);
  // Recorded before the work: a job that never comes back (the process
  // crashed or was killed) stays counted.
  noteJobStart(id);
  std::weak_ptr<int> epoch = epoch_;
  generate(id, lang, [this, epoch, id, lang](std::optional<submsg::Message> error) {
    if (epoch.expired()) return;
    if (error) noteJobEnded(id, error, engineDied_);
    else dropUnfinished(id);
    if (error) {
      if (wentBackground_ || !appActive()) {
        interrupted_[id] = lang;
        errors_[id] = {Text::interrupted, {}};
      } else {
        errors_[id] = *error;
      }
      lastError_ = errors_[id];
      diag(id, "FAILED: " + submsg::say(*error));
    }
    // This outcome is newer than any earlier model download's failure, which
    // stops being the status.
    modelError_.reset();
    if (host_.holdSleep) host_.holdSleep(false);
    runToken_.reset();
    progress_.erase(id);
    stage_.erase(id);
    running_.reset();
    notify();
    pump();
  });
}

// ---- Generation -----------------------------------------------------------------

void SubtitleManager::generate(const std::string& id, std::optional<SubLang> lang,
                               std::function<void(std::optional<submsg::Message>)> done) {
  std::optional<SubItem> item = itemLookup_ ? itemLookup_(id) : std::nullopt;
  auto dir = folder(id);
  if (!item || !dir) return done(std::nullopt);  // the download is gone: nothing to do
  if (!lang) lang = languageHint(*item);
  const plat::SteadyTime started = plat::MainExecutor::main().clock().now();
  auto segs = SubtitleCore::segmentsIn(*dir);
  if (segs.empty()) return done(submsg::Message{Text::segmentListMissing, {}});
  setProgress(id, 0.01, "audio");
  std::weak_ptr<int> epoch = epoch_;
  recognize(id, *dir, std::move(segs), lang,
            [this, epoch, id, dir = *dir, started, done](std::optional<std::vector<SubLine>> lines,
                                                         submsg::Message error) mutable {
              if (epoch.expired()) return;
              if (!lines) return done(error);
              const SubLang lang = lastLanguage_;
              std::string sample;
              for (std::size_t i = 0; i < lines->size() && i < 3; ++i) sample += (i ? " | " : "") + (*lines)[i].t;
              diag(id, "asr ok engine=" + lastEngine_ + " cues=" + std::to_string(lines->size()) + " " +
                           secondsSince(started) + "s sample=" + sample);
              if (lines->empty()) return done(submsg::Message{Text::noDialogue, {}});
              if (lang == SubLang::en) {
                for (SubLine& l : *lines) l.en = l.t;
                return finishGenerate(id, dir, std::move(*lines), lang, started, std::move(done));
              }
              setProgress(id, 0.66, "translate");
              translateGrouped(id, std::move(*lines), lang,
                               [this, epoch, id, dir, lang, started, done](plat::Outcome<std::vector<SubLine>> r) mutable {
                                 if (epoch.expired()) return;
                                 if (!r.ok()) return done(submsg::of(r.error()));
                                 finishGenerate(id, dir, std::move(r).get(), lang, started, std::move(done));
                               });
            });
}

void SubtitleManager::finishGenerate(const std::string& id, const fs::path& dir, std::vector<SubLine> lines,
                                     SubLang lang, plat::SteadyTime started,
                                     std::function<void(std::optional<submsg::Message>)> done) {
  std::weak_ptr<int> epoch = epoch_;
  addChinese(id, std::move(lines), lang, [this, epoch, id, dir, lang, started, done](std::vector<SubLine> lines) {
    if (epoch.expired()) return;
    lines = SubtitleCore::splitForDisplay(SubBilingual::dropEmpty(lines));
    // A file without a single line would show nothing and count as done.
    if (lines.empty())
      return done(submsg::Message{Text::noEnglishLines, {}});
    SubFile file;
    file.version = 2;
    file.lang = lang.rawValue();
    file.lines = std::move(lines);
    file.engine = WhisperSubtitles::engine;
    std::string bytes;
    try {
      bytes = encodeSubFile(file);
    } catch (const std::exception& e) {
      return done(submsg::told(e.what()));
    }
    if (!plat::writeAtomic(dir / store::kSubtitlesFile, bytes))
      return done(submsg::Message{Text::cannotWriteFile, {store::kSubtitlesFile}});
    std::error_code ec;
    fs::remove(dir / store::kPartialSubtitlesFile, ec);
    cache_.erase(id);
    this->lines(id);
    upload(id, file);
    lastError_.reset();
    std::string sample;
    int shown = 0;
    for (std::size_t i = 0; i < file.lines.size() && i < 3; ++i) {
      if (!file.lines[i].en) continue;
      sample += (shown++ ? " | " : "") + *file.lines[i].en;
    }
    diag(id, "done lines=" + std::to_string(file.lines.size()) + " " + secondsSince(started) + "s sample=" + sample);
    done(std::nullopt);
  });
}

void SubtitleManager::recognize(const std::string& id, const fs::path& dir, std::vector<store::LocalSegment> segs,
                                std::optional<SubLang> lang,
                                std::function<void(std::optional<std::vector<SubLine>>, submsg::Message)> done) {
  // The audio file lives in a private folder of its own, gone with the object.
  std::shared_ptr<SubtitleCore::AudioScratch> scratch;
  try {
    scratch = std::make_shared<SubtitleCore::AudioScratch>();
  } catch (const std::exception& e) {
    return done(std::nullopt, submsg::told(e.what()));
  }
  const fs::path audio = scratch->audioFile(id, 0);
  auto result = std::make_shared<std::optional<TimeMap>>();
  auto error = std::make_shared<std::exception_ptr>();
  offMain(
      [dir, segs = std::move(segs), audio, result, error] {
        try {
          *result = SubtitleCore::demuxAAC(dir, segs, 0, audio);
        } catch (...) {
          *error = std::current_exception();
        }
      },
      [this, id, lang, audio, scratch, result, error, done = std::move(done)]() mutable {
        if (!*result) return done(std::nullopt, submsg::of(*error));
        if (!speech_) return done(std::nullopt, submsg::Message{Text::missingModel, {}});
        setProgress(id, 0.05, "model");
        const std::string token = runToken_.value_or("");
        std::weak_ptr<int> epoch = epoch_;
        TimeMap map = **result;
        // No more audio is decoded than the segments themselves vouch for,
        // whatever the playlist says they last.
        speech_->transcribe(
            audio, lang, map.audioLimit,
            [this, epoch, id, token](double p) {
              // From the engine's thread: one small main-thread task per report.
              plat::MainExecutor::main().post([this, epoch, id, token, p] {
                if (!epoch.expired()) engineProgress(id, token, p);
              });
            },
            [this, epoch, id, scratch, map, done = std::move(done)](std::optional<SpeechResult> r,
                                                                    SpeechFailure failure) mutable {
              scratch.reset();  // the audio file goes whatever the outcome
              if (epoch.expired()) return;
              if (!r) {
                if (running_ == id) engineDied_ = failure.engineDied;
                return done(std::nullopt, failure.said);
              }
              lastLanguage_ = r->language;
              for (SubLine& l : r->lines) {
                l.s = map.video(l.s);
                l.e = map.video(l.e);
              }
              lastEngine_ = WhisperSubtitles::engine;
              done(std::move(r->lines), submsg::told(""));
            });
      });
}

void SubtitleManager::engineProgress(const std::string& id, const std::string& token, double p) {
  if (!running_ || *running_ != id || token.empty() || runToken_ != token) return;
  auto it = progress_.find(id);
  if (it == progress_.end()) return;
  auto st = stage_.find(id);
  if (st == stage_.end() || (st->second != "model" && st->second != "asr")) return;
  setProgress(id, std::max(it->second, 0.05 + 0.6 * p), "asr");
}

// ---- Model preparation ----------------------------------------------------------------

void SubtitleManager::prepareModel(const std::string& then, std::optional<SubLang> language) {
  if (modelProgress_) return;
  modelProgress_ = 0;
  modelError_.reset();
  notify();
  keepScreenOn(true);
  std::weak_ptr<int> epoch = epoch_;
  auto finish = [this, epoch, then, language](std::optional<submsg::Message> error) {
    if (epoch.expired()) return;
    modelProgress_.reset();
    if (error) {
      DebugHooks::log("subs model download failed: " + submsg::inEnglish(*error));
      modelError_ = *error;
      notify();
    } else {
      // A new model: what went wrong with the old one says nothing about it.
      prefs().remove(subprefs::kUnfinishedJobs.key);
      enqueue(then, language, true);
      if (autoGenerate() && itemList_) {
        for (const SubItem& it : itemList_())
          if (it.done && it.id != then && !engineMade(it.id)) enqueue(it.id, std::nullopt, false);
      }
      notify();
    }
    if (!running_) keepScreenOn(false);
  };
  if (!speech_) return finish(submsg::Message{Text::speechUnavailable, {}});
  speech_->prepare(
      [this, epoch](double f) {
        plat::MainExecutor::main().post([this, epoch, f] {
          if (epoch.expired() || !modelProgress_) return;
          modelProgress_ = f;
          notify();
        });
      },
      finish);
}

// ---- Test hooks --------------------------------------------------------------------------

void SubtitleManager::runTestHooks() {
  if (hooksRan_) return;
  hooksRan_ = true;
  auto& main = plat::MainExecutor::main();
  if (subprefs::kTestTranslate.isSet(prefs())) runTranslateTest();

  if (auto play = subprefs::kTestPlay.find(prefs()); play && !play->empty()) {
    hookTimers_.push_back(main.postAfter(kPlayHookDelay, [this, id = *play] {
      if (itemLookup_ && itemLookup_(id) && host_.presentPlayer) host_.presentPlayer(id);
    }));
  }

  auto subs = subprefs::kTestSubs.find(prefs());
  if (!subs || subs->empty()) return;
  std::optional<SubLang> lang;
  if (auto code = subprefs::kTestSubsLang.find(prefs())) lang = SubLang::fromRaw(*code);
  hookTimers_.push_back(main.postAfter(kSubsHookDelay, [this, id = *subs, lang] {
    if (lang) enqueue(id, lang, true);
    else if (!has(id)) enqueue(id, SubLang::zh, true);
    const double playAt = subprefs::kTestPlayAt.get(prefs());
    if (!(playAt > 0)) return;
    auto check = [this, id, playAt] {
      if (!has(id) || isBusy(id)) return;
      if (!itemLookup_ || !itemLookup_(id)) return;
      playAtObserver_.reset();
      prefs().set(store::positionKey(id), playAt);
      DebugHooks::log("subs test hook opens " + id);
      if (host_.presentPlayer) host_.presentPlayer(id);
    };
    playAtObserver_ = plat::NotificationCenter::shared().observe(plat::kSubsChanged,
                                                                 [check](const nlohmann::json&) { check(); });
    check();
  }));
}
