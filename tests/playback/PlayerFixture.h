// Surroundings for controller tests: a scripted loopback server, an in-memory
// library, a host that "shows" the player, the fake engine and media controls
// that record what the controller gives them.
#pragma once

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "MediaFakePlayer.h"
#include "TestEnv.h"
#include "playback/player/PlayerVC.h"
#include "platform/Files.h"
#include "platform/UserDefaults.h"

namespace testsupport {

struct FakeServer final : player::Server {
  int portNow = 5555;
  bool answerAtOnce = true;
  std::vector<std::pair<std::string, std::function<void(int)>>> waiting;
  int starts = 0, revalidates = 0;

  void start() override { ++starts; }
  void ensureReady(const std::string& path, std::function<void(int)> done) override {
    if (answerAtOnce) {
      int p = portNow;
      plat::MainExecutor::main().post([done, p] { done(p); });
    } else {
      waiting.push_back({path, std::move(done)});
    }
  }
  void answer(size_t i, int port) { waiting.at(i).second(port); }
  int port() const override { return portNow; }
  void revalidate() override { ++revalidates; }
  std::vector<std::string> requestHeaders() const override { return {"X-Test: 1"}; }
};

struct FakeLibrary final : player::Library {
  std::vector<player::Title> list;
  std::filesystem::path root;
  player::FilesReport report;        // what every check of the files finds
  std::vector<std::string> checked;  // the ids checked, in order
  std::vector<player::Title> items() const override { return list; }
  std::filesystem::path rootDir() const override { return root; }
  void checkFiles(const std::string& id, std::function<void(const player::FilesReport&)> done) override {
    // Answered later, as a look at the disk is.
    checked.push_back(id);
    plat::MainExecutor::main().post([done = std::move(done), r = report] { done(r); });
  }
};

struct FakeHost final : player::Host {
  std::set<const PlayerVC*> shown;
  bool hasWindow = true;
  bool fullScreen = false;
  player::Screen* screen = nullptr;  // attached to each presented player when set
  bool present(const std::shared_ptr<PlayerVC>& vc) override {
    if (!hasWindow) return false;
    shown.insert(vc.get());
    if (screen) vc->attachScreen(screen);
    vc->viewDidLoad();
    vc->viewDidAppear();
    return true;
  }
  void dismiss(PlayerVC& vc) override {
    vc.viewWillDisappear();
    shown.erase(&vc);
    vc.viewDidDisappear();
  }
  bool isPresented(const PlayerVC& vc) const override { return shown.count(&vc) > 0; }
  bool isFullScreen() const override { return fullScreen; }
  void toggleFullScreen() override { fullScreen = !fullScreen; }
};

// The desktop's media controls: keeps the handlers and every publication.
struct FakeNowPlaying final : player::NowPlayingPort {
  std::optional<player::RemoteCommands> commands;
  std::optional<player::NowPlayingInfo> info;
  std::vector<player::NowPlayingInfo> published;
  int adds = 0, removes = 0, clears = 0;

  void addCommandHandlers(player::RemoteCommands c) override {
    ++adds;
    commands = std::move(c);
  }
  void removeCommandHandlers() override {
    ++removes;
    commands.reset();
  }
  void publish(const player::NowPlayingInfo& i) override {
    info = i;
    published.push_back(i);
  }
  void clear() override {
    ++clears;
    info.reset();
  }
};

// Wires the fakes into a factory's ports; `engine` follows the newest main engine.
inline void wireFakes(player::PlayerPorts& ports, FakeServer& server, FakeLibrary& library, FakeHost& host,
                      FakeMediaPlayer*& engine) {
  ports.host = &host;
  ports.server = &server;
  ports.library = &library;
  ports.engines = [&engine](bool preview) -> std::unique_ptr<media::MediaPlayer> {
    auto p = std::make_unique<FakeMediaPlayer>();
    if (!preview) engine = p.get();
    return p;
  };
}

class PlayerTest : public ::testing::Test {
 protected:
  TestEnv env;
  TempDir store;
  FakeServer server;
  FakeLibrary library;
  FakeHost host;
  FakeNowPlaying nowPlaying;
  FakeMediaPlayer* engine = nullptr;  // the main engine of the newest controller
  std::vector<std::string> posted;
  plat::NotificationCenter::Token playbackNote;

  // The controllers' factory, playing in the fakes above (declared after
  // them, so it goes first).
  player::PlayerFactory players;

  void SetUp() override {
    library.root = store.path();
    wireFakes(players.ports(), server, library, host, engine);
    players.ports().nowPlaying = &nowPlaying;
    setLanguage("en");
    playbackNote = plat::NotificationCenter::shared().observe(
        plat::kPlaybackChanged, [this](const nlohmann::json&) { posted.push_back("changed"); });
  }
  void TearDown() override {
    if (auto c = players.current()) c->teardown();
    env.exec().runPending();
    PlayerVC::spatialAudioOff = false;
  }

  void setLanguage(const std::string& lang) {
    env.defaults().set("qv.prefs", nlohmann::json{{"lang", lang}});
  }
  plat::UserDefaults& ud() { return env.defaults(); }

  static player::Title title(const std::string& name, double duration = 1200,
                            std::optional<std::string> group = std::nullopt,
                            std::optional<std::int64_t> order = std::nullopt) {
    player::Title it;
    it.id = plat::makeUUID();
    it.title = name;
    it.done = true;
    it.duration = duration;
    it.group = group;
    it.episodeOrder = order;
    return it;
  }
  // Writes the title's local playlist into the store.
  void putFiles(const player::Title& it) {
    plat::makeDirs(store.path() / it.id);
    plat::writeAtomic(store.path() / it.id / "index.m3u8", "#EXTM3U\n");
  }

  std::shared_ptr<PlayerVC> open(const player::Title& it) {
    players.present(it);
    env.exec().runPending();
    return players.current();
  }
  void run() { env.exec().runPending(); }
  void wait(double seconds) {
    env.exec().advance(plat::Millis(static_cast<long long>(seconds * 1000)));
  }
};

}  // namespace testsupport
