#!/usr/bin/env bash
# Download benchmark: HLS streams fetched by our engine (download manager +
# planner + transfer queue) and, for comparison, by ffmpeg (-c copy) and, when
# installed, yt-dlp (8 concurrent fragments), aria2c (-j8 over the plan's
# segment list) and curl (-Z --parallel-immediate, eight at once over the
# playlist's media lines), from a loopback server that waits a fixed time before
# every answer (a stand-in for a distant host's time to first byte) and keeps
# each connection for as long as its client sends requests on it (as a CDN edge
# does). Every peer's set-up is inside its timing: the playlist fetch (ours,
# curl, ffmpeg, yt-dlp) and the URL list (aria2c). curl does not make its files
# durable; "curl-sync" is curl followed by `sync -f` on its folder (what our
# engine does per segment: nothing counts as stored before it is on the disk).
# Its programs run once in ctest (label bench); this script and its figures do not.
#
# How to run (from the repository root):
#   cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
#   cmake --build build --target trovane_dl_engine trovane_dl_server -j4
#   bench/download_bench.sh build
# It ends with status 1 when a run of our engine failed.
#
# What it measures. Cases:
#   s120, s1000, s5000  clear MPEG-TS playlists of 120, 1,000 and 5,000 small segments
#   near5000            the 5,000 segments from a near host (NEAR_DELAY_MS per request), where
#                       the per-segment cost of storing shows and not the wait
#   two120              two items of 120 segments at once (two playlists, started together)
#   key1                AES-128, 120 segments, one key line
#   keyrep              the same 120 segments and key, the key line repeated before every
#                       segment with its own IV (the usual form of per-segment IVs)
# Rounds are interleaved (round 1 runs every case and peer once, then round 2 ...), so a
# slow moment of the machine hits every row alike; each row shows the median and the
# minimum over the rounds. The physical limit is segments x request delay / 8 (eight
# connections, each request waiting out the delay); "med/limit" is how far the median is
# from it. Ratios "peer/ours" above 1 mean the peer was slower. Two lines at the end
# compare our repeated-key run with the one-key run (aim: at most 1.2) and the
# cost per segment of s5000 with s120; the last ones, one per case, compare ours
# (every segment flushed to disk before it counts as stored) with curl -Z (no
# flush) and with curl-sync (the same files, then flushed), and ours-nosync (no
# flush) with curl -Z. "conns" is the median number of connections the server
# saw per run.
# Peers: ours, ours-nosync (our engine with the flush off), ffmpeg, yt-dlp, aria2c, curl, curl-sync.
#
# Cores: the server stands for a distant host, so it runs on cores of its own
# (the last two) and the clients on all the others, as a user's machine gives a
# downloader every core it has (on 8 cores: server 6,7, clients 0-5). Fewer than
# 4 cores: nothing is pinned.
#
# Settings (environment variables):
#   ROUNDS=5                 interleaved rounds (at least 5 for the figures to mean much)
#   DELAY_MS=40              wait added by the server before every answer
#   NEAR_DELAY_MS=5          the same for near5000
#   CASES="s120 s1000 s5000 near5000 two120 key1 keyrep"
#   PEERS="ours ours-nosync base ffmpeg yt-dlp aria2c curl curl-sync"   (missing tools are skipped)
#   BASE_ENGINE=<path>       another build of trovane_dl_engine (say, of the main branch),
#                            run as the peer "base" to compare a change with what it replaces
#   SEQUENTIAL_MAX=1000      cases with more segments skip ffmpeg (one request at a time:
#                            5,000 x the delay per round)
#   SERVER_CPUS=6,7 CLIENT_CPUS=0-5     cores for taskset (when it exists; "all": not pinned)
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
ENGINE=$BUILD/bench/trovane_dl_engine
SERVER=$BUILD/bench/trovane_dl_server
ROUNDS=${ROUNDS:-5}
DELAY_MS=${DELAY_MS:-40}
NEAR_DELAY_MS=${NEAR_DELAY_MS:-5}
CASES=${CASES:-s120 s1000 s5000 near5000 two120 key1 keyrep}
PEERS=${PEERS:-ours ours-nosync base ffmpeg yt-dlp aria2c curl curl-sync}
SEQUENTIAL_MAX=${SEQUENTIAL_MAX:-1000}
NCPU=$(nproc 2>/dev/null || echo 1)
if [ "$NCPU" -ge 4 ]; then
  SERVER_CPUS=${SERVER_CPUS:-$((NCPU - 2)),$((NCPU - 1))}
  CLIENT_CPUS=${CLIENT_CPUS:-0-$((NCPU - 3))}
