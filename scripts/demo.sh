#!/usr/bin/env bash
# The main job against the bundled local service: set-up, build, start the local service and
# tamsioproxy with the demo account, bind dynamic, static and data-centre lines through the control
# API, fetch a page through every bound port (as HTTP proxy and as SOCKS5 client), show what the
# program counted (/ports, a /metrics excerpt, the access log), then keep both running for you to
# drive by hand until Ctrl-C. DEMO_EXIT=1 stops after the show.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh
# The folder that scripts/test.sh builds in too, configured the same way.
source scripts/local-build.sh
build=$local_build
configure_local_build "$build"
ninja -C "$build" tamsioproxy tamsio-localservice

export LOCALSERVICE_BIN="$root/$build/tamsio-localservice"
export TAMSIO_STATE_DIR="$root/$build/demo-state"
api_port=${API_PORT:-18001}

proxy_pid=
cleanup() {
  [ -n "$proxy_pid" ] && kill "$proxy_pid" 2>/dev/null || true
  python3 tests/support/service.py stop || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== starting the bundled local service (API hosts, upstream nodes, IP-information page)"
python3 tests/support/service.py start
origin="http://$(python3 tests/support/service.py address ip-info)/"

echo "== starting tamsioproxy with the demo account"
access_log="$TAMSIO_STATE_DIR/access.log"
: >"$access_log"
SSL_CERT_FILE="$root/tests/support/certs/ca.pem" \
  "$build/tamsioproxy" -api_port "$api_port" -email demo@tamsio.test -pwd demo-pass -access_log "$access_log" &
proxy_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$api_port/" && break
  sleep 0.1
done

api() {
  echo "\$ curl 'http://127.0.0.1:$api_port$1'" >&2
  curl -s "http://127.0.0.1:$api_port$1" | tr -d '\r'
}

echo
echo "== binding lines through the control API"
bound=""
for call in "/set_dynamic_ip?country=de&num=2&port=40000" "/set_static_port?port=41000" \
            "/set_data_center_port?port=42000"; do
  reply=$(api "$call")
  echo "$reply"
  bound+="$reply"$'\n'
done
ports=$(echo "$bound" | sed -n 's/.*:\([0-9]\+\)$/\1/p')

echo
echo "== fetching $origin through every bound port"
for port in $ports; do
  http=$(curl -s --max-time 10 -x "http://127.0.0.1:$port" "$origin" || echo "FAILED")
  socks=$(curl -s --max-time 10 --socks5-hostname "127.0.0.1:$port" "$origin" || echo "FAILED")
  echo "port $port  as HTTP proxy: $http"
  echo "port $port  as SOCKS5:     $socks"
done

echo
echo "== an exit check of port 40000: the IP page fetched through it (latency, status, the page itself)"
api "/check?port=40000"

echo
echo "== what it counted: every bound port (one JSON object per port here) with its line and counters"
api "/ports" | python3 -c 'import json, sys
for port in json.load(sys.stdin)["ports"]:
    print(json.dumps(port, separators=(",", ":")))'
echo
echo "== an excerpt of its metrics (Prometheus text)"
api "/metrics" | grep -E '^tamsioproxy_(build_info|ports_bound|ports_failing|tunnels_open|tunnels_opened_total|relayed_bytes_total|opening_duration_seconds_count|open_fds)' || true
echo
echo "== the last lines of its access log ($access_log)"
sleep 1.2  # the log's writer runs on its own
tail -n 3 "$access_log"

if [ "${DEMO_EXIT:-0}" = 1 ]; then
  exit 0
fi
echo
echo "== tamsioproxy is running: control API on http://127.0.0.1:$api_port, proxies on the ports above."
echo "   Try: curl -x http://127.0.0.1:40000 $origin   (Ctrl-C stops everything)"
wait "$proxy_pid"
