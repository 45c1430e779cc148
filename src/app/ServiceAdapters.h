// The bridge's and the shell's interfaces wired to the real services.
#pragma once

#include "app/bridge/AppDelegate.h"
#include "app/bridge/BridgePorts.h"

class SubtitleManager;

namespace services {

// Passes the bridge's subtitle calls to the manager it was given, changing language codes and
// failures into the types that each side uses.
class SubtitlesAdapter final : public bridge::SubtitlesPort {
 public:
  explicit SubtitlesAdapter(SubtitleManager& manager) : manager_(manager) {}
  bridge::Json status(const std::string& id) const override;
  void enqueue(const std::string& id, const std::optional<std::string>& lang, bool force) override;
  bool supported() const override;
  bool showSubs() const override;
  void setShowSubs(bool on) override;
  bool autoGenerate() const override;
  void setAutoGenerate(bool on) override;
  long long sizeLevel() const override;
  void setSizeLevel(long long level) override;
  std::optional<std::string> lastError() const override;

 private:
  // Borrowed: it has to live longer than this adapter.
  SubtitleManager& manager_;
};

// Has no members, so one instance answers like another.
class UpdaterAdapter final : public bridge::UpdaterPort {
 public:
  std::string runtime() const override;
  std::string version() const override;
  std::string build() const override;
  bridge::Json status() override;
  void markGood() override;
  bool parsesAsURL(const std::string& url) const override;
  // Returns the failure's message, or nullopt when the updater reported none.
  std::optional<std::string> install(const std::string& url, const std::string& sha256,
                                     const std::string& version, const std::vector<Asset>& assets,
                                     const Progress& progress) override;
};

}  // namespace services
