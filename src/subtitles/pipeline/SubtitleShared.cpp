// The subtitle manager's side of the shared-subtitles service and of the
// diagnostics: look-up and storing of a shared file, the offer of an
// engine-made one, and the diagnostics line of every logged step.
#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include "platform/Files.h"
#include "platform/Shared.h"
#include "store/StoreNames.h"
#include "subtitles/records/SubBilingual.h"
#include "subtitles/records/SubText.h"
#include "subtitles/sharing/SubsService.h"
#include "subtitles/pipeline/SubtitleManager.h"
#include "subtitles/translation/Translator.h"

namespace {

// Both ends are shut out by the strict comparisons below: a title of exactly 30 seconds is neither
// looked up nor offered, and one of exactly 21600 seconds (six hours) is not offered. The upper
// bound applies to offers only.
constexpr double kMinSharedDuration = 30;
constexpr double kMaxOfferDuration = 21600;
constexpr double kDurationTolerance = 3.0;
constexpr std::size_t kOfferChars = 400;

// `n` counts graphemes, not bytes, so a cut never splits a multi-byte character.
std::string firstChars(std::string_view s, std::size_t n) {
  if (s.size() <= n) {
    // At most n bytes means at most n characters.
    return std::string(s);
  }
  // The byte count alone cannot decide here: 300 Chinese characters of three bytes each are 900
  // bytes, yet within a limit of 400 characters, and come back whole.
  auto c = subtext::graphemes(s);
  if (c.size() <= n) return std::string(s);
  return subtext::join(c, 0, n);
}

// Whole seconds, cut toward zero; a value beyond the integer range is written
// without its fraction.
std::string wholeSeconds(double d) {
  // The bound lies just under the largest `long long` (about 9.22e18), because casting a larger
  // double is undefined. NaN and infinity fail the comparison too and go to `snprintf`.
  if (std::fabs(d) < 9.0e18) return std::to_string(static_cast<long long>(d));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", std::trunc(d));
  return buf;
}

// Only such page addresses have a shared-subtitles address.
bool startsWithHttp(const std::string& pageURL) { return pageURL.rfind("http", 0) == 0; }

// 1.23456 becomes 1234.56, then 1235, then 1.235.
double roundMillis(double v) { return std::round(v * 1000) / 1000; }

std::string orQuestion(const char* s) { return *s ? std::string(s) : std::string("?"); }

std::string osVersion() {
  struct utsname u {};
  if (uname(&u) != 0) return "Linux";
  return std::string(u.sysname) + " " + u.release;
}

// A line's times fitted to a title of `duration` seconds: cut to the title;
// nothing when they are not finite, the line ends before it starts or it lies
// wholly outside the title (a player would show it never, or at a wrong time).
std::optional<std::pair<double, double>> fitToTitle(double s, double e, double duration) {
  // The finite test is needed beside the order test, since any comparison with NaN is false and
  // would let it through. A line with `e == s` is kept.
  if (!std::isfinite(s) || !std::isfinite(e) || e < s) return std::nullopt;
  if (e <= 0 || s >= duration) return std::nullopt;
  // With a duration of 100, a line at -2 to 5 becomes 0 to 5 and one at 98 to 104 becomes 98 to
  // 100; one starting at 100 was already refused.
  return std::make_pair(std::max(s, 0.0), std::min(e, duration));
}

}  // namespace

// Only the pointers are kept, so both objects must outlive their use here. Either may be null: the
// methods below test for that.
void SubtitleManager::setNetwork(Translator* translator, SubsService* service) {
  translator_ = translator;
  service_ = service;
}

// ---- Look-up ----------------------------------------------------------------------

void SubtitleManager::fetchShared(const std::string& id, std::function<void(bool)> done) {
  auto fail = [&] {
    // `done` is copied into the posted task, because the task can run after this call has returned
    // and its locals are gone.
    plat::MainExecutor::main().post([done] {
      if (done) done(false);
    });
  };
  if (!service_) {
    diag(id, "no shared-subtitles client: no shared file");
    return fail();
  }
  std::optional<SubItem> item = itemLookup_ ? itemLookup_(id) : std::nullopt;
  // Written as a negated "greater than" so that a NaN duration is refused as well.
  if (!item || !(item->duration > kMinSharedDuration) || !folder(id)) return fail();
  if (!startsWithHttp(item->pageURL)) return fail();
  const double local = item->duration;
  // The weak pointer tells whether the manager's `epoch_` token still exists. Once it is gone, the
  // reply is dropped before `this` is touched, and `done` is not called.
  service_->lookup(item->pageURL, [this, life = std::weak_ptr<int>(epoch_), id, local,
                                   done](std::optional<SubBilingual::SharedFile> shared) {
    if (life.expired()) return;
    auto finish = [&](bool ok) {
      if (done) done(ok);
    };
    if (!shared) return finish(false);
    // A difference of exactly 3 seconds passes: 1203 against 1200 is accepted, 1203.5 is not.
    if (std::fabs(shared->dur - local) > kDurationTolerance) {
      diag(id, "shared subs skipped: dur " + wholeSeconds(shared->dur) + " vs local " + wholeSeconds(local));
      return finish(false);
    }
    SubFile file;
    file.version = 2;
    file.lang = shared->lang;
    file.engine = shared->engine;
    // `upload` turns away files with this mark, so a fetched file is not offered back to the
    // service.
    file.shared = true;
    file.lines.reserve(shared->lines.size());
    std::size_t dropped = 0;
    for (const auto& l : shared->lines) {
      // Lines are fitted to the local duration, not the shared one: with 602 shared and 600 local,
      // a line at 599 to 601.5 ends at 600 and one starting at 600.5 is dropped.
      const auto times = fitToTitle(l.s, l.e, local);
      if (!times) {
        ++dropped;
        continue;
      }
      SubLine line;
      line.s = times->first;
      line.e = times->second;
      line.t = l.t.value_or("");
      line.en = l.en;
      if (l.zh && !l.zh->empty()) line.zh = l.zh;
      file.lines.push_back(std::move(line));
    }
    if (dropped > 0)
      DebugHooks::log("subs " + id + " shared subs: dropped " + std::to_string(dropped) +
                      " lines outside the title or ending before they start");
    if (file.lines.empty()) return finish(false);
    // The folder is asked for again because it may have gone while the look-up was running.
    auto dir = folder(id);
    std::string bytes;
    try {
      bytes = encodeSubFile(file);
    } catch (const std::exception&) {
      return finish(false);
    }
    // The write comes before any clearing, so a failed one leaves the partial file, the cache
    // entry and the recorded error as they were.
    if (!dir || !plat::writeAtomic(*dir / kSubFileName, bytes)) return finish(false);
    std::error_code ec;
    std::filesystem::remove(*dir / store::kPartialSubtitlesFile, ec);
    cache_.erase(id);
    errors_.erase(id);
    diag(id, "shared subs used lines=" + std::to_string(file.lines.size()) + " engine=" + shared->engine);
    notify();
    finish(true);
  });
}

