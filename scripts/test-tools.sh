#!/usr/bin/env bash
# Tools that only the tests use, kept under .deps/tools (never committed):
# promtool checks the /metrics text, swagger-cli validates the OpenAPI document; Debian's chromium
# (a system package) loads the swagger UI headless.
set -euo pipefail
cd "$(dirname "$0")/.."
tools="$PWD/.deps/tools"
mkdir -p "$tools"

if [ ! -x "$tools/promtool" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # The package lists may be missing on a machine that already had every build dependency.
  (cd "$work" && { apt-get download -qq prometheus 2>/dev/null || { apt-get update -qq && apt-get download -qq prometheus 2>/dev/null; }; } \
     && dpkg -x prometheus_*.deb root)
  cp "$work/root/usr/bin/promtool" "$tools/promtool"
fi

SWAGGER_CLI_VERSION="4.0.4"
if [ ! -x "$tools/node_modules/.bin/swagger-cli" ]; then
  (cd "$tools" && npm install --silent --no-audit --no-fund --ignore-scripts --no-save --prefix . \
     "@apidevtools/swagger-cli@$SWAGGER_CLI_VERSION" >/dev/null)
fi

if ! command -v chromium >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -qq --no-install-recommends chromium >/dev/null 2>&1 || \
    { $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends chromium >/dev/null; }
fi
