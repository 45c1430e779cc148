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
# segment on 127.0.0.1. wrk sends "Connection: close" to both (our server
# answers one request per connection). nginx runs one worker, as our server
# runs one thread; a second line per file shows nginx with one worker per core.
# Each figure is the best of a few interleaved rounds, which evens out other
# load on the machine. Prints requests per second of each and our throughput
# as a ratio of nginx's.
set -euo pipefail

build=${1:?usage: server_bench.sh <build dir> [seconds]}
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
  for i in $(seq 0 24); do printf '#EXTINF:4.000,\nseg%05d.ts\n' "$i"; done
  echo "#EXT-X-ENDLIST"
} | head -c 1024 > "$store/$id/index.m3u8"
head -c 512000 /dev/urandom > "$store/$id/seg00000.ts"
# nginx's workers may run as another user when started as root.
chmod -R a+rX "$dir"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

coproc SERVE { exec "$serve" "$store"; }
pids+=("$SERVE_PID")
read -r our_port token <&"${SERVE[0]}"

start_nginx() {  # workers -> port
  local workers=$1 port conf
  port=$(free_port)
  conf="$dir/nginx-$workers.conf"
  sed -e "s|@ROOT@|$store|; s|@PORT@|$port|; s|@DIR@|$dir|g; s|@WORKERS@|$workers|" \
    "$here/server_nginx.conf" > "$conf"
  sed -i "s|pid $dir/nginx.pid|pid $dir/nginx-$workers.pid|" "$conf"
  "$nginx_bin" -p "$dir" -c "$conf" >/dev/null 2>&1 &
  pids+=("$!")
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$port/$id/index.m3u8" && break
    sleep 0.1
  done
  echo "$port"
}
nginx_one=$(start_nginx 1)
nginx_all=$(start_nginx auto)

rps() {  # url -> requests per second
  wrk -t2 -c8 -d"${secs}s" -H "Connection: close" -H "X-Trovane-Token: $token" "$1" |
    awk '/^Requests\/sec:/ { print $2 }'
}
best() { printf '%s\n' "$@" | sort -g | tail -1; }

check=$(curl -s -o /dev/null -w '%{http_code}' -H "X-Trovane-Token: $token" \
  "http://127.0.0.1:$our_port/$id/seg00000.ts")
[ "$check" = 200 ] || { echo "our server answered $check" >&2; exit 1; }

printf '%-14s %12s %12s %8s %14s %8s\n' file "ours req/s" "nginx 1 wkr" ratio "nginx $(nproc) wkr" ratio
for f in index.m3u8 seg00000.ts; do
  o=(); a=(); b=()
  for _ in $(seq "$rounds"); do
    o+=("$(rps "http://127.0.0.1:$our_port/$id/$f")")
    a+=("$(rps "http://127.0.0.1:$nginx_one/$id/$f")")
    b+=("$(rps "http://127.0.0.1:$nginx_all/$id/$f")")
  done
  ours=$(best "${o[@]}"); one=$(best "${a[@]}"); all=$(best "${b[@]}")
  awk -v f="$f" -v o="$ours" -v a="$one" -v b="$all" \
    'BEGIN { printf "%-14s %12.0f %12.0f %8.2f %14.0f %8.2f\n", f, o, a, o / a, b, o / b }'
done
