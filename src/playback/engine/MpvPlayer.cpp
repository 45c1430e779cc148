// The libmpv engine: hardened options, events and properties, seeks, time observers, audio devices.
#include "playback/engine/MpvPlayer.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include <mpv/client.h>

#include "platform/Executor.h"
#include "platform/Shared.h"
#include "playback/engine/LoopbackGate.h"
#include "playback/engine/SoundServer.h"

namespace {
enum Prop : uint64_t { kTimePos = 1, kDuration, kPause, kPausedForCache, kSeeking, kEofReached, kCoreIdle };
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A seek this close to the start (seconds) goes to the first frame. Streams
// whose first packet comes after the stream's start refuse a seek to any
// point before that packet (the reader answers "Seek failed" and goes on from
// wherever it stood, often its end), so such a seek is answered from what the
// cache holds of the start, or by opening the title again.
constexpr double kStartWindow = 0.5;
// The engine's error lines written to the debug log per title, at most.
constexpr int kMaxLoggedLines = 50;
// Where a seek may land and still count as done (seconds from its target): an
// exact one at the first frame at or after its target (a title's last frame
// may lie a little before a target past it), a keyframe one at a keyframe
// near its target. A stream that could not seek goes on from wherever its
// reader stood instead, often well ahead, or at its end.
constexpr double kExactBefore = 1.0, kExactAfter = 2.0, kKeyframeSlack = 12.0;
// A seek that finds the player at its end counts as done only when sent this
// close to the end (seconds).
constexpr double kEndSlack = 1.5;
}  // namespace

struct MpvPlayer::State : std::enable_shared_from_this<MpvPlayer::State> {
  MpvPlayer* owner = nullptr;
  mpv_handle* h = nullptr;
  // Every HTTP request of the engine goes through it (see the options).
  std::unique_ptr<player::LoopbackGate> gate;
  std::atomic<bool> drainPosted{false};
  std::weak_ptr<State>* wakeupRef = nullptr;

  media::ItemPtr cur;
  int64_t curEntry = -1;
  int64_t startedEntry = -2;
  bool loaded = false;
  bool endReported = false;
  // The end of the item was seen and is reported once no seek is in flight
  // (an end that follows a seek the stream could not do is no end). This is
  // the one place that decides what is an end: its owner acts on the reports.
  bool endPending = false;
  bool fileEnded = false;
  // Back from a failed seek at an end its owner was told of before that
  // seek: that end is not told again (until a seek lands elsewhere).
  bool endToldHere = false;
  // Where the seek was asked, the player stood at an end its owner was told of.
  bool fromToldEnd = false;
  // On the way back to where a failed seek started (its seek back, or the
  // title opened again there).
  bool goingBack = false;
  bool reopenForStart = true;
  int loggedLines = 0;
  double timePos = kNaN;
  // Target of the seek in flight: reported as the current time until it lands.
  double seekingTo = kNaN;
  bool seekingExact = true;
  bool paused = false, pausedForCache = false, seeking = false, eof = false, coreIdle = true;
  float speed = 1.0f;
  float vol = 1.0f;
  bool mute = false;
  media::TimeControl tc = media::TimeControl::paused;

  // The owner's seek in flight; a newer one completes the older with false.
  std::function<void(bool)> seekDone;
  // The engine carries out one seek command at a time (`seekToken` is its
  // reply's), so that what it says of a seek (its reply, the reader's "Seek
  // failed", the playback restart) belongs to that command. A seek asked for
  // meanwhile waits as the pending one (the newest replaces it) and is issued
  // once the command is done; the command's own outcome then counts for
  // nothing.
  bool seekIssued = false;
  bool seekPending = false;
  double pendingTo = 0;
  bool pendingExact = true;
  uint64_t seekToken = 0;
  uint64_t nextToken = 1;
  // The command's reply came and its seek has not started yet; it started
  // and its playback restart is to come. (A restart that comes before the
  // command's seek started, such as the engine's own seek to the last frame
  // at an end, is not the command's.)
  bool seekAwaitingStart = false;
  bool seekAwaitingRestart = false;
  // The target of the seek command under way, and whether it is exact.
  double commandTarget = 0;
  bool commandExact = true;
  bool seekDeferred = false;
  double deferredTo = 0;
  bool deferredExact = true;
  // The seek as asked, and where the player was when it was asked.
  double seekTarget = 0;
  double seekFrom = kNaN;
  // Paused as its owner last asked (the engine pauses by itself at an end).
  bool wantPaused = true;
  // The stream said the command's seek failed: detail for the debug log only
  // (the engine's log lines may be dropped), what decides is where the seek
  // landed. A playback restart came (acted on once every waiting event is
  // read).
  bool seekFailedLogged = false;
  bool restarted = false;
  // Normal; opening the title again for a seek to the start; going back to
  // where the player was after a failed seek.
  enum class Phase { normal, reopening, restoring } phase = Phase::normal;
  // Its owner asked to play while the player went back after a failed seek.
  bool playAskedWhileRestoring = false;
  bool reopenLoaded = false;
  // Where the title opened again starts (0: its first frame).
  double reopenAt = 0;

