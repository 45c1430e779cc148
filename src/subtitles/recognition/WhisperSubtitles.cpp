// Speech settings, the model's pinned files and download, and transcription by the Node worker.
#include "subtitles/recognition/WhisperSubtitles.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/ChildProcess.h"
#include "platform/Deadline.h"
#include "platform/Executor.h"
#include "platform/Files.h"
#include "platform/Http.h"
#include "platform/OwnFolder.h"
#include "platform/Shared.h"
#include "platform/UserDefaults.h"
#include "subtitles/records/SubtitlePrefs.h"
#include "subtitles/audio/AudioDecode.h"
#include "subtitles/records/SubText.h"

namespace fs = std::filesystem;

#ifndef TROVANE_SPEECH_DIR
#define TROVANE_SPEECH_DIR ""
#endif

namespace subprefs {

bool plainHubName(std::string_view s) {
  if (s.empty() || s.size() > 96 || s[0] == '.') return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

bool plainHubRepo(std::string_view s) {
  auto slash = s.find('/');
  return slash != std::string_view::npos && plainHubName(s.substr(0, slash)) &&
         plainHubName(s.substr(slash + 1));
}

}  // namespace subprefs

namespace {

constexpr const char* kModelPathFile = "model-path.txt";
// The longest a transcription waits for the voice-activity file (under a
// megabyte) when it fetches it again.
constexpr std::chrono::seconds kVoiceActivityFetchBound{30};

using submsg::Text;

// What the user is told of a transfer from the model hub that failed: by the
// transfer's error, or (none) by the hub's answer `status`.
submsg::Message hubFailure(std::optional<plat::HttpErrorCode> code, const std::string& status) {
  using C = plat::HttpErrorCode;
  if (code == C::File) return {Text::modelNotSaved, {}};
  if (code == C::TooLarge || code == C::RangeMismatch || !code) {
    if (status.empty()) return {Text::modelNotSent, {}};
    return {Text::modelNotSentWith, {status}};
  }
  return {Text::hubUnreachable, {}};
}

// Lower-case hex SHA-1 of a file, or nothing when it cannot be read.
std::optional<std::string> sha1HexOfFile(const fs::path& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) return std::nullopt;
  EVP_MD_CTX* c = ctx.get();
  if (!plat::readFileInPieces(path, [c](std::string_view piece) { EVP_DigestUpdate(c, piece.data(), piece.size()); }))
    return std::nullopt;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += hex[md[i] >> 4], out += hex[md[i] & 15];
  return out;
}

std::int64_t fileSize(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return -1;
  auto n = fs::file_size(p, ec);
  return ec ? -1 : std::int64_t(n);
}

// True when the file matches every pinned value of `pin` (and one digest is pinned).
bool matchesPin(const fs::path& p, const HubFile& pin) {
  if (!pin.pinned()) return false;
  std::int64_t n = fileSize(p);
  if (n <= 0 || (pin.size > 0 && n != pin.size)) return false;
  if (!pin.sha256.empty() && plat::sha256HexOfFile(p) != pin.sha256) return false;
  if (!pin.sha1.empty() && sha1HexOfFile(p) != pin.sha1) return false;
  return true;
}

// A cheap check for every use: the file is there at its pinned size.
bool sizeMatches(const fs::path& p, const HubFile& pin) {
  std::int64_t n = fileSize(p);
  return n > 0 && (pin.size <= 0 || n == pin.size);
}

// The folder a hub file of the model lives in, relative to the models folder.
fs::path variantDir(const HubFile& model) {
  return fs::path("models") / model.repo / WhisperSubtitles::kVariant;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Moves a voice-activity file the engine could not load out of the way (a
// later start fetches it again) and says so in the debug log.
void setAsideVoiceActivity(const fs::path& file, const std::string& error) {
  fs::path aside = file;
  aside += ".unusable";
  std::error_code ec;
  fs::rename(file, aside, ec);
  DebugHooks::log("speech: the engine could not load the voice-activity file " + file.filename().string() + " (" +
                  error + "); " +
                  (ec ? "it could not be set aside (" + ec.message() + ")" : "set aside as " + aside.filename().string()) +
                  ", this transcription ran over the whole audio");
}

// Removes a file when the object goes (unless released).
struct FileGuard {
  fs::path path;
  ~FileGuard() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

}  // namespace

// ---- Settings ------------------------------------------------------------------

SpeechSettings SpeechSettings::defaults() {
  SpeechSettings s;
  s.modelsDir = OTA::dataDir("SpeechModels");
  // The worker: where the environment names it, else beside the executable (as
  // installed), else, for programs of the build tree only, in the source tree
  // it was built from; none where the program cannot find its own folder.
  if (const char* dir = std::getenv("TROVANE_SPEECH_DIR"); dir && *dir) {
    s.worker = fs::path(dir) / "transcribe.js";
  } else if (const fs::path own = plat::executableDir(); !own.empty()) {
    s.worker = own / "speech" / "transcribe.js";
    std::error_code ec;
    if (!fs::exists(s.worker, ec) && *TROVANE_SPEECH_DIR && plat::runsInBuildTree())
      s.worker = fs::path(TROVANE_SPEECH_DIR) / "transcribe.js";
  }
  // The large-v3 turbo model, 5-bit quantised, from the speech engine's own
  // model repository at a commit that holds it, pinned by its size and
  // SHA-256 (and the SHA-1 published with the repository as a second check).
  s.model = HubFile{"ggerganov/whisper.cpp", "5359861c739e955e79d9a303bcbc70fb988958b1",
                    "ggml-large-v3-turbo-q5_0.bin", 574041195,
                    "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2",
                    "e050f7970618a659205450ad97eb95a18d69c9ee"};
  // The voice-activity model (Silero v5.1.2), pinned the same way. Its size
  // alone says little: the v6.2.0 file has exactly the same size.
  s.vad = HubFile{"ggml-org/whisper-vad", "main", "ggml-silero-v5.1.2.bin", 885098,
                  "29940d98d42b91fbd05ce489f3ecf7c72f0a42f027e4875919a28fb4c04ea2cf", ""};

  // Each may be changed in the preference store. Another file (or repository)
  // brings its own pins: the built-in ones no longer apply to it.
  auto& prefs = plat::UserDefaults::standard();
  if (auto hub = subprefs::kSpeechHub.find(prefs)) s.hub = *hub;
  auto file = [&](HubFile& f, const subprefs::HubFileRows& rows) {
    auto repo = rows.repo.find(prefs);
    auto name = rows.file.find(prefs);
    if ((repo && *repo != f.repo) || (name && *name != f.name)) f.size = 0, f.sha256.clear(), f.sha1.clear();
    if (repo) f.repo = *repo;
    if (name) f.name = *name;
    if (auto rev = rows.revision.find(prefs)) f.revision = *rev;
    if (auto n = rows.size.get(prefs); n > 0) f.size = n;
    if (auto h = rows.sha256.find(prefs)) f.sha256 = *h;
    if (auto h = rows.sha1.find(prefs)) f.sha1 = *h;
  };
  file(s.model, subprefs::kSpeechModel);
  file(s.vad, subprefs::kSpeechVad);
  return s;
}

// ---- Progress ------------------------------------------------------------------

std::optional<double> WhisperFileProgress::advance(double end, double duration) {
  if (!std::isfinite(end) || !std::isfinite(duration) || !(duration > 0)) return std::nullopt;
  std::lock_guard<std::mutex> g(lock_);
  double v = end / duration;
  if (!(v >= 0)) v = 0;
  v = std::min(v, 0.99);
  if (v > last_) {
    last_ = v;
    return v;
  }
  return std::nullopt;
}

// ---- The engine ------------------------------------------------------------------

WhisperSubtitles::WhisperSubtitles(SpeechSettings settings)
    : settings_(std::move(settings)), http_(std::make_unique<plat::HttpSession>()) {}

WhisperSubtitles::~WhisperSubtitles() {
  shutdown_ = true;
  *alive_ = false;
  http_->cancelAll();
  std::vector<Worker> all;
  {
    std::lock_guard<std::mutex> g(threadsMu_);
    all.swap(threads_);
  }
  for (Worker& w : all)
    if (w.thread.joinable()) w.thread.join();
}

void WhisperSubtitles::startThread(std::function<void()> work) {
  std::lock_guard<std::mutex> g(threadsMu_);
  // Threads that have finished are joined here, so they do not pile up.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back(Worker{std::thread([work = std::move(work), finished] {
                              work();
                              *finished = true;
                            }),
                            finished});
}

