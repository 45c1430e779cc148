// The application's real services behind the shell's and the bridge's
// interfaces: the download manager (with its planner, transfer queue and the
// subtitle hand-over wired up), the loopback server, the subtitle manager and
// the player.
#pragma once

#include "app/AppDelegate.h"
#include "app/BridgePorts.h"
#include "app/QVNative.h"
#include "app/ServiceAdapters.h"

#include <filesystem>
#include <optional>
#include <string>

#include "playback/LocalServer.h"

class DownloadManager;
class NoticeSender;
class SleepInhibitor;
struct DownloadItem;

namespace services {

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
  // `manager`: null means DownloadManager::shared(), looked up on each use.
  explicit DownloadsAdapter(DownloadManager* manager = nullptr) : manager_(manager) {}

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
  DownloadManager& dm() const;
  DownloadManager* manager_;
};

class PlayerAdapter final : public bridge::PlayerPort {
 public:
  void present(const std::string& id) override;
};

class AppServices final : public LaunchServices {
 public:
  // Sets up the download manager's collaborators; call before anything asks
  // for the manager. The desktop backends may be null; they must outlive this.
  AppServices(NoticeSender* notices, SleepInhibitor* inhibitor);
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
