// The speech engine of the subtitle pipeline: the speech model on disk (its
// download from the model hub, its check, "model-path.txt") and the
// transcription of one extracted audio file into timed lines.
//
// Recognition runs in a separate Node.js worker (speech/transcribe.js on the
// speech binding), one process per transcription, spoken to in JSON lines over
// its standard input and output; it is killed when it stops answering or the
// engine is shut down. The heavy work runs on threads of this object; results
// come back on the main executor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "subtitles/records/SubRecords.h"

namespace plat {
class HttpSession;
}

// One file of the model hub, pinned by its size and digests. A file is only
// taken when every pinned value matches, and at least one digest is pinned.
struct HubFile {
  std::string repo;      // "owner/name"
  std::string revision;  // a commit, or a branch name
  std::string name;      // file name in the repository
  std::int64_t size = 0;  // bytes; 0: not pinned
  std::string sha256;     // lower-case hex; empty: not pinned
  std::string sha1;       // lower-case hex; empty: not pinned
  bool pinned() const { return !sha256.empty() || !sha1.empty(); }
};

struct SpeechSettings {
  // Where models live ("Ondavi/SpeechModels" in Application Support).
  std::filesystem::path modelsDir;
  // The worker: the Node program and the script (none where the program
  // cannot find its own folder: a transcription then fails, saying so).
  std::string node = "node";
  std::filesystem::path worker;
  // A worker that writes nothing for this long is killed.
  std::chrono::milliseconds silenceTimeout{120000};
  // So is one that reports no progress for this long, however often it says it
  // is alive: the last defence should the engine hang inside a live worker.
  // The worker reports progress after every piece, and a piece (below), with
  // every fallback, takes far less.
  std::chrono::milliseconds stallTimeout{600000};
  int threads = 0;  // 0: the binding's default
  // The longest stretch of audio the worker reads and recognises at once: its
  // memory stays the same for a title of any length. Progress moves once per
  // piece: 30 s of audio (the model's own window) is under half a minute of
  // work with the real model on four threads of a desktop processor.
  double pieceSeconds = 30;
  // The model hub: "https://host" (no trailing slash). Plain http is refused,
  // except to 127.0.0.1 when allowLoopbackHttp is set (tests).
  std::string hub = "https://huggingface.co";
  bool allowLoopbackHttp = false;
  HubFile model;
  // The voice-activity model; used only when pinned (an unpinned file is not
  // downloaded, and transcription then runs over the whole audio). Trouble
  // with it never stops the model: recognition then runs without it.
  HubFile vad;

  // The defaults above plus the models folder, the worker's location and the
  // pinned model files; the preference store may change the hub
  // ("speech-hub") and each file ("speech-model-" / "speech-vad-" + "repo",
  // "revision", "file", "size", "sha256", "sha1").
  static SpeechSettings defaults();
};

// What a transcription gives back.
struct SpeechResult {
  std::vector<SubLine> lines;  // times in seconds of the audio file
  SubLang language = SubLang::en;
};

// Why a transcription failed.
struct SpeechFailure {
  // What went wrong (no words when nothing did).
  submsg::Message said = submsg::told("");
  // The engine's process died under the work (it crashed, or something
  // outside killed it) instead of saying what went wrong: the same audio may
  // take it down again.
  bool engineDied = false;
};

// Thrown when the engine's process died under the work (see SpeechFailure).
class SpeechEngineDied : public SubError {
 public:
  using SubError::SubError;
};

// Raw output of the engine for one stretch of audio.
struct SpeechSegment {
  double t0 = 0, t1 = 0;  // seconds of the audio file
  std::string text;
};
struct SpeechChunkResult {
  std::string language;  // the code the engine detected or was given
  std::vector<SpeechSegment> segments;
};

// One line of the worker's output, read. "alive" only shows that the worker
// runs; `step` is progress of the work ("loaded", "vad", "piece", "progress");
// `segments` is a piece's lines, sent when the piece is recognised. Lines
// that are not a JSON object with a text "type", and unknown types, count as
// `other`.
struct SpeechWorkerMessage {
  enum class Kind { other, alive, step, segments, error, done };
  Kind kind = Kind::other;
  std::optional<double> progress;            // "progress": its finite "value" (the part of the audio done)
  std::string message;                       // error: as sent (may be empty)
  std::vector<SpeechChunkResult> results;    // done
  std::optional<std::string> vadError;       // done: why the voice-activity file could not be used
  static SpeechWorkerMessage parse(std::string_view line);
};

// What one run of the worker gave: the engine's output per piece of audio, and
// whether the voice-activity file it was given failed to load.
struct SpeechWorkerReply {
  std::vector<SpeechChunkResult> chunks;
  std::optional<std::string> vadError;
};

// The highest fraction reported so far of a running transcription; safe from
// any thread.
class WhisperFileProgress {
 public:
  // end / duration, at least 0 and at most 0.99, when it is higher than every
  // earlier answer; nothing otherwise (also for a non-finite end or duration).
  std::optional<double> advance(double end, double duration);

 private:
  std::mutex lock_;
  double last_ = 0;
};

