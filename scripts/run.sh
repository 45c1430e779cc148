#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it. Arguments are
# handed to the application (for example a playlist address, or
# "-qvTestPlay <id>").
set -euo pipefail
cd "$(dirname "$0")/.."

# The application needs a graphical session (X11, or Wayland through XWayland
# or Qt's Wayland plugin). Without one the build would run for minutes and the
# start then fail, so say what is missing first.
display_problem() {
  if [ -n "${DISPLAY:-}" ]; then
    if command -v xdpyinfo >/dev/null 2>&1 && ! xdpyinfo >/dev/null 2>&1; then
      echo "the X11 display \"$DISPLAY\" does not answer (is its X server running, and may this user use it?)"
    fi
    return
  fi
  if [ -n "${WAYLAND_DISPLAY:-}" ]; then
    local socket="$WAYLAND_DISPLAY"
    [ "${socket#/}" = "$socket" ] && socket="${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/$socket"
    if [ ! -S "$socket" ]; then
      echo "the Wayland display \"$WAYLAND_DISPLAY\" has no socket at $socket"
    elif ! compgen -G "/usr/lib/*/qt6/plugins/platforms/libqwayland*.so" >/dev/null; then
      echo "this Wayland session has no XWayland (DISPLAY is not set) and Qt's Wayland plugin (Debian package qt6-wayland) is not installed"
    fi
    return
  fi
  echo "no graphical session: neither DISPLAY (X11) nor WAYLAND_DISPLAY (Wayland) is set"
}
problem="$(display_problem)"
if [ -n "$problem" ]; then
  echo "run.sh: $problem." >&2
  echo "Start it from a desktop session, or under a virtual display: xvfb-run -a bash scripts/run.sh" >&2
  exit 1
fi

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target trovane
exec build/src/app/trovane "$@"
