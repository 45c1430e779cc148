// The one owner of the subtitle pipeline's state: per-title status, the job
// queue entry, the stored lines and the subtitle preferences. Main thread only.
//
// The download engine, the script bridge and the player call it; it learns about
// download records through an item source that the download engine (or the app)
// installs with setItemSource().
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/BackgroundJobs.h"
#include "platform/Executor.h"
#include "platform/NotificationCenter.h"
#include "platform/Outcome.h"
#include "store/LibraryStore.h"
#include "store/Title.h"
#include "subtitles/records/SubRecords.h"

class SpeechRecognizer;
class Translator;
class SubsService;

// What the subtitle pipeline reads of a download record (only done titles are taken).
using SubItem = store::Title;

class SubtitleManager final {
 public:
  // A title's state: the running job's progress (0...1) or one of the texts
  // "queued", "error:<message>" (the message in the language of now, made
  // from the failure as it is kept), "ready".
  using Status = std::variant<double, std::string>;
  using ItemLookup = std::function<std::optional<SubItem>(const std::string& id)>;
  using ItemList = std::function<std::vector<SubItem>()>;  // newest first

  // The manager the application's composition root made and installed.
  static SubtitleManager& shared();
  static constexpr const char* kServiceName = "the subtitle manager";

  SubtitleManager();
  SubtitleManager(const SubtitleManager&) = delete;
  SubtitleManager& operator=(const SubtitleManager&) = delete;
  ~SubtitleManager();

  // Installed by the download engine: a copy of one record, and every record.
  void setItemSource(ItemLookup item, ItemList items);

  // The translation and shared-subtitles clients (owned by the caller, which
  // keeps them alive as long as the manager). Without them translation fails
  // and the shared service is not asked.
  void setNetwork(Translator* translator, SubsService* service);
  // What the application lends the pipeline. Each may be left empty.
  struct Host {
    // Holds (true) or lets go (false) of the "subs" sleep inhibitor while a job runs.
    std::function<void(bool)> holdSleep;
    // Keeps the screen from blanking (true) or lets it blank again (false).
    std::function<void(bool)> keepScreenOn;
    // False while the window is hidden or minimised (losing the focus does
    // not count); true when not given.
    std::function<bool()> isActive;
    // Opens a title in the player.
    std::function<void(const std::string& id)> presentPlayer;
  };
  void setHost(Host host);
  // The speech engine (owned by the caller, alive as long as the manager).
  void setSpeech(SpeechRecognizer* speech);

  // Once at launch, after the download engine exists: logs, runs the test hooks
  // and schedules the launch sweep (8 s later) unless "qvTestSubs" is set.
  void onLaunch();

  // Requests subtitles for a finished title; `lang` absent means "detect".
  void enqueue(const std::string& id, std::optional<SubLang> lang, bool force);

  // In order: running progress, "queued", "error:" + message, "ready" when the
  // file exists, else nothing.
  std::optional<Status> status(const std::string& id) const;
  // The same as JSON for the bridge: a number, a string or null.
  nlohmann::json statusJson(const std::string& id) const;

  // The title's lines in time order (cached; Chinese lines filled for Mandarin
  // and Cantonese files), or nothing when it has no readable file.
  std::optional<std::vector<SubLine>> lines(const std::string& id);
  // The language of the stored file (read afresh), or nothing.
  std::optional<SubLang> langOf(const std::string& id) const;
  // True when "subs.en.json" exists in the title's folder.
  bool has(const std::string& id) const;
  bool isBusy(const std::string& id) const;
  // At least 60 % of the title's lines carry a Chinese line.
  bool hasChinese(const std::string& id);
  // Starts the background pass adding Chinese lines when below the threshold.
  void ensureChinese(const std::string& id);
  bool addingChinese(const std::string& id) const { return zhRunning_.count(id) > 0; }
  // Once per title and run: looks a finished title without a file up in the
  // shared-subtitles service.
  void fetchSharedIfNeeded(const std::string& id);

  // ---- Translation (main thread; completions run on the main thread)

