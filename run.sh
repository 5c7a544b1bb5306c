#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server in the working folder (default:
# ./work, or the folder given as the first argument).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --parallel
workdir="${1:-work}"
mkdir -p "$workdir"
exec ./build/tools/tessgate-server --workdir "$workdir"
