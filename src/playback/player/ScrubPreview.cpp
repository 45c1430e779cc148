// The preview engine made on first use and let go when idle, its coalesced seeks, the box's centre.
#include "playback/player/ScrubPreview.h"

#include <algorithm>
#include <cmath>

namespace player {

// Runs a preview engine from show() to release(), with the source, the drawing surface and the
// wanted time arriving in any order. The title is loaded once the surface is ready, and the last
// wanted time is then sought again. Callbacks of a seek carry the generation they began in and do
// nothing once it has moved on. The idle timer started by hide() ends in release(), unless show()
// cancels it first.
ScrubPreview::ScrubPreview(Factory make) : make_(std::move(make)) {}

ScrubPreview::~ScrubPreview() {
  *alive_ = false;
  if (releaseWork_) plat::MainExecutor::main().cancel(releaseWork_);
  releaseWork_ = 0;
  onEngine = nullptr;
  engine_.reset();
}

void ScrubPreview::setSource(std::optional<std::string> url) {
  if (url == source_) return;
  source_ = std::move(url);
  // Before the surface is ready the address is only kept; surfaceReady() loads it later.
  if (engine_ && surfaceReady_) giveItem();
}

void ScrubPreview::giveItem() {
  if (!engine_) return;
  if (!source_) {
    engine_->replaceCurrentItem(nullptr);
    return;
  }
  engine_->replaceCurrentItem(engine_->makeItem(*source_, {5, true}));
}

void ScrubPreview::surfaceReady() {
  if (!engine_ || surfaceReady_) return;
  surfaceReady_ = true;
  giveItem();
  // Seeks asked for before the title was there found nothing to seek.
  if (shown_ && wanted_) {
    // The new generation disowns the seek still running, so the seek below starts at once instead
    // of waiting as pending.
    ++generation_;
    seeking_ = false;
    pending_.reset();
    seek(*wanted_);
  }
}

void ScrubPreview::show(double t) {
  if (releaseWork_) plat::MainExecutor::main().cancel(releaseWork_);
  releaseWork_ = 0;
  if (!engine_ && make_) {
    engine_ = make_();
    ++made_;
    surfaceReady_ = false;
    // With no listener nobody would report a surface, so the engine counts as ready straight away.
    if (onEngine)
      onEngine(engine_.get());
    else
      surfaceReady_ = true;
    if (surfaceReady_) giveItem();
  }
  shown_ = true;
  seek(t);
}

void ScrubPreview::seek(double t) {
  if (!shown_ || !engine_) return;
  wanted_ = t;
  // While a seek to 10 runs, wishes for 12 and then 15 leave just 15, which the completion below
  // starts.
  if (seeking_) {
    pending_ = t;
    return;
  }
  seeking_ = true;
  const std::uint64_t generation = generation_;
  std::weak_ptr<bool> alive = alive_;
  plat::MainExecutor::main().post([this, alive, generation, t] {
    if (alive.expired() || generation != generation_ || !engine_) return;
    engine_->seek(t, kTolerance, kTolerance, [this, alive, generation](bool) {
      if (alive.expired() || generation != generation_) return;
      seeking_ = false;
      if (auto next = pending_) {
        pending_.reset();
        seek(*next);
      }
    });
  });
}

void ScrubPreview::hide() {
  ++generation_;
  pending_.reset();
  seeking_ = false;
  shown_ = false;
  // A timer already running is kept, so hiding again does not prolong the engine's life.
  if (!engine_ || releaseWork_) return;
  std::weak_ptr<bool> alive = alive_;
  releaseWork_ = plat::MainExecutor::main().postAfter(
      plat::Millis(static_cast<long long>(kIdleRelease * 1000)), [this, alive] {
        if (alive.expired()) return;
        releaseWork_ = 0;
        if (!shown_) release();
      });
}

void ScrubPreview::release() {
  if (releaseWork_) plat::MainExecutor::main().cancel(releaseWork_);
  releaseWork_ = 0;
  if (shown_) hide();
  // hide() above may have started the idle timer again, hence the second cancel.
  if (releaseWork_) plat::MainExecutor::main().cancel(releaseWork_);
  releaseWork_ = 0;
  if (!engine_) return;
  // The screen lets go of its drawing surface first: it belongs to the engine.
  if (onEngine) onEngine(nullptr);
  engine_.reset();
  surfaceReady_ = false;
  wanted_.reset();
}

// For a root 1000 wide, 50 becomes 128 and 950 becomes 872. Below 256 the upper limit is raised to
// 128, as clamp needs its limits in order.
double previewCenterX(double barX, double rootWidth) {
  return std::clamp(barX, 128.0, std::max(rootWidth - 128, 128.0));
}

}  // namespace player