else
  SERVER_CPUS=${SERVER_CPUS:-all}
  CLIENT_CPUS=${CLIENT_CPUS:-all}
fi

for tool in "$ENGINE" "$SERVER"; do
  [ -x "$tool" ] || { echo "missing $tool: build the targets trovane_dl_engine trovane_dl_server" >&2; exit 2; }
done
command -v ffmpeg >/dev/null || { echo "ffmpeg is required (it makes the fixture)" >&2; exit 2; }
PIN_SERVER=""; PIN_CLIENT=""
if command -v taskset >/dev/null; then
  [ "$SERVER_CPUS" != all ] && PIN_SERVER="taskset -c $SERVER_CPUS"
  [ "$CLIENT_CPUS" != all ] && PIN_CLIENT="taskset -c $CLIENT_CPUS"
  echo "cores: server ${SERVER_CPUS}, clients ${CLIENT_CPUS} (of $NCPU)" >&2
else
  echo "taskset not found: cores are not pinned" >&2
fi
peers=""
for p in $PEERS; do
  case $p in
    ours|ours-nosync|ffmpeg) peers="$peers $p" ;;
    curl-sync) if command -v curl >/dev/null; then peers="$peers $p"; else echo "curl not installed: curl-sync skipped" >&2; fi ;;
    base) if [ -x "${BASE_ENGINE:-}" ]; then peers="$peers base"; else echo "BASE_ENGINE not set: base skipped" >&2; fi ;;
    *) if command -v "$p" >/dev/null; then peers="$peers $p"; else echo "$p not installed: skipped" >&2; fi ;;
  esac
done

WORK=$(mktemp -d /tmp/trovane-dlbench-XXXXXX)
SERVER_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
FIX=$WORK/fixture
mkdir -p "$FIX"/{clear,aes,key1,keyrep,s120,s120b,s1000,s5000}
cd "$WORK"

# ---------------------------------------------------------------- fixture
echo "making the fixture ..." >&2
# 120 one-second segments, small (the delay, not the bytes, is what is measured).
ffmpeg -v error -y -f lavfi -i "testsrc2=size=320x180:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=22050" \
  -t 120 -c:v libx264 -preset ultrafast -g 25 -keyint_min 25 -sc_threshold 0 -c:a aac -b:a 32k -ac 1 src.mp4
ffmpeg -v error -y -i src.mp4 -c copy -f hls -hls_time 1 -hls_playlist_type vod \
  -hls_segment_filename "$FIX/clear/c%03d.ts" "$FIX/clear/index.m3u8"
head -c 16 /dev/urandom > "$FIX/aes/key.bin"
printf 'key.bin\n%s\n' "$FIX/aes/key.bin" > keyinfo
ffmpeg -v error -y -i src.mp4 -c copy -f hls -hls_time 1 -hls_playlist_type vod -hls_key_info_file keyinfo \
  -hls_segment_filename "$FIX/aes/a%03d.ts" "$FIX/aes/index.m3u8"