  // Gives every line its English line: consecutive lines sharing a group
  // number are translated as one sentence and the English shared out again in
  // proportion to their length. Fails with the translator's error.
  void translateGrouped(const std::string& id, std::vector<SubLine> lines, SubLang lang,
                        std::function<void(plat::Outcome<std::vector<SubLine>>)> done);
  // Cuts an English sentence into one part per weight at spaces, preferring a
  // cut after punctuation near the proportional position.
  static std::vector<std::string> distribute(std::string_view text, const std::vector<long long>& weights);
  // The lines with their Chinese lines added; on a failure the lines come back
  // unchanged (and a diagnostics line says why). Never fails.
  void addChinese(const std::string& id, std::vector<SubLine> lines, SubLang lang,
                  std::function<void(std::vector<SubLine>)> done);

  // ---- Shared subtitles and diagnostics

  // Asks the shared-subtitles service for the title's file; `done` gets true
  // when one was accepted and stored as "subs.en.json".
  void fetchShared(const std::string& id, std::function<void(bool)> done);
  // Offers an engine-made file that meets the sharing rules to the service.
  void upload(const std::string& id, const SubFile& file);
  // Writes "subs <id> <message>" to the debug log and posts the diagnostics
  // record to the service.
  void diag(const std::string& id, const std::string& message);
  // The diagnostics record diag() posts.
  static nlohmann::json diagRecord(const std::string& id, const std::string& message);
  // The machine's hardware name (uname), read once.
  static const std::string& modelId();
  // The translation self-test: three fixed Mandarin lines to English, the
  // outcome reported through diag() under "test".
  void runTranslateTest();

  // Audio-language guess from the remembered language, the record and its title.
  std::optional<SubLang> languageHint(const SubItem& item) const;
  SubLang guessLang(const SubItem& item) const;

  // True when the speech model is present and usable.
  bool modelReady() const;
  // Downloads and loads the speech model once (ignored while that runs); on
  // success requests `then` (forced, with `language`) and, with automatic
  // generation on, every finished title without an engine-made file.
  void prepareModel(const std::string& then, std::optional<SubLang> language);

  // ---- Jobs (main thread)

  // Starts the next queued job unless one runs.
  void pump();
  // Turns one finished download into its "subs.en.json"; `done` gets nothing
  // on success (also when the item is gone) or what went wrong.
  void generate(const std::string& id, std::optional<SubLang> lang,
                std::function<void(std::optional<submsg::Message> error)> done);
  // The test hooks read from the preference store; act once per process.
  void runTestHooks();

  // Posts "QVSubsChanged" then "QVPlaybackChanged".
  void notify();
  // Records the running job's progress; notices at most every 0.7 s.
  void setProgress(const std::string& id, double value, const std::string& stage);

  // A title's subtitle delay in seconds ("subs-off-" + id), stored in 0.1 s steps.
  static double offset(const std::string& id);
  static void setOffset(const std::string& id, double seconds);

  // Display preferences, read from the preference store on every access.
  static bool supported() { return true; }
  static bool showSubs();                // "subs-show", default true
  static void setShowSubs(bool on);      // posts QVSubsChanged
  static bool autoGenerate();            // "subs-auto", default true
  static void setAutoGenerate(bool on);  // posts nothing
  static long long position();           // "subs-pos": 0 bottom, 1 top
  static void setPosition(long long p);
  static long long sizeLevel();          // "subs-size", default 1
  static void setSizeLevel(long long level);  // clamped to 0...2
  static double sizeScale();             // 0.8, 1.0, 1.3
  static long long displayMode();        // "subs-display-v1": 0 en, 1 zh+en, 2 zh
  static void setDisplayMode(long long mode);  // clamped to 0...2

  // The title's folder in the download store, or nothing for an identifier
  // that is not a canonical item identifier.
  static std::optional<std::filesystem::path> folder(const std::string& id);
  // The decoded "subs.en.json" of the title, or nothing when absent or unreadable.
  static std::optional<SubFile> storedFile(const std::string& id);
  // Forgets the cached lines of a title (after a writer replaced its file).
  void dropCache(const std::string& id) { cache_.erase(id); }
  // The title was removed: drops its waiting job and everything kept for it
  // (error, progress, cached lines, shared look-up mark, interrupted job). A
  // job of it that is running ends on its own.
  void forget(const std::string& id);

