#!/usr/bin/env bash
# Makes a 10-minute HLS fixture (640x360 H.264 + 48 kHz stereo AAC, 6 s
# segments; kept in $FIXTURE between runs) and compares our audio extraction
# with ffmpeg's stream copy. Usage: bench/extract_bench.sh <build folder> [rounds]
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
cmake --build "$BUILD" --target trovane_extract_bench >/dev/null
# Warm the page cache so both sides read from memory.
cat "$FIXTURE"/*.ts > /dev/null
"$BUILD/bench/trovane_extract_bench" "$FIXTURE" "$ROUNDS"
