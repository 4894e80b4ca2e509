#!/usr/bin/env bash
# Builds everything against the bundled local service (in build-local, shared with scripts/demo.sh)
# and runs the whole test suite (unit tests, end-to-end tests of the real binary, the short soak run
# and the benchmark's smoke run). Other arguments go to ctest.
#
#   --sanitize=address   AddressSanitizer + UBSan build (build-test-address): unit and end-to-end tests
#   --sanitize=thread    ThreadSanitizer build (build-test-thread): unit tests
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
args=()
for arg in "$@"; do
  case "$arg" in
    --sanitize=*) sanitize=${arg#--sanitize=} ;;
    *) args+=("$arg") ;;
  esac
done

bash scripts/setup.sh

# Fuzzing, when TAMSIO_FUZZ_SECONDS is set (CI sets 20 for its first run): every libFuzzer target
# for that many seconds from its seeds, in its own clang build (build-fuzz), before the build and
# tests below.
if [ -n "${TAMSIO_FUZZ_SECONDS:-}" ]; then
  bash scripts/fuzz.sh "$TAMSIO_FUZZ_SECONDS"
fi

# The plain suite builds in the folder that scripts/demo.sh uses; a sanitizer build has its own.
source scripts/local-build.sh
if [ -z "$sanitize" ]; then
  build=$local_build
  configure_local_build "$build"
else
  build=${BUILD_DIR:-build-test-$sanitize}
  configure_local_build "$build" -DTAMSIO_SANITIZE="$sanitize"
fi
case "$sanitize" in
  "")
    ninja -C "$build"
    cd "$build"
    ctest --output-on-failure --timeout 600 "${args[@]}"
    ;;
  address)
    ninja -C "$build"
    cd "$build"
    # A report ends the process with a failure status, so a finding fails the test that met it.
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_stack_use_after_return=0:abort_on_error=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    export TAMSIO_SANITIZER=address
    ctest --output-on-failure --timeout 900 -L 'unit|e2e' "${args[@]}"
    ;;
  thread)
    ninja -C "$build" tamsio_unit
    cd "$build"
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
    ctest --output-on-failure --timeout 900 -L unit "${args[@]}"
    ;;
  *)
    echo "unknown sanitizer: $sanitize (address or thread)" >&2
    exit 2
    ;;
esac
