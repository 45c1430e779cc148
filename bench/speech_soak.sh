#!/usr/bin/env bash
# Soak of the speech worker beside a full CPU load: busy loops on every core
# (LOAD of them) while speech_soak.js runs CALLS small engine calls with the
# random-weight test model (or MODEL), counting calls that never finish. Prints
# its progress each minute and a summary (calls, hangs, duration, load).
# Usage: bench/speech_soak.sh <build folder> [calls]
#   env: LOAD (busy loops, default: the number of cores), MODEL, WORK, and
#        speech_soak.js's PARALLEL, PIECES, PIECE_SECONDS, THREADS, HANG_SECONDS
set -euo pipefail
BUILD=${1:?usage: speech_soak.sh <build folder> [calls]}
CALLS=${2:-2000}
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
WORK=${WORK:-${TMPDIR:-/tmp}/trovane-speech-soak}
mkdir -p "$WORK"
cmake --build "$BUILD" --target trovane_gen_whisper_model >/dev/null
if [ -z "${MODEL:-}" ]; then
  MODEL="$WORK/tiny.bin"
  [ -f "$MODEL" ] || "$BUILD/tests/support/trovane_gen_whisper_model" "$MODEL" 64 1 51866 >/dev/null
fi
loops=()
stop() { for p in "${loops[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap stop EXIT INT TERM
for _ in $(seq 1 "${LOAD:-$(nproc)}"); do ( while :; do :; done ) & loops+=($!); done
echo "busy loops: ${#loops[@]}"
node "$ROOT/bench/speech_soak.js" "$ROOT/speech/transcribe.js" "$MODEL" "$WORK" "$CALLS"
