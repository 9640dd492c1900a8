#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz/, apart from the main build, and runs
# each one for a fixed time (seconds per target, default 60). A finding fails the script and leaves the
# crashing input in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

seconds=${1:-60}
build_dir=build-fuzz
source scripts/compiler-cache.sh
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "${compiler_cache_options[@]}" -DNORVEX_FUZZ=ON -DNORVEX_BENCH=OFF >/dev/null

targets=()
for source in fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$source" .cpp)")
done
cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]}"

# Each target is one process on one core: as many run at once as there are cores. A target's output goes to
# its own log, printed when it fails.
mkdir -p "$build_dir/findings" "$build_dir/logs"
fuzz_one() {
  local target=$1 corpus="$build_dir/corpus/$1" log="$build_dir/logs/$1.log"
  mkdir -p "$corpus"
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
                 -artifact_prefix="$build_dir/findings/$target-")
  [ -f "fuzz/$target.dict" ] && options+=(-dict="fuzz/$target.dict")
  local seeds=()
  [ -d "fuzz/corpus/$target" ] && seeds+=("fuzz/corpus/$target")
  if "$build_dir/fuzz/$target" "${options[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    echo "$target: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs, no finding"
  else
    cat "$log" >&2
    echo "$target found a failing input (see $build_dir/findings/)" >&2
    return 1
  fi
}

failed=0
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$(nproc)" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
