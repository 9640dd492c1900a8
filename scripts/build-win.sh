#!/usr/bin/env bash
# Cross-builds the Windows side into build-win/ with mingw-w64: installs what is missing, stages the
# libraries (scripts/win-deps.sh, reused across runs), then builds every target of the Windows build. CMake
# lists the test cases by running the suite under Wine, in the private prefix of scripts/wine-env.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --windows
prefix=$(bash scripts/win-deps.sh)
source scripts/wine-env.sh
source scripts/compiler-cache.sh
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DNORVEX_WIN_DEPS="$prefix" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "${compiler_cache_options[@]}" -DNORVEX_BENCH=OFF >/dev/null
cmake --build build-win -j "${NORVEX_JOBS:-$(nproc)}"
wineserver --wait
