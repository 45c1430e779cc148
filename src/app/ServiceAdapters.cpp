// The bridge's subtitles and updater interfaces passed on to the subtitle manager and the updater.
#include "app/ServiceAdapters.h"

#include "app/updater/OTA.h"
#include "platform/Url.h"
#include "subtitles/pipeline/SubtitleManager.h"

namespace services {

bridge::Json SubtitlesAdapter::status(const std::string& id) const {
  return manager_.statusJson(id);
}

void SubtitlesAdapter::enqueue(const std::string& id, const std::optional<std::string>& lang,
                               bool force) {
  // An empty value tells the manager that no language was asked for; a code that fromRaw does not
  // accept arrives the same way.
  std::optional<SubLang> l;
  if (lang) l = SubLang::fromRaw(*lang);
  manager_.enqueue(id, l, force);
}

// Support, the two switches and the size level are static in SubtitleManager, so manager_ takes no
// part in them, and the player's adapter works on the same switches and level.
bool SubtitlesAdapter::supported() const { return SubtitleManager::supported(); }
bool SubtitlesAdapter::showSubs() const { return SubtitleManager::showSubs(); }
void SubtitlesAdapter::setShowSubs(bool on) { SubtitleManager::setShowSubs(on); }
bool SubtitlesAdapter::autoGenerate() const { return SubtitleManager::autoGenerate(); }
void SubtitlesAdapter::setAutoGenerate(bool on) { SubtitleManager::setAutoGenerate(on); }
long long SubtitlesAdapter::sizeLevel() const { return SubtitleManager::sizeLevel(); }
void SubtitlesAdapter::setSizeLevel(long long level) { SubtitleManager::setSizeLevel(level); }
std::optional<std::string> SubtitlesAdapter::lastError() const {
  // The words are made here, in the language of now.
  if (const auto& e = manager_.lastError()) return submsg::say(*e);
  return std::nullopt;
}

// The updater is reached through OTA's functions and not through an object, so the adapter keeps
// nothing between calls.
std::string UpdaterAdapter::runtime() const { return OTA::runtime(); }
std::string UpdaterAdapter::version() const { return OTA::version(); }
std::string UpdaterAdapter::build() const { return OTA::build(); }
bridge::Json UpdaterAdapter::status() { return OTA::status(); }
void UpdaterAdapter::markGood() { OTA::markGood(); }
bool UpdaterAdapter::parsesAsURL(const std::string& url) const { return plat::parsesAsUrl(url); }

std::optional<std::string> UpdaterAdapter::install(const std::string& url,
                                                   const std::string& sha256,
                                                   const std::string& version,
                                                   const std::vector<Asset>& assets,
                                                   const Progress& progress) {
  // The progress callback goes straight to the updater. Success is the empty optional, so a caller
  // must test for a value and not for an empty text; of a failure only the message is passed on.
  auto error = OTA::install(url, sha256, version, assets, progress);
  if (!error) return std::nullopt;
  return error->message;
}

}  // namespace services