std::optional<fs::path> WhisperSubtitles::modelFolder() const {
  auto text = plat::readFile(settings_.modelsDir / kModelPathFile);
  if (!text) return std::nullopt;
  // Used exactly as stored: no trimming.
  if (text->find("..") != std::string::npos || startsWith(*text, "/")) return std::nullopt;
  if (text->find('\0') != std::string::npos) return std::nullopt;
  fs::path folder = settings_.modelsDir / *text;
  // A link inside the models folder must not lead out of it.
  std::error_code ec;
  fs::path base = fs::weakly_canonical(settings_.modelsDir, ec);
  if (ec) return std::nullopt;
  fs::path real = fs::weakly_canonical(folder, ec);
  if (ec) return std::nullopt;
  auto rel = real.lexically_relative(base);
  if (rel.empty() || startsWith(rel.native(), "..")) return std::nullopt;
  // The marker of a prepared folder is the model file, at its pinned size.
  if (!sizeMatches(folder / settings_.model.name, settings_.model)) return std::nullopt;
  return folder;
}

bool WhisperSubtitles::ready() const { return modelFolder().has_value(); }

std::string WhisperSubtitles::modelStamp() const {
  auto folder = modelFolder();
  if (!folder) return {};
  const HubFile& m = settings_.model;
  std::string stamp = m.repo + "/" + m.revision + "/" + m.name + " " + std::to_string(m.size) + " " + m.sha256 + " " +
                      m.sha1;
  // A download puts a new file in place: another inode and time.
  struct stat st {};
  if (::stat((*folder / m.name).c_str(), &st) == 0)
    stamp += " " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " " +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  return stamp;
}

