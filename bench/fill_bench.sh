#!/usr/bin/env bash
# Address benchmark: how long the library screen takes to fill its boxes with
# a batch of playlist addresses given on the command line, as a first launch
# and as a later launch that hands them to the running copy. The real
# application runs (its own home folders) with bench/fill_timer.js in front of
# the built-in library bundle, which logs the script's time and the time to the
# next drawn frame; the later launch's own time (hand-over until it exits) is
# measured here. Not part of ctest (its smoke run is).
#
# How to run (from the repository root, under a display; Xvfb is fine):
#   cmake --build build --target trovane -j4
#   xvfb-run -a -s "-screen 0 1280x900x24" bench/fill_bench.sh build
#
# Rows: first launch and later launch, each with ADDRESSES/10 and ADDRESSES
# addresses; the median over ROUNDS of the script time, the frame time and (for
# the later launch) its process time, in ms; then, per launch, how many times
# longer the frame took for ten times the addresses (about 10 or less when the
# fill grows in proportion to the count; 100 for the square). Target: the frame
# at 20,000 addresses within 2,000 ms.
# Settings (environment variables): ADDRESSES=20000, ROUNDS=3.
set -eu
build=${1:-build}
exe=$build/src/app/trovane
[ -x "$exe" ] || { echo "no application at $exe (build the trovane target)"; exit 2; }
repo=$(cd "$(dirname "$0")/.." && pwd)
addresses=${ADDRESSES:-20000}
rounds=${ROUNDS:-3}
work=$(mktemp -d)
app=
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/bundle"
cat "$repo/bench/fill_timer.js" "$repo/bundle/main.jsbundle" > "$work/bundle/main.jsbundle"
cp -r "$repo/bundle/assets" "$work/bundle/assets"

# Waits for the log to hold a "bench fill" line for `how` and `count`; its figures.
figures() {
  local log=$1 how=$2 count=$3 i
  for i in $(seq 1 1200); do
    if grep -q "js bench fill $how $count " "$log" 2>/dev/null; then
      grep "js bench fill $how $count " "$log" | tail -n 1 | sed 's/.*script=\([0-9.]*\) frame=\([0-9.]*\).*/\1 \2/'
      return 0
    fi
    sleep 0.25
  done
  echo "no figures for $how $count in $log" >&2
  return 1
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A script frame process
for round in $(seq 1 "$rounds"); do
  for count in $((addresses / 10)) "$addresses"; do
    home=$work/home-$round-$count
    mkdir -p "$home/run" && chmod 700 "$home/run"
    export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache \
      XDG_RUNTIME_DIR=$home/run TROVANE_BUNDLE_DIR=$work/bundle TROVANE_LOOPBACK_ONLY=1
    log=$home/data/Ondavi/Trovane/debug.log
    mapfile -t first < <(seq 0 $((count - 1)) | sed 's#.*#https://cdn.example/first/&/index.m3u8#')
    mapfile -t later < <(seq 0 $((count - 1)) | sed 's#.*#https://cdn.example/later/&/index.m3u8#')
    "$exe" "${first[@]}" >/dev/null 2>&1 &
    app=$!
    read -r s f < <(figures "$log" first "$count")
    script[first,$count]+="$s "; frame[first,$count]+="$f "
    t0=$(date +%s%N)
    "$exe" "${later[@]}" || { echo "the later launch failed"; exit 1; }
    t1=$(date +%s%N)
    read -r s f < <(figures "$log" later "$count")
    script[later,$count]+="$s "; frame[later,$count]+="$f "
    process[later,$count]+="$(( (t1 - t0) / 1000000 )) "
    kill "$app"; wait "$app" 2>/dev/null || true
    app=
  done
done

printf '%-6s %9s %10s %10s %10s\n' launch addresses script_ms frame_ms process_ms
declare -A frames
for how in first later; do
  for count in $((addresses / 10)) "$addresses"; do
    s=$(tr ' ' '\n' <<<"${script[$how,$count]}" | grep . | median)
    f=$(tr ' ' '\n' <<<"${frame[$how,$count]}" | grep . | median)
    frames[$how,$count]=$f
    p=-
    [ "$how" = later ] && p=$(tr ' ' '\n' <<<"${process[$how,$count]}" | grep . | median)
    printf '%-6s %9d %10.1f %10.1f %10s\n' "$how" "$count" "$s" "$f" "$p"
  done
done
for how in first later; do
  awk -v how="$how" -v small="${frames[$how,$((addresses / 10))]}" -v big="${frames[$how,$addresses]}" \
    'BEGIN { printf "%s launch: 10x the addresses, %.1fx the frame time\n", how, (small > 0 ? big / small : 0) }'
done
