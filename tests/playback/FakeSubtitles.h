// The subtitle pipeline as the player sees it, as tables a test fills in.
#pragma once

#include <cmath>
#include <functional>
#include <utility>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "playback/player/SubtitlePort.h"

namespace testsupport {

// The subtitle pipeline as a table the test fills in.
struct FakeSubtitles final : player::SubtitlePort {
  bool show = true;
  // Setters store these as given, with no clamping, so a test reads back exactly what the player
  // set.
  long long mode = 0, pos = 0, size = 1;
  std::map<std::string, double> offsets;
  std::map<std::string, std::vector<player::SubCue>> files;
  std::map<std::string, std::string> langs;
  // These sets answer hasChinese and addingChinese. ensureChinese changes neither, so a test that
  // wants the Chinese lines to arrive adds the id itself, for instance from onEnsureChinese.
  std::set<std::string> chineseDone, adding;
  std::map<std::string, player::SubStatus> statuses;
  std::map<std::string, std::string> stages, errors;
  bool ready = false;
  std::optional<double> modelProg;
  std::optional<std::string> modelErr;
  bool autoGen = true;
  // Requests in the order they came, one string each; setters and queries leave no entry.
  std::vector<std::string> calls;

  bool showSubs() const override { return show; }
  void setShowSubs(bool on) override { show = on; }
  long long displayMode() const override { return mode; }
  void setDisplayMode(long long m) override { mode = m; }
  long long position() const override { return pos; }
  void setPosition(long long p) override { pos = p; }
  long long sizeLevel() const override { return size; }
  void setSizeLevel(long long s) override { size = s; }
  // A level other than 0 and 2 gives the neutral 1.0, out-of-range ones included.
  double sizeScale() const override { return size == 0 ? 0.8 : size == 2 ? 1.3 : 1.0; }
  double offset(const std::string& id) const override {
    auto it = offsets.find(id);
    return it == offsets.end() ? 0 : it->second;
  }
  // Kept to a tenth of a second: 0.26 becomes 2.6, rounds to 3 and is stored as 0.3. Values a test
  // puts straight into the map are not rounded.
  void setOffset(const std::string& id, double s) override { offsets[id] = std::round(s * 10) / 10; }
  // An id without an entry gives nullopt, while an entry with no cues gives an empty list, so a
  // test can tell "no file" from "file without lines".
  std::optional<std::vector<player::SubCue>> lines(const std::string& id) override {
    auto it = files.find(id);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> lang(const std::string& id) const override {
    auto it = langs.find(id);
    if (it == langs.end()) return std::nullopt;
    return it->second;
  }
  // An unset language differs from both strings, so it counts as one that shows Chinese.
  bool showsChinese(const std::optional<std::string>& l) const override { return l != "zh" && l != "yue"; }
  // Mode 0 English, 1 Chinese over English, 2 Chinese; English only for Chinese audio.
  std::string text(const player::SubCue& c, long long m, bool chineseAudio) const override {
    // A missing text and an empty one are treated alike from here on. With only English "Hi",
    // modes 1 and 2 both give "Hi"; with only Chinese, mode 1 gives it without a stray line break.
    // Any mode besides 0 and 1 acts as 2.
    std::string en = c.en.value_or(""), zh = c.zh.value_or("");
    if (chineseAudio || m == 0) return en;
    if (m == 1) return zh.empty() ? en : en.empty() ? zh : zh + "\n" + en;
    return zh.empty() ? en : zh;
  }
  bool hasChinese(const std::string& id) override { return chineseDone.count(id) > 0; }
  std::function<void()> onEnsureChinese;  // runs inside ensureChinese (a report back, say)
  void ensureChinese(const std::string& id) override {
    calls.push_back("ensureChinese " + id);
    // The hook is emptied before it runs, so it fires once and may call ensureChinese again
    // without recursing. It may also install a new hook for the next call.
    if (auto f = std::exchange(onEnsureChinese, nullptr)) f();
  }
  bool addingChinese(const std::string& id) const override { return adding.count(id) > 0; }
  void fetchSharedIfNeeded(const std::string& id) override { calls.push_back("fetchShared " + id); }
  std::optional<player::SubStatus> status(const std::string& id) const override {
    auto it = statuses.find(id);
    if (it == statuses.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> stage(const std::string& id) const override {
    auto it = stages.find(id);
    if (it == stages.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> error(const std::string& id) const override {
    auto it = errors.find(id);
    if (it == errors.end()) return std::nullopt;
    return it->second;
  }
  bool modelReady() const override { return ready; }
  std::optional<double> modelProgress() const override { return modelProg; }
  std::optional<std::string> modelError() const override { return modelErr; }
  std::vector<player::SubLanguage> languages() const override {
    return {{"zh", "Mandarin"}, {"yue", "Cantonese"}, {"en", "English"}, {"ko", "Korean"}, {"ja", "Japanese"}};
  }
  std::optional<std::string> guessLang(const player::Title&) const override { return "ko"; }
  void enqueue(const std::string& id, const std::optional<std::string>& l, bool force) override {
    // Gives "enqueue a1 ko forced", or "enqueue a1 -" when no language is set and force is off.
    // Tests compare the strings, so the format must stay.
    calls.push_back("enqueue " + id + " " + l.value_or("-") + (force ? " forced" : ""));
  }
  void prepareModel(const std::string& id, const std::optional<std::string>& l) override {
    calls.push_back("prepareModel " + id + " " + l.value_or("-"));
  }
  bool autoGenerate() const override { return autoGen; }
};

// An empty zh leaves the cue's Chinese unset, while en is set even when empty.
inline player::SubCue cue(double s, double e, std::string en, std::string zh = {}) {
  player::SubCue c;
  c.s = s;
  c.e = e;
  c.en = std::move(en);
  if (!zh.empty()) c.zh = std::move(zh);
  return c;
}

}  // namespace testsupport
