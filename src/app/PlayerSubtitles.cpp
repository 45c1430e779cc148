// The player's subtitle port served by the subtitle manager: settings, lines, status, jobs, model.
#include "app/PlayerSubtitles.h"

#include "app/SubtitleHandoff.h"
#include "subtitles/records/SubBilingual.h"
#include "subtitles/pipeline/SubtitleManager.h"

namespace services {

namespace {
// Without a code fromRaw is not called. Its own empty result passes through too, so an absent code
// and one that fromRaw does not accept look the same to the manager.
std::optional<SubLang> toLang(const std::optional<std::string>& code) {
  return code ? SubLang::fromRaw(*code) : std::nullopt;
}

// Looks the id up with find, because operator[] would insert a blank entry and does not work on a
// const map. The value is copied out, so the result stays good when the map changes later.
template <typename Map>
std::optional<typename Map::mapped_type> entry(const Map& map, const std::string& id) {
  auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  return it->second;
}
}  // namespace

// The display settings are static in SubtitleManager, so they belong to no single adapter: the
// show switch and the size level set here are the ones the bridge's adapter reads.
bool PlayerSubtitlesAdapter::showSubs() const { return SubtitleManager::showSubs(); }
void PlayerSubtitlesAdapter::setShowSubs(bool on) { SubtitleManager::setShowSubs(on); }
long long PlayerSubtitlesAdapter::displayMode() const { return SubtitleManager::displayMode(); }
void PlayerSubtitlesAdapter::setDisplayMode(long long mode) { SubtitleManager::setDisplayMode(mode); }
long long PlayerSubtitlesAdapter::position() const { return SubtitleManager::position(); }
void PlayerSubtitlesAdapter::setPosition(long long p) { SubtitleManager::setPosition(p); }
long long PlayerSubtitlesAdapter::sizeLevel() const { return SubtitleManager::sizeLevel(); }
void PlayerSubtitlesAdapter::setSizeLevel(long long level) { SubtitleManager::setSizeLevel(level); }
double PlayerSubtitlesAdapter::sizeScale() const { return SubtitleManager::sizeScale(); }
double PlayerSubtitlesAdapter::offset(const std::string& id) const { return SubtitleManager::offset(id); }
void PlayerSubtitlesAdapter::setOffset(const std::string& id, double seconds) {
  SubtitleManager::setOffset(id, seconds);
}

// Without lines in the manager the result is nullopt, while an empty list gives an empty vector,
// so the player can tell the two apart.
std::optional<std::vector<player::SubCue>> PlayerSubtitlesAdapter::lines(const std::string& id) {
  auto lines = manager().lines(id);
  if (!lines) return std::nullopt;
  std::vector<player::SubCue> out;
  out.reserve(lines->size());
  // The braces fill SubCue by position, so this order has to follow the order of its members;
  // text() copies the same six back by name.
  for (const auto& l : *lines) out.push_back({l.s, l.e, l.t, l.en, l.zh, l.g});
  return out;
}

std::optional<std::string> PlayerSubtitlesAdapter::lang(const std::string& id) const {
  if (auto l = manager().langOf(id)) return std::string(l->rawValue());
  return std::nullopt;
}

bool PlayerSubtitlesAdapter::showsChinese(const std::optional<std::string>& lang) const {
  return SubBilingual::showsChinese(lang);
}

// Runs lines() backwards: SubBilingual works on a SubLine, so one is rebuilt from the cue. A field
// left out here would reach it at its default value.
std::string PlayerSubtitlesAdapter::text(const player::SubCue& cue, long long mode, bool chineseAudio) const {
  SubLine line;
  line.s = cue.s;
  line.e = cue.e;
  line.t = cue.t;
  line.en = cue.en;
  line.zh = cue.zh;
  line.g = cue.g;
  return SubBilingual::text(line, mode, chineseAudio);
}

bool PlayerSubtitlesAdapter::hasChinese(const std::string& id) { return manager().hasChinese(id); }
void PlayerSubtitlesAdapter::ensureChinese(const std::string& id) { manager().ensureChinese(id); }
bool PlayerSubtitlesAdapter::addingChinese(const std::string& id) const { return manager().addingChinese(id); }
void PlayerSubtitlesAdapter::fetchSharedIfNeeded(const std::string& id) { manager().fetchSharedIfNeeded(id); }

// Nullopt means that the manager has no status for the title. Otherwise the number is tried first
// and the text taken if there is none; std::get would throw on a variant holding neither.
std::optional<player::SubStatus> PlayerSubtitlesAdapter::status(const std::string& id) const {
  auto st = manager().status(id);
  if (!st) return std::nullopt;
  if (const double* p = std::get_if<double>(&*st)) return player::SubStatus(*p);
  return player::SubStatus(std::get<std::string>(*st));
}

std::optional<std::string> PlayerSubtitlesAdapter::stage(const std::string& id) const {
  return entry(manager().stage(), id);
}
// A failure's words are made here, when the player shows it, in the language of now.
std::optional<std::string> PlayerSubtitlesAdapter::error(const std::string& id) const {
  if (auto e = entry(manager().errors(), id)) return submsg::say(*e);
  return std::nullopt;
}
bool PlayerSubtitlesAdapter::modelReady() const { return manager().modelReady(); }
std::optional<double> PlayerSubtitlesAdapter::modelProgress() const { return manager().modelProgress(); }
std::optional<std::string> PlayerSubtitlesAdapter::modelError() const {
  if (const auto& e = manager().modelError()) return submsg::say(*e);
  return std::nullopt;
}

std::vector<player::SubLanguage> PlayerSubtitlesAdapter::languages() const {
  std::vector<player::SubLanguage> out;
  // The raw value goes out as the code, the same form that lang() and guessLang() return.
  for (const auto& l : SubLang::allCases()) out.push_back({l.rawValue(), l.name()});
  return out;
}

// The port allows for having no guess, but the manager's answer is passed on as it is, so the
// result here always has a value.
std::optional<std::string> PlayerSubtitlesAdapter::guessLang(const player::Title& it) const {
  return std::string(manager().guessLang(it).rawValue());
}

void PlayerSubtitlesAdapter::enqueue(const std::string& id, const std::optional<std::string>& lang, bool force) {
  manager().enqueue(id, toLang(lang), force);
}

void PlayerSubtitlesAdapter::prepareModel(const std::string& id, const std::optional<std::string>& lang) {
  // Once the model is there, the manager requests the title (forced, in that language).
  manager().prepareModel(id, toLang(lang));
}

bool PlayerSubtitlesAdapter::autoGenerate() const { return SubtitleManager::autoGenerate(); }

}  // namespace services
