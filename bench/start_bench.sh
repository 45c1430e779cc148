#!/usr/bin/env bash
# Start benchmark (see start_bench.js): the application against a minimal Qt
# WebEngine program showing the same page, from launch to a library whose
# page has answered list(). Usage: bench/start_bench.sh [build folder]
# (ROUNDS=7 by default). Starts a virtual display when there is none.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" bash "$here/start_bench.sh" "$@"
fi
exec node "$here/start_bench.js" "${1:-build}"
