// The gesture states: press, move and release told apart as tap, double tap, long press or pan.
#include "playback/player/PointerGestures.h"

#include <chrono>
#include <cmath>

namespace player {

namespace {
// Turns raw pointer events into gesture callbacks through one state variable: press() sets it,
// move() and the press timer can change it, and release() or cancel() puts it back to idle. Two
// timers run on the main executor, one turning a still press into a long press, the other holding
// back a single tap while a second may follow. tapped() decides between the two kinds of tap, and
// the waiting tap outlives the press that made it.
plat::MainExecutor& mainq() { return plat::MainExecutor::main(); }
// Rounded rather than truncated, so a product just below a whole number of milliseconds does not
// lose one.
plat::Millis ms(double s) { return plat::Millis(static_cast<long long>(std::llround(s * 1000))); }
double distance(PointF a, PointF b) { return std::hypot(a.x - b.x, a.y - b.y); }
}  // namespace

PointerGestures::PointerGestures(bool doubleTaps) : doubleTaps_(doubleTaps) {}

PointerGestures::~PointerGestures() {
  *alive_ = false;
  stopTimer(pressTimer_);
  stopTimer(tapTimer_);
}

double PointerGestures::now() const {
  return std::chrono::duration<double>(mainq().clock().now().time_since_epoch()).count();
}

// Zero means no timer, and the id is cleared through the reference, so stopping twice is harmless.
void PointerGestures::stopTimer(plat::MainExecutor::TimerId& id) {
  if (id) mainq().cancel(id);
  id = 0;
}

void PointerGestures::press(PointF p, int buttons) {
  if (state_ != State::idle) return;  // a second button while one is down
  if (shouldReceive && !shouldReceive(buttons, p)) {
    state_ = State::refused;
    return;
  }
  state_ = State::possible;
  buttons_ = buttons;
  // start_ stays put for the slop test, while origin_ may move through resetTranslation(); both
  // begin at the press.
  start_ = origin_ = last_ = p;
  samples_.assign(1, Sample{p, now()});
  // The weak pointer expires when alive_ goes with this object, so the callback checks it before
  // touching a member.
  std::weak_ptr<bool> alive = alive_;
  pressTimer_ = mainq().postAfter(ms(kLongPress), [this, alive] {
    if (alive.expired()) return;
    pressTimer_ = 0;
    if (state_ != State::possible) return;
    state_ = State::pressing;
    // A long press ends any wait for a second tap: the first one counts alone.
    if (tapWaiting_) {
      stopTimer(tapTimer_);
      tapWaiting_ = false;
      if (onTap) onTap(tapAt_, tapTime_);
    }
    if (onLongPress) onLongPress(GestureState::began, last_);
  });
}

void PointerGestures::move(PointF p) {
  if (state_ == State::idle || state_ == State::refused) return;
  last_ = p;
  double t = now();
  // The samples cover about the last 0.1 s but never drop below two: with times 0.00, 0.05 and
  // 0.12 the first goes, and the velocity is taken over 0.07 s.
  samples_.push_back(Sample{p, t});
  while (samples_.size() > 2 && t - samples_.front().t > 0.1) samples_.erase(samples_.begin());
  // Exactly kSlop still counts as still: from (0, 0) a move to (6, 8) is 10 points and stays a
  // possible tap.
  if (state_ == State::possible && distance(p, start_) > kSlop) {
    stopTimer(pressTimer_);
    state_ = State::panning;
    const Sample& first = samples_.front();
    double dt = t - first.t;
    PointF d{p.x - first.p.x, p.y - first.p.y};
    // Without time between the samples only the direction is known.
    velocity_ = dt > 1e-6 ? PointF{d.x / dt, d.y / dt} : d;
    if (onPan) onPan(PanEvent{GestureState::began, p, {p.x - origin_.x, p.y - origin_.y}, velocity_});
    return;
  }
  if (state_ == State::panning && onPan)
    onPan(PanEvent{GestureState::changed, p, {p.x - origin_.x, p.y - origin_.y}, velocity_});
}

void PointerGestures::release(PointF p, std::optional<double> at) {
  State was = state_;
  // Idle before the callbacks run, so tracking() is already false inside them and a new press is
  // accepted.
  state_ = State::idle;
  stopTimer(pressTimer_);
  switch (was) {
    case State::possible:
      if (buttons_ & kPrimaryButton) tapped(p, at.value_or(now()));
      break;
    case State::panning:
      if (onPan) onPan(PanEvent{GestureState::ended, p, {p.x - origin_.x, p.y - origin_.y}, velocity_});
      break;
    case State::pressing:
      if (onLongPress) onLongPress(GestureState::ended, p);
      break;
    default:
      break;
  }
}

void PointerGestures::tapped(PointF p, double t) {
  if (!doubleTaps_) {
    if (onTap) onTap(p, t);
    return;
  }
  // Taps at 10.00 and 10.25 s, 20 points apart, make a pair. With the second at 10.35 the first is
  // reported alone and the second starts its own wait, which happens when the timer has not run
  // yet.
  if (tapWaiting_ && t - tapTime_ <= kDoubleTapTime && distance(p, tapAt_) <= kDoubleTapSlop) {
    stopTimer(tapTimer_);
    tapWaiting_ = false;
    if (onDoubleTap) onDoubleTap(p);
    return;
  }
  if (tapWaiting_) {
    // Too late or too far for a pair: the earlier tap stands alone.
    stopTimer(tapTimer_);
    if (onTap) onTap(tapAt_, tapTime_);
  }
  tapWaiting_ = true;
  tapAt_ = p;
  tapTime_ = t;
  std::weak_ptr<bool> alive = alive_;
  tapTimer_ = mainq().postAfter(ms(kDoubleTapTime), [this, alive] {
    if (alive.expired()) return;
    tapTimer_ = 0;
    tapWaiting_ = false;
    if (onTap) onTap(tapAt_, tapTime_);
  });
}

// Leaves a tap that waits for its partner alone: its timer still reports it.
void PointerGestures::cancel() {
  State was = state_;
  state_ = State::idle;
  stopTimer(pressTimer_);
  if (was == State::panning && onPan)
    onPan(PanEvent{GestureState::cancelled, last_, {last_.x - origin_.x, last_.y - origin_.y}, velocity_});
  if (was == State::pressing && onLongPress) onLongPress(GestureState::cancelled, last_);
}

void PointerGestures::resetTranslation() { origin_ = last_; }

}  // namespace player