  struct Observer {
    double interval;
    std::function<void(double)> fn;
    plat::MainExecutor::TimerId timer = 0;
  };
  std::map<ObserverId, Observer> observers;
  ObserverId nextObserver = 1;

  void setFlag(const char* name, bool on) {
    int f = on ? 1 : 0;
    if (h) mpv_set_property(h, name, MPV_FORMAT_FLAG, &f);
  }

  double time() const {
    if (!cur || !loaded) return kNaN;
    return std::isfinite(seekingTo) ? seekingTo : timePos;
  }

  media::TimeControl computeTc() const {
    if (!cur || paused || (eof && loaded)) return media::TimeControl::paused;
    if (!loaded || pausedForCache || seeking || (coreIdle && !eof)) return media::TimeControl::waitingToPlay;
    return media::TimeControl::playing;
  }

  void fireObservers() {
    double t = time();
    auto ids = observers;  // handlers may remove observers
    for (auto& [id, o] : ids)
      if (observers.count(id) && owner) o.fn(std::isfinite(t) ? t : 0);
  }

  void updateTc() {
    auto n = computeTc();
    if (n == tc) return;
    tc = n;
    if (owner && owner->onTimeControl) owner->onTimeControl(n);
    if (owner) fireObservers();
  }

  void scheduleObserver(ObserverId id) {
    auto it = observers.find(id);
    if (it == observers.end()) return;
    std::weak_ptr<State> w = weak_from_this();
    auto delay = plat::Millis(static_cast<long long>(it->second.interval * 1000));
    it->second.timer = plat::MainExecutor::main().postAfter(delay, [w, id] {
      auto s = w.lock();
      if (!s || !s->owner) return;
      auto o = s->observers.find(id);
      if (o == s->observers.end()) return;
      o->second.timer = 0;
      auto fn = o->second.fn;
      if (s->tc == media::TimeControl::playing) {
        double t = s->time();
        fn(std::isfinite(t) ? t : 0);
      }
      if (s->owner) s->scheduleObserver(id);
    });
  }

  void completeSeek(bool finished, bool later) {
    // The position event of a landed seek may come after its completion.
    if (finished && seekingExact && std::isfinite(seekingTo)) timePos = seekingTo;
    seekingTo = kNaN;
    if (!seekDone) return;
    auto done = std::move(seekDone);
    seekDone = nullptr;
    seekDeferred = false;
    // A command still under way keeps waiting for its restart (a pending
    // seek follows it).
    if (!seekIssued) seekAwaitingStart = seekAwaitingRestart = false;
    if (later)
      plat::MainExecutor::main().post([done, finished] { done(finished); });
    else
      done(finished);
  }

  void issueSeek(double to, bool exact) {
    char t[64];
    std::snprintf(t, sizeof t, "%.6f", to);
    const char* args[] = {"seek", t, exact ? "absolute+exact" : "absolute+keyframes", nullptr};
    seekToken = ++nextToken;
    seekIssued = true;
    commandTarget = to;
    commandExact = exact;
    seekAwaitingStart = seekAwaitingRestart = seekFailedLogged = restarted = false;
    if (mpv_command_async(h, seekToken, args) < 0) {
      seekIssued = false;
      phase = Phase::normal;
      completeSeek(false, true);
    }
  }

  // The seek command under way is done (landed or failed): true when a
  // pending seek took over, which is then issued.
  bool commandDone() {
    seekIssued = false;
    seekAwaitingStart = seekAwaitingRestart = false;
    if (!seekPending) return false;
    seekPending = false;
    startSeek(pendingTo, pendingExact);
    return true;
  }

  // What the reader's cache says of itself: whether it holds the start of
  // the title (a seek there is answered from it), whether the reader is at
  // the end of the stream, and how much it holds ahead of the decoders.
  struct CacheState {
    bool startCached = false, readerAtEnd = false;
    int64_t bytesAhead = -1;
  };
  CacheState cacheState() {
    CacheState c;
    mpv_node node;
    if (mpv_get_property(h, "demuxer-cache-state", MPV_FORMAT_NODE, &node) < 0) return c;
    if (node.format == MPV_FORMAT_NODE_MAP)
      for (int i = 0; i < node.u.list->num; ++i) {
        const char* key = node.u.list->keys[i];
        const mpv_node& v = node.u.list->values[i];
        if (v.format == MPV_FORMAT_FLAG && std::strcmp(key, "bof-cached") == 0) c.startCached = v.u.flag != 0;
        if (v.format == MPV_FORMAT_FLAG && std::strcmp(key, "eof") == 0) c.readerAtEnd = v.u.flag != 0;
        if (v.format == MPV_FORMAT_INT64 && std::strcmp(key, "fw-bytes") == 0) c.bytesAhead = v.u.int64;
      }
    mpv_free_node_contents(&node);
    return c;
  }
  bool startCached() { return cacheState().startCached; }

