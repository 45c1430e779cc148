#!/usr/bin/env bash
# Tiny inputs for the bench tools' smoke runs: a 4 s HLS title with AAC audio
# (hls/), the same audio as ADTS (clip.aac) and as 16 kHz float samples
# (clip-16k.f32), a random-weight speech model (tiny.bin) and an empty store.
# Usage: smoke_inputs.sh <out folder> <model generator>
#
# Inputs made by the same script, generator and ffmpeg are kept: another test
# run of the same build may be reading them. New ones are made beside the
# folder and put in its place under a lock, so no run sees a folder half made.
set -euo pipefail
OUT=${1:?usage: smoke_inputs.sh <out folder> <model generator>}
GEN=${2:?usage: smoke_inputs.sh <out folder> <model generator>}
mkdir -p "$(dirname "$OUT")"
exec 9>"$OUT.lock"
flock 9
stamp=$({ sha256sum "$0" "$GEN" | cut -d' ' -f1; ffmpeg -version | head -n1; } | sha256sum | cut -d' ' -f1)
[ "$(cat "$OUT/stamp" 2>/dev/null || true)" = "$stamp" ] && exit 0
NEW="$OUT.new"
rm -rf "$NEW"
mkdir -p "$NEW/hls" "$NEW/store"
cd "$NEW"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x36:rate=10:duration=4 -f lavfi -i sine=duration=4 \
  -c:v libx264 -c:a aac -b:a 32k -f hls -hls_time 2 -hls_list_size 0 -hls_segment_filename "hls/seg%03d.ts" \
  hls/index.m3u8
ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=4 -c:a aac -b:a 32k -f adts clip.aac
ffmpeg -nostdin -v error -y -i clip.aac -ar 16000 -ac 1 -f f32le clip-16k.f32
"$GEN" tiny.bin 64 1 51866 >/dev/null
echo "$stamp" >stamp
cd ..
rm -rf "$OUT"
mv -T "$NEW" "$OUT"
