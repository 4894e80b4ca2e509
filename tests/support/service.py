#!/usr/bin/env python3
"""Starts and stops the bundled local service for the end-to-end tests and the demo.

  service.py start   starts it in the background, waits until every port answers, then returns
  service.py stop    stops the one that start left running

The binary, the state folder and the ports come from the environment (see tests/e2e/CMakeLists.txt).
"""
import os
import signal
import socket
import subprocess
import sys
import time

PORTS = [int(p) for p in os.environ.get("LOCALSERVICE_PORTS", "47443,47444,47080,47081,42233,47105,47106").split(",")]


def state_dir():
    path = os.environ.get("TAMSIO_STATE_DIR", "/tmp/tamsio-e2e")
    os.makedirs(path, exist_ok=True)
    return path


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def stop():
    pidfile = os.path.join(state_dir(), "localservice.pid")
    try:
        pid = int(open(pidfile).read())
    except (OSError, ValueError):
        return 0
    try:
        os.kill(pid, signal.SIGTERM)
        for _ in range(50):
            os.kill(pid, 0)
            time.sleep(0.1)
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    os.unlink(pidfile)
    return 0


def start():
    stop()
    binary = os.environ["LOCALSERVICE_BIN"]
    log = open(os.path.join(state_dir(), "localservice.log"), "ab")
    proc = subprocess.Popen([binary] + sys.argv[2:], stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                            start_new_session=True)
    with open(os.path.join(state_dir(), "localservice.pid"), "w") as f:
        f.write(str(proc.pid))
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            print("local service exited with status", proc.returncode, file=sys.stderr)
            return 1
        if all(port_open(p) for p in PORTS):
            return 0
        time.sleep(0.1)
    print("local service did not open its ports in time", file=sys.stderr)
    stop()
    return 1


if __name__ == "__main__":
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "start":
        sys.exit(start())
    if command == "stop":
        sys.exit(stop())
    print(__doc__, file=sys.stderr)
    sys.exit(2)