// The engine as the subtitle pipeline uses it (the real one below; tests use fakes).
class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  // A usable model is on disk (checked afresh on every call).
  virtual bool ready() const = 0;
  // Transcribes the ADTS audio file of a title, decoding no more than
  // `audioSeconds` of it (what its segments vouch for: TimeMap::audioLimit).
  // `progress` may be called on any thread with rising fractions below 1,
  // then 1.0 once on success. `done` runs on the main executor with the
  // result, or nothing and why.
  virtual void transcribe(const std::filesystem::path& audio, std::optional<SubLang> language, double audioSeconds,
                          std::function<void(double)> progress,
                          std::function<void(std::optional<SpeechResult>, SpeechFailure)> done) = 0;
  // Downloads, checks and loads the model once. `progress` on any thread
  // (0...0.9 while downloading, 1.0 at the end); `done` on the main executor
  // with nothing on success or what went wrong (a failed transfer from the
  // model hub as what it means to the user; its cause goes to the debug log).
  virtual void prepare(std::function<void(double)> progress,
                       std::function<void(std::optional<submsg::Message> error)> done) = 0;
  // What tells the installed model apart from any other: its pins and the
  // identity of its file on disk (a model downloaded again has a new one).
  // Empty when no model is installed.
  virtual std::string modelStamp() const { return {}; }
};

// A transfer from the model hub that failed: what() is the transfer's own
// message (for the debug log), said() what the user is told.
class HubError : public SubError {
 public:
  HubError(const std::string& cause, submsg::Message said) : SubError(std::move(said), cause) {}
};

class WhisperSubtitles final : public SpeechRecognizer {
 public:
  explicit WhisperSubtitles(SpeechSettings settings);
  ~WhisperSubtitles() override;  // kills a running worker, waits for its threads
  WhisperSubtitles(const WhisperSubtitles&) = delete;
  WhisperSubtitles& operator=(const WhisperSubtitles&) = delete;

  // Producer tag written into the files this engine makes.
  static constexpr const char* engine = kSpeechEngineTag;
  // The folder of the prepared model, relative to the models folder, as
  // "model-path.txt" names it.
  static constexpr const char* kVariant = "large-v3-v20240930_626MB";

  bool ready() const override;
  bool preparing() const { return preparing_; }
  void transcribe(const std::filesystem::path& audio, std::optional<SubLang> language, double audioSeconds,
                  std::function<void(double)> progress,
                  std::function<void(std::optional<SpeechResult>, SpeechFailure)> done) override;
  void prepare(std::function<void(double)> progress,
               std::function<void(std::optional<submsg::Message> error)> done) override;
  std::string modelStamp() const override;

  // The blocking forms (a worker thread, tools). Throw SubError
  // (SpeechEngineDied when the worker died under the work; HubError, with
  // the transfer's own message, when the model hub could not be fetched from).
  SpeechResult transcribeNow(const std::filesystem::path& audio, std::optional<SubLang> language, double audioSeconds,
                             const std::function<void(double)>& progress);
  void prepareNow(const std::function<void(double)>& progress);

  // Runs the worker on raw 16 kHz mono float samples and returns what the
  // engine said, per piece (no filtering). `onProgress` gets the part of the
  // audio done (0...1) after each piece. A voice-activity file the engine
  // cannot load does not fail the run: it goes on without it and the reply
  // says why. Throws SubError, SpeechEngineDied when the worker died by a
  // signal.
  SpeechWorkerReply runWorker(const std::filesystem::path& samplesFile, const std::filesystem::path& modelFile,
                              std::optional<std::filesystem::path> vadFile, std::optional<SubLang> language,
                              const std::function<void(double)>& onProgress, bool loadOnly = false);

  // The prepared model's folder, or nothing.
  std::optional<std::filesystem::path> modelFolder() const;
  const SpeechSettings& settings() const { return settings_; }

  // Turns the engine's chunks into lines: the first supported detected
  // language unless one is given, segments joined and numbered, text repaired
  // and trimmed, times clamped to [0, duration], empty or reversed ones
  // dropped. Throws SubError when no language can be decided.
  static SpeechResult toLines(const std::vector<SpeechChunkResult>& chunks, std::optional<SubLang> language,
                              double duration);

 private:
  void startThread(std::function<void()> work);
  // The voice-activity file beside the model in `folder` when one is pinned,
  // there and matching its pins; otherwise nothing (the debug log says why).
  // A file that is missing, fails its pins or was set aside is fetched again
  // once per run of the engine, within a short bound; when that fails the
  // transcription goes on without it.
  std::optional<std::filesystem::path> voiceActivityFile(const std::filesystem::path& folder);
  // What kind of hub file a fetch is for: the most bytes it may have when its
  // size is not pinned, and whether a failed fetch keeps the partial file for
  // the next one to go on from.
  struct HubFileKind {
    std::int64_t unsizedCap;
    bool resumable;
  };
  // The model: hundreds of megabytes, no larger than any model of the family,
  // resumed. The voice-activity file: under a megabyte, fetched whole again.
  static constexpr HubFileKind kModelKind{std::int64_t(4) << 30, true};
  static constexpr HubFileKind kVoiceActivityKind{std::int64_t(4) << 20, false};
  // Fetches a pinned file of the hub into `dir` (or finds it there) and
  // returns its path. `until`: a bound on the whole fetch (its retry included).
  std::filesystem::path fetchHubFile(const HubFile& file, HubFileKind kind, const std::filesystem::path& dir,
                                     const std::function<void(double)>& progress,
                                     std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  SpeechSettings settings_;
  std::atomic<bool> shutdown_{false};
  // Cleared when the engine goes; results posted after that are dropped.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  bool preparing_ = false;  // main thread
  // This run has tried to fetch the voice-activity file (a preparation or a
  // transcription): transcriptions do not try again.
  std::atomic<bool> voiceActivityTried_{false};
  // Held while the voice-activity file is fetched (a preparation and a
  // transcription never write its partial file at once).
  std::mutex voiceActivityMu_;
  std::mutex threadsMu_;
  std::vector<Worker> threads_;
  std::unique_ptr<plat::HttpSession> http_;
};
