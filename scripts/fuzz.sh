#!/usr/bin/env bash
# Builds the libFuzzer targets (clang++, in build-fuzz) and runs each for SECONDS (default 300),
# one after the other, starting from its committed seeds in fuzz/corpus/<target>/. New inputs go to
# build-fuzz/corpus/<target>/ (kept between runs, never into the repository); a crashing input is
# written to build-fuzz/artifacts/<target>/ and the log of each run to build-fuzz/logs/<target>.log.
#   bash scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
# Exits non-zero when any target finds a crash, a leak, a time-out or a broken invariant.
set -euo pipefail
cd "$(dirname "$0")/.."

targets_all=(socks5_framer client_exchange http_head http_target request_target json_decode codec options relay_schedule)
seconds=${1:-300}
shift || true
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=("${targets_all[@]}")
case "$seconds" in
  '' | *[!0-9]*) echo "fuzz.sh: SECONDS_PER_TARGET must be a whole number, got '$seconds'" >&2; exit 2 ;;
esac

build=build-fuzz
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DTAMSIO_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" >/dev/null
ninja -C "$build" -j2 "${targets[@]}"

passed=0
failed=0
for target in "${targets[@]}"; do
  seeds=fuzz/corpus/$target
  found=$build/corpus/$target
  artifacts=$build/artifacts/$target
  log=$build/logs/$target.log
  mkdir -p "$found" "$artifacts" "$build/logs"
  # The first corpus directory receives what the run finds; the seeds are only read.
  status=0
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$found" "$seeds" >"$log" 2>&1 || status=$?
  summary=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 | sed -E 's/^#([0-9]+)[[:space:]]+DONE[[:space:]]+/\1 runs, /' || true)
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    echo "fuzz $target: ok, ${seconds}s, ${summary:-no summary}"
  else
    failed=$((failed + 1))
    echo "fuzz $target: FAILED (exit $status), see $log; inputs in $artifacts/"
    grep -E 'invariant broken|ERROR: |SUMMARY: |^  ' "$log" | head -20 || true
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
