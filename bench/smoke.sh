#!/usr/bin/env bash
# Runs one bench tool once for ctest, with no timing. The arguments are the
# command; "@IN@" in them stands for the folder of tiny inputs (smoke_inputs.sh)
# and "@WORK@" for a fresh folder of this run. Forms:
#   smoke.sh <tool> <args>...                      the tool must end with status 0
#   smoke.sh --serving <server> <args>... -- <client> <args>...
#       starts the server, which prints its port first on its standard output
#       (the first number there), runs the client with "@PORT@" replaced, and
#       stops the server; with no client, one plain GET of / must be answered.
set -euo pipefail
IN=${BENCH_INPUTS:?BENCH_INPUTS names the folder of tiny inputs}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/trovane-bench-smoke-XXXXXX")
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
subst() {
  local a out=()
  for a in "$@"; do a=${a//@IN@/$IN}; a=${a//@WORK@/$WORK}; out+=("${a//@PORT@/${PORT:-}}"); done
  printf '%s\0' "${out[@]}"
}
if [ "${1:-}" != --serving ]; then
  # Not exec: the trap removes the work folder when the tool ends.
  mapfile -d '' cmd < <(subst "$@")
  "${cmd[@]}"
  exit
fi
shift
srv=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do srv+=("$1"); shift; done
[ "${1:-}" = -- ] && shift
mapfile -d '' srvcmd < <(subst "${srv[@]}")
"${srvcmd[@]}" >"$WORK/server.out" &
server=$!
# Waits for the port or the server's end; the bound only turns a hang into an error.
PORT=
guard=$((SECONDS + 180))
while [ -z "$PORT" ]; do
  PORT=$(grep -o -m1 '[0-9]\+' "$WORK/server.out" 2>/dev/null | head -n1 || true)
  [ -n "$PORT" ] && break
  kill -0 "$server" 2>/dev/null || { echo "the server ended before it said its port" >&2; exit 1; }
  [ "$SECONDS" -lt "$guard" ] || { echo "the server said no port within 180 s (hang guard)" >&2; exit 1; }
  sleep 0.1
done
if [ $# -eq 0 ]; then
  curl -s -o /dev/null -w '%{http_code}\n' --max-time 30 "http://127.0.0.1:$PORT/" | grep -q '^[1-5][0-9][0-9]$'
else
  mapfile -d '' cmd < <(subst "$@")
  "${cmd[@]}"
fi
