#!/usr/bin/env bash
# Loopback file server against nginx: same files, same client (wrk), the
# servers on one pinned core and the client on others.
#
# How to run (not part of ctest):
#   bash scripts/setup.sh --bench                         # nginx-light and wrk
#   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-bench --target trovane_serve
#   bash bench/server_bench.sh build-bench [seconds] [rounds]
#
# Both servers serve one item folder holding a 1 KB playlist and a 500 KB
# segment on 127.0.0.1; nginx runs one worker, as our server runs one thread.
# Rows:
#   close       the client sends "Connection: close": one request per connection
#               on both sides (our server's design).
#   keep-alive  the client keeps connections open: nginx serves many requests
#               per connection, ours still closes after each answer (by design)
#               and the client reconnects; this row shows what that costs.
#   Requests: the playlist, the whole segment, and two ranges of the segment
#   (its first 64 KiB, and 100 000 bytes from its middle).
#   Clients: 1, 8 and 64 concurrent connections.
# CLIENTS="1 8" narrows the client counts.
# Each cell runs `rounds` interleaved rounds (the order of the two servers
# alternates) and reports the medians: requests per second, p50 and p99
# latency from wrk's distribution, and our figure as a ratio of nginx's
# (throughput: ours/nginx, higher is better; p99: ours/nginx, lower is better).
set -euo pipefail

build=${1:?usage: server_bench.sh <build dir> [seconds] [rounds]}
secs=${2:-3}
rounds=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
serve="$build/bench/trovane_serve"
[ -x "$serve" ] || { echo "missing $serve (build the trovane_serve target)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk missing: bash scripts/setup.sh --bench" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx missing: bash scripts/setup.sh --bench" >&2; exit 1; }

# Servers on CPU 0, the client on CPUs 2 and 3 (1 stays free for the system).
server_pin=() client_pin=()
if command -v taskset >/dev/null && [ "$(nproc)" -ge 4 ]; then
  server_pin=(taskset -c 0)
  client_pin=(taskset -c 2,3)
  echo "pinned: servers on CPU 0, wrk on CPUs 2-3"
else
  echo "not pinned (no taskset or fewer than 4 CPUs)"
fi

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
coproc SERVE { exec "${server_pin[@]}" "$serve" "$store"; }
pids+=("$SERVE_PID")
read -r our_port token <&"${SERVE[0]}"

nginx_port=$(free_port)
sed -e "s|@ROOT@|$store|; s|@PORT@|$nginx_port|; s|@DIR@|$dir|g; s|@WORKERS@|1|" \
  "$here/server_nginx.conf" > "$dir/nginx.conf"
"${server_pin[@]}" "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" >/dev/null 2>&1 &
pids+=("$!")
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$nginx_port/$id/index.m3u8" && break
  sleep 0.1
done

check=$(curl -s -o /dev/null -w '%{http_code}' -H "X-Trovane-Token: $token" \
  "http://127.0.0.1:$our_port/$id/seg00000.ts")
[ "$check" = 200 ] || { echo "our server answered $check" >&2; exit 1; }
check=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$nginx_port/$id/seg00000.ts")
[ "$check" = 200 ] || { echo "nginx answered $check" >&2; exit 1; }

# wrk's latency in milliseconds ("123.45us", "1.20ms", "2.00s").
to_ms() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000; printf "%.3f", n }'; }

# url clients mode range -> "<req/s> <p50 ms> <p99 ms>"
measure() {
  local url=$1 clients=$2 mode=$3 range=$4 threads=2 out
  [ "$clients" -lt 2 ] && threads=1
  local args=(-t"$threads" -c"$clients" -d"${secs}s" --latency -H "X-Trovane-Token: $token")
  [ "$mode" = close ] && args+=(-H "Connection: close")
  [ -n "$range" ] && args+=(-H "Range: $range")
  out=$("${client_pin[@]}" wrk "${args[@]}" "$url")
  local rps p50 p99
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<< "$out")
  p50=$(awk '$1 == "50%" { print $2 }' <<< "$out")
  p99=$(awk '$1 == "99%" { print $2 }' <<< "$out")
  echo "${rps:-0} $(to_ms "${p50:-0}") $(to_ms "${p99:-0}")"
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-10s %-9s %4s | %9s %9s %6s | %8s %8s | %8s %8s %6s\n' mode request conn \
  "ours r/s" "nginx r/s" ratio "ours p50" "ngx p50" "ours p99" "ngx p99" "p99 x"
requests=("playlist index.m3u8 -" "segment seg00000.ts -" "range-head seg00000.ts bytes=0-65535"
          "range-mid seg00000.ts bytes=200000-299999")
for mode in close keep-alive; do
  for spec in "${requests[@]}"; do
    read -r name file range <<< "$spec"
    [ "$range" = - ] && range=""
    for clients in ${CLIENTS:-1 8 64}; do
      ours=() theirs=()
      for r in $(seq "$rounds"); do
        if [ $((r % 2)) -eq 1 ]; then
          ours+=("$(measure "http://127.0.0.1:$our_port/$id/$file" "$clients" "$mode" "$range")")
          theirs+=("$(measure "http://127.0.0.1:$nginx_port/$id/$file" "$clients" "$mode" "$range")")
        else
          theirs+=("$(measure "http://127.0.0.1:$nginx_port/$id/$file" "$clients" "$mode" "$range")")
          ours+=("$(measure "http://127.0.0.1:$our_port/$id/$file" "$clients" "$mode" "$range")")
        fi
      done
      col() { local k=$1; shift; printf '%s\n' "$@" | awk -v k="$k" '{ print $k }' | median; }
      o_rps=$(col 1 "${ours[@]}") o50=$(col 2 "${ours[@]}") o99=$(col 3 "${ours[@]}")
      n_rps=$(col 1 "${theirs[@]}") n50=$(col 2 "${theirs[@]}") n99=$(col 3 "${theirs[@]}")
      awk -v m="$mode" -v q="$name" -v c="$clients" -v orps="$o_rps" -v nrps="$n_rps" \
          -v o50="$o50" -v n50="$n50" -v o99="$o99" -v n99="$n99" 'BEGIN {
        printf "%-10s %-9s %4d | %9.0f %9.0f %6.2f | %8.3f %8.3f | %8.3f %8.3f %6.2f\n",
          m, q, c, orps, nrps, (nrps > 0 ? orps / nrps : 0), o50, n50, o99, n99, (n99 > 0 ? o99 / n99 : 0) }'
    done
  done
done
echo "latencies in ms; r/s ratio = ours/nginx (higher is better); p99 x = ours/nginx (lower is better)"
