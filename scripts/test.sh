#!/usr/bin/env bash
# Builds everything against the bundled local service and runs the whole test suite (unit tests,
# end-to-end tests of the real binary and the benchmark's smoke run). Other arguments go to ctest.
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

build=${BUILD_DIR:-build-test${sanitize:+-$sanitize}}
cmake -C cmake/local-service.cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAMSIO_SANITIZE="$sanitize" >/dev/null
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
