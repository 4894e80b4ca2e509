#!/usr/bin/env bash
# Installs everything the build, the tests (the fuzz targets too), the local demo, the benchmark and
# the Debian package (dpkg-dev for its dependencies, systemd for checking its unit) need, from
# Debian 12's packages. Safe to run again: it only installs what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev libssl-dev openssl ca-certificates libc-ares-dev
  libgtest-dev
  clang libclang-rt-14-dev
  curl python3 python3-requests microsocks procps iproute2
  dpkg-dev systemd
  nginx-light tinyproxy privoxy haproxy hey strace gdb
  prometheus
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # The benchmark's peers (nginx, tinyproxy, privoxy, haproxy) are daemons whose packages would start
  # them on their default ports; the benchmark runs its own instances, so keep the packaged ones down.
  # So is prometheus, installed for its promtool only (the tests check /metrics with it).
  policy=/usr/sbin/policy-rc.d
  ours=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    ours=1
  fi
  trap '[ "$ours" = 1 ] && rm -f "$policy"' EXIT
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  [ "$ours" = 1 ] && rm -f "$policy"
  ours=0
  trap - EXIT
  # Should a postinst have started one anyway, stop it: only the benchmark runs these, on its own ports.
  for daemon in nginx tinyproxy privoxy haproxy prometheus; do
    for pidfile in /run/$daemon.pid /run/$daemon/$daemon.pid /var/run/$daemon.pid; do
      [ -s "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
    done
  done
fi
