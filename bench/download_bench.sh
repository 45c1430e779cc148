#!/usr/bin/env bash
# Download benchmark: the same HLS stream fetched by our engine (download
# manager + planner + transfer queue), by ffmpeg (-c copy), and, when they are
# installed, by yt-dlp (8 concurrent fragments) and aria2c (-j8 over the plan's
# segment list). Not part of ctest.
#
# How to run (from the repository root):
#   cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
#   cmake --build build --target trovane_dl_engine trovane_dl_server -j
#   bench/download_bench.sh build
#
# Settings (environment variables):
#   VIDEO_SECONDS=60   length of the fixture video
#   DELAY_MS=80        wait added by the server before every answer (a distant host)
#   RATE=4M            video bit rate of the top variant (segment size ~ RATE x 2 s)
#   KINDS="plain aes fmp4 master junk"   fixture kinds to run
#   RUNS=1             runs per peer and kind (the best time is kept)
# Peers need: ffmpeg (required), yt-dlp and aria2c (optional; scripts/setup.sh --bench).
#
# The fixture is made with ffmpeg at run time in a temporary folder and served on
# 127.0.0.1 only: plain MPEG-TS, AES-128, fMP4 with EXT-X-MAP, a master playlist
# with three variants, and TS segments with junk bytes ahead of the sync pattern.
# For each kind and peer it prints the wall time, the bytes written, the most
# requests the server saw at once, and the ratios peer/ours (a time ratio above
# 1 means the peer was slower). Our stored folder is then decoded with ffmpeg.
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
ENGINE=$BUILD/bench/trovane_dl_engine
SERVER=$BUILD/bench/trovane_dl_server
VIDEO_SECONDS=${VIDEO_SECONDS:-60}
DELAY_MS=${DELAY_MS:-80}
RATE=${RATE:-4M}
KINDS=${KINDS:-plain aes fmp4 master junk}
RUNS=${RUNS:-1}

for tool in "$ENGINE" "$SERVER"; do
  [ -x "$tool" ] || { echo "missing $tool: build the targets trovane_dl_engine trovane_dl_server" >&2; exit 2; }
done
command -v ffmpeg >/dev/null || { echo "ffmpeg is required" >&2; exit 2; }
HAVE_YTDLP=0; command -v yt-dlp >/dev/null && HAVE_YTDLP=1
HAVE_ARIA2=0; command -v aria2c >/dev/null && HAVE_ARIA2=1

WORK=$(mktemp -d /tmp/trovane-dlbench-XXXXXX)
SERVER_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

FIX=$WORK/fixture
mkdir -p "$FIX"/{plain,aes,fmp4,junk,master/v0,master/v1,master/v2}
cd "$WORK"

# ---------------------------------------------------------------- fixture
echo "making a ${VIDEO_SECONDS}s fixture at $RATE ..." >&2
# Noise keeps the encoder at its bit rate, so segments have a realistic size.
ffmpeg -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=30,noise=alls=25:allf=t" \
  -f lavfi -i "sine=frequency=440:sample_rate=44100" -t "$VIDEO_SECONDS" \
  -c:v libx264 -preset ultrafast -b:v "$RATE" -maxrate "$RATE" -bufsize "$RATE" -g 60 -keyint_min 60 \
  -c:a aac -b:a 96k src_hi.mp4
for v in 0 1; do
  size=$([ $v = 0 ] && echo 640x360 || echo 960x540)
  rate=$([ $v = 0 ] && echo 800k || echo 1600k)
  ffmpeg -v error -y -i src_hi.mp4 -s "$size" -c:v libx264 -preset ultrafast -b:v $rate -maxrate $rate \
    -bufsize $rate -g 60 -keyint_min 60 -c:a copy "src_$v.mp4"
done
hls() {  # hls <input> <folder> [extra options...]
  local in=$1 out=$2; shift 2
  ffmpeg -v error -y -i "$in" -c copy -f hls -hls_time 2 -hls_playlist_type vod "$@" "$out/index.m3u8"
}
hls src_hi.mp4 "$FIX/plain" -hls_segment_filename "$FIX/plain/s%03d.ts"
head -c 16 /dev/urandom > "$FIX/aes/key.bin"
printf 'key.bin\n%s\n' "$FIX/aes/key.bin" > keyinfo
hls src_hi.mp4 "$FIX/aes" -hls_key_info_file keyinfo -hls_segment_filename "$FIX/aes/s%03d.ts"
hls src_hi.mp4 "$FIX/fmp4" -hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4 \
  -hls_segment_filename "$FIX/fmp4/s%03d.m4s"
