// The application's real services behind the shell's and the bridge's
// interfaces: the download manager (with its planner, transfer queue and the
// subtitle hand-over wired up), the loopback server, the subtitle manager and
// the player.
#pragma once

#include <functional>
#include <memory>

#include "app/bridge/AppDelegate.h"
#include "app/bridge/BridgePorts.h"
#include "app/bridge/QVNative.h"
#include "app/ServiceAdapters.h"
#include "playback/player/PlayerPorts.h"

#include <filesystem>
#include <optional>
#include <string>

#include "playback/server/LocalServer.h"

class AppRoot;
class DownloadManager;
struct DownloadItem;

namespace services {

// The download library as the player reads it (empty until the manager exists).
class PlayerLibraryAdapter final : public player::Library {
 public:
  explicit PlayerLibraryAdapter(AppRoot& root) : root_(root) {}
  std::vector<player::Title> items() const override;
  std::filesystem::path rootDir() const override;
  void checkFiles(const std::string& id, std::function<void(const player::FilesReport&)> done) override;

 private:
  AppRoot& root_;
};

// What the script side sees of a download record ("createdAt" in milliseconds
// since 1970).
bridge::ItemInfo itemInfo(const DownloadItem& item);

// The files the loopback server may serve of the item `id` in the store at
// `root`: what the item's stored plan names (its local playlist, keys,
// initialisation segments and segments), watched through the plan file.
// Nothing when the item has no readable plan.
std::optional<LocalServer::ServedFiles> servedFilesOf(const std::filesystem::path& root,
                                                      const std::string& id);

class DownloadsAdapter final : public bridge::DownloadsPort {
 public:
  // The manager, looked up on each use (the root makes it after launch).
  using ManagerRef = std::function<DownloadManager&()>;
  explicit DownloadsAdapter(ManagerRef manager) : manager_(std::move(manager)) {}
  explicit DownloadsAdapter(DownloadManager& manager)
      : manager_([m = &manager]() -> DownloadManager& { return *m; }) {}

  std::vector<bridge::ItemInfo> items() const override;
  std::map<std::string, double> speeds() const override;
  std::optional<double> eta(const std::string& id) const override;
  bool has(const std::string& id) const override;
  StartAnswer start(const std::vector<std::string>& candidates, const std::string& title,
                    const std::string& pageURL, const bridge::Json& meta) override;
  void resume(const std::string& id) override;
  void pause(const std::string& id) override;
  void pauseAll() override;
  void resumeAll() override;
  void remove(const std::string& id) override;
  bridge::Subscription observe(std::function<void()> onChange) override;

 private:
  DownloadManager& dm() const { return manager_(); }
  ManagerRef manager_;
  // A return of freed memory to the system is queued (one for many removals).
  std::shared_ptr<bool> trimQueued_ = std::make_shared<bool>(false);
};

class PlayerAdapter final : public bridge::PlayerPort {
 public:
  explicit PlayerAdapter(AppRoot& root) : root_(root) {}
  void present(const std::string& id) override;

 private:
  AppRoot& root_;
};

class AppServices final : public LaunchServices {
 public:
  // The root's parts behind the shell's and the bridge's interfaces.
  explicit AppServices(AppRoot& root);
  ~AppServices() override;

  void startLoopbackServer() override;
  void revalidateLoopbackServer() override;
  void ensureDownloadManager() override;
  void subtitlesOnLaunch() override;
  void saveDownloads() override;

  bridge::QVNative::Services bridgeServices();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace services
