#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it. Arguments are
# handed to the application (for example "-qvTestPlay <id>").
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target trovane
exec build/src/app/trovane "$@"
