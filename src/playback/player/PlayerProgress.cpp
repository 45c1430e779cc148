// The player's position memory and series rules: saved positions, intro/outro marks and their menu, skips, next episode.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "playback/player/PlayerPrefs.h"
#include "playback/player/PlayerVC.h"
#include "platform/Shared.h"
#include "platform/UserDefaults.h"
#include "store/LibraryStore.h"

namespace {

plat::UserDefaults& defaults() { return plat::UserDefaults::standard(); }
plat::MainExecutor& mainq() { return plat::MainExecutor::main(); }

}  // namespace

// ------------------------------------------------------------ position memory

void PlayerVC::tick(std::optional<double> force) {
  // A given force stands in for the engine's clock. While the user scrubs, seekValue_ belongs to
  // the drag and the shown time follows it: at 0.25 of a 2400 s title the label tells 600 s,
  // whatever t is.
  double t = force ? *force : currentTimeOr0();
  double d = titleDuration();
  if (!scrubbing_ && d > 0) seekValue_ = std::clamp(t / d, 0.0, 1.0);
  double shown = scrubbing_ ? seekValue_ * d : t;
  screen_->setSeek(scrubbing_ || d <= 0 ? NAN : seekValue_, fmtTime(shown) + " / " + fmtTime(d));
  screen_->setTimes(scrubbing_ ? std::nullopt : std::optional<std::string>(fmtTime(t)), fmtTime(d));

  auto now = mainq().clock().now();
  // The first tick saves at once, later ones when more than 5 s have passed. The stamp moves on
  // even if savePosition returns without writing.
  if (!lastSaveSet_ || now - lastSave_ > std::chrono::seconds(5)) {
    lastSave_ = now;
    lastSaveSet_ = true;
    savePosition();
  }

  double o = skipOutro();
  // The outro length is looked up for item_, while finishAndNext marks playing_ as watched, so
  // both must be the same title here.
  bool sameTitle = playing_ && playing_->id == item_.id;
  // With a 90 s outro in a 2400 s title this fires from 2310 s on, and the title has to be longer
  // than 150 s. The flag goes up before the finish starts, so the ticks that follow do not start
  // it again.
  if (sameTitle && o > 1 && d > 60 + o && !scrubbing_ && !outroFired_ &&
      player_->timeControlStatus() == media::TimeControl::playing && t >= d - o) {
    outroFired_ = true;
    finishAndNext("outro");
  }
  // Seeking back well before the outro arms it again: in the example above, below 2305 s. The 5 s
  // margin keeps small movements around the mark from firing it twice, and a pending switch to the
  // next episode blocks this.
  if (outroFired_ && d > 0 && t < d - std::max(2.0, o) - 5 && nextWork_ == 0) outroFired_ = false;
}

void PlayerVC::savePosition() {
  auto ci = player_->currentItem();
  if (!ci || !playing_) return;
  // A finished title keeps what its finish recorded (watched, no position),
  // also where the outro left it, until a seek or Play takes it up again.
  if (finish_ != Finish::none) return;
  double t = currentTimeOr0();
  if (t <= 0) return;
  double d = ci->duration();
  // When the engine has no usable duration, the one in the title's own record decides whether the
  // end is near.
  if (!(std::isfinite(d) && d > 0)) d = playing_->duration;
  const std::string& id = playing_->id;
  auto& ud = defaults();
  // The last 30 s count as watched, and the position goes so that the title does not resume at its
  // credits: of 2400 s, anything past 2370. With no known duration the position is simply stored.
  if (d > 0 && t > d - 30) {
    ud.remove(store::positionKey(id));
    ud.set(store::watchedKey(id), true);
  } else {
    ud.set(store::positionKey(id), t);
    // A watched title keeps its mark through the first minute of another viewing and loses it
    // after that.
    if (t > 60) ud.remove(store::watchedKey(id));
  }
  ud.set(store::playedKey(id), std::floor(mainq().clock().wallSeconds() * 1000));
  plat::NotificationCenter::shared().post(plat::kPlaybackChanged);
}

// ------------------------------------------------------------ intro and outro, skipping

std::string PlayerVC::seriesKey() const { return item_.group ? *item_.group : item_.id; }