  // State read by the player and the bridge. Failures are kept as texts of
  // the pipeline's table with their values; the readers make the words.
  const std::map<std::string, double>& progress() const { return progress_; }
  const std::map<std::string, std::string>& stage() const { return stage_; }
  const std::map<std::string, submsg::Message>& errors() const { return errors_; }
  const std::optional<double>& modelProgress() const { return modelProgress_; }
  const std::optional<submsg::Message>& modelError() const { return modelError_; }
  const std::optional<submsg::Message>& lastError() const { return lastError_; }
  const std::optional<std::string>& running() const { return running_; }
  const std::map<std::string, std::optional<SubLang>>& interrupted() const { return interrupted_; }
  // Titles looked up in the shared-subtitles service during this run.
  const std::set<std::string>& sharedTried() const { return sharedTried_; }

  // Extraction work still running (tests wait for none before they end).
  static int backgroundWork();

 private:
  void launchSweep();
  bool engineMade(const std::string& id) const;
  void observeApp();
  void runJob(const std::string& id, std::optional<SubLang> lang);
  // The record of jobs that did not succeed (subprefs::kUnfinishedJobs): a
  // job's start; its end while the application goes on (`error`: the
  // message, if it failed with one; `died`: the speech engine's process died
  // under it, which counts as if the job never ended); a title's removal.
  void noteJobStart(const std::string& id);
  void noteJobEnded(const std::string& id, const std::optional<submsg::Message>& error, bool died);
  static void dropUnfinished(const std::string& id);
  // The digest of what a job of the title runs on: its files and the model.
  std::string jobInputs(const std::filesystem::path& dir) const;
  // Why a request that is not forced leaves the title alone: its job took the
  // process (the application's or the speech engine's) down with it twice on
  // the files and the model it would run on now. Nothing otherwise.
  std::optional<submsg::Message> givenUp(const std::string& id) const;
  void recognize(const std::string& id, const std::filesystem::path& dir, std::vector<store::LocalSegment> segs,
                 std::optional<SubLang> lang,
                 std::function<void(std::optional<std::vector<SubLine>>, submsg::Message error)> done);
  void finishGenerate(const std::string& id, const std::filesystem::path& dir, std::vector<SubLine> lines,
                      SubLang lang, plat::SteadyTime started,
                      std::function<void(std::optional<submsg::Message>)> done);
  void engineProgress(const std::string& id, const std::string& token, double p);
  void keepScreenOn(bool on);
  bool appActive() const;
  // Runs `work` on a thread of its own at low priority, then `done` on the main
  // executor unless the manager was reset meanwhile.
  void offMain(std::function<void()> work, std::function<void()> done);

  ItemLookup itemLookup_;
  ItemList itemList_;

  std::map<std::string, double> progress_;
  std::map<std::string, std::string> stage_;
  std::map<std::string, submsg::Message> errors_;
  std::vector<std::pair<std::string, std::optional<SubLang>>> queue_;
  std::optional<std::string> running_;
  std::map<std::string, std::vector<SubLine>> cache_;
  std::optional<double> modelProgress_;
  std::optional<submsg::Message> modelError_;
  std::optional<submsg::Message> lastError_;
  std::optional<plat::SteadyTime> lastEmit_;
  std::set<std::string> sharedTried_;
  std::set<std::string> zhRunning_;
  plat::MainExecutor::TimerId sweepTimer_ = 0;
  Translator* translator_ = nullptr;
  SubsService* service_ = nullptr;

  Host host_;
  SpeechRecognizer* speech_ = nullptr;
  std::optional<std::string> runToken_;
  std::map<std::string, std::optional<SubLang>> interrupted_;
  bool wentBackground_ = false;
  // The running job's speech engine died under it.
  bool engineDied_ = false;
  bool observing_ = false;
  bool hooksRan_ = false;
  std::string lastEngine_ = "none";
  SubLang lastLanguage_ = SubLang::en;
  std::vector<plat::NotificationCenter::Token> appObservers_;
  plat::NotificationCenter::Token playAtObserver_;
  std::vector<plat::MainExecutor::TimerId> hookTimers_;
  // Work that comes back after the manager went is dropped. Callbacks hold it
  // only weakly, so it ends with the manager, even when another manager takes
  // the same address.
  std::shared_ptr<int> epoch_ = std::make_shared<int>(0);
  // Extraction and other blocking work, at low priority; joined first when the
  // manager goes (declared last).
  std::unique_ptr<plat::BackgroundJobs> jobs_;
};