  // Loads `url` in place of what plays, from `at` seconds on; the new
  // playlist entry, or -1.
  int64_t loadEntry(const std::string& url, double at = 0) {
    char start[64];
    std::snprintf(start, sizeof start, "start=%.6f", at);
    const char* args[] = {"loadfile", url.c_str(), "replace", at > 0 ? start : nullptr, nullptr};
    mpv_node result;
    if (mpv_command_ret(h, args, &result) < 0) return -1;
    int64_t entry = -1;
    if (result.format == MPV_FORMAT_NODE_MAP) {
      for (int i = 0; i < result.u.list->num; ++i)
        if (std::strcmp(result.u.list->keys[i], "playlist_entry_id") == 0 &&
            result.u.list->values[i].format == MPV_FORMAT_INT64)
          entry = result.u.list->values[i].u.int64;
    }
    mpv_free_node_contents(&result);
    return entry;
  }

  void setPaused(bool on) {
    setFlag("pause", on);
    paused = on;
  }

  // A seek of the loaded title: to the start from the cache or by opening the title again.
  void startSeek(double to, bool exact) {
    if (to <= kStartWindow && reopenForStart && !startCached()) {
      reopen();
      return;
    }
    issueSeek(to, exact);
  }

  // Opens the current title again: playback starts at its first frame (or at
  // `at` seconds), in the play state the seek found. The seek completes when
  // playback restarts.
  void reopen(double at = 0) {
    phase = Phase::reopening;
    reopenLoaded = false;
    reopenAt = at;
    seekIssued = seekPending = false;
    seekAwaitingStart = seekAwaitingRestart = seekDeferred = false;
    seekingTo = at;
    seekingExact = false;
    timePos = at;
    endPending = fileEnded = eof = endReported = false;
    setPaused(wantPaused);
    int64_t entry = loadEntry(cur->url(), at);
    if (entry < 0) {
      phase = Phase::normal;
      goingBack = false;
      completeSeek(false, true);
      // The engine cannot open what it plays any more: a failure of the item.
      auto item = cur;
      auto e = errorFor(MPV_ERROR_LOADING_FAILED, "The title could not be opened again");
      item->setError(e);
      std::weak_ptr<State> w = weak_from_this();
      plat::MainExecutor::main().post([w, item, e] {
        auto st = w.lock();
        if (st && st->owner && st->cur == item && st->owner->onFailedToPlayToEnd)
          st->owner->onFailedToPlayToEnd(item, e);
      });
      return;
    }
    curEntry = entry;
  }

  // The stream could not do the seek in flight.
  void seekTrouble() {
    switch (phase) {
      case Phase::normal:
        if (seekTarget <= kStartWindow && reopenForStart)
          reopen();
        else
          goBack();
        return;
      case Phase::restoring:
        giveUp();
        return;
      case Phase::reopening:
        return;
    }
  }

  // Back to where the player was before the failed seek; its asker learns at
  // once that it failed, and the owner is told.
  void goBack() {
    auto done = std::move(seekDone);
    double target = seekTarget;
    auto item = cur;
    seekDone = [](bool) {};
    phase = Phase::restoring;
    goingBack = true;
    playAskedWhileRestoring = false;
    seekAwaitingStart = seekAwaitingRestart = false;
    endPending = fileEnded = false;
    double from = std::isfinite(seekFrom) ? seekFrom : 0;
    seekingTo = from;
    seekingExact = true;
    issueSeek(from, true);
    std::weak_ptr<State> w = weak_from_this();
    plat::MainExecutor::main().post([w, done, item, target] {
      if (done) done(false);
      auto st = w.lock();
      if (st && st->owner && st->cur == item && st->owner->onSeekFailed) st->owner->onSeekFailed(item, target);
    });
  }

  // Not even the way back worked: the title is opened again where the player
  // stood before the failed seek (from its first frame when that was at its
  // start), so that nothing the failed seeks left behind (a reader at the
  // end) is played or reported. It holds there paused, unless its owner
  // asked to play since the failure was told; Play then plays from there.
  void giveUp() {
    if (!playAskedWhileRestoring) wantPaused = true;
    const double from = std::isfinite(seekFrom) ? seekFrom : 0;
    reopen(from > kStartWindow ? from : 0);
  }

  // Whether the seek command under way, whose playback restarted with the
  // player at `pos`, landed where it was sent. `atEnd`: the player stands at
  // the end; `drained`: the reader is at the end of the stream with nothing
  // left ahead of the decoders, so that the end comes next. (A failed seek
  // whose reader stood at its end restarts with the time of its target and
  // no picture, and reaches the end at once.)
  bool landedAt(double pos, bool atEnd, bool drained) const {
    const double d = cur ? cur->duration() : kNaN;
    if ((atEnd || drained) && std::isfinite(d) && commandTarget < d - kEndSlack) return false;
    // Nothing tells where it stands: the restart is all there is to go by.
    if (!std::isfinite(pos)) return true;
    const double before = commandExact ? kExactBefore : kKeyframeSlack;
    const double after = commandExact ? kExactAfter : kKeyframeSlack;
    return pos >= commandTarget - before && pos <= commandTarget + after;
  }

