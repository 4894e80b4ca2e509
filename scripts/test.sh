#!/usr/bin/env bash
# Builds everything against the bundled local service and runs the whole test suite
# (unit tests and end-to-end tests of the real binary).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build=${BUILD_DIR:-build-test}
cmake -C cmake/local-service.cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build"
cd "$build"
ctest --output-on-failure --timeout 600 "$@"
