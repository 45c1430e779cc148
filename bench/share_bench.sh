#!/usr/bin/env bash
# A title whose transfers drip beside a title from another host: how long the
# second one takes, with our engine and, in the same run, another build of it
# (BASE_ENGINE, say of the main branch) as its peer.
#
#   bench/share_bench.sh [build-folder]
#
# The slow host sends each segment at DRIP bytes per second and connection
# (2048 by default, above the engines' floor of 1 KB/s); its title has
# SLOW_SEGS segments of SEG_KB KiB (8 of 256: two minutes each at 2 KB/s). The
# other host answers every request after FAST_DELAY_MS (300), so the slow
# title is on the wire when the second one's playlist comes; its title has
# FAST_SEGS small segments (12). Both titles are added at once. Each row
# prints the seconds from the start to the end of each title (done, or
# failed: a DRIP below 1024 stands for a host whose transfers stall, which
# fail on the speed floor in the end) and how many transfers gave way; the
# last line, how many times longer the base build kept the second title
# waiting. Our engine runs with the main clock
# following the wall clock (--real-clock), as in the application; the base
# build runs as its own options allow.
set -euo pipefail
BUILD=${1:-build}
ENGINE=$BUILD/bench/trovane_dl_engine
SERVER=$BUILD/bench/trovane_dl_server
DRIP=${DRIP:-2048}
SEG_KB=${SEG_KB:-256}
SLOW_SEGS=${SLOW_SEGS:-8}
FAST_SEGS=${FAST_SEGS:-12}
FAST_DELAY_MS=${FAST_DELAY_MS:-300}
BASE_ENGINE=${BASE_ENGINE:-}
for tool in "$ENGINE" "$SERVER" ${BASE_ENGINE:+"$BASE_ENGINE"}; do
  [ -x "$tool" ] || { echo "missing $tool (cmake --build $BUILD --target trovane_dl_engine trovane_dl_server)" >&2; exit 2; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/trovane-share-bench-XXXXXX")
servers=()
cleanup() {
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# A playlist of <count> segments of <bytes> each: MPEG-TS packets (a sync byte
# and 187 bytes).
title() {
  local dir=$1 count=$2 bytes=$3 i
  mkdir -p "$dir"
  { printf '#EXTM3U\n#EXT-X-TARGETDURATION:6\n'
    for i in $(seq 0 $((count - 1))); do printf '#EXTINF:6.0,\ns%d.ts\n' "$i"; done
    printf '#EXT-X-ENDLIST\n'; } > "$dir/index.m3u8"
  python3 -c 'import sys; n = int(sys.argv[1]); p = b"\x47" + bytes(187); sys.stdout.buffer.write((p * (n // 188 + 1))[:n])' \
    "$bytes" > "$dir/s0.ts"
  for i in $(seq 1 $((count - 1))); do cp "$dir/s0.ts" "$dir/s$i.ts"; done
}
title "$WORK/slow/hls" "$SLOW_SEGS" $((SEG_KB * 1024))
title "$WORK/fast/hls" "$FAST_SEGS" $((188 * 100))

serve() {  # serve <name> <server args>...; sets PORT
  local name=$1 out=$WORK/$1.out
  shift
  "$SERVER" "$@" > "$out" &
  servers+=($!)
  PORT=
  for _ in $(seq 500); do
    PORT=$(awk '/^port/ {print $2}' "$out")
    [ -n "$PORT" ] && return
    sleep 0.02
  done
  echo "the $name server said no port" >&2
  exit 1
}
serve slow --drip "$DRIP" "$WORK/slow" 0
SLOW=http://127.0.0.1:$PORT/hls/index.m3u8
serve fast "$WORK/fast" "$FAST_DELAY_MS"
FAST=http://127.0.0.1:$PORT/hls/index.m3u8

# run <label> <engine> [options]...: "<label> <slow s> <its end> <fast s> <its end> <gave way>"
run() {
  local label=$1 engine=$2 log=$WORK/$1.log
  shift 2
  rm -rf "$WORK/store"
  # A title that fails makes the engine end with 1: the figures still count.
  "$engine" "$@" "$WORK/store" "$SLOW" "$FAST" > "$log" 2>&1 || true
  [ "$(grep -c '^seconds' "$log")" = 2 ] || { echo "$label gave no figures:" >&2; cat "$log" >&2; exit 1; }
  awk -v label="$label" '
    $1 == "seconds" { s[++n] = $2; st[n] = $8 }
    $1 == "gave" { gave = $3 }
    END { printf "%-6s %8.2f %-6s %8.2f %-6s %6s\n", label, s[1], st[1], s[2], st[2], gave == "" ? "-" : gave }' "$log"
}
echo "drip $DRIP B/s, slow title $SLOW_SEGS x $SEG_KB KiB, fast title $FAST_SEGS segments (${FAST_DELAY_MS} ms a request); load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "engine   slow s          fast s        gave way"
ours=$(run ours "$ENGINE" --real-clock)
echo "$ours"
if [ -n "$BASE_ENGINE" ]; then
  base=$(run base "$BASE_ENGINE")
  echo "$base"
  awk -v o="$ours" -v b="$base" 'BEGIN { split(o, x); split(b, y);
    printf "the second title took %.1f times as long with the base build\n", y[4] / x[4] }'
fi