  // Playback restarted after the seek command under way: done where it was
  // sent, else the stream could not do it.
  void commandRestarted() {
    double pos = kNaN;
    int atEnd = 0;
    if (mpv_get_property(h, "time-pos", MPV_FORMAT_DOUBLE, &pos) < 0) pos = kNaN;
    if (mpv_get_property(h, "eof-reached", MPV_FORMAT_FLAG, &atEnd) < 0) atEnd = 0;
    const CacheState cache = cacheState();
    const bool drained = cache.readerAtEnd && cache.bytesAhead == 0;
    const bool said = seekFailedLogged;
    seekFailedLogged = false;
    if (landedAt(pos, atEnd != 0, drained)) {
      landed();
      return;
    }
    char line[192];
    std::snprintf(line, sizeof line, "seek to %.3f did not land: at %.3f%s%s%s", commandTarget, pos,
                  atEnd ? ", at the end" : "", drained ? ", the reader at the end" : "",
                  said ? " (the stream said it failed)" : "");
    debugLog("seek", line);
    seekTrouble();
  }

  // The seek in flight landed.
  void landed() {
    const bool back = goingBack;
    goingBack = false;
    if (phase != Phase::normal) setPaused(wantPaused);
    // Opened again: the time is the new start's, whose position event may
    // come after this.
    double t = kNaN;
    if (phase == Phase::reopening && mpv_get_property(h, "time-pos", MPV_FORMAT_DOUBLE, &t) >= 0 && std::isfinite(t))
      timePos = t;
    phase = Phase::normal;
    completeSeek(true, false);
    // The end flag's events may lag behind the landing (a failed seek set
    // it, the way back cleared it): what holds now is asked of the engine,
    // and an end seen before the landing is no end where it landed. Back at
    // an end told before the failed seek, it is not told again.
    int atEnd = 0;
    if (mpv_get_property(h, "eof-reached", MPV_FORMAT_FLAG, &atEnd) >= 0) eof = atEnd != 0;
    endToldHere = back && eof && fromToldEnd;
    endPending = eof && !endToldHere;
  }

  // Acts on what a batch of events said, once all of them are read.
  void settle() {
    if (restarted) {
      restarted = false;
      if (seekAwaitingRestart) {
        if (seekIssued) {
          // A pending seek goes on in place of the command that restarted,
          // whose outcome then counts for nothing.
          if (!commandDone() && seekDone) commandRestarted();
        } else if (seekDone) {
          // Opened again for a seek to the start: playback restarted there.
          landed();
        }
      }
    }
    if (endPending && !seekDone) {
      endPending = false;
      if (!endToldHere) reportEnd();
    }
    updateTc();
  }

  media::MediaError errorFor(int code, const std::string& what) {
    return media::MediaError{"mpv", code, what.empty() ? mpv_error_string(code) : what, nullptr};
  }

  void reportEnd() {
    if (!cur || !loaded || endReported || !owner) return;
    endReported = true;
    auto item = cur;
    if (media::isEarlyEnd(*item, timePos)) {
      auto e = errorFor(MPV_ERROR_LOADING_FAILED, "The stream ended before the end of the title");
      if (owner->onFailedToPlayToEnd) owner->onFailedToPlayToEnd(item, e);
    } else if (owner->onPlayedToEnd) {
      owner->onPlayedToEnd(item);
    }
  }

  void logLine(const mpv_event_log_message* m) {
    std::string text = m->text ? m->text : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The reader's own word that a seek failed comes at the verbose level.
    const bool seekFailed = text.rfind("Seek failed", 0) == 0;
    // Only a seek command is the reader's; what it says belongs to the one
    // under way.
    if (seekFailed && seekIssued) seekFailedLogged = true;
    if (m->log_level <= MPV_LOG_LEVEL_ERROR || seekFailed) debugLog(m->prefix ? m->prefix : "", text);
    if (!cur || m->log_level > MPV_LOG_LEVEL_WARN) return;
    auto at = text.find("HTTP error ");
    if (at != std::string::npos) {
      media::ErrorLogEvent e;
      e.statusCode = std::atoi(text.c_str() + at + 11);
      e.domain = m->prefix ? m->prefix : "http";
      e.comment = text;
      cur->addLogEvent(e);
    } else if (text.find("Failed to open segment") != std::string::npos ||
               text.find("Failed to open") != std::string::npos) {
      media::ErrorLogEvent e;
      e.domain = m->prefix ? m->prefix : "stream";
      e.comment = text;
      cur->addLogEvent(e);
    }
  }

