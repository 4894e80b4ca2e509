#!/usr/bin/env bash
# The side-by-side benchmark of tamsioproxy against peer proxies, on 127.0.0.1 only: installs the
# Debian packages, builds, then bench/bench.py starts every server it needs, measures, stops them all
# and writes bench/results.md. Extra arguments go to bench.py (--smoke, --rounds N, --out FILE, --keep,
# --only SECTION[,SECTION], --rows TEXT).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# The folder that scripts/demo.sh and scripts/test.sh build in, configured the same way.
source scripts/local-build.sh
build=$local_build
configure_local_build "$build"
ninja -C "$build" tamsioproxy tamsio-localservice
exec python3 bench/bench.py --bin "$build/tamsioproxy" --localservice "$build/tamsio-localservice" "$@"
