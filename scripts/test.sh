#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through ctest;
# then builds the Qt-free libraries and their tests again with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer and runs those tests too.
# Compiler warnings are errors in both builds. Last, a plain Release build of
# the platform library shows that a user's own optimised build compiles
# cleanly (optimisation brings warnings of its own).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
jobs="$(nproc)"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVANE_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
# Every test has a home of its own; the suite runs with HOME pointed at an
# empty folder, which must stay empty.
home="$(mktemp -d)"
HOME="$home" ctest --test-dir build --output-on-failure -j"$jobs"
if [ -n "$(ls -A "$home")" ]; then
  echo "the tests wrote into the home folder:" >&2
  find "$home" >&2
  exit 1
fi
rmdir "$home"

CC=clang CXX=clang++ cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTROVANE_GUI=OFF -DTROVANE_SANITIZE=ON -DTROVANE_WERROR=ON >/dev/null
cmake --build build-sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j"$jobs"

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DTROVANE_GUI=OFF -DTROVANE_WERROR=ON >/dev/null
cmake --build build-release -j"$jobs" --target trovane_platform