  // Errors of the engine go to the debug log, a bounded number per title.
  void debugLog(const std::string& prefix, const std::string& text) {
    if (loggedLines > kMaxLoggedLines) return;
    if (++loggedLines > kMaxLoggedLines) {
      DebugHooks::log("player: engine: further errors of this title are not logged");
      return;
    }
    DebugHooks::log("player: engine: [" + prefix.substr(0, 32) + "] " + text.substr(0, 300));
  }

  void onProperty(const mpv_event_property* p, uint64_t id) {
    bool flag = p->format == MPV_FORMAT_FLAG && p->data && *static_cast<int*>(p->data) != 0;
    double num = (p->format == MPV_FORMAT_DOUBLE && p->data) ? *static_cast<double*>(p->data) : kNaN;
    switch (id) {
      case kTimePos: timePos = num; break;
      case kDuration:
        // The title opened again has the same length.
        if (cur && loaded && (std::isfinite(num) || phase != Phase::reopening)) cur->setDuration(num);
        break;
      case kPause: paused = flag; break;
      case kPausedForCache: pausedForCache = flag; break;
      case kSeeking: seeking = flag; break;
      case kCoreIdle: coreIdle = flag; break;
      case kEofReached:
        eof = flag;
        if (flag) {
          endPending = true;
        } else {
          endReported = false;
          endPending = fileEnded;
        }
        break;
    }
  }

  void onEvent(mpv_event* ev) {
    switch (ev->event_id) {
      case MPV_EVENT_START_FILE:
        startedEntry = static_cast<mpv_event_start_file*>(ev->data)->playlist_entry_id;
        break;
      case MPV_EVENT_FILE_LOADED:
        if (cur && phase == Phase::reopening && !reopenLoaded && startedEntry == curEntry) {
          // Opened again: playback restarts where it was opened, unless a
          // newer seek asked for another point meanwhile.
          reopenLoaded = true;
          if (seekDeferred && (deferredTo > kStartWindow || reopenAt > kStartWindow)) {
            seekDeferred = false;
            phase = Phase::normal;
            startSeek(deferredTo, deferredExact);
          } else {
            seekDeferred = false;
            seekAwaitingRestart = true;
          }
        } else if (cur && !loaded && startedEntry == curEntry) {
          loaded = true;
          double d = kNaN;
          if (mpv_get_property(h, "duration", MPV_FORMAT_DOUBLE, &d) >= 0) cur->setDuration(d);
          cur->setStatus(media::MediaItem::Status::readyToPlay);
          auto item = cur;
          if (owner && owner->onItemStatus) owner->onItemStatus(item);
          if (owner && seekDeferred && seekDone) {
            seekDeferred = false;
            startSeek(deferredTo, deferredExact);
          }
        }
        break;
      case MPV_EVENT_END_FILE: {
        auto* e = static_cast<mpv_event_end_file*>(ev->data);
        if (!cur || e->playlist_entry_id != curEntry) break;
        if (e->reason == MPV_END_FILE_REASON_ERROR || e->reason == MPV_END_FILE_REASON_REDIRECT) {
          auto err = errorFor(e->reason == MPV_END_FILE_REASON_ERROR ? e->error : MPV_ERROR_UNKNOWN_FORMAT, "");
          auto item = cur;
          if (!loaded) {
            item->setError(err);
            item->setStatus(media::MediaItem::Status::failed);
            completeSeek(false, true);
            if (owner && owner->onItemStatus) owner->onItemStatus(item);
          } else if (!endReported && owner && owner->onFailedToPlayToEnd) {
            endReported = true;
            item->setError(err);
            owner->onFailedToPlayToEnd(item, err);
          }
        } else if (e->reason == MPV_END_FILE_REASON_EOF) {
          fileEnded = endPending = true;
        }
        break;
      }
      case MPV_EVENT_COMMAND_REPLY:
        if (ev->reply_userdata == seekToken && seekIssued) {
          if (ev->error >= 0) {
            seekAwaitingStart = true;
          } else if (!commandDone() && seekDone) {
            if (phase == Phase::restoring)
              giveUp();
            else
              completeSeek(false, false);
          }
        }
        break;
      case MPV_EVENT_SEEK:
        if (seekAwaitingStart) {
          seekAwaitingStart = false;
          seekAwaitingRestart = true;
        }
        break;
      case MPV_EVENT_PLAYBACK_RESTART:
        if (seekAwaitingRestart) restarted = true;
        if (owner) fireObservers();
        break;
      case MPV_EVENT_PROPERTY_CHANGE:
        onProperty(static_cast<mpv_event_property*>(ev->data), ev->reply_userdata);
        break;
      case MPV_EVENT_LOG_MESSAGE:
        logLine(static_cast<mpv_event_log_message*>(ev->data));
        break;
      default:
        break;
    }
  }

  void drain() {
    drainPosted = false;
    auto keep = shared_from_this();
    while (owner && h) {
      mpv_event* ev = mpv_wait_event(h, 0);
      if (!ev || ev->event_id == MPV_EVENT_NONE) break;
      onEvent(ev);
    }
    if (owner && h) settle();
  }

