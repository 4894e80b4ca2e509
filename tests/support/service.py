#!/usr/bin/env python3
"""Starts and stops the bundled local service for the end-to-end tests, the demo and the benchmark.

  service.py start [FLAG...]  starts it in the background (the flags go to it), waits until it has
                              printed the address of each of its servers and "ready", keeps those
                              addresses in localservice.addresses of the state folder, then returns
  service.py stop             stops the one that start left running
  service.py address NAME     prints host:port of one server of the running service (client-api,
                              resource-api, node6, node5, node5-reject, ip-info, admin)

The binary and the state folder come from the environment (see tests/e2e/CMakeLists.txt). The ports
come from the build (cmake/local-service-ports.cmake); the tests and the benchmark read them back with
addresses(). start exits with status 3 when one of the service's ports is taken (another run holds
it), 1 when it fails otherwise.
"""
import os
import signal
import subprocess
import sys
import time

PORT_TAKEN = 3
ADDRESSES = "localservice.addresses"


def state_path():
    return os.environ.get("TAMSIO_STATE_DIR", "/tmp/tamsio-e2e")


def state_dir():
    path = state_path()
    os.makedirs(path, exist_ok=True)
    return path


def addresses(directory=None):
    """The servers of the running service, name -> "host:port", as it printed them at start."""
    path = os.path.join(directory or state_path(), ADDRESSES)
    try:
        with open(path) as f:
            return dict(line.split() for line in f if line.strip())
    except OSError as e:
        raise RuntimeError(f"the local service is not running ({path}: {e.strerror}); "
                           "start it with tests/support/service.py start") from None


def port(address):
    """The port of a "host:port" address."""
    return int(address.rsplit(":", 1)[1])


def stop():
    directory = state_dir()
    try:
        os.unlink(os.path.join(directory, ADDRESSES))
    except FileNotFoundError:
        pass
    pidfile = os.path.join(directory, "localservice.pid")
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
    """Starts the local service. Its fixed ports lie in the kernel's ephemeral range, so a connection
    of an earlier test may hold one of them for a moment (as its own local port, until it is closed
    for good): a start that finds a port taken is tried again for a while before it gives up."""
    deadline = time.monotonic() + float(os.environ.get("LOCALSERVICE_PORT_WAIT", "60"))
    while True:
        status = start_once()
        if status != PORT_TAKEN or time.monotonic() >= deadline:
            return status
        print("a port of the local service is taken; trying again", file=sys.stderr)
        time.sleep(1)


def start_once():
    stop()
    binary = os.environ["LOCALSERVICE_BIN"]
    directory = state_dir()
    log_path = os.path.join(directory, "localservice.log")
    pidfile = os.path.join(directory, "localservice.pid")
    # The log gathers every start; this one's lines begin where the file ends now.
    offset = os.path.getsize(log_path) if os.path.exists(log_path) else 0
    with open(log_path, "ab") as log:
        proc = subprocess.Popen([binary] + sys.argv[2:], stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                                start_new_session=True)
    with open(pidfile, "w") as f:
        f.write(str(proc.pid))
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        exited = proc.poll() is not None
        with open(log_path, "rb") as f:
            f.seek(offset)
            lines = f.read().decode(errors="replace").splitlines()
        if "ready" in lines:
            # One "name host:port" line per server comes before "ready".
            found = [line for line in lines[:lines.index("ready")] if len(line.split()) == 2]
            with open(os.path.join(directory, ADDRESSES + ".new"), "w") as f:
                f.write("".join(line + "\n" for line in found))
            os.replace(os.path.join(directory, ADDRESSES + ".new"), os.path.join(directory, ADDRESSES))
            return 0
        if exited:
            print("\n".join(lines), file=sys.stderr)
            print("local service exited with status", proc.returncode, file=sys.stderr)
            os.unlink(pidfile)
            return PORT_TAKEN if any("Address already in use" in line for line in lines) else 1
        time.sleep(0.1)
    print("local service did not get ready in time", file=sys.stderr)
    stop()
    return 1


def address(name):
    try:
        print(addresses()[name])
    except RuntimeError as e:
        print(e, file=sys.stderr)
        return 1
    except KeyError:
        print(f"the local service has no server {name!r}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "start":
        sys.exit(start())
    if command == "stop":
        sys.exit(stop())
    if command == "address" and len(sys.argv) == 3:
        sys.exit(address(sys.argv[2]))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
