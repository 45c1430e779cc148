#!/usr/bin/env bash
# Audio extraction: ours against ffmpeg, each as a whole process, with our
# in-process figure beside them (labelled). Makes a 10-minute HLS fixture
# (640x360 H.264 + 48 kHz stereo AAC, 6 s segments; kept in $FIXTURE between
# runs), warms the page cache, pins the run to one core where taskset exists
# and prints medians, minima and ratios of interleaved rounds.
#
# How to run (not part of ctest; ffmpeg comes with scripts/setup.sh):
#   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release
#   bash bench/extract_bench.sh build-bench [rounds]
set -euo pipefail
BUILD=${1:?usage: extract_bench.sh <build folder> [rounds]}
ROUNDS=${2:-5}
FIXTURE=${FIXTURE:-${TMPDIR:-/tmp}/trovane-extract-fixture}

if [ ! -f "$FIXTURE/index.m3u8" ]; then
  mkdir -p "$FIXTURE"
  ffmpeg -v error -y \
    -f lavfi -i "testsrc2=size=640x360:rate=25:duration=600" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=600" \
    -map 0:v -map 1:a -c:v libx264 -preset ultrafast -g 50 -b:v 1500k \
    -c:a aac -ac 2 -b:a 128k \
    -f hls -hls_time 6 -hls_list_size 0 -hls_segment_filename "$FIXTURE/seg%05d.ts" "$FIXTURE/index.m3u8"
fi
cmake --build "$BUILD" --target trovane_extract_bench trovane_extract >/dev/null
# Warm the page cache so every side reads from memory.
cat "$FIXTURE"/*.ts > /dev/null
pin=()
if command -v taskset >/dev/null && [ "$(nproc)" -ge 2 ]; then
  pin=(taskset -c 1)
  echo "pinned to CPU 1 (both processes inherit it)"
else
  echo "not pinned (no taskset or one CPU)"
fi
"${pin[@]}" "$BUILD/bench/trovane_extract_bench" "$FIXTURE" "$BUILD/bench/trovane_extract" "$ROUNDS"