  static void wakeup(void* d) {
    auto* ref = static_cast<std::weak_ptr<State>*>(d);
    auto s = ref->lock();
    if (!s || s->drainPosted.exchange(true)) return;
    std::weak_ptr<State> w = s;
    plat::MainExecutor::main().post([w] {
      if (auto st = w.lock()) st->drain();
    });
  }
};

MpvPlayer::MpvPlayer(const Options& o) : st_(std::make_shared<State>()) {
  st_->owner = this;
  // libmpv refuses to start under a numeric locale other than "C".
  std::setlocale(LC_NUMERIC, "C");
  mpv_handle* h = mpv_create();
  if (!h) return;
  auto opt = [h](const char* k, const std::string& v) { mpv_set_option_string(h, k, v.c_str()); };
  opt("config", "no");
  opt("load-scripts", "no");
  opt("ytdl", "no");
  opt("terminal", "no");
  opt("osc", "no");
  opt("input-default-bindings", "no");
  opt("input-vo-keyboard", "no");
  opt("load-stats-overlay", "no");
  opt("load-osd-console", "no");
  opt("load-auto-profiles", "no");
  opt("idle", "yes");
  opt("pause", "yes");  // a new player does not play until asked to
  opt("keep-open", "yes");
  opt("hwdec", "no");
  opt("gpu-hwdec-interop", "no");
  opt("vo", o.headless ? "null" : "libmpv");
  // Sound goes to the session's sound server first (see SoundServer.h).
  if (o.headless || o.noAudio) opt("ao", "null");
  else if (auto outputs = media::audioOutputsFor(media::findSoundServer()); !outputs.empty()) opt("ao", outputs);
  opt("demuxer", "lavf");
  opt("demuxer-lavf-format", "hls");
  opt("demuxer-lavf-o", "protocol_whitelist=[http,tcp,crypto],http_persistent=0");
  opt("cache", "yes");
  if (!o.seekableCache) opt("demuxer-seekable-cache", "no");
  opt("demuxer-readahead-secs", "30");
  opt("cache-secs", "30");
  opt("demuxer-max-bytes", "64MiB");
  opt("volume-max", "100");
  opt("audio-pitch-correction", "yes");  // other speeds keep the voices' pitch
  // The engine reaches the network only through the gate, which passes on
  // requests for the local file server of the current title and adds the
  // request header lines (the access token) there alone; the engine itself
  // never holds them. Nested requests (segments, keys, maps) take the same
  // way. Without a gate the engine does not start.
  st_->gate = std::make_unique<player::LoopbackGate>(o.requestHeaders);
  const std::string proxy = st_->gate->proxyUrl();
  if (proxy.empty()) {
    mpv_terminate_destroy(h);
    return;
  }
  opt("http-proxy", proxy);
  opt("demuxer-lavf-propagate-opts", "yes");
  opt("sub-auto", "no");
  opt("audio-file-auto", "no");
  opt("cover-art-auto", "no");
  if (o.preview) {
    opt("aid", "no");
    opt("mute", "yes");
    opt("hr-seek", "no");
    opt("demuxer-readahead-secs", "5");
    opt("cache-secs", "5");
    st_->mute = true;
  }
  if (mpv_initialize(h) < 0) {
    mpv_terminate_destroy(h);
    return;
  }
  st_->h = h;
  st_->paused = true;
  st_->reopenForStart = o.reopenForStart;
  mpv_observe_property(h, kTimePos, "time-pos", MPV_FORMAT_DOUBLE);
  mpv_observe_property(h, kDuration, "duration", MPV_FORMAT_DOUBLE);
  mpv_observe_property(h, kPause, "pause", MPV_FORMAT_FLAG);
  mpv_observe_property(h, kPausedForCache, "paused-for-cache", MPV_FORMAT_FLAG);
  mpv_observe_property(h, kSeeking, "seeking", MPV_FORMAT_FLAG);
  mpv_observe_property(h, kEofReached, "eof-reached", MPV_FORMAT_FLAG);
  mpv_observe_property(h, kCoreIdle, "core-idle", MPV_FORMAT_FLAG);
  // Verbose: the reader says a seek failed at this level only (a detail for
  // the debug log; where the seek landed decides). Error lines (and that
  // one) go to the debug log; the rest is looked at and dropped.
  mpv_request_log_messages(h, "v");
  st_->wakeupRef = new std::weak_ptr<State>(st_);
  mpv_set_wakeup_callback(h, &State::wakeup, st_->wakeupRef);
}

MpvPlayer::~MpvPlayer() {
  for (auto& [id, o] : st_->observers)
    if (o.timer) plat::MainExecutor::main().cancel(o.timer);
  st_->observers.clear();
  st_->owner = nullptr;
  st_->seekDone = nullptr;
  if (st_->h) {
    mpv_set_wakeup_callback(st_->h, nullptr, nullptr);
    mpv_terminate_destroy(st_->h);
    st_->h = nullptr;
  }
  delete st_->wakeupRef;
  st_->wakeupRef = nullptr;
}

