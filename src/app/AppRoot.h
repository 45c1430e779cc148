// The composition root: the one place that makes the application's services,
// in a fixed order, and destroys them in the reverse order at quit. `main`
// builds one; tests build their own (with their own folders and executor).
//
// Order of creation: the debug log's file (the store's "debug.log"), the
// main executor, the preference store, the
// notification centre, the general HTTP session, the HLS planner, the segment
// transfer queue, the keep-alive, the loaders of the media libraries (the
// engine plugin, opened in the background once the library is up and idle,
// and the AAC plugin, opened at its first use), the
// translation and shared-subtitles clients,
// the subtitle manager and its hand-off from
// the download engine, the loopback server, the player factory (with the
// server, the library, the subtitle pipeline and headless engines from the
// engine plugin in its ports; the window host adds the window, engines that
// draw and the desktop's controls), the background
// jobs (which use all of these) and the services the shell and the bridge
// drive. The download manager comes last:
// the launch asks for it (ensureDownloads) once the window is up, as it reads
// the library from disk.
//
// The platform services, the download manager, the subtitle manager and the
// loopback server are installed for callers that reach them through their
// class (`X::shared()`) while the root lives; nothing else creates them. At
// quit the player on screen goes first (it plays from the loopback server).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class BGSession;
class DownloadManager;
class HlsPlanner;
class KeepAlive;
class LocalServer;
class NoticeSender;
class SleepInhibitor;
class SubtitleHandoff;
class SubtitleManager;
class PlatformTranslation;
class SubsService;
class Translator;

namespace plat {
class BackgroundJobs;
class HttpSession;
class MainExecutor;
class NotificationCenter;
class UserDefaults;
}  // namespace plat

namespace audiodecode {
class AacLoader;
}

namespace media {
class EngineLoader;
class EngineSource;
}

namespace player {
class Library;
class PlayerFactory;
class Server;
class SubtitlePort;
}  // namespace player

namespace services {
class AppServices;
}

class AppRoot {
 public:
  struct Options {
    // The main thread's executor (required); installed as the main executor.
    plat::MainExecutor* executor = nullptr;
    // The preference file; empty: "prefs.json" in the application's data folder.
    std::filesystem::path prefsFile;
    // The download store's root; empty: the store's usual folder.
    std::filesystem::path downloadRoot;
    // Launch arguments ("-key value" pairs override preferences for this run).
    std::vector<std::string> arguments;
    // Desktop backends (may be null); they must outlive the root.
    NoticeSender* notices = nullptr;
    SleepInhibitor* inhibitor = nullptr;
    // Writes "index.json" on a writer thread (false: at once, for tests).
    bool asyncSaves = true;
    // Hears "+name" as each part is made and "-name" as it is destroyed (tests).
    std::function<void(const std::string&)> trace;
  };

  // Threads the background jobs may use at once.
  static constexpr std::size_t kBackgroundThreads = 6;

  explicit AppRoot(Options options);
  ~AppRoot();
  AppRoot(const AppRoot&) = delete;
  AppRoot& operator=(const AppRoot&) = delete;

  plat::UserDefaults& defaults() { return *defaults_; }
  plat::NotificationCenter& center() { return *center_; }
  plat::HttpSession& http() { return *http_; }
  plat::BackgroundJobs& jobs() { return *jobs_; }
  HlsPlanner& planner() { return *planner_; }
  BGSession& transfers() { return *transfers_; }
  KeepAlive& keepAlive() { return *keepAlive_; }
  SubtitleManager& subtitles() { return *subtitles_; }
  LocalServer& server() { return *server_; }
  // Where the player's engines come from (the window host makes its own there).
  media::EngineSource& engines();
  player::PlayerFactory& players() { return *players_; }
  services::AppServices& services() { return *services_; }

  // The download store's root folder (the option, else the usual folder).
  std::filesystem::path downloadRoot() const;
  // The debug log of the store at `downloadRoot` (empty: the usual folder),
  // which the root hands the base layer first; `main` hands it in before the
  // root is made too, for the hand-over to a running copy.
  static std::filesystem::path debugLogOf(const std::filesystem::path& downloadRoot);

  // Makes the download manager unless it exists (loads "index.json", starts
  // the scheduler, connects the transfer queue and the subtitle hand-off).
  DownloadManager& ensureDownloads();
  // The download manager, or null before ensureDownloads().
  DownloadManager* downloads() { return downloads_.get(); }

 private:
  struct Installs;
  void made(const char* name);
  void destroyed(const char* name);

  Options options_;
  std::filesystem::path previousLog_;
  plat::MainExecutor* previousExecutor_ = nullptr;
  std::unique_ptr<plat::UserDefaults> defaults_;
  std::unique_ptr<plat::NotificationCenter> center_;
  std::unique_ptr<plat::HttpSession> http_;
  std::unique_ptr<HlsPlanner> planner_;
  std::unique_ptr<BGSession> transfers_;
  std::unique_ptr<KeepAlive> keepAlive_;
  std::unique_ptr<media::EngineLoader> engines_;
  std::unique_ptr<audiodecode::AacLoader> codec_;
  std::unique_ptr<PlatformTranslation> platformTranslation_;
  std::unique_ptr<Translator> translator_;
  std::unique_ptr<SubsService> subsService_;
  std::unique_ptr<SubtitleManager> subtitles_;
  std::unique_ptr<SubtitleHandoff> handoff_;
  std::unique_ptr<LocalServer> server_;
  std::unique_ptr<player::Server> playerServer_;
  std::unique_ptr<player::Library> playerLibrary_;
  std::unique_ptr<player::SubtitlePort> playerSubtitles_;
  std::unique_ptr<player::PlayerFactory> players_;
  std::unique_ptr<plat::BackgroundJobs> jobs_;
  std::unique_ptr<services::AppServices> services_;
  std::unique_ptr<DownloadManager> downloads_;
  std::unique_ptr<Installs> installs_;
};