std::optional<fs::path> WhisperSubtitles::voiceActivityFile(const fs::path& folder) {
  const HubFile& pin = settings_.vad;
  if (!pin.pinned()) return std::nullopt;
  const fs::path file = folder / pin.name;
  // Small enough to check in full at every use.
  if (matchesPin(file, pin)) return file;
  const std::string what = "speech: the voice-activity file " + pin.name +
                           (fileSize(file) < 0 ? " is missing" : " does not match its pinned size and digest");
  // Fetched again once per run, so a fetch that failed once (or a file set
  // aside) does not leave recognition without it for good. The job waits for
  // this short bound at most, and goes on without the file when it fails.
  std::unique_lock<std::mutex> fetching(voiceActivityMu_, std::try_to_lock);
  if (!fetching || voiceActivityTried_.exchange(true)) {
    DebugHooks::log(what + "; recognition runs over the whole audio (the first recognition after the next start "
                           "fetches the file again)");
    return std::nullopt;
  }
  DebugHooks::log(what + "; fetching it again");
  try {
    fetchHubFile(pin, kVoiceActivityKind, folder, {}, std::chrono::steady_clock::now() + kVoiceActivityFetchBound);
  } catch (const std::exception& e) {
    DebugHooks::log("speech: the voice-activity file " + pin.name + " could not be fetched again (" + e.what() +
                    "); recognition runs over the whole audio");
    return std::nullopt;
  }
  DebugHooks::log("speech: the voice-activity file " + pin.name + " was fetched again and is used from now on");
  return file;
}

// ---- Transcription ---------------------------------------------------------------

void WhisperSubtitles::transcribe(const fs::path& audio, std::optional<SubLang> language, double audioSeconds,
                                  std::function<void(double)> progress,
                                  std::function<void(std::optional<SpeechResult>, SpeechFailure)> done) {
  auto alive = alive_;
  startThread([this, alive, audio, language, audioSeconds, progress = std::move(progress),
               done = std::move(done)]() mutable {
    std::optional<SpeechResult> result;
    SpeechFailure error;
    try {
      result = transcribeNow(audio, language, audioSeconds, progress);
    } catch (const SpeechEngineDied& e) {
      error = SpeechFailure{e.said(), true};
    } catch (...) {
      error = SpeechFailure{submsg::of(std::current_exception()), false};
    }
    plat::MainExecutor::main().post([alive, done = std::move(done), result = std::move(result), error]() mutable {
      if (*alive) done(std::move(result), error);
    });
  });
}