mpv_handle* MpvPlayer::handle() const { return st_->h; }

void MpvPlayer::replaceCurrentItem(media::ItemPtr item) {
  auto& s = *st_;
  s.seekIssued = s.seekPending = false;
  s.completeSeek(false, true);
  s.cur = nullptr;
  s.loaded = false;
  s.endReported = s.endPending = s.fileEnded = false;
  s.endToldHere = s.fromToldEnd = s.goingBack = false;
  s.phase = State::Phase::normal;
  s.reopenLoaded = s.seekFailedLogged = s.restarted = false;
  s.seekFrom = kNaN;
  s.loggedLines = 0;
  s.eof = false;
  s.timePos = kNaN;
  s.curEntry = -1;
  // An item that cannot even start is current and failed, and says so later
  // (like any other failure), so that its owner can recover or give up.
  auto failNow = [&](const media::MediaError& e) {
    item->setError(e);
    item->setStatus(media::MediaItem::Status::failed);
    s.cur = item;
    std::weak_ptr<State> w = st_;
    plat::MainExecutor::main().post([w, item] {
      auto st = w.lock();
      if (st && st->owner && st->cur == item && st->owner->onItemStatus) st->owner->onItemStatus(item);
    });
  };
  if (!s.h) {
    if (item) failNow(media::MediaError{"mpv", MPV_ERROR_UNINITIALIZED, "The media engine did not start", nullptr});
    return;
  }
  if (!item) {
    const char* args[] = {"stop", nullptr};
    mpv_command(s.h, args);
    s.updateTc();
    return;
  }
  // Only titles of the local file server are played, and only their own files reach it.
  const auto title = player::LoopbackGate::titleOf(item->url());
  if (!title) {
    failNow(s.errorFor(MPV_ERROR_LOADING_FAILED, "Only titles stored on this computer are played"));
    return;
  }
  s.gate->allow(*title);
  if (item->options().spatialAudioOff) mpv_set_property_string(s.h, "audio-channels", "stereo");
  s.curEntry = s.loadEntry(item->url());
  if (s.curEntry < 0) failNow(s.errorFor(MPV_ERROR_LOADING_FAILED, ""));
  s.cur = item;
  s.updateTc();
}

media::ItemPtr MpvPlayer::currentItem() const { return st_->cur; }
double MpvPlayer::currentTime() const { return st_->time(); }

void MpvPlayer::seek(double seconds, double toleranceBefore, double toleranceAfter,
                     std::function<void(bool)> completion) {
  auto& s = *st_;
  s.completeSeek(false, true);
  s.seekDone = completion ? std::move(completion) : [](bool) {};
  s.seekPending = false;
  bool exact = toleranceBefore <= 0 && toleranceAfter <= 0;
  if (!s.cur || !s.h || s.cur->status() == media::MediaItem::Status::failed) {
    s.completeSeek(false, true);
    return;
  }
  const double to = std::isfinite(seconds) ? std::max(seconds, 0.0) : 0.0;
  s.seekingTo = to;
  s.seekingExact = exact;
  s.seekTarget = to;
  // Where the player was: a failed seek goes back there. A seek that
  // replaces one still going keeps what the first one found.
  if (s.phase == State::Phase::normal && std::isfinite(s.timePos)) {
    s.seekFrom = s.timePos;
    s.fromToldEnd = s.eof && (s.endReported || s.endToldHere);
  }
  s.goingBack = false;
  if (s.phase == State::Phase::restoring) s.phase = State::Phase::normal;
  if (!s.loaded || (s.phase == State::Phase::reopening && !s.reopenLoaded)) {
    s.seekDeferred = true;
    s.deferredTo = to;
    s.deferredExact = exact;
    return;
  }
  if (s.phase == State::Phase::reopening) {
    // Opened again and about to play from its first frame.
    if (to <= kStartWindow && s.reopenAt <= kStartWindow) {
      s.seekAwaitingRestart = true;
      return;
    }
    s.phase = State::Phase::normal;
  }
  if (s.seekIssued) {
    // After the command under way (a seek replaced, or the way back).
    s.seekPending = true;
    s.pendingTo = to;
    s.pendingExact = exact;
    return;
  }
  s.startSeek(to, exact);
}

void MpvPlayer::playImmediately(float rate) {
  auto& s = *st_;
  if (!s.h) return;
  double sp = rate > 0 ? rate : 1.0;
  mpv_set_property(s.h, "speed", MPV_FORMAT_DOUBLE, &sp);
  s.speed = static_cast<float>(sp);
  s.setPaused(false);
  s.wantPaused = false;
  if (s.phase == State::Phase::restoring) s.playAskedWhileRestoring = true;
  s.updateTc();
}

void MpvPlayer::pause() {
  auto& s = *st_;
  s.setPaused(true);
  s.wantPaused = true;
  s.updateTc();
}

