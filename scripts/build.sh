#!/usr/bin/env bash
# Configures and builds into the given directory (default build/). Extra arguments go to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
shift || true
jobs=$(nproc)
source scripts/compiler-cache.sh
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${compiler_cache_options[@]}" "$@" >/dev/null
cmake --build "$build_dir" -j "$jobs"
