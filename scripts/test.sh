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
# shards of one process each instead of a process per test.
run_shards() {
  local binary=$1 shards=$((jobs * 2)) failed=0 i
  local logs pids=()
  logs=$(mktemp -d)
  for ((i = 0; i < shards; i++)); do
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i "$binary" --gtest_brief=1 >"$logs/$i.log" 2>&1 &
    pids+=($!)
  done
  for ((i = 0; i < shards; i++)); do
    if ! wait "${pids[$i]}"; then
      failed=1
      echo "-- shard $i failed:"
      cat "$logs/$i.log"
    fi
  done
  # gtest's summaries: "[  PASSED  ] N tests." and "[  FAILED  ] N tests, listed below:".
  cat "$logs"/*.log | awk '/^\[  PASSED  \] [0-9]+ test/ { passed += $4 }
                           /^\[  FAILED  \] [0-9]+ test/ { failed += $4 }
                           END { printf "sanitizer: %d passed, %d failed\n", passed, failed }'
  rm -rf "$logs"
  return $failed
}

# Debug information is left out (line tables only under the sanitizers, for their reports), and the
# sanitizer build is not optimised: both keep the suite within its time on a two-core machine.
echo "== normal build"
configure_and_build build "-O2 -DNDEBUG"
# Most tests wait on sockets, child processes or threads rather than compute.
(cd build && ctest --output-on-failure -j"$((jobs * 2))")
echo "== sanitizer build"
configure_and_build build-sanitize "-O0 -g1 -DNDEBUG" -DCONTROL_UNIT_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  run_shards build-sanitize/control-unit/control-unit-tests
