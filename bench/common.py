"""What every part of the benchmark shares: where things are, the sizes of a run, the account it
uses, its error type, logging and running a command to its end."""
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
USER, PWD, EMAIL = "demo_user", "demo-pass", "demo@tamsio.test"
KiB, MiB, GiB = 1 << 10, 1 << 20, 1 << 30
SMALL_SIZE = 100
SECTIONS = ("bulk", "short", "idle", "ports", "syscalls", "openings")

# openings: new tunnels per CPU row, opening_clients at a time; traced: new tunnels per syscall count;
# delayed: openings per latency row, one at a time, through a relay holding each chunk delay_ms.
FULL = dict(rounds=5, bulk=GiB, clients=50, short_ka=6000, short_new=2000, tunnels=10000, ports=5000,
            openings=2000, opening_clients=4, traced=500, delayed=150, delay_ms=10)
SMOKE = dict(rounds=1, bulk=4 * MiB, clients=50, short_ka=200, short_new=100, tunnels=20, ports=20,
             openings=50, opening_clients=4, traced=20, delayed=10, delay_ms=10)


class BenchError(Exception):
    pass


def log(*args):
    print(time.strftime("%H:%M:%S"), *args, file=sys.stderr, flush=True)


def clean_env():
    env = dict(os.environ)
    for key in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                "no_proxy", "NO_PROXY"):
        env.pop(key, None)
    return env


def run(args, timeout):
    try:
        proc = subprocess.run(args, capture_output=True, timeout=timeout, env=clean_env())
    except subprocess.TimeoutExpired:
        return None, b"", b"timed out"
    return proc.returncode, proc.stdout, proc.stderr
