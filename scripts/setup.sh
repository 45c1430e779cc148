#!/usr/bin/env bash
# Installs everything Trovane needs to build, run and test. Idempotent and
# non-interactive: a second run only checks what is there.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config googletest libgtest-dev libgmock-dev
  qt6-base-dev libqt6opengl6-dev qt6-webengine-dev qt6-webchannel-dev
  libmpv-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libicu-dev
  libavcodec-dev libavutil-dev libswresample-dev
  libcpp-httplib-dev clang libclang-rt-14-dev
  xvfb xauth libgl1-mesa-dri fonts-dejavu-core fonts-wqy-microhei ffmpeg dbus-daemon
  openbox xdotool x11-utils
  libgomp1 espeak-ng
)
# Peers that only the benchmarks in bench/ use (installed with --bench).
BENCH_PACKAGES=(nginx-light wrk aria2 yt-dlp mpv)
# A sound server that the tests start for themselves (installed with --test,
# as scripts/test.sh does). Not for a desktop: it keeps the sound server it
# has, and PulseAudio beside PipeWire's own service would fight over its socket.
TEST_PACKAGES=(pulseaudio)

for arg in "$@"; do
  case "$arg" in
    --bench) PACKAGES+=("${BENCH_PACKAGES[@]}") ;;
    --test) PACKAGES+=("${TEST_PACKAGES[@]}") ;;
    *) echo "setup: unknown option $arg (--bench, --test)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The speech worker's packages, exactly as the lock file pins them. Only the CPU
# build of the binding is installed: the GPU variants are optional packages and
# are left out. (npm ci refuses this lock file, which npm writes without the
# other platforms' optional entries; install with --no-save keeps the lock as is.)
SPEECH_DIR="$(cd "$(dirname "$0")/.." && pwd)/speech"
if [ ! -f "$SPEECH_DIR/node_modules/@fugood/node-whisper-linux-x64/index.node" ]; then
  (cd "$SPEECH_DIR" && npm install --omit=optional --no-save --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
for gpu in cuda vulkan; do
  if [ -e "$SPEECH_DIR/node_modules/@fugood/node-whisper-linux-x64-$gpu" ]; then
    echo "setup: unexpected GPU variant of the speech binding ($gpu)" >&2
    exit 1
  fi
done