clear=($(grep -v '^#' "$FIX/clear/index.m3u8"))
nclear=${#clear[@]}
# sN: N segment files (hard links to the clear segments, in turn) under their own
# names, made in one process (one ln per file took minutes on a busy machine).
make_plain() {  # make_plain <folder> <count>
  local dir=$FIX/$1 n=$2 i
  perl -e 'my ($dir, $n, @src) = @ARGV;
           for my $i (0 .. $n - 1) { link($src[$i % @src], "$dir/p$i.ts") or die "link p$i.ts: $!\n" }' \
    "$dir" "$n" "${clear[@]/#/$FIX/clear/}"
  { echo "#EXTM3U"; echo "#EXT-X-VERSION:3"; echo "#EXT-X-TARGETDURATION:1"; echo "#EXT-X-PLAYLIST-TYPE:VOD"
    for ((i = 0; i < n; i++)); do echo "#EXTINF:1.000000,"; echo "p$i.ts"; done
    echo "#EXT-X-ENDLIST"; } > "$dir/index.m3u8"
}
# Only the folders the chosen cases read.
needs() { local c; for c in "$@"; do case " $CASES " in *" $c "*) return 0 ;; esac; done; return 1; }
if needs s120 two120; then make_plain s120 120; fi
if needs two120; then make_plain s120b 120; fi
if needs s1000; then make_plain s1000 1000; fi
if needs s5000 near5000; then make_plain s5000 5000; fi
# key1: the AES playlist as ffmpeg wrote it (one key line); keyrep: the key line before
# every segment, each with the IV ffmpeg used for it (the media sequence number).
ln "$FIX/aes/"*.ts "$FIX/aes/key.bin" "$FIX/key1/"
ln "$FIX/aes/"*.ts "$FIX/aes/key.bin" "$FIX/keyrep/"
cp "$FIX/aes/index.m3u8" "$FIX/key1/index.m3u8"
awk 'BEGIN { seq = 0 }
     /^#EXT-X-KEY/ { if (!key) key = $0; next }
     /^#EXTINF/ { printf "%s,IV=0x%032x\n", key, seq++ }
     { print }' "$FIX/aes/index.m3u8" > "$FIX/keyrep/index.m3u8"
[ "$(grep -c '^#EXT-X-KEY' "$FIX/keyrep/index.m3u8")" -ge 100 ] || { echo "keyrep fixture has no repeated keys" >&2; exit 1; }
echo "fixture: $nclear one-second segments of ~$(( $(du -sb "$FIX/clear" | cut -f1) / nclear / 1024 )) KiB;" \
  "${DELAY_MS} ms added per request" >&2

segments_of() {  # segments_of <case>
  case $1 in s120|key1|keyrep) echo 120 ;; s1000) echo 1000 ;; s5000|near5000) echo 5000 ;; two120) echo 240 ;; esac
}
delay_of() {  # delay_of <case>: ms the server waits before each answer
  case $1 in near5000) echo "$NEAR_DELAY_MS" ;; *) echo "$DELAY_MS" ;; esac
}
urls_of() {  # urls_of <case> <port>
  case $1 in
    two120) echo "http://127.0.0.1:$2/s120/index.m3u8 http://127.0.0.1:$2/s120b/index.m3u8" ;;
    near5000) echo "http://127.0.0.1:$2/s5000/index.m3u8" ;;
    *) echo "http://127.0.0.1:$2/$1/index.m3u8" ;;
  esac
}

# ---------------------------------------------------------------- runs
serve() {  # serve <delay-ms>; sets PORT and SERVER_PID
  $PIN_SERVER "$SERVER" "$FIX" "$1" > "$WORK/server.out" &
  SERVER_PID=$!
  for _ in $(seq 200); do grep -q '^port' "$WORK/server.out" 2>/dev/null && break; sleep 0.02; done
  PORT=$(awk '/^port/ {print $2}' "$WORK/server.out")
}
unserve() {  # sets CONNS, the connections the server saw
  kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true; SERVER_PID=""
  CONNS=$(awk '/^requests/ {print $6}' "$WORK/server.out")
  CONNS=${CONNS:--}
}
now() { date +%s.%N; }

