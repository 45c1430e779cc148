// The composition root at work: services made in order, the download manager on demand, teardown.
#include "app/AppRoot.h"

#include <stdexcept>

#include "app/AppServices.h"
#include "app/PlayerSubtitles.h"
#include "app/SubtitleHandoff.h"
#include "downloads/BGSession.h"
#include "downloads/DownloadManager.h"
#include "downloads/KeepAlive.h"
#include "downloads/Planner.h"
#include "platform/BackgroundJobs.h"
#include "platform/Executor.h"
#include "platform/Files.h"
#include "platform/Http.h"
#include "platform/Installed.h"
#include "platform/NotificationCenter.h"
#include "platform/Shared.h"
#include "platform/UserDefaults.h"
#include "playback/engine/EngineLoader.h"
#include "playback/server/LocalServer.h"
#include "playback/player/PlayerDefaults.h"
#include "playback/player/PlayerFactory.h"
#include "playback/player/PlayerVC.h"
#include "store/StoreNames.h"
#include "subtitles/audio/AacCodec.h"
#include "subtitles/translation/PlatformTranslation.h"
#include "subtitles/sharing/SubsService.h"
#include "subtitles/audio/SubtitleCore.h"
#include "subtitles/pipeline/SubtitleManager.h"
#include "subtitles/translation/Translator.h"

namespace {
template <typename T>
using Scope = std::unique_ptr<plat::InstallScope<T>>;
template <typename T>
Scope<T> install(T& instance) {
  return std::make_unique<plat::InstallScope<T>>(instance);
}
}  // namespace

// What the root installed, each removed just before its object goes.
struct AppRoot::Installs {
  Scope<plat::UserDefaults> defaults;
  Scope<plat::NotificationCenter> center;
  Scope<plat::HttpSession> http;
  Scope<audiodecode::Codec> codec;
  Scope<SubtitleManager> subtitles;
  Scope<LocalServer> server;
  Scope<DownloadManager> downloads;
  // A title deleted while it plays ends its player.
  plat::Subscription deletions;
};

void AppRoot::made(const char* name) {
  if (options_.trace) options_.trace(std::string("+") + name);
}

void AppRoot::destroyed(const char* name) {
  if (options_.trace) options_.trace(std::string("-") + name);
}

AppRoot::AppRoot(Options options) : options_(std::move(options)), installs_(std::make_unique<Installs>()) {
  if (!options_.executor) throw std::invalid_argument("AppRoot needs the main executor");
  previousLog_ = DebugHooks::logFile();
  DebugHooks::setLogFile(debugLogOf(options_.downloadRoot));
  made("log");

  previousExecutor_ = plat::MainExecutor::find();
  plat::MainExecutor::setMain(options_.executor);
  made("executor");

  const std::filesystem::path prefsFile = options_.prefsFile.empty()
                                              ? plat::applicationSupportDir() / "Ondavi" / "prefs.json"
                                              : options_.prefsFile;
  defaults_ = std::make_unique<plat::UserDefaults>(prefsFile);
  defaults_->setArguments(options_.arguments);
  installs_->defaults = install(*defaults_);
  made("defaults");

  center_ = std::make_unique<plat::NotificationCenter>();
  installs_->center = install(*center_);
  made("center");

  http_ = std::make_unique<plat::HttpSession>();
  installs_->http = install(*http_);
  made("http");

  planner_ = std::make_unique<HlsPlanner>();
  made("planner");

  BGSession::Options transferOptions;
  if (!options_.downloadRoot.empty())
    transferOptions.rootDir = [root = options_.downloadRoot] { return root; };
  transfers_ = std::make_unique<BGSession>(std::move(transferOptions));
  made("transfers");

  keepAlive_ = std::make_unique<KeepAlive>(options_.inhibitor);
  made("keepAlive");

  // The media libraries' loaders: the engine plugin for the player, the AAC
  // plugin for the subtitle pipeline's decoding. Nothing is opened here, so
  // that the start loads neither libmpv nor FFmpeg: the engine plugin opens in
  // the background once the library is up and idle (the shell's
  // engines().whenReady() opens it), the decoder at its first use.
  engines_ = std::make_unique<media::EngineLoader>();
  codec_ = std::make_unique<audiodecode::AacLoader>();
  installs_->codec = install<audiodecode::Codec>(*codec_);
  made("media");

  // Translation and the shared-subtitles service, lent to the subtitle manager.
  // Linux has no on-device translation service: the platform layer says so.
  platformTranslation_ = std::make_unique<NoPlatformTranslation>();
  translator_ = std::make_unique<Translator>(*http_, *options_.executor, *platformTranslation_);
  subsService_ = std::make_unique<SubsService>(*http_, *options_.executor);
  made("translation");

  subtitles_ = std::make_unique<SubtitleManager>();
  subtitles_->setNetwork(translator_.get(), subsService_.get());
  installs_->subtitles = install(*subtitles_);
  handoff_ = std::make_unique<SubtitleHandoff>(*subtitles_);
  made("subtitles");

  LocalServer::Options serverOptions;
  serverOptions.root = options_.downloadRoot;
  // Only what an item's stored plan names is served.
  serverOptions.servedFiles = [this](const std::string& id) {
    return services::servedFilesOf(downloadRoot(), id);
  };
  server_ = std::make_unique<LocalServer>(std::move(serverOptions));
  installs_->server = install(*server_);
  made("server");

  // The player: the loopback server, the library and the subtitle pipeline
  // are the root's; the window host adds the rest when the window is up.
  playerServer_ = std::make_unique<player::LoopbackServerPort>(*server_);
  playerLibrary_ = std::make_unique<services::PlayerLibraryAdapter>(*this);
  playerSubtitles_ = std::make_unique<services::PlayerSubtitlesAdapter>(*subtitles_);
  player::PlayerPorts ports;
  ports.server = playerServer_.get();
  ports.library = playerLibrary_.get();
  ports.subtitles = playerSubtitles_.get();
  // Headless engines until the window host installs engines that draw.
  ports.engines = player::headlessEngines(*playerServer_, *engines_);
  // A play that comes while the engine plugin still opens waits for it.
  ports.enginesReady = [engines = engines_.get()](std::function<void()> then) { engines->whenReady(std::move(then)); };
  players_ = std::make_unique<player::PlayerFactory>(std::move(ports));
  made("players");

  jobs_ = std::make_unique<plat::BackgroundJobs>("trovane.jobs", kBackgroundThreads);
  made("jobs");
  // Scratch folders a killed earlier run left in the temporary folder.
  jobs_->post([] { SubtitleCore::AudioScratch::removeStale(); });

  services_ = std::make_unique<services::AppServices>(*this);
  made("services");
}