SpeechResult WhisperSubtitles::transcribeNow(const fs::path& audio, std::optional<SubLang> language,
                                             double audioSeconds, const std::function<void(double)>& progress) {
  auto folder = modelFolder();
  if (!folder) throw SubError(submsg::Message{Text::modelMissing, {}});

  // The samples go to the worker through a file next to the audio (the job's
  // private folder), removed whatever happens. They stream into it as they
  // are decoded, never held whole, and no further than its segments vouch for.
  FileGuard samples{fs::path(audio).replace_extension(".f32")};
  std::error_code ec;
  fs::remove(samples.path, ec);
  audiodecode::Stats decoded;
  try {
    decoded = audiodecode::decodeAdtsToFile(audio, audioSeconds, samples.path, &shutdown_);
  } catch (const std::exception& e) {
    throw SubError(e.what());
  }
  const double duration = decoded.seconds;
  if (!(duration > 0) || !std::isfinite(duration)) throw SubError("Invalid audio duration");

  const std::optional<fs::path> vad = voiceActivityFile(*folder);

  WhisperFileProgress tracker;
  if (progress) progress(0.0);
  // Once per piece, as far as the recognised pieces reach.
  auto reply = runWorker(samples.path, *folder / settings_.model.name, vad, language, [&](double done) {
    if (auto v = tracker.advance(done * duration, duration); v && progress) progress(*v);
  });
  if (vad && reply.vadError) setAsideVoiceActivity(*vad, *reply.vadError);
  SpeechResult result = toLines(reply.chunks, language, duration);
  if (progress) progress(1.0);
  return result;
}

SpeechWorkerReply WhisperSubtitles::runWorker(const fs::path& samplesFile, const fs::path& modelFile,
                                              std::optional<fs::path> vadFile, std::optional<SubLang> language,
                                              const std::function<void(double)>& onProgress, bool loadOnly) {
  nlohmann::json req = {{"model", modelFile.string()},
                        {"vad", vadFile ? nlohmann::json(vadFile->string()) : nlohmann::json()},
                        {"audio", samplesFile.string()},
                        {"language", language ? nlohmann::json(language->rawValue()) : nlohmann::json()},
                        {"threads", settings_.threads},
                        {"heartbeatMs", std::max<long long>(100, settings_.silenceTimeout.count() / 4)},
                        {"pieceSeconds", settings_.pieceSeconds},
                        {"loadOnly", loadOnly}};
  if (settings_.worker.empty())
    throw SubError(submsg::Message{Text::engineNotFound, {}});
  std::unique_ptr<plat::ChildProcess> child;
  try {
    // The worker watches this process and ends with it.
    child = plat::ChildProcess::spawn(
        {settings_.node, settings_.worker.string(), "--parent=" + std::to_string(::getpid())});
  } catch (const std::system_error& e) {
    throw SubError(std::string("Cannot start the speech engine: ") + e.what());
  }
  if (!child->write(req.dump() + "\n")) throw SubError("The speech engine did not take its request");

  auto lastErrorLine = [&] {
    std::string tail = child->errorTail();
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
    auto nl = tail.rfind('\n');
    return subtext::validUtf8(nl == std::string::npos ? tail : tail.substr(nl + 1));
  };

  // Two bounds: the next line of any kind, and the next sign of progress
  // ("alive" only shows that the worker's own loop runs). The read waits for
  // the earlier one, and a time-out means that one ran out.
  using clock = std::chrono::steady_clock;
  auto stallAt = clock::now() + settings_.stallTimeout;
  std::string line;
  for (;;) {
    const auto silenceAt = clock::now() + settings_.silenceTimeout;
    const bool stallFirst = stallAt <= silenceAt;
    auto r = child->readLine(line, stallFirst ? stallAt : silenceAt, &shutdown_);
    if (r == plat::ChildProcess::Read::timeout) {
      child->kill();
      if (stallFirst)
        throw SubError(submsg::Message{Text::engineNoProgress, {}});
      throw SubError(submsg::Message{Text::engineNotAnswering, {}});
    }
    if (r == plat::ChildProcess::Read::cancelled) {
      child->kill();
      throw SubError(submsg::Message{Text::recognitionCancelled, {}});
    }
    if (r == plat::ChildProcess::Read::tooLong) {
      child->kill();
      const std::string mb = std::to_string(plat::ChildProcess::kMaxLine >> 20);
      throw SubError(submsg::Message{Text::engineLineTooLong, {mb}});
    }
    if (r == plat::ChildProcess::Read::eof) {
      child->closeInput();
      // The worker closed its output but may still run: give it a moment,
      // then kill it.
      int status = child->waitOrKill(std::chrono::milliseconds(2000));
      std::string why = lastErrorLine();
      const std::string message = "The speech engine ended unexpectedly (status " + std::to_string(status) + ")" +
                                  (why.empty() ? "" : ": " + why);
      // The worker says what goes wrong and exits; ended by a signal, it
      // crashed or was killed.
      if (status >= 128) throw SpeechEngineDied(message);
      throw SubError(message);
    }
    SpeechWorkerMessage msg = SpeechWorkerMessage::parse(line);
    if (msg.kind == SpeechWorkerMessage::Kind::step || msg.kind == SpeechWorkerMessage::Kind::segments)
      stallAt = clock::now() + settings_.stallTimeout;
    if (msg.progress && onProgress) onProgress(*msg.progress);
    switch (msg.kind) {
      case SpeechWorkerMessage::Kind::error:
        child->kill();
        throw SubError(msg.message.empty() ? "The speech engine failed" : subtext::validUtf8(msg.message));
      case SpeechWorkerMessage::Kind::done:
        child->kill();
        return SpeechWorkerReply{std::move(msg.results), std::move(msg.vadError)};
      case SpeechWorkerMessage::Kind::alive:
      case SpeechWorkerMessage::Kind::step:
      case SpeechWorkerMessage::Kind::segments:
      case SpeechWorkerMessage::Kind::other:
        break;
    }
  }
}

