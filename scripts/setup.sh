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
# The tests start a sound server of their own (its sockets in a test's own
# runtime folder) with what the machine has: PipeWire with its PulseAudio
# service and WirePlumber, or PulseAudio. --test (as scripts/test.sh runs it)
# installs PulseAudio only on a machine with no sound server at all; a machine
# with one keeps it as it is (a second one would fight the first over its
# sockets and devices). pactl, the tests' client, is installed either way.
TEST_PACKAGES=(pulseaudio-utils)

# True when a sound server is installed as the desktop's or runs here: the
# PulseAudio daemon, PipeWire's PulseAudio service, or a PipeWire daemon that
# runs (for anyone) or answers on this session's socket.
has_sound_server() {
  local runtime=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}
  command -v pulseaudio >/dev/null 2>&1 && return 0
  command -v pipewire-pulse >/dev/null 2>&1 && return 0
  for p in pulseaudio pipewire-pulse; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" && return 0
  done
  [ -S "$runtime/pipewire-0" ] || [ -S "$runtime/pulse/native" ] || [ -S /run/pulse/native ] && return 0
  pgrep -x pipewire >/dev/null 2>&1 || pgrep -x pulseaudio >/dev/null 2>&1 || pgrep -x pipewire-pulse >/dev/null 2>&1
}

for arg in "$@"; do
  case "$arg" in
    --bench) PACKAGES+=("${BENCH_PACKAGES[@]}") ;;
    --test)
      PACKAGES+=("${TEST_PACKAGES[@]}")
      if ! has_sound_server; then
        PACKAGES+=(pulseaudio)
      elif ! command -v pulseaudio >/dev/null 2>&1 &&
           ! { command -v pipewire-pulse >/dev/null 2>&1 && command -v wireplumber >/dev/null 2>&1; }; then
        echo "setup: this machine's sound server is kept as it is; the sound test needs PulseAudio, or PipeWire" \
             "with pipewire-pulse and wireplumber" >&2
      fi
      ;;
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