hls src_0.mp4 "$FIX/master/v0" -hls_segment_filename "$FIX/master/v0/s%03d.ts"
hls src_1.mp4 "$FIX/master/v1" -hls_segment_filename "$FIX/master/v1/s%03d.ts"
cp "$FIX/plain/"* "$FIX/master/v2/"
cat > "$FIX/master/index.m3u8" <<EOF
#EXTM3U
#EXT-X-STREAM-INF:BANDWIDTH=1000000,RESOLUTION=640x360
v0/index.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1280x720
v2/index.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=960x540
v1/index.m3u8
EOF
# Junk ahead of the sync pattern (an image header, as some hosts disguise segments).
cp "$FIX/plain/index.m3u8" "$FIX/junk/"
for f in "$FIX/plain/"*.ts; do
  { printf '\x89PNG\r\n\x1a\n'; cat "$f"; } > "$FIX/junk/$(basename "$f")"
done
segs=$(grep -c '^s' "$FIX/plain/index.m3u8")
echo "fixture: $segs segments of ~$(( $(du -sb "$FIX/plain" | cut -f1) / segs / 1024 )) KiB, ${DELAY_MS} ms added per request" >&2

# ---------------------------------------------------------------- runs
# serve: starts the server; sets PORT and SERVER_PID.
serve() {
  "$SERVER" "$FIX" "$DELAY_MS" > "$WORK/server.out" &
  SERVER_PID=$!
  for _ in $(seq 200); do grep -q '^port' "$WORK/server.out" 2>/dev/null && break; sleep 0.02; done
  PORT=$(awk '/^port/ {print $2}' "$WORK/server.out")
}
# unserve: stops the server; sets PEAK (the most requests in flight at once).
unserve() {
  kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true; SERVER_PID=""
  PEAK=$(awk '/^requests/ {print $4}' "$WORK/server.out")
}
now() { date +%s.%N; }

run_peer() {  # run_peer <peer> <url> <outdir>; sets SECS and BYTES ("-" when it failed)
  local peer=$1 url=$2 out=$3 t0 t1 ok=1
  rm -rf "$out"; mkdir -p "$out"
  case $peer in
    ours)
      t0=$(now)
      "$ENGINE" "$out" "$url" > "$out.log" 2>&1 || ok=0
      t1=$(now)
      OUR_FOLDER=$(awk '{print $NF}' "$out.log" | tail -1) ;;
    ffmpeg)
      t0=$(now)
      ffmpeg -v error -y -allowed_extensions ALL -http_persistent 1 -i "$url" -c copy "$out/video.mkv" \
        > "$out.log" 2>&1 || ok=0
      t1=$(now) ;;
    yt-dlp)
      t0=$(now)
      yt-dlp -q --no-warnings --no-cache-dir --hls-prefer-native -N 8 --no-part -o "$out/video.%(ext)s" "$url" \
        > "$out.log" 2>&1 || ok=0
      t1=$(now) ;;
    aria2c)
      # The plan's files, as a raw transfer baseline without HLS work (listing is not timed).
      "$ENGINE" --list "$url" > "$out.list" 2>/dev/null || ok=0
      t0=$(now)
      aria2c -q -j8 -x1 --allow-overwrite=true --auto-file-renaming=false -d "$out" -i "$out.list" \
        > "$out.log" 2>&1 || ok=0
      t1=$(now) ;;
  esac
  if [ $ok = 1 ]; then
    SECS=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}')
    BYTES=$(du -sb "$out" | cut -f1)
  else
    SECS=-; BYTES=-
    echo "  ($peer failed: $(tail -1 "$out.log" 2>/dev/null))" >&2
  fi
}

peers="ours ffmpeg"
[ $HAVE_YTDLP = 1 ] && peers="$peers yt-dlp" || echo "yt-dlp not installed: skipped" >&2
[ $HAVE_ARIA2 = 1 ] && peers="$peers aria2c" || echo "aria2c not installed: skipped" >&2

printf '%-7s %-7s %9s %12s %5s %11s %11s\n' kind peer seconds bytes peak time/ours bytes/ours
for kind in $KINDS; do
  for peer in $peers; do
    best=""; bestBytes=-; peak=-
    for _ in $(seq "$RUNS"); do
      serve
      run_peer "$peer" "http://127.0.0.1:$PORT/$kind/index.m3u8" "$WORK/out/$kind-$peer"
      unserve
      if [ "$SECS" != - ] && { [ -z "$best" ] || awk -v a="$SECS" -v b="$best" 'BEGIN {exit !(a < b)}'; }; then
        best=$SECS; bestBytes=$BYTES; peak=$PEAK
      fi
    done
    [ -z "$best" ] && best=-
    if [ "$peer" = ours ]; then
      oursSecs=$best; oursBytes=$bestBytes
      if [ "$best" != - ] && ffmpeg -v error -allowed_extensions ALL -i "$OUR_FOLDER/index.m3u8" -f null - \
        > "$WORK/decode.log" 2>&1; then decoded="decodes"; else decoded="DOES NOT DECODE"; fi
    fi
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }
    printf '%-7s %-7s %9s %12s %5s %11s %11s\n' "$kind" "$peer" "$best" "$bestBytes" "$peak" \
      "$(ratio "$best" "$oursSecs")" "$(ratio "$bestBytes" "$oursBytes")"
  done
  echo "        our folder: $decoded"
done