run_peer() {  # run_peer <peer> <case> <outdir>; sets SECS ("-" when it failed or was skipped)
  local peer=$1 kase=$2 out=$3 t0 t1 ok=1 urls u i
  urls=$(urls_of "$kase" "$PORT")
  rm -rf "$out"; mkdir -p "$out"
  SECS=-
  case $peer in ffmpeg|yt-dlp) [ "$(segments_of "$kase")" -gt "$SEQUENTIAL_MAX" ] && return ;; esac
  case $peer in
    ours|ours-nosync|base)
      local engine=$ENGINE flags=""
      [ "$peer" = ours-nosync ] && flags=--no-sync
      [ "$peer" = base ] && engine=$BASE_ENGINE
      t0=$(now)
      # shellcheck disable=SC2086
      $PIN_CLIENT "$engine" $flags "$out" $urls > "$out.log" 2>&1 || ok=0
      t1=$(now) ;;
    ffmpeg|yt-dlp)
      t0=$(now)
      i=0
      for u in $urls; do  # several items: all at once, as our engine runs them
        if [ "$peer" = ffmpeg ]; then
          $PIN_CLIENT ffmpeg -v error -y -allowed_extensions ALL -http_persistent 1 -i "$u" -c copy "$out/v$i.mkv" \
            > "$out.$i.log" 2>&1 &
        else
          $PIN_CLIENT yt-dlp -q --no-warnings --no-cache-dir --hls-prefer-native -N 8 --no-part \
            -o "$out/v$i.%(ext)s" "$u" > "$out.$i.log" 2>&1 &
        fi
        i=$((i + 1))
      done
      for job in $(jobs -p); do [ "$job" = "$SERVER_PID" ] && continue; wait "$job" || ok=0; done
      t1=$(now) ;;
    aria2c)
      # Its URL list (made by our planner from the playlist) is part of its time.
      t0=$(now)
      : > "$out.list"
      for u in $urls; do $PIN_CLIENT "$ENGINE" --list "$u" >> "$out.list" 2>/dev/null || ok=0; done
      $PIN_CLIENT aria2c -q -j8 -x1 --allow-overwrite=true --auto-file-renaming=false -d "$out" -i "$out.list" \
        > "$out.log" 2>&1 || ok=0
      t1=$(now) ;;
    curl|curl-sync)
      # Eight transfers at once over reused connections, each started as soon
      # as a slot is free (--parallel-immediate). The playlist fetch is inside
      # the timing, as for our engine: what a user waits for. Its media lines
      # become the list (relative ones against the playlist's address).
      # curl-sync then flushes the file system that holds its folder.
      t0=$(now)
      i=0
      : > "$out.cfg"
      for u in $urls; do
        $PIN_CLIENT curl -s -f "$u" | awk -v base="${u%/*}/" -v out="$out/f" -v i="$i" '
          /^#/ || NF == 0 { next }
          { url = ($0 ~ /^https?:/) ? $0 : base $0; printf "url = \"%s\"\noutput = \"%s%d\"\n", url, out, i++ }' \
          >> "$out.cfg" || ok=0
        i=$((i + 100000))
      done
      $PIN_CLIENT curl -s -f -Z --parallel-max 8 --parallel-immediate -K "$out.cfg" > "$out.log" 2>&1 || ok=0
      if [ "$peer" = curl-sync ]; then sync -f "$out" || ok=0; fi
      t1=$(now) ;;
  esac
  if [ $ok = 1 ]; then SECS=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}'); fi
}

RESULTS=$WORK/results
: > "$RESULTS"
loadStart=$(cut -d' ' -f1-3 /proc/loadavg)
: > "$WORK/loads"
for round in $(seq "$ROUNDS"); do
  cut -d' ' -f1 /proc/loadavg >> "$WORK/loads"
  echo "round $round of $ROUNDS (load $(cut -d' ' -f1-3 /proc/loadavg)) ..." >&2
  for kase in $CASES; do
    for peer in $peers; do
      serve "$(delay_of "$kase")"
      run_peer "$peer" "$kase" "$WORK/out/$kase-$peer"
      unserve
      echo "$kase $peer $SECS $CONNS" >> "$RESULTS"
      if [ "$peer" = ours ] && [ "$round" = 1 ] && [ "$SECS" != - ]; then
        # Our stored folders must decode (the small cases; the large ones repeat the same files).
        if [ "$(segments_of "$kase")" -le 240 ]; then
          for folder in $(awk '{print $NF}' "$WORK/out/$kase-ours.log" | grep '^/'); do
            ffmpeg -v error -allowed_extensions ALL -i "$folder/index.m3u8" -f null - > "$WORK/decode.log" 2>&1 ||
              echo "  ($kase: our folder $folder DOES NOT DECODE)" >&2
          done
        fi
      fi
    done
  done
