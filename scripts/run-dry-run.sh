#!/usr/bin/env bash
# Sets up the machine, builds the service and starts it in dry-run mode with the
# example configuration (every hardware object is replaced by a logging mock).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target control-unit
cd control-unit/config
exec ../../build/control-unit/control-unit --dry-run --config config.yaml "$@"