media::EngineSource& AppRoot::engines() { return *engines_; }

std::filesystem::path AppRoot::downloadRoot() const {
  return options_.downloadRoot.empty() ? DownloadManager::rootDir() : options_.downloadRoot;
}

std::filesystem::path AppRoot::debugLogOf(const std::filesystem::path& downloadRoot) {
  return (downloadRoot.empty() ? DownloadManager::rootDir() : downloadRoot) / store::kDebugLogFile;
}

DownloadManager& AppRoot::ensureDownloads() {
  if (downloads_) return *downloads_;
  DownloadManager::Deps deps;
  deps.root = options_.downloadRoot;
  deps.planner = planner_.get();
  deps.transfers = transfers_.get();
  deps.keepAlive = keepAlive_.get();
  deps.notices = options_.notices;
  deps.subtitles = handoff_.get();
  deps.center = center_.get();
  deps.asyncSaves = options_.asyncSaves;
  plat::BackgroundJobs* jobs = jobs_.get();
  deps.background = [jobs](std::function<void()> job) { jobs->post(std::move(job)); };
  downloads_ = std::make_unique<DownloadManager>(std::move(deps));
  installs_->downloads = install(*downloads_);
  transfers_->setListener(downloads_.get());
  handoff_->connect(*downloads_);
  player::PlayerFactory* players = players_.get();
  installs_->deletions = downloads_->items().subscribe([players](const auto&) { players->libraryChanged(); });
  made("downloads");
  return *downloads_;
}

AppRoot::~AppRoot() {
  // A player still on screen goes first: it plays from the loopback server.
  if (auto vc = players_->current()) vc->teardown();

  if (downloads_) {
    handoff_->disconnect();
    transfers_->setListener(nullptr);
    installs_->deletions = {};
    installs_->downloads.reset();
    downloads_.reset();
    destroyed("downloads");
  }
  // Jobs still running (an update's install, the manager's last runs, which
  // saw their stop tokens) end before what they use goes.
  jobs_->stop();
  services_.reset();
  destroyed("services");
  // Before everything the jobs use: running ones see the stop token and end.
  jobs_.reset();
  destroyed("jobs");
  players_.reset();
  playerSubtitles_.reset();
  playerLibrary_.reset();
  playerServer_.reset();
  destroyed("players");
  installs_->server.reset();
  server_.reset();
  destroyed("server");
  handoff_.reset();
  installs_->subtitles.reset();
  subtitles_.reset();
  destroyed("subtitles");
  subsService_.reset();
  translator_.reset();  // waits for its running requests, which end at once
  platformTranslation_.reset();
  destroyed("translation");
  installs_->codec.reset();
  codec_.reset();
  engines_.reset();
  destroyed("media");
  keepAlive_.reset();
  destroyed("keepAlive");
  transfers_.reset();
  destroyed("transfers");
  planner_.reset();
  destroyed("planner");
  installs_->http.reset();
  http_.reset();
  destroyed("http");
  installs_->center.reset();
  center_.reset();
  destroyed("center");
  installs_->defaults.reset();
  defaults_.reset();  // writes what is pending
  destroyed("defaults");
  plat::MainExecutor::setMain(previousExecutor_);
  destroyed("executor");
  DebugHooks::setLogFile(previousLog_);
  destroyed("log");
}
