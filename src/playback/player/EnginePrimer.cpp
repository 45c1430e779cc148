// The engine primed on the start of a stored title.
#include "playback/player/EnginePrimer.h"

#include <utility>

#include "platform/Executor.h"
#include "playback/engine/EngineSource.h"
#include "playback/engine/MediaEngine.h"
#include "store/LibraryStore.h"

namespace player {

// Callbacks hold this weakly, so one that arrives after stop() finds nothing to act on. After a
// natural end it stays, without its engine, so primed() can still answer.
struct EnginePrimer::State : std::enable_shared_from_this<State> {
  std::unique_ptr<media::MediaPlayer> engine;
  plat::MainExecutor::TimerId limit = 0;
  bool ending = false;
  bool primed = false;
  std::function<void()> done;

  // The engine goes outside its own callbacks.
  void end() {
    if (limit) plat::MainExecutor::main().cancel(limit);
    limit = 0;
    // Until the posted step runs the engine still exists and may report again; `ending` makes a
    // second call do nothing.
    if (!engine || ending) return;
    ending = true;
    engine->onItemStatus = nullptr;
    // end() is called from the engine's own status and time callbacks, and destroying the engine
    // there would pull it from under its caller.
    plat::MainExecutor::main().post([w = weak_from_this()] {
      auto st = w.lock();
      if (!st) return;
      st->engine.reset();
      // The engine is already gone here, so running() is false by the time onDone is called.
      if (st->done) st->done();
    });
  }
};

EnginePrimer::EnginePrimer(media::EngineSource& engines, const PlayerPorts& ports)
    : engines_(engines), ports_(ports) {}

EnginePrimer::~EnginePrimer() { stop(); }

bool EnginePrimer::running() const { return st_ && st_->engine; }

bool EnginePrimer::primed() const { return st_ && st_->primed; }

void EnginePrimer::stop() {
  if (!st_) return;
  // Emptying st_ also forgets the result: primed() is false after a stop, and onDone is not called
  // for it.
  auto st = std::move(st_);
  if (st->limit) plat::MainExecutor::main().cancel(st->limit);
  if (st->engine) st->engine->onItemStatus = nullptr;
  st->engine.reset();
}

bool EnginePrimer::start() {
  if (started_ || !ports_.server || !ports_.library) return false;
  Server& server = *ports_.server;
  const Title* pick = nullptr;
  const auto items = ports_.library->items();
  for (const auto& t : items)
    if (t.done && store::isItemId(t.id)) {
      pick = &t;
      break;
    }
  if (!pick) return false;
  // Set only once a title is found, so a start refused for want of one can be tried again later.
  started_ = true;
  media::EngineOptions options;
  options.headless = true;
  options.noAudio = true;
  options.requestHeaders = server.requestHeaders();
  st_ = std::make_shared<State>();
  st_->engine = engines_.make(options);
  st_->done = [this] {
    if (onDone) onDone();
  };
  std::weak_ptr<State> w = st_;
  // Runs from before the server is asked, so the limit covers that wait as well as the playing.
  st_->limit = plat::MainExecutor::main().postAfter(plat::Millis(kLimitMs), [w] {
    if (auto st = w.lock()) {
      st->limit = 0;
      st->end();
    }
  });
  auto* engine = st_->engine.get();
  engine->setMuted(true);
  engine->onItemStatus = [w](const media::ItemPtr& item) {
    auto st = w.lock();
    if (st && item && item->status() == media::MediaItem::Status::failed) st->end();
  };
  engine->addPeriodicTimeObserver(0.05, [w](double t) {
    auto st = w.lock();
    // Written as a negated comparison so that a NaN time is turned away too.
    if (!st || !st->engine || st->ending || !(t >= kPlayedSeconds)) return;
    st->primed = true;
    st->end();
  });
  // Copied because `pick` points into the local list, which is gone when the server answers later.
  const std::string id = pick->id;
  server.ensureReady(store::playlistRequestPath(id), [w, id](int port) {
    auto st = w.lock();
    if (!st || !st->engine) return;
    if (port <= 0 || port > 65535) {
      st->end();
      return;
    }
    auto& e = *st->engine;
    e.replaceCurrentItem(e.makeItem(playlistAddress(port, id), {2, false}));
    e.playImmediately(1);
  });
  return true;
}

}  // namespace player
