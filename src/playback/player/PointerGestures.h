// Gestures from pointer events on the player's picture: a tap (primary button,
// released before the long press and without moving), on the touch interface a
// double tap (the single tap waits until no second one can come), a long press
// (held 0.5 s without moving) and a pan (moved more than 10 points first).
// Only one of them wins a press; a refused press (the delegate's answer) is
// ignored to its release. Times come from the main executor's clock, so tests
// drive it with the manual executor; a release may bring its own time (the
// input event's), so that taps are told apart by when the user made them, not
// by when a busy main thread got to them. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "playback/player/ViewGeometry.h"
#include "platform/Executor.h"

namespace player {

enum class GestureState { began, changed, ended, cancelled };

struct PanEvent {
  GestureState state;
  PointF location;     // where the pointer is now
  PointF translation;  // moved since the start (or since the last reset)
  PointF velocity;     // points per second, at the start of the pan
};

// Pointer buttons as a mask.
enum : int { kPrimaryButton = 1, kSecondaryButton = 2, kMiddleButton = 4 };

class PointerGestures {
 public:
  static constexpr double kLongPress = 0.5;      // seconds
  static constexpr double kSlop = 10;            // points before a pan starts
  static constexpr double kDoubleTapTime = 0.3;  // seconds between the taps
  static constexpr double kDoubleTapSlop = 24;   // points between the taps

  explicit PointerGestures(bool doubleTaps);
  ~PointerGestures();
  PointerGestures(const PointerGestures&) = delete;
  PointerGestures& operator=(const PointerGestures&) = delete;

  // Whether the recognizers may see a press with these buttons at this point.
  std::function<bool(int buttons, PointF p)> shouldReceive;
  // A tap at a point, with the time of the release that made it.
  std::function<void(PointF, double time)> onTap;
  std::function<void(PointF)> onDoubleTap;
  std::function<void(GestureState, PointF)> onLongPress;
  std::function<void(const PanEvent&)> onPan;

  void press(PointF p, int buttons);
  void move(PointF p);
  // `at`: the release's own time in seconds (any fixed origin, the same for
  // every release); the executor's clock when not given.
  void release(PointF p, std::optional<double> at = std::nullopt);
  // The pointer was taken away (focus lost, window gone): a running gesture
  // is cancelled, a possible one forgotten.
  void cancel();
  // The pan's translation starts again from zero at the current point.
  void resetTranslation();

  bool tracking() const { return state_ != State::idle; }

 private:
  enum class State { idle, refused, possible, panning, pressing };
  double now() const;
  void stopTimer(plat::MainExecutor::TimerId& id);
  void tapped(PointF p, double t);

  bool doubleTaps_;
  State state_ = State::idle;
  int buttons_ = 0;
  PointF start_, origin_, last_;
  PointF velocity_;
  struct Sample {
    PointF p;
    double t;
  };
  std::vector<Sample> samples_;
  plat::MainExecutor::TimerId pressTimer_ = 0, tapTimer_ = 0;
  bool tapWaiting_ = false;
  PointF tapAt_;
  double tapTime_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace player
