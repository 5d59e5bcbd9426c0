#!/usr/bin/env bash
# Installs everything the service and its tests need on a fresh Debian 12 machine.
# Safe to run again: packages already present are skipped.
#
#   scripts/setup.sh           to build and test (a development machine, CI)
#   scripts/setup.sh --unit    to build and run on a unit: no test packages, and what a real run calls
#                              (ping, sudo) with pigpio's command-line client `pigs`
set -euo pipefail
cd "$(dirname "$0")/.."

unit=0
case "${1:-}" in
  "") ;;
  --unit) unit=1 ;;
  *) echo "usage: $0 [--unit]" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  cmake g++ make pkg-config git
  libboost1.81-dev libboost-program-options1.81-dev
  libyaml-cpp-dev libspdlog-dev libfmt-dev nlohmann-json3-dev libhowardhinnant-date-dev
  libpigpiod-if-dev libi2c-dev libssl-dev openssl
)
if [ "$unit" = 1 ]; then
  PACKAGES+=(iputils-ping sudo pigpio-tools)
else
  PACKAGES+=(googletest libgtest-dev libgmock-dev)
fi
# npm fetches the swagger UI assets; the machine image may already ship Node.js with npm.
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Swagger UI assets: served from memory by the HTTP layer, never committed.
SWAGGER_UI_VERSION="5.36.0"
SWAGGER_DIR=".deps/swagger-ui"
if [ ! -f "$SWAGGER_DIR/node_modules/swagger-ui-dist/package.json" ] || \
   ! grep -q "\"version\": \"$SWAGGER_UI_VERSION\"" "$SWAGGER_DIR/node_modules/swagger-ui-dist/package.json"; then
  mkdir -p "$SWAGGER_DIR"
  (cd "$SWAGGER_DIR" && npm install --silent --no-audit --no-fund --ignore-scripts --no-save \
     --prefix . "swagger-ui-dist@$SWAGGER_UI_VERSION" >/dev/null)
fi