double PlayerVC::skipIntro() const {
  auto p = player::prefs::kSkipTimes.find(defaults(), seriesKey()).value_or(std::vector<double>{});
  return p.empty() ? 0 : p[0];
}
// The stored list is {intro end, outro length}. A list with fewer than two numbers means no outro,
// and 0 stands for unset.
double PlayerVC::skipOutro() const {
  auto p = player::prefs::kSkipTimes.find(defaults(), seriesKey()).value_or(std::vector<double>{});
  return p.size() < 2 ? 0 : p[1];
}

// An argument left out keeps its stored value: with {85, 0} stored, giving only an outro of 90
// writes {85, 90}. Clearing therefore has to pass two zeros, which removes the key.
void PlayerVC::setSkip(std::optional<double> intro, std::optional<double> outro) {
  double i = intro ? *intro : skipIntro();
  double o = outro ? *outro : skipOutro();
  if (i <= 0 && o <= 0)
    player::prefs::kSkipTimes.remove(defaults(), seriesKey());
  else
    player::prefs::kSkipTimes.set(defaults(), {i, o}, seriesKey());
  rebuildSkipMenu();
}

void PlayerVC::rebuildSkipMenu() {
  double i = skipIntro(), o = skipOutro();
  bool set = i > 0 || o > 0;
  skipTitle_ = set ? L("片头片尾 ✓", "Intro/Outro ✓") : L("片头片尾", "Intro/Outro");
  // This time goes into the labels only. The actions read the clock again when chosen, so the mark
  // is set at the moment of the click.
  double t = currentTimeOr0();
  player::MenuSpec menu;
  menu.title = item_.groupTitle ? *item_.groupTitle : item_.title;
  std::weak_ptr<PlayerVC> w = weak_from_this();
  menu.actions.push_back(player::makeAction(L("当前 " + fmtTime(t) + " 设为片头结束", "Set intro end at " + fmtTime(t)),
                          "forward.frame", false, false, weakTask([](PlayerVC& s) {
                            double now = s.currentTimeOr0();
                            s.setSkip(std::max(now, 0.0), std::nullopt);
                            s.showHUD(L("片头设为 " + fmtTime(now) + "，本剧每集自动跳过",
                                        "Intro set to " + fmtTime(now) + ", skipped on every episode"),
                                      2);
                          })));
  menu.actions.push_back(player::makeAction(
      L("当前 " + fmtTime(t) + " 设为片尾开始", "Set outro start at " + fmtTime(t)), "backward.frame",
       false, false, weakTask([](PlayerVC& s) {
         double d = s.titleDuration();
         if (!(d > 0)) return;
         double now = s.player_->currentTime();
         // The outro is kept as a length counted from the end, so one value fits episodes of
         // different durations: 2310 s of 2400 gives 90. A time that is not finite counts as 0.
         double length = std::max(std::isfinite(now) ? d - now : d, 0.0);
         s.setSkip(std::nullopt, length);
         s.showHUD(L("片尾设为最后 " + fmtTime(length) + "，到这里自动下一集",
                     "Outro set to last " + fmtTime(length) + ", auto-plays next episode"),
                   2);
       })));
  if (set) {
    std::string zi = i > 0 ? fmtTime(i) : "无", zo = o > 0 ? fmtTime(o) : "无";
    std::string ei = i > 0 ? fmtTime(i) : "none", eo = o > 0 ? fmtTime(o) : "none";
    menu.actions.push_back(player::makeAction(L("清除（现在：片头 " + zi + " / 片尾 " + zo + "）",
                              "Clear (intro " + ei + " / outro " + eo + ")"),
                            "xmark.circle", true, false, weakTask([](PlayerVC& s) {
                              s.setSkip(0.0, 0.0);
                              s.showHUD(L("已清除片头片尾设置", "Intro/outro cleared"), 1.5);
                            })));
  }
  skipMenu_ = menu;
  screen_->setSkipButton(skipTitle_, skipMenu_);
}

