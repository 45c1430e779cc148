#!/usr/bin/env bash
# First-play benchmark (see first_play.cpp): in each round a fresh process
# plays a stored title once (its first play) and then LATER times more; the
# first plays and the later ones side by side, median and min over the
# rounds, and their ratio (goal: the first within 1.2x of a later one), for the
# player screen shown and for the title's first picture on it.
# Usage: bench/first_play.sh [build folder] (ROUNDS=7, LATER=3; PRELOAD=0
# leaves opening the engine plugin to the first play). Starts a virtual
# display when there is none.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" bash "$here/first_play.sh" "$@"
fi
build=${1:-build}
exe="$build/bench/trovane_first_play"
[ -x "$exe" ] || { echo "missing $exe: build the project (cmake --build $build)" >&2; exit 2; }
rounds=${ROUNDS:-7}
later=${LATER:-3}
firsts=() laters=() pfirsts=() platers=()
for ((r = 1; r <= rounds; r++)); do
  line=$("$exe" "$later" | tee /dev/stderr | grep '^first ')
  read -r _ first _ _ lat _ _ _ _ _ pfirst _ _ plat _ <<<"$line"
  firsts+=("$first") laters+=("$lat") pfirsts+=("$pfirst") platers+=("$plat")
  echo "round $r: screen shown first $first ms, later $lat ms; first picture first $pfirst ms, later $plat ms" >&2
done
stats() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {printf "%.1f %.1f", v[int((NR+1)/2)], v[1]}'; }
echo "play call to the player screen shown and to the title's first picture, $rounds rounds of one first and $later later plays (load $(cut -d' ' -f1-3 /proc/loadavg))"
side_by_side() {
  local what=$1 fmed fmin lmed lmin
  shift
  local -n f=$1 l=$2
  read -r fmed fmin <<<"$(stats "${f[@]}")"
  read -r lmed lmin <<<"$(stats "${l[@]}")"
  echo "$what"
  printf '  first  median %7.1f ms, min %7.1f ms\n' "$fmed" "$fmin"
  printf '  later  median %7.1f ms, min %7.1f ms\n' "$lmed" "$lmin"
  awk -v a="$fmed" -v b="$lmed" -v c="$fmin" -v d="$lmin" 'BEGIN {
    r = a / b; printf "  first / later: median %.2fx, min %.2fx (goal <= 1.2x: %s)\n", r, c / d, (r <= 1.2 ? "met" : "missed") }'
}
side_by_side "screen shown:" firsts laters
side_by_side "first picture:" pfirsts platers