SpeechWorkerMessage SpeechWorkerMessage::parse(std::string_view line) {
  SpeechWorkerMessage out;
  nlohmann::json msg = nlohmann::json::parse(line, nullptr, false);
  if (!msg.is_object() || !msg.contains("type") || !msg["type"].is_string()) return out;
  const std::string type = msg["type"];
  if (type == "alive") {
    out.kind = Kind::alive;
  } else if (type == "loaded" || type == "vad" || type == "piece" || type == "progress") {
    out.kind = Kind::step;
    if (type == "progress" && msg.contains("value") && msg["value"].is_number()) {
      const double v = msg["value"].get<double>();
      if (std::isfinite(v)) out.progress = v;
    }
  } else if (type == "segments" && msg.contains("segments") && msg["segments"].is_array()) {
    out.kind = Kind::segments;
  } else if (type == "error") {
    out.kind = Kind::error;
    if (msg.contains("message") && msg["message"].is_string()) out.message = msg["message"].get<std::string>();
  } else if (type == "done") {
    out.kind = Kind::done;
    if (msg.contains("vadError") && msg["vadError"].is_string())
      out.vadError = subtext::validUtf8(msg["vadError"].get<std::string>());
    if (msg.contains("results") && msg["results"].is_array()) {
      for (const auto& r : msg["results"]) {
        if (!r.is_object()) continue;
        SpeechChunkResult c;
        if (r.contains("language") && r["language"].is_string()) c.language = r["language"];
        if (r.contains("segments") && r["segments"].is_array()) {
          for (const auto& s : r["segments"]) {
            if (!s.is_object()) continue;
            SpeechSegment seg;
            auto num = [&](const char* k) {
              return s.contains(k) && s[k].is_number() ? s[k].get<double>() : std::nan("");
            };
            seg.t0 = num("t0");
            seg.t1 = num("t1");
            if (s.contains("text") && s["text"].is_string()) seg.text = s["text"];
            c.segments.push_back(std::move(seg));
          }
        }
        out.results.push_back(std::move(c));
      }
    }
  }
  return out;
}

SpeechResult WhisperSubtitles::toLines(const std::vector<SpeechChunkResult>& chunks, std::optional<SubLang> language,
                                       double duration) {
  SpeechResult out;
  if (language) {
    out.language = *language;
  } else {
    std::optional<SubLang> found;
    for (const auto& c : chunks)
      if ((found = SubLang::fromRaw(c.language))) break;
    if (!found) throw SubError(submsg::Message{Text::languageUndetermined, {}});
    out.language = *found;
  }
  std::int64_t g = 0;
  for (const auto& c : chunks) {
    for (const auto& seg : c.segments) {
      const std::int64_t number = g++;
      std::string text = subtext::trimSpace(subtext::validUtf8(seg.text));
      if (text.empty() || !std::isfinite(seg.t0) || !std::isfinite(seg.t1)) continue;
      // The engine can place times past the audio's end; they are kept within it.
      double s = std::clamp(seg.t0, 0.0, duration);
      double e = std::clamp(seg.t1, 0.0, duration);
      if (!(e > s)) continue;
      SubLine line;
      line.s = s;
      line.e = e;
      line.t = std::move(text);
      line.g = number;
      out.lines.push_back(std::move(line));
    }
  }
  return out;
}