void MpvPlayer::setRate(float rate) {
  if (rate <= 0) {
    pause();
    return;
  }
  double sp = rate;
  if (st_->h) mpv_set_property(st_->h, "speed", MPV_FORMAT_DOUBLE, &sp);
  st_->speed = rate;
}

float MpvPlayer::rate() const { return st_->tc == media::TimeControl::paused ? 0.0f : st_->speed; }
media::TimeControl MpvPlayer::timeControlStatus() const { return st_->tc; }

void MpvPlayer::setVolume(float volume) {
  float v = std::clamp(std::isfinite(volume) ? volume : 0.0f, 0.0f, 1.0f);
  st_->vol = v;
  // mpv's volume is cubic; this keeps the gain linear in v.
  double mv = 100.0 * std::cbrt(static_cast<double>(v));
  if (st_->h) mpv_set_property(st_->h, "volume", MPV_FORMAT_DOUBLE, &mv);
}
float MpvPlayer::volume() const { return st_->vol; }

void MpvPlayer::setMuted(bool muted) {
  st_->mute = muted;
  st_->setFlag("mute", muted);
}
bool MpvPlayer::muted() const { return st_->mute; }

media::MediaPlayer::ObserverId MpvPlayer::addPeriodicTimeObserver(double interval,
                                                                  std::function<void(double)> fn) {
  auto id = st_->nextObserver++;
  st_->observers[id] = State::Observer{std::max(interval, 0.01), std::move(fn), 0};
  st_->scheduleObserver(id);
  return id;
}

void MpvPlayer::removeTimeObserver(ObserverId id) {
  auto it = st_->observers.find(id);
  if (it == st_->observers.end()) return;
  if (it->second.timer) plat::MainExecutor::main().cancel(it->second.timer);
  st_->observers.erase(it);
}

void MpvPlayer::setFillsView(bool fill) {
  // Fill: scale up until the view is covered, cutting what sticks out.
  double scan = fill ? 1.0 : 0.0;
  if (st_->h) mpv_set_property(st_->h, "panscan", MPV_FORMAT_DOUBLE, &scan);
}

std::vector<media::MediaPlayer::AudioDevice> MpvPlayer::audioDevices() const {
  std::vector<AudioDevice> out;
  if (!st_->h) return out;
  mpv_node list;
  if (mpv_get_property(st_->h, "audio-device-list", MPV_FORMAT_NODE, &list) < 0) return out;
  if (list.format == MPV_FORMAT_NODE_ARRAY) {
    for (int i = 0; i < list.u.list->num && out.size() < 64; ++i) {
      const mpv_node& entry = list.u.list->values[i];
      if (entry.format != MPV_FORMAT_NODE_MAP) continue;
      AudioDevice d;
      for (int k = 0; k < entry.u.list->num; ++k) {
        const mpv_node& v = entry.u.list->values[k];
        if (v.format != MPV_FORMAT_STRING) continue;
        if (std::strcmp(entry.u.list->keys[k], "name") == 0) d.name = v.u.string;
        if (std::strcmp(entry.u.list->keys[k], "description") == 0) d.description = v.u.string;
      }
      if (!d.name.empty()) out.push_back(std::move(d));
    }
  }
  mpv_free_node_contents(&list);
  return out;
}

std::string MpvPlayer::audioDevice() const {
  if (!st_->h) return "auto";
  char* name = mpv_get_property_string(st_->h, "audio-device");
  std::string out = name ? name : "auto";
  mpv_free(name);
  return out;
}

void MpvPlayer::setAudioDevice(const std::string& name) {
  if (st_->h) mpv_set_property_string(st_->h, "audio-device", name.c_str());
}

std::optional<media::PictureRect> MpvPlayer::pictureRect() const {
  if (!st_->h || !st_->cur) return std::nullopt;
  mpv_node node;
  if (mpv_get_property(st_->h, "osd-dimensions", MPV_FORMAT_NODE, &node) < 0) return std::nullopt;
  double w = 0, h = 0, ml = 0, mt = 0, mr = 0, mb = 0;
  if (node.format == MPV_FORMAT_NODE_MAP) {
    for (int i = 0; i < node.u.list->num; ++i) {
      const mpv_node& v = node.u.list->values[i];
      double d = v.format == MPV_FORMAT_INT64 ? static_cast<double>(v.u.int64)
                 : v.format == MPV_FORMAT_DOUBLE ? v.u.double_
                                                 : 0;
      std::string k = node.u.list->keys[i];
      if (k == "w") w = d;
      else if (k == "h") h = d;
      else if (k == "ml") ml = d;
      else if (k == "mt") mt = d;
      else if (k == "mr") mr = d;
      else if (k == "mb") mb = d;
    }
  }
  mpv_free_node_contents(&node);
  media::PictureRect r{ml, mt, w - ml - mr, h - mt - mb, w, h};
  if (!(w > 0 && h > 0 && r.width > 0 && r.height > 0)) return std::nullopt;
  return r;
}
