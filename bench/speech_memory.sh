#!/usr/bin/env bash
# The speech worker's peak resident memory for a 10-minute and a 4-hour title
# (generated audio, the random-weight test model unless MODEL names a real
# model), each run stopped after the worker has recognised its first pieces;
# prints both peaks and their ratio. The samples files (38 MB and 922 MB) stay
# in WORK for the next run.
# Usage: bench/speech_memory.sh <build folder> [pieces] [threads] [pieceSeconds]
set -euo pipefail
BUILD=${1:?usage: speech_memory.sh <build folder> [pieces] [threads] [pieceSeconds]}
PIECES=${2:-2}
THREADS=${3:-4}
PIECE_SECONDS=${4:-30}
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
WORK=${WORK:-${TMPDIR:-/tmp}/trovane-speech-memory}
mkdir -p "$WORK"
cmake --build "$BUILD" --target trovane_speech_memory trovane_gen_whisper_model >/dev/null
if [ -z "${MODEL:-}" ]; then
  MODEL="$WORK/tiny.bin"
  [ -f "$MODEL" ] || "$BUILD/tests/support/trovane_gen_whisper_model" "$MODEL" 64 1 51866 >/dev/null
fi
"$BUILD/bench/trovane_speech_memory" "$ROOT/speech/transcribe.js" "$MODEL" "$WORK" "$PIECES" "$THREADS" \
  "$PIECE_SECONDS" 10 240