// ---- Model preparation ------------------------------------------------------------

void WhisperSubtitles::prepare(std::function<void(double)> progress,
                               std::function<void(std::optional<submsg::Message>)> done) {
  auto alive = alive_;
  if (preparing_) {
    plat::MainExecutor::main().post([alive, done = std::move(done)] {
      if (*alive) done(submsg::Message{Text::modelPreparing, {}});
    });
    return;
  }
  preparing_ = true;
  startThread([this, alive, progress = std::move(progress), done = std::move(done)]() mutable {
    std::optional<submsg::Message> error;
    try {
      prepareNow(progress);
    } catch (const HubError& e) {
      DebugHooks::log("speech: the model could not be fetched from the hub: " + std::string(e.what()));
      error = e.said();
    } catch (...) {
      error = submsg::of(std::current_exception());
    }
    plat::MainExecutor::main().post([this, alive, done = std::move(done), error] {
      if (!*alive) return;
      preparing_ = false;
      done(error);
    });
  });
}

void WhisperSubtitles::prepareNow(const std::function<void(double)>& progress) {
  const fs::path& base = settings_.modelsDir;
  if (!plat::makeDirs(base)) throw SubError("Cannot create " + base.string());
  plat::excludeFromBackup(base);
  if (!settings_.model.pinned()) throw SubError("The speech model has no pinned digest; it is not downloaded");

  const fs::path rel = variantDir(settings_.model);
  const fs::path dir = base / rel;
  if (!plat::makeDirs(dir)) throw SubError("Cannot create " + dir.string());

  // One progress for both files, each its share of the bytes (0...0.9).
  const bool withVad = settings_.vad.pinned();
  const double modelBytes = double(std::max<std::int64_t>(settings_.model.size, 1));
  const double vadBytes = withVad ? double(std::max<std::int64_t>(settings_.vad.size, 1)) : 0;
  const double modelShare = 0.9 * modelBytes / (modelBytes + vadBytes);
  fs::path modelFile = fetchHubFile(settings_.model, kModelKind, dir, [&](double f) {
    if (progress) progress(f * modelShare);
  });
  if (withVad) {
    // The voice-activity file only saves work: whatever goes wrong with it,
    // the model is installed, recognition runs over the whole audio, and the
    // first recognition after a later start tries the file again (this try
    // is this run's).
    std::lock_guard<std::mutex> fetching(voiceActivityMu_);
    voiceActivityTried_ = true;
    try {
      fetchHubFile(settings_.vad, kVoiceActivityKind, dir, [&](double f) {
        if (progress) progress(modelShare + f * (0.9 - modelShare));
      });
    } catch (const std::exception& e) {
      DebugHooks::log("speech: the voice-activity file " + settings_.vad.name + " was not installed (" + e.what() +
                      "); recognition runs over the whole audio until a later start fetches it");
    }
  }
  if (progress) progress(0.9);

  // Loading the model once shows it works before it counts as installed.
  runWorker(fs::path(), modelFile, std::nullopt, std::nullopt, {}, /*loadOnly=*/true);

  const std::string prefix = base.string() + "/";
  const std::string full = dir.string();
  if (!startsWith(full, prefix)) throw SubError("Unexpected model folder");
  if (!plat::writeAtomic(base / kModelPathFile, full.substr(prefix.size()), 0644))
    throw SubError("Cannot write " + (base / kModelPathFile).string());
  if (progress) progress(1.0);
}

