#!/usr/bin/env bash
# Fuzzes every fuzz target for longer than the test command does (there each
# target runs a small fixed number of inputs). Each target runs MINUTES minutes
# (default 10) from a random seed, with a corpus kept between runs in
# build-sanitize/fuzz/corpus/<target>, so a run goes on from what the last one
# found. An input that breaks a target is kept in build-sanitize/fuzz/crashes/;
# copy it into the target's seeds folder (printed with it) and the test
# command replays it from then on.
#
#   bash scripts/fuzz.sh [MINUTES] [TARGET...]
#   env: JOBS (targets at once, default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  echo "usage: bash scripts/fuzz.sh [MINUTES] [TARGET...]" >&2
  echo "  MINUTES: how long each target runs, a number above 0 (default 10; 0.5 is 30 s)" >&2
  exit 2
}
minutes=${1:-10}
shift $(( $# > 0 ? 1 : 0 ))
# Decimal digits with an optional fraction only (no sign, no exponent); 0 would
# tell libFuzzer to run for ever, so the time must come out at 1 s or more.
[[ $minutes =~ ^([0-9]+([.][0-9]*)?|[.][0-9]+)$ ]] || usage
seconds=$(awk -v m="$minutes" 'BEGIN {
  s = m * 60; t = int(s); if (t < s) t++
  if (t < 1 || t > 2147483647) exit 1
  printf "%d\n", t }') || usage
bash scripts/setup.sh
jobs=${JOBS:-$(nproc)}

# The sanitizer build of the test command, where the fuzz targets fuzz.
CC=clang CXX=clang++ cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTROVANE_GUI=OFF -DTROVANE_SANITIZE=ON -DTROVANE_WERROR=ON >/dev/null
list=build-sanitize/fuzz-targets.tsv
if [ ! -s "$list" ]; then
  echo "clang cannot link libFuzzer here (see the configure output): nothing to fuzz" >&2
  exit 1
fi
names=()
while IFS=$'\t' read -r name _; do
  if [ $# -eq 0 ] || printf '%s\n' "$@" | grep -qxF "$name"; then names+=("$name"); fi
done <"$list"
[ ${#names[@]} -gt 0 ] || { echo "no such fuzz target: $*" >&2; exit 2; }
cmake --build build-sanitize -j"$(nproc)" --target "${names[@]}"

work=build-sanitize/fuzz
mkdir -p "$work/crashes" "$work/logs"
norandom=
setarch "$(uname -m)" -R true 2>/dev/null && norandom="setarch $(uname -m) -R"

fuzz_one() {  # name binary seeds max_len dict
  local name=$1 bin=$2 seeds=$3 maxlen=$4 dict=$5
  mkdir -p "$work/corpus/$name"
  local args=(-max_total_time="$seconds" -max_len="$maxlen" -detect_leaks=0 -print_final_stats=1
              -artifact_prefix="$work/crashes/$name-")
  [ -n "$dict" ] && args+=(-dict="$dict")
  if ASAN_OPTIONS=detect_leaks=0 $norandom "$bin" "${args[@]}" "$work/corpus/$name" "$seeds" \
      >"$work/logs/$name.log" 2>&1; then
    echo "$name: no fault in $minutes min ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' \
      "$work/logs/$name.log" | grep -o '[0-9]*$') inputs)"
  else
    echo "$name: FAULT: see $work/logs/$name.log; keep the input with: cp $work/crashes/$name-* $seeds/"
    return 1
  fi
}

echo "fuzzing ${#names[@]} targets for $minutes min each, $jobs at once"
failed=0
running=0
while IFS=$'\t' read -r name bin seeds maxlen dict; do
  printf '%s\n' "${names[@]}" | grep -qxF "$name" || continue
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_one "$name" "$bin" "$seeds" "$maxlen" "$dict" &
  running=$((running + 1))
done <"$list"
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
