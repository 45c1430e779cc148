// The records' fixed JSON forms (items, entries, plans) and "index.json" and "plan.json" coding.
#include "downloads/DownloadRecords.h"

#include <cmath>
#include <unordered_map>

#include "platform/Files.h"
#include "platform/StrictJson.h"
#include "platform/Url.h"
#include "store/LibraryStore.h"

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr const char* kStatusNames[] = {"queued", "probing", "downloading",
                                        "paused", "done",    "failed"};


// ---- decoding: strict types, null counts as missing

using Read = plat::StrictJson<DecodeError>;

std::string urlValue(const json& v, const char* key) {
  std::string s = Read::asString(v, key);
  if (!plat::isAbsoluteUrl(s)) throw DecodeError(std::string("not an address: ") + key);
  return s;
}

// ---- encoding helpers

// Whole numbers are written without a fraction ("0", "12"), as the store always had them.
ojson number(double d, const char* key) {
  if (!std::isfinite(d)) throw EncodeError(std::string("non-finite number: ") + key);
  if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0)
    return ojson(static_cast<std::int64_t>(d));
  return ojson(d);
}

}  // namespace

const char* toString(DLStatus s) { return kStatusNames[static_cast<int>(s)]; }

std::optional<DLStatus> statusFromString(std::string_view s) {
  for (int i = 0; i < 6; ++i)
    if (s == kStatusNames[i]) return static_cast<DLStatus>(i);
  return std::nullopt;
}

const char* toString(StartResult r) {
  switch (r) {
    case StartResult::started: return "started";
    case StartResult::resumed: return "resumed";
    case StartResult::renamed: return "renamed";
    case StartResult::alreadyDone: return "alreadyDone";
  }
  return "started";
}

// ---------------------------------------------------------------- items

ojson toJson(const DownloadItem& it) {
  ojson j = ojson::object();
  j["id"] = it.id;
  j["title"] = it.title;
  j["pageURL"] = it.pageURL;
  j["sourceURL"] = it.sourceURL;
  j["candidates"] = it.candidates;
  j["status"] = toString(it.status);
  j["total"] = it.total;
  j["completed"] = it.completed;
  j["bytes"] = it.bytes;
  j["duration"] = number(it.duration, "duration");
  if (it.needsRepair) {
    // Earlier versions know a title that needs repair as a done one with an
    // error; they show these words for it.
    j["error"] = dltext::say(dltext::Text::needsRepair);
  } else if (it.error) {
    // The words for earlier versions, the code and values beside them.
    if (it.error->said)
      dltext::store(j, "error", *it.error->said);
    else
      j["error"] = it.error->storedWords;
  }
  j["createdAt"] = number(it.createdAt, "createdAt");
  if (it.needsReplan) j["needsReplan"] = *it.needsReplan;
  if (it.group) j["group"] = *it.group;
  if (it.groupTitle) j["groupTitle"] = *it.groupTitle;
  if (it.episode) j["episode"] = *it.episode;
  if (it.episodeOrder) j["episodeOrder"] = *it.episodeOrder;
  if (it.poster) j["poster"] = *it.poster;
  if (it.audioLang) j["audioLang"] = *it.audioLang;
  if (it.error && !it.error->retryable && !it.needsRepair) j["retryable"] = false;
  if (it.needsRepair) j["needsRepair"] = true;
  return j;
}

