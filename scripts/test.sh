#!/usr/bin/env bash
# Sets up the machine, then builds and runs the whole test suite twice:
# a normal build and an AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/test-tools.sh

jobs=$(nproc)
run_suite() {
  local dir=$1 flags=$2; shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  # Most tests wait on sockets, child processes or threads rather than compute.
  (cd "$dir" && ctest --output-on-failure -j"$((jobs * 2))")
}

# Debug information is left out (line tables only under the sanitizers, for their reports), and the
# sanitizer build is not optimised: both keep the suite within its time on a two-core machine.
echo "== normal build"
run_suite build "-O2 -DNDEBUG"
echo "== sanitizer build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-sanitize "-O0 -g1 -DNDEBUG" -DCONTROL_UNIT_SANITIZE=ON
