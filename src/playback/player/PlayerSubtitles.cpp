// Subtitles in the player: the title's lines and settings loaded from the
// subtitle pipeline, the line shown for the playback time (with the title's
// delay and a short tail after each line), the subtitles button's title and
// menu, the quick on/off toggle, recognition requests, and the placement of
// the subtitle box over the picture (including a dragged place).
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "playback/player/PlayerVC.h"
#include "platform/Shared.h"
#include "platform/UserDefaults.h"
#include "playback/player/PlayerPrefs.h"
#include "store/LibraryStore.h"

namespace {

plat::UserDefaults& defaults() { return plat::UserDefaults::standard(); }

// A line stays on screen this long past its end.
constexpr double kTail = 0.3;

// The whole-number percentage of a fraction (truncated).
std::string pct(double p) {
  // A fraction that is not finite reads as 0, and the clamp keeps the conversion to an integer
  // within range. 0.427 gives 42%.
  double v = std::isfinite(p) ? std::clamp(p * 100, -1e9, 1e9) : 0;
  return std::to_string(static_cast<long long>(v)) + "%";
}

// The format must take exactly one double; a result longer than the buffer is cut off.
std::string fmt1(const char* f, double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// Menu and alert actions may outlive the player, so they hold it weakly and do nothing once it is
// gone. The player is locked for the length of the call, so it cannot vanish while f runs.
template <typename F>
std::function<void()> weakly(PlayerVC& vc, F f) {
  std::weak_ptr<PlayerVC> w = vc.weak_from_this();
  return [w, f] {
    if (auto s = w.lock()) f(*s);
  };
}

player::MenuAction item(std::string title, std::function<void()> run, bool checked = false) {
  player::MenuAction a;
  a.title = std::move(title);
  a.run = std::move(run);
  a.checked = checked;
  return a;
}
player::MenuAction disabled(std::string title, std::string subtitle = {}) {
  player::MenuAction a;
  a.title = std::move(title);
  a.subtitle = std::move(subtitle);
  a.disabled = true;
  // An empty function instead of none, so that calling run on a disabled row is harmless.
  a.run = [] {};
  return a;
}
player::MenuAction submenu(std::string title, std::vector<player::MenuAction> children) {
  player::MenuAction a;
  a.title = std::move(title);
  a.submenu = true;
  a.children = std::move(children);
  return a;
}

// An absent or unknown stage falls through to the queued label.
std::string stageLabel(const std::optional<std::string>& stage) {
  if (stage == "audio") return L("提取音频中", "Extracting audio");
  if (stage == "model") return L("加载语音模型中", "Loading speech model");
  if (stage == "asr") return L("识别对白中，请保持 Trovane 开着", "Transcribing; keep Trovane open");
  if (stage == "translate") return L("翻译中", "Translating");
  return L("排队中", "Queued");
}

}  // namespace

// ------------------------------------------------------------ loading

void PlayerExtras::reloadSubs() {
  // The pipeline may report back (and so reload) from inside a request made
  // here; such a reload runs once this one is done.
  if (reloading_) {
    // The running pass may already have read old values, so the nested request is only noted and
    // the loop below makes another full pass. Several requests during one pass lead to a single
    // repeat.
    reloadAgain_ = true;
    return;
  }
  reloading_ = true;
  do {
    reloadAgain_ = false;
    auto& subs = vc_.players().subtitles();
    const std::string id = vc_.item().id;
    auto lines = subs.lines(id);
    subLines_ = lines ? std::move(*lines) : std::vector<player::SubCue>{};
    subChineseAudio_ = !subs.showsChinese(subs.lang(id));
    subOff_ = subs.offset(id);
    if (!std::isfinite(subOff_)) subOff_ = 0;
    // The index belonged to the previous list, so the search for the current line starts over.
    subIdx_ = 0;
    long long mode = subs.displayMode();
    // A new title forgets which display mode Chinese was last requested for, so its own request
    // can go out.
    if (id != subsTitle_) {
      subsTitle_ = id;
      chineseAskedFor_.reset();
    }
    // Chinese is requested once per title and mode, not at every reload. The mode is noted before
    // the call because the call may lead back into reloadSubs, and the repeated pass must not ask
    // again.
    if (!subLines_.empty() && mode != 0 && !subs.hasChinese(id) && chineseAskedFor_ != mode) {
      chineseAskedFor_ = mode;
      subs.ensureChinese(id);
    }
    if (subLines_.empty()) subs.fetchSharedIfNeeded(id);

    // The status is read after the requests above, so that whatever they changed at once already
    // shows in the button.
    auto st = subs.status(id);
    auto modelProgress = subs.modelProgress();
    if (modelStartedHere_ && !modelProgress) {
      // The download this player started has ended: a failure is told here,
      // where it was asked for (success starts the title's recognition).
      modelStartedHere_ = false;
      if (auto e = subs.modelError()) vc_.showHUD(L("模型下载失败：", "Model download failed: ") + *e, 3);
    }
    // Without the model, a title's failure is only that it needs the model,
    // which the menu's first entry offers.
    bool failed = subs.modelError().has_value() || (subs.error(id).has_value() && subs.modelReady());
    // The status holds either a number, the progress as a fraction, or a named state. At most one
    // of the two pointers is set.
    const double* progress = st ? std::get_if<double>(&*st) : nullptr;
    const std::string* state = st ? std::get_if<std::string>(&*st) : nullptr;
    bool queued = state && *state == "queued";

    // The order is the priority: a model download at 0.42 shows as 42% even when the title has
    // lines, and a failure shows only when nothing is running or queued.
    if (modelProgress) {
      ccTitle_ = L("模型 ", "Model ") + pct(*modelProgress);
    } else if (progress) {
      ccTitle_ = L("字幕 ", "Subs ") + pct(*progress);
    } else if (queued) {
      ccTitle_ = L("字幕排队", "Subs queued");
    } else if (failed) {
      ccTitle_ = L("字幕 !", "Subs !");
    } else if (subs.addingChinese(id)) {
      ccTitle_ = L("中文翻译中", "Adding 中文");
    } else if (!subLines_.empty()) {
      // A stored mode outside 0 to 2 is pulled to the nearest one for the label, so 5 reads as
      // Chinese. Chinese audio is labelled EN in every mode.
      long long m = std::clamp(mode, 0LL, 2LL);
      std::string label = subChineseAudio_ || m == 0 ? "EN" : m == 1 ? L("中英", "中EN") : "中文";
      ccTitle_ = subs.showSubs() ? label + " ✓" : L(label + " 关", label + " off");
    } else {
      ccTitle_ = L("字幕", "Subs");
    }
    // When there are no lines to switch, or some work or failure to report, a click opens the
    // menu; otherwise it toggles the lines. toggleSubsQuick relies on the same flag.
    ccMenuOnClick_ = subLines_.empty() || progress || queued || modelProgress || failed;
    if (auto* s = vc_.screen()) s->setSubtitleButton(ccTitle_, ccMenuOnClick_);
    rebuildCCMenu();
    layoutSubs();
    // Applies the new lines, delay and on/off setting straight away instead of waiting for the
    // next time update.
    updateSub(vc_.currentTimeOr0());
  } while (reloadAgain_);
  reloading_ = false;
}

// ------------------------------------------------------------ the current line

void PlayerExtras::hideSub() {
  if (!subShown_) return;
  subShown_ = false;
  if (auto* s = vc_.screen()) s->setSubtitleVisible(false);
}

void PlayerExtras::updateSub(double t) {
  auto& subs = vc_.players().subtitles();
  // Subtitles turned off, an unusable time and an empty list all hide the box. Past this point
  // there is at least one line, which the index arithmetic below needs.
  if (!subs.showSubs() || !std::isfinite(t) || subLines_.empty()) {
    hideSub();
    return;
  }
  // The picture moved (first frame, new title, window change): follow it.
  player::RectF pic = pictureInView();
  // layoutSubs stores the rectangle it used in lastPicture_, so an unmoved picture costs only this
  // comparison.
  if (pic.x != lastPicture_.x || pic.y != lastPicture_.y || pic.width != lastPicture_.width ||
      pic.height != lastPicture_.height)
    layoutSubs();

  // A positive offset delays the lines: with 0.5, a line starting at 9.5 s appears at 10 s of
  // playback.
  double tp = t - subOff_;
  const std::size_t n = subLines_.size();
  // During normal playback the search goes on from the last index, which is cheap. After a seek
  // back, or when the index is past the list, it restarts at the first line. The lines must be
  // sorted by start time for this to work.
  if (subIdx_ >= n || subLines_[subIdx_].s > tp) subIdx_ = 0;
  while (subIdx_ + 1 < n && subLines_[subIdx_ + 1].s <= tp) ++subIdx_;
  const auto& cue = subLines_[subIdx_];
  // A line from 10 to 12 s stays until 12.3 s, unless the next one starts earlier: the index has
  // then moved on and the new line replaces it. Before the first line starts, the first comparison
  // fails and nothing shows.
  if (tp >= cue.s && tp < cue.e + kTail) {
    std::string text = subs.text(cue, subs.displayMode(), subChineseAudio_);
    if (!text.empty()) {
      auto* s = vc_.screen();
      // The text is handed over and laid out only when it changes, not on every update. subText_
      // must be set before layoutSubs, which measures it.
      if (text != subText_) {
        subText_ = text;
        if (s) s->setSubtitleText(subText_);
        layoutSubs();
      }
      if (!subShown_) {
        subShown_ = true;
        if (s) s->setSubtitleVisible(true);
      }
      return;
    }
  }
  // Reached in a gap between lines, and also when the line has no text in the chosen mode.
  hideSub();
}

// ------------------------------------------------------------ placement

player::RectF PlayerExtras::pictureInView() const {
  auto* s = vc_.screen();
  if (!s) return {};
  player::SizeF view = s->viewSize();
  auto r = vc_.player().pictureRect();
  // The negated comparisons also catch NaN, so the divisions below have a positive divisor. The
  // empty rectangle means the picture's place is unknown.
  if (!r || !(r->surfaceWidth > 0) || !(r->surfaceHeight > 0)) return {};
  // Converts from the engine's surface to view units: on a surface 1920 wide in a view 960 wide, x
  // = 240 becomes 120.
  double sx = view.width / r->surfaceWidth, sy = view.height / r->surfaceHeight;
  return {r->x * sx, r->y * sy, r->width * sx, r->height * sy};
}

void PlayerExtras::layoutSubs() {
  auto* s = vc_.screen();
  if (!s || !vc_.viewIsLoaded()) return;
  auto& subs = vc_.players().subtitles();
  player::SubtitleLayoutInput in;
  in.view = s->viewSize();
  in.picture = pictureInView();
  // Remembered so that updateSub can tell when the picture has moved since this layout.
  lastPicture_ = in.picture;
  in.sizeScale = subs.sizeScale();
  in.position = subs.position();
  // Read afresh at every layout, so a drag that stores a place, or a menu choice that removes it,
  // takes effect with the next call.
  in.dragged = player::storedSubtitlePosition(defaults().object(player::prefs::kSubtitlePosition.key));
  std::string text = subText_;
  subLayout_ = player::layoutSubtitle(
      in, [s, text](double font, double width) { return s->measureSubtitle(text, font, width); });
  s->setSubtitleLayout(subLayout_);
}

void PlayerExtras::dragSubtitle(player::PointF translation) {
  auto* s = vc_.screen();
  if (!s) return;
  // The same view and picture rectangle that layoutSubs uses, so the stored fractions refer to the
  // area as it is now.
  player::RectF b = player::subtitleDragBounds(s->viewSize(), pictureInView());
  // An area without width or height has no meaningful fractions, so the last stored place stays.
  if (!(b.width > 0) || !(b.height > 0)) return;
  // The translation counts from where the drag began, not from the previous call, so it is added
  // to the start point each time.
  player::PointF c{subDragStart_.x + translation.x, subDragStart_.y + translation.y};
  player::PointF f = player::subtitleDragFraction(c, b);
  player::prefs::kSubtitlePosition.set(defaults(), {f.x, f.y});
  layoutSubs();
}

// ------------------------------------------------------------ the menu

player::MenuSpec PlayerExtras::timingMenu() {
  auto& subs = vc_.players().subtitles();
  double off = subs.offset(vc_.item().id);
  // The sign is always printed for a nonzero offset, as in +0.5 or -2.0, since it tells later from
  // earlier.
  std::string now = off == 0 ? L("0 秒", "0 s") : L(fmt1("%+.1f", off) + " 秒", fmt1("%+.1f", off) + " s");
  player::MenuSpec m{L("字幕时间微调（现在 " + now + "）", "Timing (now " + now + ")"), {}};
  struct Step {
    std::string title;
    double step;
  };
  // Negative steps show the lines earlier. A step of 0 is the reset entry and sets the offset to 0
  // instead of adding nothing.
  const Step steps[] = {{L("字幕提前 0.5 秒", "Earlier 0.5 s"), -0.5},
                        {L("字幕延后 0.5 秒", "Later 0.5 s"), 0.5},
                        {L("字幕提前 2 秒", "Earlier 2 s"), -2},
                        {L("字幕延后 2 秒", "Later 2 s"), 2},
                        {L("复原", "Reset"), 0}};
  for (const auto& st : steps) {
    double step = st.step;
    auto a = item(st.title, weakly(vc_, [step](PlayerVC& vc) {
                    auto& subs = vc.players().subtitles();
                    const std::string id = vc.item().id;
                    // The offset is read at the click, not when the menu was built, so repeated
                    // clicks in the open menu add up: two of -0.5 make -1.0.
                    double next = step == 0 ? 0 : subs.offset(id) + step;
                    subs.setOffset(id, next);
                    vc.extras().reloadSubs();
                    // Read back after storing, so the message tells the offset now in force, not
                    // the one asked for.
                    double d = subs.offset(id);
                    std::string n = fmt1("%.1f", std::fabs(d));
                    if (d < 0)
                      vc.showHUD(L("字幕提前 " + n + " 秒", "Subtitles " + n + " s earlier"), 1.2);
                    else if (d > 0)
                      vc.showHUD(L("字幕延后 " + n + " 秒", "Subtitles " + n + " s later"), 1.2);
                    else
                      vc.showHUD(L("字幕时间已复原", "Subtitle timing reset"), 1.2);
                  }));
    // The menu stays open so that the timing can be adjusted in several clicks while watching.
    a.keepsOpen = true;
    m.actions.push_back(std::move(a));
  }
  return m;
}

void PlayerExtras::rebuildCCMenu() {
  auto& subs = vc_.players().subtitles();
  const player::Title& it = vc_.item();
  const std::string id = it.id;
  auto lines = subs.lines(id);
  std::size_t n = lines ? lines->size() : 0;
  player::MenuSpec m{L("字幕（AI 生成）", "Subtitles (AI)"), {}};

  // Speech model: download, regenerate, or its progress.
  auto regenerate = weakly(vc_, [](PlayerVC& vc) {
    const player::Title& i = vc.item();
    // Automatic language means forgetting the speech language kept for the group, or for the title
    // if it has none, before recognition is requested without one.
    defaults().remove(store::speechLanguageKey(i.group ? *i.group : i.id));
    vc.extras().requestWhisperSubs(std::nullopt);
  });
  if (auto mp = subs.modelProgress()) {
    m.actions.push_back(disabled(L("模型下载/准备中", "Downloading / preparing model") + " · " + pct(*mp)));
  } else if (!subs.modelReady()) {
    // The same action serves both entries: without the model, requestWhisperSubs asks about the
    // download instead of queueing.
    m.actions.push_back(item(L("下载 Whisper 高精度模型 · 约626MB", "Download Whisper model · ~626 MB"), regenerate));
  } else {
    m.actions.push_back(
        item(L("Whisper 高精度重新生成（自动语言）", "Regenerate with Whisper (auto language)"), regenerate));
  }
  // The newest outcome, once, naming its step (the manager clears the
  // model's error once a later recognition has ended). Without the model a
  // title's failure only says that it needs the model: the entry above.
  auto titleError = subs.modelReady() ? subs.error(id) : std::nullopt;
  if (auto e = subs.modelError())
    m.actions.push_back(disabled(L("模型下载失败：", "Model download failed: ") + *e));
  else if (titleError)
    m.actions.push_back(disabled(L("识别失败：", "Recognition failed: ") + *titleError));

  auto st = subs.status(id);
  const double* progress = st ? std::get_if<double>(&*st) : nullptr;
  // While lines are being generated, the progress row takes the place of the display settings,
  // even if older lines exist.
  if (progress) {
    m.actions.push_back(disabled(L("正在生成字幕… ", "Generating subtitles… ") + pct(*progress),
                                 stageLabel(subs.stage(id))));
  } else if (n > 0) {
    m.actions.push_back(item(L("显示字幕", "Show subtitles"), weakly(vc_, [](PlayerVC& vc) {
                               auto& s = vc.players().subtitles();
                               s.setShowSubs(!s.showSubs());
                               vc.extras().reloadSubs();
                             }),
                             subs.showSubs()));

    std::vector<player::MenuAction> modes;
    if (subChineseAudio_)
      modes.push_back(disabled(L("中文/粤语片只显示英文", "Chinese-audio film: English only"),
                               L("画面已有中文字幕", "The picture already has Chinese subtitles")));
    const std::pair<std::string, long long> modeRows[] = {
        {L("英文", "English"), 0}, {L("中英双语", "Chinese + English"), 1}, {L("中文", "Chinese"), 2}};
    for (const auto& [title, mode] : modeRows) {
      // A plain copy for the action to hold: the loop's names refer to a local array, and
      // structured bindings cannot be captured in a lambda before C++20.
      long long md = mode;
      modes.push_back(item(title, weakly(vc_, [md](PlayerVC& vc) {
                             auto& s = vc.players().subtitles();
                             s.setDisplayMode(md);
                             // Tells the user why Chinese is not there yet. The request itself is
                             // made by reloadSubs, which finds the new mode without a translation.
                             if (md != 0 && !s.hasChinese(vc.item().id))
                               vc.showHUD(L("正在加入中文翻译…", "Adding Chinese translation…"), 1.5);
                             vc.extras().reloadSubs();
                           }),
                           subs.displayMode() == mode));
    }
    m.actions.push_back(submenu(L("字幕语言", "Subtitle language"), std::move(modes)));

    std::vector<player::MenuAction> places;
    const std::pair<std::string, long long> placeRows[] = {
        {L("中文字幕上方", "Above Chinese subtitles"), 0}, {L("画面顶部", "Top of picture"), 1}};
    for (const auto& [title, pos] : placeRows) {
      long long p = pos;
      places.push_back(item(title, weakly(vc_, [p](PlayerVC& vc) {
                              // Choosing a fixed place discards the dragged one, so the layout
                              // that follows gets the chosen position without it.
                              player::prefs::kSubtitlePosition.remove(defaults());
                              vc.players().subtitles().setPosition(p);
                              vc.extras().layoutSubs();
                              // layoutSubs does not touch the menu, so it is rebuilt here to move
                              // the check mark.
                              vc.extras().rebuildCCMenu();
                            }),
                            subs.position() == pos));
    }
    m.actions.push_back(submenu(L("字幕位置", "Subtitle position"), std::move(places)));

    std::vector<player::MenuAction> sizes;
    const std::pair<std::string, long long> sizeRows[] = {
        {L("小", "Small"), 0}, {L("中", "Medium"), 1}, {L("大", "Large"), 2}};
    for (const auto& [title, level] : sizeRows) {
      long long lv = level;
      sizes.push_back(item(title, weakly(vc_, [lv](PlayerVC& vc) {
                             vc.players().subtitles().setSizeLevel(lv);
                             vc.extras().layoutSubs();
                           }),
                           subs.sizeLevel() == level));
    }
    m.actions.push_back(submenu(L("字号", "Text size"), std::move(sizes)));

    player::MenuSpec timing = timingMenu();
    m.actions.push_back(submenu(timing.title, std::move(timing.actions)));
  }

  // Recognition in a named audio language.
  std::optional<std::string> marked;
  // A language is checked only when there are lines: the one recorded for them, or else a guess
  // from the title. With no lines marked stays empty and matches no code.
  if (n > 0) {
    marked = subs.lang(id);
    if (!marked) marked = subs.guessLang(it);
  }
  std::vector<player::MenuAction> langs;
  for (const auto& lang : subs.languages()) {
    std::string code = lang.code, name = lang.name;
    langs.push_back(item(name, weakly(vc_, [code, name](PlayerVC& vc) {
                           vc.extras().requestWhisperSubs(code);
                           vc.showHUD(L("按" + name + "重新生成字幕…", "Regenerating from " + name + " audio…"), 2);
                         }),
                         marked == code));
  }
  m.actions.push_back(submenu(
      n > 0 ? L("识别错了？换对白语言重新生成", "Wrong language? Regenerate from…")
            : L("对白是其他语言", "Audio is another language"),
      std::move(langs)));

  ccMenu_ = std::move(m);
  if (auto* s = vc_.screen()) s->setSubtitleMenu(ccMenu_);
}

void PlayerExtras::requestWhisperSubs(const std::optional<std::string>& language) {
  auto& subs = vc_.players().subtitles();
  if (subs.modelReady()) {
    // With the model present, recognition is queued directly and the download question below is
    // skipped.
    subs.enqueue(vc_.item().id, language, true);
    vc_.showHUD(L("高精度识别已排队，旧字幕保留至完成",
                  "High-accuracy recognition queued; existing subtitles kept until complete"),
                2);
    return;
  }
  player::Alert a;
  a.title = L("下载高精度语音模型", "Download high-accuracy speech model");
  a.message = modelQuestion(subs.autoGenerate());
  a.cancel = L("取消", "Cancel");
  a.confirm = L("下载并生成", "Download and generate");
  // The title shown when the user confirms.
  a.confirmed = weakly(vc_, [language](PlayerVC& vc) {
    // Set before prepareModel, which may report back at once: reloadSubs tells a failed download
    // in a message only when this flag is up.
    vc.extras().modelStartedHere_ = true;
    vc.players().subtitles().prepareModel(vc.item().id, language);
  });
  vc_.ask(std::move(a));
}

void PlayerExtras::subtitlesKey() {
  // With nothing to switch, the key explains what is missing or under way instead of doing
  // nothing.
  if (subLines_.empty()) {
    vc_.showHUD(noSubtitlesNote(), 3);
    return;
  }
  // The key has no menu to open: it turns the lines on or off whatever the
  // button's click does.
  flipSubtitles();
}

std::string PlayerExtras::noSubtitlesNote() const {
  auto& subs = vc_.players().subtitles();
  auto st = subs.status(vc_.item().id);
  const double* progress = st ? std::get_if<double>(&*st) : nullptr;
  const std::string* state = st ? std::get_if<std::string>(&*st) : nullptr;
  // The title's own state comes first, then the model: lines in progress, queued, model
  // downloading, model ready but unused, and last no model at all.
  if (progress) return L("字幕生成中… ", "Subtitles are being made… ") + pct(*progress);
  if (state && *state == "queued") return L("字幕排队中，轮到时会生成", "Subtitles are queued and made in turn");
  if (auto mp = subs.modelProgress())
    return L("语音模型下载中 " + pct(*mp) + "，完成后生成字幕",
             "The speech model is downloading (" + pct(*mp) + "); subtitles follow");
  if (subs.modelReady())
    return L("还没有字幕：在「字幕」菜单里选「Whisper 高精度重新生成」",
             "No subtitles yet: in the Subs menu, choose Regenerate with Whisper");
  return L("还没有字幕：在「字幕」菜单里选「下载 Whisper 高精度模型」（约 626MB），即可在本机生成",
           "No subtitles yet: in the Subs menu, choose Download Whisper model (about 626 MB) to make them on "
           "this computer");
}

std::string PlayerExtras::modelQuestion(bool autoGenerate) {
  return L("Whisper large-v3 Turbo 语音模型约 626MB，另需缓存空间。下载时请让 Trovane 开着；中途关掉的话，"
           "下次下载会从停下的地方继续。音频只在本机处理，不上传；首次准备可能需要几分钟。" +
               std::string(autoGenerate ? "完成后为这部片生成字幕，再为其他已下载的影片生成。"
                                        : "完成后为这部片生成字幕。"),
           "The Whisper large-v3 Turbo speech model is about 626 MB, plus room for its cache. Keep Trovane open "
           "while it downloads; if it closes first, the next download goes on from where this one stopped. The "
           "sound is processed on this computer and never sent anywhere; the first preparation can take several "
           "minutes. " +
               std::string(autoGenerate ? "Then subtitles are made for this title, and then for your other "
                                          "downloaded titles."
                                        : "Then subtitles are made for this title."));
}

void PlayerExtras::toggleSubsQuick() {
  // Where a click is meant to open the menu, the quick toggle does nothing. subtitlesKey goes past
  // this check and flips the lines as long as there are some.
  if (ccMenuOnClick_ || subLines_.empty()) return;
  flipSubtitles();
}

void PlayerExtras::flipSubtitles() {
  auto& subs = vc_.players().subtitles();
  subs.setShowSubs(!subs.showSubs());
  // Refreshes the button's title and the menu, and shows or hides the current line for the new
  // setting.
  reloadSubs();
  // The flag has to be read before it is set below. The first flip adds the hint and stays for 2.5
  // s so that it can be read; later ones show for 1 s.
  bool firstTime = !player::prefs::kLongPressTipShown.get(defaults());
  std::string hint = firstTime ? L("\n按住字幕按钮不放可调字号、时间、位置",
                                 "\nClick and hold the subtitle button for size, timing, position")
                               : std::string();
  player::prefs::kLongPressTipShown.set(defaults(), true);
  vc_.showHUD((subs.showSubs() ? L("字幕：开", "Subtitles: on") : L("字幕：关", "Subtitles: off")) + hint,
              firstTime ? 2.5 : 1.0);
}