DownloadItem itemFromJson(const json& j) {
  if (!j.is_object()) throw DecodeError("item is not an object");
  DownloadItem it;
  it.id = Read::string(j, "id");
  if (!store::isItemId(it.id)) throw DecodeError("item id is not a canonical UUID");
  it.title = Read::string(j, "title");
  it.pageURL = Read::string(j, "pageURL");
  it.sourceURL = Read::string(j, "sourceURL");
  for (const auto& c : Read::array(j, "candidates")) it.candidates.push_back(Read::asString(c, "candidates"));
  auto status = statusFromString(Read::string(j, "status"));
  if (!status) throw DecodeError("unknown status");
  it.status = *status;
  it.total = Read::integer(j, "total");
  it.completed = Read::integer(j, "completed");
  it.bytes = Read::integer(j, "bytes");
  it.duration = Read::number(j, "duration");
  const std::optional<std::string> words = Read::optString(j, "error");
  it.createdAt = Read::number(j, "createdAt");
  it.needsReplan = Read::optBool(j, "needsReplan");
  it.group = Read::optString(j, "group");
  it.groupTitle = Read::optString(j, "groupTitle");
  it.episode = Read::optString(j, "episode");
  it.episodeOrder = Read::optInteger(j, "episodeOrder");
  it.poster = Read::optString(j, "poster");
  it.audioLang = Read::optString(j, "audioLang");
  // The keys newer than the format's first form are read leniently: anything
  // but what they take is as if absent, so they never cost an item its place.
  const auto flag = [&j](const char* key) -> std::optional<bool> {
    auto v = j.find(key);
    if (v == j.end() || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
  };
  std::optional<dltext::Message> said = dltext::readStored(j, "error");
  if (it.status == DLStatus::done) {
    // A done title carries no failure. One stored with an error is how
    // earlier versions marked a title that needs repair: it stays marked
    // until a files check says otherwise.
    it.needsRepair = flag("needsRepair") == true || words || said;
  } else if (said || words) {
    // Words of an earlier version (or of a text this version does not know)
    // are shown as they were stored.
    ItemError e;
    if (said)
      e.said = std::move(said);
    else
      e.storedWords = *words;
    e.retryable = flag("retryable") != false;
    it.error = std::move(e);
  }
  return it;
}

store::Title titleOf(const DownloadItem& it) {
  store::Title t;
  t.id = it.id;
  t.title = it.title;
  t.pageURL = it.pageURL;
  t.done = it.status == DLStatus::done;
  t.duration = it.duration;
  t.group = it.group;
  t.groupTitle = it.groupTitle;
  t.episode = it.episode;
  t.episodeOrder = it.episodeOrder;
  t.poster = it.poster;
  t.audioLang = it.audioLang;
  return t;
}

// ---------------------------------------------------------------- plans

ojson toJson(const DLEntry& e) {
  ojson j = ojson::object();
  j["remote"] = e.remote;
  j["local"] = e.local;
  return j;
}

DLEntry entryFromJson(const json& j) {
  if (!j.is_object()) throw DecodeError("entry is not an object");
  DLEntry e;
  e.remote = urlValue(Read::required(j, "remote"), "remote");
  e.local = Read::string(j, "local");
  if (!store::isLocalName(e.local)) throw DecodeError("unsafe local file name");
  return e;
}

ojson toJson(const DLPlan& p) {
  ojson j = ojson::object();
  j["playlistURL"] = p.playlistURL;
  j["localPlaylist"] = p.localPlaylist;
  ojson aux = ojson::array();
  for (const auto& e : p.aux) aux.push_back(toJson(e));
  j["aux"] = std::move(aux);
  ojson segs = ojson::array();
  for (const auto& e : p.segments) segs.push_back(toJson(e));
  j["segments"] = std::move(segs);
  j["duration"] = number(p.duration, "duration");
  return j;
}

DLPlan planFromJson(const json& j) {
  if (!j.is_object()) throw DecodeError("plan is not an object");
  DLPlan p;
  p.playlistURL = urlValue(Read::required(j, "playlistURL"), "playlistURL");
  p.localPlaylist = Read::string(j, "localPlaylist");
  for (const char* key : {"aux", "segments"}) {
    const json& arr = Read::array(j, key);
    auto& out = std::string_view(key) == "aux" ? p.aux : p.segments;
    out.reserve(arr.size());
    for (const auto& e : arr) out.push_back(entryFromJson(e));
  }
  p.duration = Read::number(j, "duration");
  return p;
}

// ---------------------------------------------------------------- files

std::string dumpStored(const ojson& j) {
  // "/" can only appear inside strings here, and no UTF-8 sequence holds the
  // byte 0x2F, so escaping every slash in the output is exact.
  std::string raw = j.dump(-1, ' ', false, ojson::error_handler_t::strict);
  std::string out;
  out.reserve(raw.size() + raw.size() / 16);
  for (char c : raw) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

std::string encodeIndex(const std::vector<DownloadItem>& items) {
  ojson arr = ojson::array();
  for (const auto& it : items) arr.push_back(toJson(it));
  return dumpStored(arr);
}

namespace {
// "index.json" and "plan.json" nest three levels deep (a list of records
// holding lists); a few more leave room for what later versions add. A text
// nested deeper is no store of ours and is refused before it is parsed.
constexpr int kStoredDepth = 8;

json parseStored(std::string_view bytes) { return Read::parse(bytes, kStoredDepth); }
}  // namespace

DecodedIndex decodeIndexElements(std::string_view bytes) {
  json j = parseStored(bytes);
  if (!j.is_array()) throw DecodeError("index is not an array");
  DecodedIndex out;
  out.items.reserve(j.size());
  // Where each id was first seen. Of two elements with one id the first is
  // kept: it stands nearer the front of the list, and every lookup by id
  // found it and never the other, which shares its folder.
  std::unordered_map<std::string, std::size_t> firstOf;
  const auto drop = [&out](std::size_t i, const std::string& why) {
    if (out.droppedCount++ < DecodedIndex::kNamedDrops) out.dropped.push_back("element " + std::to_string(i) + ": " + why);
  };
  for (std::size_t i = 0; i < j.size(); ++i) {
    try {
      DownloadItem item = itemFromJson(j[i]);
      const auto [at, fresh] = firstOf.emplace(item.id, i);
      if (!fresh) {
        drop(i, "id " + item.id + " repeats element " + std::to_string(at->second) + ", which is kept");
        continue;
      }
      out.items.push_back(std::move(item));
    } catch (const DecodeError& e) {
      drop(i, e.detail);
    }
  }
  return out;
}

std::vector<DownloadItem> decodeIndex(std::string_view bytes) {
  DecodedIndex d = decodeIndexElements(bytes);
  if (d.droppedCount > 0) throw DecodeError(d.dropped.front());
  return std::move(d.items);
}

std::string encodePlan(const DLPlan& plan) { return dumpStored(toJson(plan)); }

DLPlan decodePlan(std::string_view bytes) { return planFromJson(parseStored(bytes)); }

std::vector<std::string> playableFiles(const DLPlan& plan) {
  std::vector<std::string> names;
  names.reserve(1 + plan.aux.size() + plan.segments.size());
  names.emplace_back(store::kPlaylistFile);
  for (const auto& e : plan.aux) names.push_back(e.local);
  for (const auto& e : plan.segments) names.push_back(e.local);
  return names;
}
