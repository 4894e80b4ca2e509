# Sourced by scripts/demo.sh, scripts/test.sh and bench/run.sh: the build against the bundled local
# service. The three configure it the same way into one folder, so whichever runs second reuses what
# the first built. Run from the repository's root.
#   local_build                  the shared folder: $BUILD_DIR, else build-local
#   configure_local_build DIR [CMAKE_ARGS...]
#                                configures DIR (the shared folder, or a sanitizer build's own) with
#                                the local service's settings; ccache is used when installed

local_build=${BUILD_DIR:-build-local}

configure_local_build() {
  local dir=$1
  shift
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -C cmake/local-service.cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "${launcher[@]}" "$@" >/dev/null
}