done

# ---------------------------------------------------------------- figures
stat() {  # stat <case> <peer> -> "median min" or "- -"
  awk -v k="$1" -v p="$2" '$1 == k && $2 == p && $3 != "-" {print $3}' "$RESULTS" | sort -g |
    awk '{v[NR] = $1} END { if (NR == 0) { print "- -"; exit }
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f %.3f\n", m, v[1] }'
}
conns() {  # conns <case> <peer> -> median connections per run
  awk -v k="$1" -v p="$2" '$1 == k && $2 == p && $4 != "-" {print $4}' "$RESULTS" | sort -g |
    awk '{v[NR] = $1} END { if (NR == 0) { print "-"; exit } print v[int((NR + 1) / 2)] }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }

echo
echo "delay ${DELAY_MS} ms per request (near5000: ${NEAR_DELAY_MS} ms), $ROUNDS interleaved rounds; seconds;" \
  "load average (1, 5, 15 min) $loadStart at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end;" \
  "1-min load at the rounds' starts $(sort -g "$WORK/loads" | sed -n '1p;$p' | paste -sd- -)"
echo "cores: server ${SERVER_CPUS}, clients ${CLIENT_CPUS} (of $NCPU)"
printf '%-9s %-12s %6s %9s %9s %9s %10s %10s %6s\n' case peer segs median min limit med/limit peer/ours conns
for kase in $CASES; do
  segs=$(segments_of "$kase")
  limit=$(awk -v n="$segs" -v d="$(delay_of "$kase")" 'BEGIN {printf "%.3f", n * d / 1000 / 8}')
  read -r oursMed _ <<< "$(stat "$kase" ours)"
  for peer in $peers; do
    read -r med min <<< "$(stat "$kase" "$peer")"
    printf '%-9s %-12s %6s %9s %9s %9s %10s %10s %6s\n' "$kase" "$peer" "$segs" "$med" "$min" "$limit" \
      "$(ratio "$med" "$limit")" "$(ratio "$med" "$oursMed")" "$(conns "$kase" "$peer")"
  done
done
read -r rep _ <<< "$(stat keyrep ours)"; read -r one _ <<< "$(stat key1 ours)"
echo "ours, repeated key lines / one key line: $(ratio "$rep" "$one") (aim: at most 1.20)"
read -r big _ <<< "$(stat s5000 ours)"; read -r small _ <<< "$(stat s120 ours)"
perSeg() { awk -v t="$1" -v n="$2" 'BEGIN { if (t == "-") print "-"; else printf "%.2f", t * 1000 / n }'; }
echo "ours, ms per segment: s120 $(perSeg "$small" 120), s5000 $(perSeg "$big" 5000) (flat when the cost per segment is constant)"
for kase in $CASES; do
  read -r o _ <<< "$(stat "$kase" ours)"; read -r n _ <<< "$(stat "$kase" ours-nosync)"
  read -r c _ <<< "$(stat "$kase" curl)"; read -r d _ <<< "$(stat "$kase" curl-sync)"
  read -r b _ <<< "$(stat "$kase" base)"
  echo "$kase ($(delay_of "$kase") ms, medians): ours / curl -Z $(ratio "$o" "$c"), ours / curl-sync $(ratio "$o" "$d")," \
    "ours-nosync / curl -Z $(ratio "$n" "$c"), ours / base $(ratio "$o" "$b")"
done
# A failed run of our engine fails the benchmark (and its smoke run).
if awk '$2 == "ours" && $3 == "-" {bad = 1} END {exit !bad}' "$RESULTS"; then
  echo "a run of our engine failed (see above)" >&2
  exit 1
fi