void SubtitleManager::fetchSharedIfNeeded(const std::string& id) {
  if (has(id)) return;
  if (sharedTried_.count(id)) return;
  std::optional<SubItem> item = itemLookup_ ? itemLookup_(id) : std::nullopt;
  if (!item || !item->done) return;
  // Marked only once the item is known and done, so a call made too early does not use up the
  // attempt. The mark stays when the fetch fails.
  sharedTried_.insert(id);
  fetchShared(id, nullptr);
}

// ---- Offer -----------------------------------------------------------------------

void SubtitleManager::upload(const std::string& id, const SubFile& file) {
  if (file.shared == true) return;
  if (!file.engine || *file.engine != kSpeechEngineTag) return;
  if (file.lines.size() <= 4) return;
  std::optional<SubItem> item = itemLookup_ ? itemLookup_(id) : std::nullopt;
  if (!item || !(item->duration > kMinSharedDuration && item->duration < kMaxOfferDuration)) return;
  if (!startsWithHttp(item->pageURL)) return;
  // This goes by the id, not by the lines of `file`.
  if (!hasChinese(id)) return;
  if (!service_) return;
  SubBilingual::SharedFile shared;
  shared.v = 1;
  shared.lang = file.lang;
  shared.engine = *file.engine;
  shared.dur = item->duration;
  shared.lines.reserve(file.lines.size());
  for (const SubLine& l : file.lines) {
    SubBilingual::SharedLine s;
    s.s = roundMillis(l.s);
    s.e = roundMillis(l.e);
    s.t = firstChars(l.t, kOfferChars);
    s.en = firstChars(l.en.value_or(""), kOfferChars);
    // A missing translation is sent as an empty string; `fetchShared` turns an empty `zh` back
    // into an unset one.
    s.zh = firstChars(l.zh.value_or(""), kOfferChars);
    shared.lines.push_back(std::move(s));
  }
  // The status is only logged; a failed offer is not repeated here.
  service_->offer(item->pageURL, shared, [this, life = std::weak_ptr<int>(epoch_), id](long status) {
    if (life.expired()) return;
    diag(id, "shared upload HTTP " + std::to_string(status));
  });
}

// ---- Diagnostics -------------------------------------------------------------------

const std::string& SubtitleManager::modelId() {
  // Worked out on the first call and kept, so the returned reference stays valid.
  static const std::string id = [] {
    struct utsname u {};
    return uname(&u) == 0 ? std::string(u.machine) : std::string("?");
  }();
  return id;
}

nlohmann::json SubtitleManager::diagRecord(const std::string& id, const std::string& message) {
  // The record carries only the first 8 characters of the id, while the local log line in `diag`
  // has it whole.
  return {{"id", firstChars(id, 8)},
          {"msg", firstChars(message, 2000)},
          {"ios", osVersion()},
          {"model", modelId()},
          {"app", orQuestion(plat::appVersion().c_str()) + "(" + orQuestion(plat::appBuild().c_str()) + ")"},
          {"lang", appIsChinese() ? "zh" : "en"}};
}

void SubtitleManager::diag(const std::string& id, const std::string& message) {
  DebugHooks::log("subs " + id + " " + message);
  if (service_) service_->postDiag(diagRecord(id, message));
}

// ---- Translation self-test -------------------------------------------------------

void SubtitleManager::runTranslateTest() {
  if (!translator_) {
    diag("test", "translate test failed: no translator");
    return;
  }
  translator_->toEnglish(
      {"你怎么还在这里", "师父说今晚不能出门", "这件事你别管了"}, SubLang::zh,
      [this, life = std::weak_ptr<int>(epoch_)](const std::string& m) {
        if (life.expired()) return;
        diag("test", m);
      },
      [](double) {},
      [this, life = std::weak_ptr<int>(epoch_)](plat::Outcome<std::vector<std::string>> o) {
        if (life.expired()) return;
        if (!o.ok()) return diag("test", "translate test failed: " + o.message());
        std::string joined;
        // The separator goes before each entry but the first, giving "a | b | c".
        for (std::size_t i = 0; i < o.value().size(); ++i) joined += (i ? " | " : "") + o.value()[i];
        diag("test", "translate test ok: " + joined);
      });
}
