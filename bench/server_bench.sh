#!/usr/bin/env bash
# Loopback file server against nginx, same files, same client.
#
# How to run (not part of ctest):
#   bash scripts/setup.sh --bench                         # nginx-light and wrk
#   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-bench --target trovane_serve
#   bash bench/server_bench.sh build-bench [seconds] [rounds]
#
# Both servers serve one item folder holding a 1 KB playlist and a 500 KB
# segment on 127.0.0.1. wrk (2 threads, 8 connections) sends "Connection:
# close" to both: our server answers one request per connection. nginx runs
# one worker, as our server runs one thread; the last columns show nginx with
# one worker per core. Each figure is the best of a few interleaved rounds,
# which evens out other load on the machine. Prints requests per second, our
# throughput as a ratio of nginx's, and each server's CPU time per request
# (user + system from /proc, steadier than throughput on a busy machine).
set -euo pipefail

build=${1:?usage: server_bench.sh <build dir> [seconds] [rounds]}
secs=${2:-5}
rounds=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
serve="$build/bench/trovane_serve"
[ -x "$serve" ] || { echo "missing $serve (build the trovane_serve target)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk missing: bash scripts/setup.sh --bench" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx missing: bash scripts/setup.sh --bench" >&2; exit 1; }

dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

id=7D3E9A10-5C2B-4F61-9E8D-1A2B3C4D5E6F
store="$dir/store"
mkdir -p "$store/$id" "$dir"/tmp-{body,proxy,fcgi,uwsgi,scgi}
{
  echo "#EXTM3U"; echo "#EXT-X-VERSION:3"; echo "#EXT-X-TARGETDURATION:4"
  for i in $(seq 0 40); do printf '#EXTINF:4.000,\nseg%05d.ts\n' "$i"; done
  echo "#EXT-X-ENDLIST"
} > "$store/$id/index.m3u8"
truncate -s 1024 "$store/$id/index.m3u8"
head -c 512000 /dev/urandom > "$store/$id/seg00000.ts"
# nginx's workers may run as another user when started as root.
chmod -R a+rX "$dir"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Our server prints "<port> <token>" once it listens.
coproc SERVE { exec "$serve" "$store"; }
our_pid=$SERVE_PID
pids+=("$our_pid")
read -r our_port token <&"${SERVE[0]}"

declare -A nginx_port nginx_master
start_nginx() {  # workers
  local workers=$1 port conf
  port=$(free_port)
  conf="$dir/nginx-$workers.conf"
  sed -e "s|@ROOT@|$store|; s|@PORT@|$port|; s|@DIR@|$dir|g; s|@WORKERS@|$workers|" \
      -e "s|nginx.pid|nginx-$workers.pid|" "$here/server_nginx.conf" > "$conf"
  "$nginx_bin" -p "$dir" -c "$conf" >/dev/null 2>&1 &
  pids+=("$!")
  nginx_master[$workers]=$!
  nginx_port[$workers]=$port
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$port/$id/index.m3u8" && return
    sleep 0.1
  done
  echo "nginx ($workers) did not start" >&2
  exit 1
}
start_nginx 1
start_nginx auto

check=$(curl -s -o /dev/null -w '%{http_code}' -H "X-Trovane-Token: $token" \
  "http://127.0.0.1:$our_port/$id/seg00000.ts")
[ "$check" = 200 ] || { echo "our server answered $check" >&2; exit 1; }

cpu_ticks() {  # pids... -> user + system clock ticks
  local t=0 p
  for p in "$@"; do t=$((t + $(awk '{ print $14 + $15 }' "/proc/$p/stat"))); done
  echo "$t"
}
# url pids... -> "<req/s> <CPU us per request>"
measure() {
  local url=$1; shift
  local c0 c1 r
  c0=$(cpu_ticks "$@")
  r=$(wrk -t2 -c8 -d"${secs}s" -H "Connection: close" -H "X-Trovane-Token: $token" "$url" |
      awk '/^Requests\/sec:/ { print $2 }')
  c1=$(cpu_ticks "$@")
  awk -v r="$r" -v t=$((c1 - c0)) -v s="$secs" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.0f %.1f\n", r, t * 1e6 / hz / (r * s) }'
}
best() { printf '%s\n' "$@" | sort -g -k1,1 | tail -1; }

workers_of() { pgrep -P "${nginx_master[$1]}" | tr '\n' ' '; }
read -ra w1 <<< "$(workers_of 1)"
read -ra wall <<< "$(workers_of auto)"

printf '%-12s %10s %10s %6s %12s %6s   %s\n' file "ours r/s" "nginx-1w" ratio "nginx-${#wall[@]}w" ratio \
  "CPU us/req: ours nginx-1w"
for f in index.m3u8 seg00000.ts; do
  o=(); a=(); b=()
  for _ in $(seq "$rounds"); do
    o+=("$(measure "http://127.0.0.1:$our_port/$id/$f" "$our_pid")")
    a+=("$(measure "http://127.0.0.1:${nginx_port[1]}/$id/$f" "${w1[@]}")")
    b+=("$(measure "http://127.0.0.1:${nginx_port[auto]}/$id/$f" "${wall[@]}")")
  done
  read -r ours ours_cpu <<< "$(best "${o[@]}")"
  read -r one one_cpu <<< "$(best "${a[@]}")"
  read -r all _ <<< "$(best "${b[@]}")"
  awk -v f="$f" -v o="$ours" -v a="$one" -v b="$all" -v oc="$ours_cpu" -v ac="$one_cpu" \
    'BEGIN { printf "%-12s %10.0f %10.0f %6.2f %12.0f %6.2f   %9.1f %9.1f\n", f, o, a, o / a, b, o / b, oc, ac }'
done
