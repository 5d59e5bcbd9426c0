#!/usr/bin/env bash
# Sets up the machine, then builds and runs the whole test suite twice:
# a normal build and an AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/test-tools.sh

jobs=$(nproc)
configure_and_build() {
  local dir=$1 flags=$2; shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

# Starting the instrumented test binary costs more than most tests, so the sanitizer suite runs in a few
# shards of one process each instead of a process per test. A shard that ends badly prints its whole log
# (a crash shows as its last "[ RUN      ]" line); one that ends badly without naming a failed test (a
# crash, or a sanitizer report at exit) counts as one failure, so the summary agrees with the status.
run_shards() {
  local binary=$1 shards=$((jobs * 2)) passed=0 failed=0 i status counts shard_passed shard_failed
  local logs pids=()
  logs=$(mktemp -d)
  for ((i = 0; i < shards; i++)); do
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i "$binary" >"$logs/$i.log" 2>&1 &
    pids+=($!)
  done
  for ((i = 0; i < shards; i++)); do
    status=0
    wait "${pids[$i]}" || status=$?
    # gtest's summaries: "[  PASSED  ] N tests." and "[  FAILED  ] N tests, listed below:".
    counts=$(awk '/^\[  PASSED  \] [0-9]+ test/ { passed += $4 }
                  /^\[  FAILED  \] [0-9]+ test/ { failed += $4 }
                  END { print passed + 0, failed + 0 }' "$logs/$i.log")
    read -r shard_passed shard_failed <<<"$counts"
    passed=$((passed + shard_passed))
    if [ "$status" -ne 0 ] && [ "$shard_failed" -eq 0 ]; then
      shard_failed=1
      echo "-- shard $i ended with status $status without naming a failed test; counted as one failure:"
      cat "$logs/$i.log"
    elif [ "$status" -ne 0 ]; then
      echo "-- shard $i failed:"
      cat "$logs/$i.log"
    fi
    failed=$((failed + shard_failed))
  done
  rm -rf "$logs"
  echo "sanitizer: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# ctest's own summary, "N% tests passed, F tests failed out of T", as the same kind of line; a run that
# fails without that line (ctest itself failing) counts as one failure.
run_ctest() {
  local dir=$1 status=0 log summary
  log=$(mktemp)
  # Most tests wait on sockets, child processes or threads rather than compute.
  (cd "$dir" && ctest --output-on-failure -j"$((jobs * 2))") 2>&1 | tee "$log" || status=$?
  summary=$(awk '/tests passed, [0-9]+ tests? failed out of [0-9]+/ { print $9 - $4, $4 }' "$log" | tail -n 1)
  rm -f "$log"
  if [ -z "$summary" ]; then
    echo "normal: ctest ended with status $status without a summary; counted as one failure"
    return 1
  fi
  local passed failed
  read -r passed failed <<<"$summary"
  if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
  echo "normal: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# Both suites run even when the first fails; the script fails when either did.
result=0
# Debug information is left out (line tables only under the sanitizers, for their reports), the normal
# build is optimised at -O1 (a quarter less compile time than -O2) and the sanitizer build not at all: all
# three keep the suite within its time on a two-core machine.
echo "== normal build"
configure_and_build build-test "-O1 -DNDEBUG"
run_ctest build-test || result=1
echo "== sanitizer build"
configure_and_build build-sanitize "-O0 -g1 -DNDEBUG" -DCONTROL_UNIT_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  run_shards build-sanitize/control-unit/control-unit-tests || result=1
exit "$result"