void PlayerVC::skip(double delta) {
  seek(currentTimeOr0() + delta);
  long long n = static_cast<long long>(delta > 0 ? delta : -delta);
  if (delta > 0)
    showHUD(L("快进 " + std::to_string(n) + " 秒", "Forward " + std::to_string(n) + "s"), 0.8);
  else
    showHUD(L("后退 " + std::to_string(n) + " 秒", "Back " + std::to_string(n) + "s"), 0.8);
}

// ------------------------------------------------------------ next episode

void PlayerVC::finishAndNext(const std::string& reason) {
  // A countdown already running is dropped first, or two switches could end up scheduled.
  cancelWork(nextWork_);
  const std::string id = playing_ ? playing_->id : item_.id;
  auto& ud = defaults();
  ud.remove(store::positionKey(id));
  ud.set(store::watchedKey(id), true);
  ud.set(store::playedKey(id), std::floor(mainq().clock().wallSeconds() * 1000));
  plat::NotificationCenter::shared().post(plat::kPlaybackChanged);
  playNextOrFinish(reason);
}

void PlayerVC::playNextOrFinish(const std::string& reason) {
  // From here on savePosition writes nothing, so the periodic save cannot undo the watched mark
  // that finishAndNext has just set.
  finish_ = reason == "outro" ? Finish::outro : Finish::end;
  auto next = nextItem();
  if (!next) {
    // At the outro the picture is still running and has to be stopped; at the real end there is
    // nothing left to pause.
    if (reason == "outro") player_->pause();
    showHUD(L("播完了", "Finished"), 2);
    showControls(false);
    return;
  }
  bool outro = reason == "outro";
  std::string label = next->episode ? *next->episode : next->title;
  showHUD(L(std::string(outro ? "跳过片尾，" : "") + "3 秒后播放下一集\n" + label,
            std::string(outro ? "Skipping outro. " : "") + "Next episode in 3s\n" + label),
          3);
  player::Title target = *next;
  // The handle is cleared before loading, since other code reads a nonzero nextWork_ as a
  // countdown under way. A player that was closed meanwhile, with no picture-in-picture, loads
  // nothing.
  nextWork_ = mainq().postAfter(plat::Millis(3000), weakTask([target](PlayerVC& s) {
    s.nextWork_ = 0;
    if (s.isPresented() || s.pipActive_) s.load(target);
  }));
}

void PlayerVC::titleEnded() {
  // The end passes the outro too: a seek back into it plays it to the end.
  outroFired_ = true;
  // With a 2 s outro, the countdown starts at 2398 s of 2400 and the end arrives 2 s into it.
  // Starting over here would delay the next episode by those 2 s.
  if (finish_ == Finish::outro && nextWork_) {
    // The outro's switch to the next episode, under way, goes on for this
    // end: it is the same pass through the title's last part.
    finish_ = Finish::end;
    return;
  }
  finishAndNext("end");
}

std::optional<player::Title> PlayerVC::nextItem() const {
  auto items = players_.library().items();
  // Within a group the lowest order above the current one wins, so gaps are allowed: after 3, with
  // 5 and 7 done, 5 is chosen. If none is later, the titles are not tried instead.
  if (item_.group && item_.episodeOrder) {
    const player::Title* best = nullptr;
    for (const auto& it : items) {
      if (!it.done || it.id == item_.id || it.group != item_.group) continue;
      // An entry without an order counts as -1 and is passed over unless the current order is even
      // lower.
      if (it.episodeOrder.value_or(-1) <= *item_.episodeOrder) continue;
      if (!best || it.episodeOrder.value_or(0) < best->episodeOrder.value_or(0)) best = &it;
    }
    if (best) return *best;
    return std::nullopt;
  }
  auto key = episode(item_.title);
  if (!key) return std::nullopt;
  const player::Title* best = nullptr;
  std::int64_t bestN = 0;
  for (const auto& it : items) {
    if (!it.done || it.id == item_.id) continue;
    auto k = episode(it.title);
    // Without group data, the episode number parsed from the title decides, among titles with the
    // same base. On equal numbers the first one found stays.
    if (!k || k->base != key->base || k->n <= key->n) continue;
    if (!best || k->n < bestN) {
      best = &it;
      bestN = k->n;
    }
  }
  if (best) return *best;
  return std::nullopt;
}

void PlayerVC::nextButton() {
  if (auto next = nextItem()) load(*next);
}
