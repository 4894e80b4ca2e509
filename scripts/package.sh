#!/usr/bin/env bash
# Builds the Debian package with CPack: build-package/tamsioproxy_VERSION_amd64.deb.
#
#   bash scripts/package.sh                      against the bundled local service (as the tests build)
#   bash scripts/package.sh -DCLIENT_API_HOST=... -DRESOURCE_API_HOST=... -DIP_INFO_URL=http://... \
#       -DLINE_KEY=... -DBALANCE_KEY=...         for the real service
#
# The folder (BUILD_DIR, else build-package) holds the package build only: prefix /usr, no tests.
# Like every build folder, it keeps the settings it was first configured with.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build=${BUILD_DIR:-build-package}
settings=("$@")
if [ "${#settings[@]}" -eq 0 ]; then
  settings=(-C cmake/local-service.cmake)
fi
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake "${settings[@]}" -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTING=OFF "${launcher[@]}" >/dev/null
ninja -C "$build" tamsioproxy
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/tamsioproxy_*_amd64.deb
