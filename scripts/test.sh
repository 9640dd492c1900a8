#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite: the GoogleTest suites through ctest, then the
# add-on's node suites (tests/js) against the module just built. With --sanitize the build and the suites
# run under AddressSanitizer and UndefinedBehaviorSanitizer in build-sanitize/; node itself is not
# instrumented, so the sanitizer runtime is preloaded into it for the add-on, with leak detection off
# (node does not free everything at exit).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

node_env=()
if [ "${1:-}" = "--sanitize" ]; then
  build_dir=build-sanitize
  bash scripts/build.sh "$build_dir" -DNORVEX_SANITIZE=ON -DNORVEX_BENCH=OFF
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  node_env=(LD_PRELOAD="$(g++ -print-file-name=libasan.so)" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1)
else
  build_dir=build
  bash scripts/build.sh "$build_dir"
fi

ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
env "${node_env[@]}" NORVEX_ADDON="$PWD/$build_dir/norvex.darwin-x64.node" node --test tests/js/
