#!/usr/bin/env bash
# The Debian package from end to end, as CI runs it: as root, on a machine of its own, since it
# installs and removes the package system-wide. Builds it (scripts/package.sh, against the bundled
# local service), checks its contents and control data, installs it with dpkg -i, verifies the
# installed unit with systemd-analyze, runs the installed binary against the bundled local service
# (tests/package/test_installed.py; the local service comes from build-local, which scripts/test.sh
# builds), removes the package and checks that only its conffile is left, then purges it.
#
# Starting the unit itself needs systemd as PID 1, which CI machines (containers) do not have;
# when /run/systemd/system exists, the script also checks that installing started nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

fail() {
  echo "package test: $*" >&2
  exit 1
}

bash scripts/package.sh >/dev/null
deb=$(ls build-package/tamsioproxy_*_amd64.deb)
echo "== $deb"

# Contents: the binary, the unit, the settings file, and nothing else that is a file.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)
expected=$(printf '%s\n' ./etc/default/tamsioproxy ./lib/systemd/system/tamsioproxy.service ./usr/bin/tamsioproxy)
[ "$files" = "$expected" ] || fail "files in the package: $files"

# Control data: dependencies computed from the shared libraries, the conffile, the maintainer scripts.
info=$(dpkg-deb -I "$deb")
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libcurl4 libstdc++6; do
  grep -q "$library" <<<"$depends" || fail "Depends lacks $library: $depends"
done
control=$(mktemp -d)
trap 'rm -rf "$control"' EXIT
dpkg-deb -e "$deb" "$control"
[ "$(cat "$control/conffiles")" = /etc/default/tamsioproxy ] || fail "conffiles: $(cat "$control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$control/$script" ] || fail "no $script"
  grep -q "deb-systemd" "$control/$script" || fail "$script does not hand the unit to deb-systemd-helper/-invoke"
done
grep -q "^ Package: tamsioproxy$" <<<"$info" || fail "package name"

dpkg -i "$deb" >/dev/null
echo "== installed"
[ -x /usr/bin/tamsioproxy ] || fail "no /usr/bin/tamsioproxy"
/usr/bin/tamsioproxy -version
unit=/lib/systemd/system/tamsioproxy.service
for line in "Type=notify" \
  'ExecStart=/usr/bin/tamsioproxy -email ${EMAIL} -api_port ${API_PORT} -state_dir /var/lib/tamsioproxy $EXTRA_FLAGS' \
  "StateDirectory=tamsioproxy" \
  "EnvironmentFile=-/etc/default/tamsioproxy" "LoadCredential=password:/etc/tamsioproxy/password" \
  "DynamicUser=yes" "LimitNOFILE=1048576" "Restart=on-failure" "SystemCallFilter=@system-service"; do
  grep -qxF "$line" "$unit" || fail "the unit lacks: $line"
done
systemd-analyze verify "$unit"
# Enabled on installation, as dh_installsystemd's scripts do.
[ -L /etc/systemd/system/multi-user.target.wants/tamsioproxy.service ] || fail "not enabled"
if [ -d /run/systemd/system ]; then
  ! systemctl is-active --quiet tamsioproxy.service || fail "started without an account configured"
else
  echo "== systemd is not running here (PID 1: $(ps -o comm= -p 1)): the unit itself is not started"
fi

echo "== the installed binary against the bundled local service"
export LOCALSERVICE_BIN="$root/build-local/tamsio-localservice"
export TAMSIO_STATE_DIR="$root/build-package/test-state"
export TAMSIO_BIN=/usr/bin/tamsioproxy
export TAMSIO_CA="$root/tests/support/certs/ca.pem"
[ -x "$LOCALSERVICE_BIN" ] || fail "build the local service first (bash scripts/test.sh builds build-local)"
python3 tests/support/service.py start
status=0
(cd tests/package && python3 -m unittest -v test_installed) || status=$?
# An upgrade: a port bound before installing the package again answers through the same line after.
export TAMSIO_UPGRADE_STATE="$root/build-package/test-upgrade-state"
rm -rf "$TAMSIO_UPGRADE_STATE"
if [ "$status" = 0 ]; then
  (cd tests/package && TAMSIO_UPGRADE_PHASE=before python3 -m unittest -v test_installed.Upgrade) || status=$?
  dpkg -i "$deb" >/dev/null
  (cd tests/package && TAMSIO_UPGRADE_PHASE=after python3 -m unittest -v test_installed.Upgrade) || status=$?
fi
python3 tests/support/service.py stop || true
[ "$status" = 0 ] || fail "the installed binary failed"

dpkg -r tamsioproxy >/dev/null
echo "== removed"
[ "$(dpkg-query -W -f='${db:Status-Status}' tamsioproxy)" = config-files ] || fail "state after removal"
for path in /usr/bin/tamsioproxy "$unit"; do
  [ ! -e "$path" ] || fail "$path is left after removal"
done
[ -f /etc/default/tamsioproxy ] || fail "the conffile went with the removal"
[ "$(dpkg-query -L tamsioproxy | grep -v '^/etc$\|^/etc/default$')" = /etc/default/tamsioproxy ] ||
  fail "dpkg still lists: $(dpkg-query -L tamsioproxy)"

dpkg -P tamsioproxy >/dev/null
echo "== purged"
for path in /etc/default/tamsioproxy /etc/tamsioproxy /etc/systemd/system/tamsioproxy.service \
  /etc/systemd/system/multi-user.target.wants/tamsioproxy.service; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left after purging"
done
! dpkg-query -W tamsioproxy >/dev/null 2>&1 || fail "still known to dpkg after purging"
echo "package test: passed"