fs::path WhisperSubtitles::fetchHubFile(const HubFile& file, HubFileKind kind, const fs::path& dir,
                                        const std::function<void(double)>& progress,
                                        std::optional<std::chrono::steady_clock::time_point> until) {
  const fs::path dest = dir / file.name;
  if (matchesPin(dest, file)) {
    if (progress) progress(1.0);
    return dest;
  }
  const std::string& hub = settings_.hub;
  const bool https = startsWith(hub, "https://");
  const bool loopback = settings_.allowLoopbackHttp && startsWith(hub, "http://127.0.0.1");
  if (!https && !loopback) throw SubError("The model hub must be reached over https: " + hub);
  if (!subprefs::plainHubName(file.name) || !subprefs::plainHubRepo(file.repo) ||
      !subprefs::plainHubName(file.revision))
    throw SubError("Bad model file name");

  // The bytes go into the partial file as they arrive, so a download that
  // ends for any reason (the process killed included) goes on from there.
  const fs::path part = dir / (file.name + ".part");
  std::error_code ec;
  // Only a regular file is continued. Anything else in its place (a link, a
  // folder, a FIFO whose open would wait for a reader) is never followed or
  // opened: it goes (a link itself, never what it points to), or nothing is
  // downloaded.
  if (const auto st = fs::symlink_status(part, ec); fs::exists(st) && !fs::is_regular_file(st)) {
    fs::remove(part, ec);
    if (ec)
      throw SubError(submsg::Message{Text::partialNotAFile, {part.string(), ec.message()}});
  }
  // Never more than the pinned size (or, unpinned, more than any file of its
  // kind), so a misbehaving hub cannot fill the disk before the check.
  const std::int64_t cap = file.size > 0 ? file.size : kind.unsizedCap;
  // A file that is not resumed leaves no partial file behind when its fetch
  // fails (on success the partial file has become the file).
  FileGuard dropPartial{kind.resumable ? fs::path() : part};

  // A hub whose ranged answer does not continue the partial file gets one
  // more try for the whole file, the partial file dropped: its bytes may not
  // be a start of this file at all, and asking for the same range again would
  // fail the same way at every try.
  for (bool restarted = false;;) {
    std::int64_t have = std::max<std::int64_t>(0, fileSize(part));
    if (have > cap) {
      // Larger than the file can be: not a start of it.
      fs::remove(part, ec);
      have = 0;
    }
    if (file.size > 0 && have == file.size) break;

    plat::HttpRequest req;
    req.url = hub + "/" + file.repo + "/resolve/" + file.revision + "/" + file.name;
    req.toFile = part;
    req.resumeFile = true;
    plat::keepOnHttps(req);  // plain http only to a loopback hub, allowed above
    req.maxFileBytes = std::uint64_t(cap);
    req.timeout = std::chrono::milliseconds(60000);
    // A model is hundreds of megabytes: a hub slower than this floor would
    // take days, and the bytes kept in the partial file let the next
    // preparation go on from where a cut transfer stopped.
    req.minSpeed = plat::MinSpeed{16 * 1024, std::chrono::seconds(60)};
    // Bytes that keep coming above the speed floor end by themselves within
    // this (about ten hours for the pinned model); the deadline ends whatever
    // else could hold the transfer.
    req.resourceTimeout = plat::deadlineAtFloor(std::uint64_t(cap - have), req.minSpeed, req.timeout);
    if (until) {
      const auto left = plat::millisUntil(*until, std::chrono::steady_clock::now());
      if (left.count() == 0) throw SubError("The time allowed for the download ran out");
      req.resourceTimeout = req.resourceTimeout.count() == 0 ? left : std::min(req.resourceTimeout, left);
      req.timeout = std::min(req.timeout, left);
    }
    req.progress = [&, have](std::int64_t received, std::int64_t expected) {
      if (shutdown_) throw std::runtime_error("cancelled");
      double total = file.size > 0 ? double(file.size) : expected > 0 ? double(have + expected) : 0;
      if (progress && total > 0) progress(std::min(1.0, double(have + received) / total));
    };
    plat::HttpResponse resp = http_->fetch(std::move(req));
    if (resp.error && resp.error->code == plat::HttpErrorCode::RangeMismatch && !restarted) {
      fs::remove(part, ec);
      restarted = true;
      continue;
    }
    if (resp.error) throw HubError(resp.error->message, hubFailure(resp.error->code, ""));
    // 416: the partial file already holds all the hub has (checked below).
    if (resp.status != 200 && resp.status != 206 && !(resp.status == 416 && have > 0)) {
      const std::string status = "HTTP " + std::to_string(resp.status);
      throw HubError(status, hubFailure(std::nullopt, status));
    }
    break;
  }

  if (!matchesPin(part, file)) {
    fs::remove(part, ec);
    throw SubError(submsg::Message{Text::modelCheckFailed, {file.name}});
  }
  fs::rename(part, dest, ec);
  if (ec) throw SubError("Cannot store " + dest.string() + ": " + ec.message());
  if (progress) progress(1.0);
  return dest;
}
