#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite: the GoogleTest suites through ctest, then the
# add-on's node suites (tests/js) against each variant of the module just built (norvex.darwin-x64 and
# norvex_napi): the shared suites expect each variant's own behaviour, those in tests/js/win32 skip under the
# macOS variant. With --sanitize the build and the suites run under AddressSanitizer and
# UndefinedBehaviorSanitizer in build-sanitize/; node itself is not instrumented, so the sanitizer runtime
# is preloaded into it for the add-on, with leak detection off (node does not free everything at exit).
# With --thread the GoogleTest suites run under ThreadSanitizer in build-tsan/ (clang, against a oneTBB
# built for it by scripts/build-tbb-tsan.sh), without the tests that run in a forked child: those kill or
# starve the child on purpose and test no concurrency.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

forked_child_tests=(
  'GenerationStoreTest\.a_commit_killed_at_any_step_leaves_the_old_or_the_new_generation'
  'CompactionTest\.a_compaction_killed_at_any_step_leaves_the_old_or_the_new_generation'
  'JournalSync\.checkpoint_and_file_delta_commits_interrupted_anywhere_leave_the_old_or_the_new_generation'
  'WalTest\.persists_killed_at_any_file_operation_keep_every_returned_batch'
  'WalTest\.a_reset_interrupted_anywhere_over_its_own_generation_leaves_a_replayable_log'
  'WalTest\.a_log_larger_than_memory_fails_the_replay_without_ending_the_process'
  'ContinuousBuildTestVolume\.a_rebuild_interrupted_anywhere_never_serves_stale_content_as_current'
  'ContinuousBuildTestVolume\.a_compaction_interrupted_anywhere_searches_as_before'
  'ContinuousBuildTestVolume\.persists_interrupted_anywhere_restore_exactly_the_acknowledged_batches'
  'CacheFile\.content_too_large_for_memory_is_an_error'
  'AppDisplayName\.leaves_an_oversized_info_plist_unread'
  'DaemonProgram\.refuses_a_client_of_another_user'
  'LocalListener\.replaces_only_a_stale_socket_of_its_own_user'
  'SpawnSelf\.an_output_on_a_standard_descriptor_still_receives_the_childs_output'
  'LocalListener\.another_users_client_is_refused_by_mode_and_by_admission'
  'SpawnSelf\..*'
  'IgnoreBrokenPipes\..*'
  'Launcher\.an_elevated_launch_records_itself_starts_the_daemon_with_its_log_and_waits_until_it_answers'
  'Launcher\.a_daemon_that_ends_before_it_answers_fails_the_launch_and_an_allowed_launch_writes_no_record'
)

node_env=()
ctest_options=()
run_node=true
case "${1:-}" in
  --sanitize)
    build_dir=build-sanitize
    bash scripts/build.sh "$build_dir" -DNORVEX_SANITIZE=ON -DNORVEX_BENCH=OFF
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    node_env=(LD_PRELOAD="$(g++ -print-file-name=libasan.so)" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1)
    ;;
  --thread)
    build_dir=build-tsan
    tbb_dir=$(bash scripts/build-tbb-tsan.sh)
    CC=clang-14 CXX=clang++-14 bash scripts/build.sh "$build_dir" -DNORVEX_TSAN=ON -DNORVEX_BENCH=OFF -DNORVEX_NODE_MODULES=OFF \
      -DTBB_DIR="$tbb_dir"
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    ctest_options=(-E "^($(IFS='|'; echo "${forked_child_tests[*]}"))\$")
    run_node=false
    ;;
  *)
    build_dir=build
    bash scripts/build.sh "$build_dir"
    ;;
esac

# The slowest case takes about 25 s on two cores under the sanitizers; the time-out leaves room for a loaded
# machine, and one that hangs fails at it.
ctest --test-dir "$build_dir" --output-on-failure --timeout 400 -j "$(nproc)" "${ctest_options[@]}"
# A suite spends about half its time waiting for the processes it starts: node's default of one file at a
# time below three cores would leave a core idle.
if $run_node; then
  for module in norvex.darwin-x64.node norvex_napi.node; do
    env "${node_env[@]}" NORVEX_ADDON="$PWD/$build_dir/$module" node --test --test-concurrency="$(nproc)" tests/js/
  done
fi
