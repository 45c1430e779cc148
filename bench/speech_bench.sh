#!/usr/bin/env bash
# Compares the speech adapter with the binding called directly on the same
# audio and model. Makes a one-minute espeak-ng clip (AAC in ADTS, and the same
# audio decoded to 16 kHz float for the direct side) and, unless MODEL names a
# real model file, a random-weight test model.
# Usage: bench/speech_bench.sh <build folder> [rounds] [threads]
set -euo pipefail
BUILD=${1:?usage: speech_bench.sh <build folder> [rounds] [threads]}
ROUNDS=${2:-3}
THREADS=${3:-4}
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
WORK=${WORK:-${TMPDIR:-/tmp}/trovane-speech-bench}
mkdir -p "$WORK"
cmake --build "$BUILD" --target trovane_speech_bench trovane_gen_whisper_model >/dev/null
if [ -z "${MODEL:-}" ]; then
  MODEL="$WORK/tiny.bin"
  [ -f "$MODEL" ] || "$BUILD/tests/support/trovane_gen_whisper_model" "$MODEL" 64 1 51866
fi
if [ ! -f "$WORK/clip.aac" ]; then
  text="The train leaves the station at nine in the evening. Passengers wait on the platform with their bags, \
and a voice announces the departure twice. Outside the window the city lights pass slowly, then faster."
  espeak-ng -w "$WORK/one.wav" "$text $text $text $text"
  ffmpeg -nostdin -v error -y -i "$WORK/one.wav" -t 60 -c:a aac -b:a 64k -ar 44100 -f adts "$WORK/clip.aac"
  ffmpeg -nostdin -v error -y -i "$WORK/clip.aac" -ar 16000 -ac 1 -f f32le "$WORK/clip-16k.f32"
fi
cp "$ROOT/bench/speech_direct.js" "$BUILD/bench/"
"$BUILD/bench/trovane_speech_bench" "$ROOT/speech" "$MODEL" "$WORK/clip.aac" "$WORK/clip-16k.f32" "$ROUNDS" "$THREADS"
