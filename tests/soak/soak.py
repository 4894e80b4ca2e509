#!/usr/bin/env python3
"""Soak run of the real binary: for a bounded time, thousands of tunnels through several ports with
clients and upstream nodes that misbehave, while control calls bind, re-bind and free overlapping
port ranges. It checks that the program stays up, that well-behaved tunnels carry their bytes
exactly, and that the program's descriptors and memory come back once the clients have gone.

  soak.py --bin BUILD/tamsioproxy --localservice BUILD/tamsio-localservice --seconds N [--tunnels N]
          [--concurrency N] [--hold N] [--callers N] [--seed N] [--port-wait S]

It starts its own local service (on the build's fixed ports, with a private state folder), its own
misbehaving nodes (tests/e2e/faulty_peers.py) and the program, and stops all of them on the way
out. Run it in a network namespace of its own when other runs may hold the local service's ports:

  unshare -n bash -c 'ip link set lo up; python3 tests/soak/soak.py --bin ... --seconds 60'

Ports and lines (each group bound through the control API; a node of the soak's own is named with
the local service's `upstream:HOST:PORT` filter):

  stable  echo, node5 (the bundled v5 node, towards the bundled origin) and one group per faulty
          node (silent, garbage, reset, endless, slow). Re-bound during the run with the same call,
          which keeps every line on its port.
  churn   16 ports that the control callers bind, move and free all the time, with echo lines,
          data-centre lines through node5 and dynamic lines through the bundled v6 node, in
          overlapping ranges. At the end the range is bound again as it was at the start.

Checks: the program never exits; every well-behaved tunnel (echo node, the origin's /bytes/N and
/echo through node5, tunnels held idle through the run, churn tunnels whatever line served them)
gives its bytes back exactly; a node's reset reaches the client as a reset; garbage gets an error
reply and a close; a client idling in the opening is let go by the opening deadline; every control
call gets the answer it should; and once the clients have gone and the table is back as at the
start, the program's descriptors are back at their count (see cache_bounds for the two bounded
caches) and its RSS within RSS_TOLERANCE_MIB of its start; freeing every port then changes nothing
but listeners.

Exit status 0 when every check held, 1 when one failed, 2 when the run could not be set up.
"""
import argparse
import asyncio
import collections
import os
import random
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import shutil
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from faulty_peers import FaultyNode  # noqa: E402

# harness reads the running local service's addresses when it is imported, so it (and what comes
# from it) is bound once the soak's own service is up: see bind_harness.
harness = None

SERVICE_PY = os.path.join(ROOT, "tests", "support", "service.py")
CA = os.path.join(ROOT, "tests", "support", "certs", "ca.pem")
SERVICE_PORTS = [47443, 47444, 47080, 47081, 42233, 47105, 47106]
API_PORTS = {47443, 47444}
ORIGIN_PORT = None
TARGET = None  # what every tunnel asks for; faulty nodes ignore it

OPENING_DEADLINE = 30   # the program gives up a tunnel's opening after this long
DEADLINE_SLACK = 15     # how much later than that a client may see the close, on a busy machine
STALL_LIMIT = 120       # a well-behaved tunnel with no end after this long has hung
MiB = 1 << 20

# RSS may end this much above its figure at the start (taken after a warm-up that went through
# every path once). What stays above it without being a leak: freed memory that the allocator keeps
# in its per-thread arenas (thousands of coroutine frames and buffers freed out of order leave
# pages that are partly in use), and the TLS state of further keep-alive connections to the
# service's API (see below). Runs of about 12,000 tunnels ended 0.4 to 2.1 MiB above the start.
# A leak of 1 KiB per tunnel is 10 MiB after 10,000 tunnels, past the tolerance; the long run
# (several times that many tunnels) is the one that tells a slow leak from allocator slack.
RSS_TOLERANCE_MIB = 8

CONNECTED = b"HTTP/1.1 200 Connection established\r\n\r\n"
SOCKS_REPLY = bytes([5, 0, 0, 1, 0, 0, 0, 0, 0, 0])
PATTERN = bytes(i % 256 for i in range(256)) * (4 * MiB // 256)
NO_LINE = None
UNSUPPORTED = None


def bind_harness(state_dir):
    global harness, ORIGIN_PORT, TARGET, NO_LINE, UNSUPPORTED
    os.environ["TAMSIO_STATE_DIR"] = state_dir
    import harness as loaded  # noqa: E402
    harness = loaded
    ORIGIN_PORT = harness.ORIGIN_PORT
    TARGET = ("127.0.0.1", ORIGIN_PORT)
    NO_LINE = harness.error_reply("No IP selected for this port")
    UNSUPPORTED = harness.error_reply("Unsupported protocol")


# Two kinds of the program's descriptors are caches with bounds of their own rather than things
# that must come back to their count at the start:
#  - its keep-alive HTTPS connections to the service's two API hosts (libcurl's connection cache):
#    as many as calls were in flight at once, per host, closed after about two minutes idle. They
#    follow the control calls, not the tunnels.
#  - the relay's spare splice pipes: up to 8 pipes (16 descriptors) kept per I/O thread (one per
#    core). A pipe left holding bytes by a reset is closed rather than kept, so the spares go up and
#    down with how the last transfers ended.
# Every other descriptor (listeners, tunnels, deduction fetches, event and timer descriptors) must
# be back at its count.
API_CONNECTION = "service API connection"
PIPE = "pipe"


def cache_bounds(callers):
    return {API_CONNECTION: 2 * (callers + 1), PIPE: 2 * 8 * (os.cpu_count() or 1)}


MAX_PROBES = 50          # clients idling in the opening over a whole run

FAULT_MODES = ("silent", "garbage", "reset", "endless", "slow")
SLOW_SIZE = 24 * 1024
RESET_SIZE = 100_000


def log(*args):
    print(time.strftime("%H:%M:%S"), *args, file=sys.stderr, flush=True)


class SoakError(Exception):
    """The run could not be set up."""


class ProgramDied(Exception):
    """The program exited during the run."""


# --- the program's resources -----------------------------------------------------------------------

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """utime + stime of a process (all its threads)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def trimmed_rss_kib(pid):
    """RSS once the program's allocator has handed its free pages back (malloc_trim(0) called
    through gdb): what is left is memory in use. None when that cannot be done."""
    if shutil.which("gdb") is None:
        return None
    try:
        proc = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "call (int) malloc_trim(0)"],
                              capture_output=True, timeout=120)
    except subprocess.TimeoutExpired:
        return None
    if proc.returncode != 0:
        return None
    time.sleep(0.2)
    return rss_kib(pid)


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def tcp_table(pid):
    """inode -> (local port, remote port, state) of every TCP socket in the process's namespace."""
    table = {}
    for name in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{name}") as f:
                next(f)
                for line in f:
                    fields = line.split()
                    lport = int(fields[1].rsplit(":", 1)[1], 16)
                    rport = int(fields[2].rsplit(":", 1)[1], 16)
                    table[fields[9]] = (lport, rport, fields[3])
        except OSError:
            pass
    return table


def fd_classes(pid, proxy_ports, node_ports):
    """The process's descriptors by what they are: listeners, proxy-side and upstream connections,
    connections to the service's API hosts, deduction fetches through its own ports, pipes and the
    rest."""
    tcp = tcp_table(pid)
    classes = collections.Counter()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            entry = tcp.get(target[8:-1])
            if entry is None:
                classes["socket (not TCP)"] += 1
                continue
            lport, rport, state = entry
            if state == "0A":
                classes["listener"] += 1
            elif rport in API_PORTS:
                classes[API_CONNECTION] += 1
            elif lport in proxy_ports:
                classes["proxy client"] += 1
            elif rport in proxy_ports:
                classes["deduction fetch"] += 1
            elif rport in node_ports:
                classes["upstream"] += 1
            else:
                classes["other TCP"] += 1
        elif target.startswith("pipe:"):
            classes[PIPE] += 1
        elif target.startswith("anon_inode:"):
            classes[target] += 1
        else:
            classes["file"] += 1
    return classes


def listening_ports(pid, ports):
    return sorted(lport for lport, _, state in tcp_table(pid).values() if state == "0A" and lport in ports)


# --- processes -------------------------------------------------------------------------------------

def clean_env():
    env = dict(os.environ)
    for key in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                "no_proxy", "NO_PROXY"):
        env.pop(key, None)
    return env


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def free_port_range(count, low=20000, high=32000):
    """First of `count` consecutive free ports below the ephemeral range, so that no outgoing
    connection takes one of them during the run."""
    base = low
    while base + count <= high:
        for port in range(base, base + count):
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", port))
                except OSError:
                    base = port + 1
                    break
        else:
            return base
    raise SoakError(f"no {count} consecutive free ports between {low} and {high}")


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


class LocalService:
    """The bundled local service, started through tests/support/service.py with a state folder of
    its own. Its ports are fixed by the build, so it first waits while another run holds them."""

    def __init__(self, binary, state_dir, port_wait):
        self.env = clean_env()
        self.env.update(LOCALSERVICE_BIN=binary, TAMSIO_STATE_DIR=state_dir)
        self.state_dir = state_dir
        self.port_wait = port_wait
        self.started = False

    def start(self):
        deadline = time.monotonic() + self.port_wait
        while True:
            busy = [p for p in SERVICE_PORTS if port_open(p)]
            if not busy:
                break
            if time.monotonic() >= deadline:
                raise SoakError(f"the local service's ports {busy} are busy; is another run holding them?")
            log(f"ports {busy} busy, waiting")
            time.sleep(min(10, max(0.5, deadline - time.monotonic())))
        self.started = True
        proc = subprocess.run([sys.executable, SERVICE_PY, "start"], env=self.env, timeout=60)
        if proc.returncode != 0:
            raise SoakError(f"the local service did not start (see {self.state_dir}/localservice.log)")
        with open(os.path.join(self.state_dir, "localservice.pid")) as f:
            self.pid = int(f.read())

    def alive(self):
        try:
            os.kill(self.pid, 0)
            return True
        except OSError:
            return False

    def stop(self):
        if self.started:
            subprocess.run([sys.executable, SERVICE_PY, "stop"], env=self.env, timeout=60)
            self.started = False


# --- tallies -----------------------------------------------------------------------------------------

class Tally:
    """Counts shared by the client loop (asyncio, main thread) and the control callers (threads)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.tunnels = collections.Counter()    # kind/protocol -> opened
        self.outcomes = collections.Counter()   # kind: outcome -> count
        self.faults = collections.Counter()     # fault kind -> injected
        self.calls = collections.Counter()      # control call kind -> made
        self.samples = collections.Counter()    # byte-exact check -> passed
        self.failures = collections.Counter()   # what failed -> count
        self.examples = []                      # the first failures, with detail

    def add(self, counter, key, n=1):
        with self.lock:
            getattr(self, counter)[key] += n

    def fail(self, what, detail=""):
        with self.lock:
            self.failures[what] += 1
            if len(self.examples) < 20:
                self.examples.append(f"{what}: {detail}"[:400])


# --- clients ------------------------------------------------------------------------------------------

class Cut(Exception):
    """The connection ended (end of stream or reset) before the client had what it waited for."""

    def __init__(self, got, reset):
        super().__init__("reset" if reset else "end of stream")
        self.got = got
        self.reset = reset


async def read_exactly(reader, n):
    try:
        return await reader.readexactly(n)
    except asyncio.IncompleteReadError as e:
        raise Cut(e.partial, False) from None
    except ConnectionResetError:
        raise Cut(b"", True) from None


async def read_to_end(reader, limit=8 * MiB):
    """Everything until the peer ends; gives (bytes, ended by a reset)."""
    data = bytearray()
    try:
        while len(data) <= limit:
            chunk = await reader.read(65536)
            if not chunk:
                return bytes(data), False
            data += chunk
    except ConnectionResetError:
        return bytes(data), True
    raise AssertionError(f"more than {limit} bytes")


def abort(writer):
    """Ends the connection with a reset."""
    try:
        sock = writer.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    writer.transport.abort()


def close(writer):
    if not writer.transport.is_closing():
        writer.close()


async def open_tunnel(port, proto, pace=0.0):
    """Connects to a proxy port and asks for TARGET over SOCKS5 or HTTP CONNECT; gives
    (reader, writer). With pace, the opening goes one byte at a time with that pause."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 20)
    try:
        if proto == "socks5":
            steps = [(bytes([5, 1, 0]), 2),
                     (bytes([5, 1, 0, 1, 127, 0, 0, 1]) + struct.pack(">H", TARGET[1]), len(SOCKS_REPLY))]
            expected = [bytes([5, 0]), SOCKS_REPLY]
        else:
            head = f"CONNECT {TARGET[0]}:{TARGET[1]} HTTP/1.1\r\nHost: {TARGET[0]}:{TARGET[1]}\r\n\r\n".encode()
            steps = [(head, len(CONNECTED))]
            expected = [CONNECTED]
        for (out, want), reply in zip(steps, expected):
            if pace:
                for b in out:
                    writer.write(bytes([b]))
                    await writer.drain()
                    await asyncio.sleep(pace)
            else:
                writer.write(out)
            got = await read_exactly(reader, want)
            if got != reply:
                rest, _ = await read_to_end(reader, 4096)
                raise AssertionError(f"opening answered {(got + rest)[:120]!r}")
        return reader, writer
    except BaseException:
        abort(writer)
        raise


async def send_all(writer, data, piece, pause=0.0):
    for at in range(0, len(data), piece):
        writer.write(data[at:at + piece])
        await writer.drain()
        if pause:
            await asyncio.sleep(pause)


async def exchange(reader, writer, payload, piece, pause=0.0, read_piece=None, read_pause=0.0, expect=None):
    """Sends payload while reading back as many bytes (or `expect`); gives what came back."""
    expect = len(payload) if expect is None else expect
    sender = asyncio.ensure_future(send_all(writer, payload, piece, pause))
    got = bytearray()
    try:
        while len(got) < expect:
            chunk = await reader.read(min(read_piece or 65536, expect - len(got)))
            if not chunk:
                raise Cut(bytes(got), False)
            got += chunk
            if read_pause:
                await asyncio.sleep(read_pause)
        await sender
    except ConnectionResetError:
        raise Cut(bytes(got), True) from None
    finally:
        if not sender.done():
            sender.cancel()
            try:
                await sender
            except BaseException:
                pass
    return bytes(got)


def http_response(data):
    """(status, headers dict, body) of a whole response."""
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        raise AssertionError(f"no response head in {data[:120]!r}")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


async def read_http_response(reader):
    """One response with a Content-Length body; gives (status, body)."""
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError as e:
        raise Cut(e.partial, False) from None
    except ConnectionResetError:
        raise Cut(b"", True) from None
    status, headers, _ = http_response(head)
    length = int(headers.get(b"content-length", b"-1"))
    if length < 0:
        raise AssertionError(f"response without Content-Length: {head[:200]!r}")
    return status, await read_exactly(reader, length)


def echo_request(body):
    return (f"POST /echo HTTP/1.1\r\nHost: {TARGET[0]}:{TARGET[1]}\r\nContent-Type: application/octet-stream\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body


class Clients:
    """The client side of the run: one coroutine per tunnel, picked by weight."""

    def __init__(self, soak):
        self.soak = soak
        self.tally = soak.tally
        self.rng = random.Random(soak.args.seed)
        self.kinds = [
            # kind, weight, coroutine
            ("echo", 14, self.echo),
            ("origin-bytes", 10, self.origin_bytes),
            ("origin-echo", 8, self.origin_echo),
            ("churn", 12, self.churn),
            ("client-slow", 4, self.client_slow),
            ("client-reset", 6, self.client_reset),
            ("client-half-close", 6, self.client_half_close),
            ("client-garbage", 5, self.client_garbage),
            ("client-leaves-opening", 6, self.client_leaves_opening),
            ("node-silent", 4, self.node_silent),
            ("node-garbage", 4, self.node_garbage),
            ("node-reset", 4, self.node_reset),
            ("node-endless", 3, self.node_endless),
            ("node-slow", 3, self.node_slow),
        ]
        self.total_weight = sum(w for _, w, _ in self.kinds)
        self.ports = soak.ports

    def pick(self):
        x = self.rng.uniform(0, self.total_weight)
        for kind, weight, fn in self.kinds:
            x -= weight
            if x <= 0:
                return kind, fn
        return self.kinds[-1][0], self.kinds[-1][2]

    def port(self, group):
        return self.rng.choice(self.ports[group])

    def proto(self):
        return self.rng.choice(("socks5", "connect"))

    def opened(self, kind, proto):
        self.tally.add("tunnels", f"{kind} ({proto})")

    def outcome(self, kind, what):
        self.tally.add("outcomes", f"{kind}: {what}")

    def sample_ok(self, kind):
        self.tally.add("samples", kind)

    async def run(self, kind, fn, limit=STALL_LIMIT):
        try:
            async with asyncio.timeout(limit):
                await fn()
        except TimeoutError:
            self.tally.fail(f"{kind}: no end within {limit} s", "the tunnel hung")
        except AssertionError as e:
            self.tally.fail(f"{kind}: wrong bytes or reply", str(e))
        except Cut as e:
            self.tally.fail(f"{kind}: cut short", f"{e} after {len(e.got)} bytes")
        except ConnectionRefusedError as e:
            self.tally.fail(f"{kind}: connection refused", str(e))
        except OSError as e:
            self.tally.fail(f"{kind}: {type(e).__name__}", str(e))
        except Exception as e:  # a bug of the soak itself must show, not end the run
            self.tally.fail(f"{kind}: soak error {type(e).__name__}", traceback.format_exc())

    # -- well-behaved --
    async def echo(self):
        proto = self.proto()
        payload = os.urandom(self.rng.choice((1, 100, 4096, 65536, 200_000, 256 * 1024)))
        if self.rng.random() < 0.25:
            # Pipelined: the opening and the payload in one burst, before any reply. What the
            # client sends while the node is dialled is taken up to a limit, the rest waits.
            self.opened("echo pipelined", proto)
            if proto == "socks5":
                opening = bytes([5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1]) + struct.pack(">H", TARGET[1])
                replies = bytes([5, 0]) + SOCKS_REPLY
            else:
                opening = f"CONNECT {TARGET[0]}:{TARGET[1]} HTTP/1.1\r\n\r\n".encode()
                replies = CONNECTED
            reader, writer = await asyncio.open_connection("127.0.0.1", self.port("echo"), limit=1 << 20)
            try:
                got = await exchange(reader, writer, opening + payload, 1 << 20, expect=len(replies) + len(payload))
                if got != replies + payload:
                    raise AssertionError(f"pipelined echo of {len(payload)} bytes came back different")
                self.sample_ok("pipelined opening and payload through the echo node")
            finally:
                close(writer)
            return
        self.opened("echo", proto)
        reader, writer = await open_tunnel(self.port("echo"), proto)
        try:
            got = await exchange(reader, writer, payload, self.rng.choice((1024, 16384, 65536)))
            if got != payload:
                raise AssertionError(f"echo of {len(payload)} bytes came back different")
            self.sample_ok("echo through the echo node")
        finally:
            close(writer)

    async def origin_bytes(self):
        proto = self.rng.choice(("socks5", "connect", "plain"))
        self.opened("origin-bytes", proto)
        n = self.rng.choice((0, 1, 1000, 65536, 300_000, MiB))
        if proto == "plain":
            reader, writer = await asyncio.open_connection("127.0.0.1", self.port("node5"), limit=1 << 20)
            writer.write(f"GET http://{TARGET[0]}:{TARGET[1]}/bytes/{n} HTTP/1.1\r\n"
                         f"Host: {TARGET[0]}:{TARGET[1]}\r\n\r\n".encode())
        else:
            reader, writer = await open_tunnel(self.port("node5"), proto)
            writer.write(f"GET /bytes/{n} HTTP/1.1\r\nHost: {TARGET[0]}:{TARGET[1]}\r\nConnection: close\r\n\r\n".encode())
        try:
            status, body = await read_http_response(reader)
            if status != 200 or body != PATTERN[:n]:
                raise AssertionError(f"/bytes/{n}: status {status}, {len(body)} bytes, pattern kept: {body == PATTERN[:len(body)]}")
            self.sample_ok("origin /bytes/N through node5")
        finally:
            close(writer)

    async def origin_echo(self):
        proto = self.proto()
        self.opened("origin-echo", proto)
        reader, writer = await open_tunnel(self.port("node5"), proto)
        try:
            body = os.urandom(self.rng.choice((0, 10, 5000, 65536, 250_000)))
            writer.write(echo_request(body))
            status, got = await read_http_response(reader)
            if status != 200 or got != body:
                raise AssertionError(f"/echo of {len(body)} bytes: status {status}, {len(got)} bytes back")
            self.sample_ok("origin /echo through node5")
        finally:
            close(writer)

    async def churn(self):
        """A tunnel through a port whose line the control callers keep moving: whatever line holds
        the port when the tunnel opens (an echo line, node5 or v6 lines towards the origin, or none)
        serves it to the end, and its bytes are exact. On a plain socket: a port without a line
        answers and closes while the request is still being sent, and its answer must stay
        readable after the failed send."""
        proto = self.proto()
        self.opened("churn", proto)
        port = self.port("churn")
        loop = asyncio.get_running_loop()
        sock = socket.socket()
        sock.setblocking(False)
        try:
            try:
                await loop.sock_connect(sock, ("127.0.0.1", port))
            except ConnectionRefusedError:
                self.outcome("churn", "refused (no listener)")
                return
            if proto == "socks5":
                opening = [(bytes([5, 1, 0]), bytes([5, 0])),
                           (bytes([5, 1, 0, 1, 127, 0, 0, 1]) + struct.pack(">H", TARGET[1]), SOCKS_REPLY)]
            else:
                opening = [(f"CONNECT {TARGET[0]}:{TARGET[1]} HTTP/1.1\r\n\r\n".encode(), CONNECTED)]
            for out, reply in opening:
                await loop.sock_sendall(sock, out)
                got, ended = await sock_read(sock, len(reply))
                if got != reply:
                    if not got and ended:
                        self.outcome("churn", "cut before the opening reply")
                        return
                    raise AssertionError(f"opening answered {got[:120]!r}")
            body = os.urandom(self.rng.choice((1, 3000, 40_000)))
            request = echo_request(body)
            # Sent in two parts with a pause between them, so that calls move or free the port's
            # line while some tunnels are under way.
            cut = len(request) - len(body) // 2
            try:
                await loop.sock_sendall(sock, request[:cut])
                await asyncio.sleep(self.rng.choice((0, 0, 0.1, 0.5)))
                await loop.sock_sendall(sock, request[cut:])
            except (BrokenPipeError, ConnectionResetError):
                pass  # a port without a line has answered and closed
            got, ended = await sock_read(sock, len(request), echo_prefix=b"POST ")
            if got.startswith(b"POST "):
                if got != request:
                    raise AssertionError(f"echo line: {len(got)} of {len(request)} bytes"
                                         f"{' then ' + ended if ended else ''}, differing")
                self.outcome("churn", "echo line")
                self.sample_ok("churn port, echo line")
            elif got.startswith(b"HTTP/1.1 403"):
                if got != NO_LINE:
                    raise AssertionError(f"error reply {got[:200]!r}")
                self.outcome("churn", "no line on the port")
            elif got.startswith(b"HTTP/1.1 200"):
                status, headers, got_body = http_response(got)
                if got_body != body or int(headers.get(b"content-length", b"-1")) != len(body):
                    raise AssertionError(f"origin line: {len(got_body)} of {len(body)} bytes back, differing")
                self.outcome("churn", "origin line")
                self.sample_ok("churn port, origin line")
            else:
                raise AssertionError(f"answer {got[:120]!r} (ended by {ended})")
        finally:
            sock.close()

    # -- misbehaving clients --
    async def client_slow(self):
        proto = self.proto()
        self.opened("client-slow", proto)
        if self.rng.random() < 0.5:
            # Slow writer: the opening one byte at a time, the payload in small pieces.
            self.tally.add("faults", "client: slow writer")
            reader, writer = await open_tunnel(self.port("echo"), proto, pace=0.02)
            try:
                payload = os.urandom(self.rng.choice((500, 5000, 20000)))
                got = await exchange(reader, writer, payload, 250, pause=0.01)
                if got != payload:
                    raise AssertionError("slow writer's echo differs")
                self.sample_ok("slow writer through the echo node")
            finally:
                close(writer)
        else:
            # Slow reader: a large answer read a little at a time.
            self.tally.add("faults", "client: slow reader")
            reader, writer = await open_tunnel(self.port("echo"), proto)
            try:
                payload = os.urandom(self.rng.choice((300_000, 600_000)))
                got = await exchange(reader, writer, payload, 65536, read_piece=8192, read_pause=0.005)
                if got != payload:
                    raise AssertionError("slow reader's echo differs")
                self.sample_ok("slow reader through the echo node")
            finally:
                close(writer)

    async def client_reset(self):
        proto = self.proto()
        self.opened("client-reset", proto)
        self.tally.add("faults", "client: reset mid-stream")
        target = self.rng.choice(("echo", "node5", "endless", "slow"))
        reader, writer = await open_tunnel(self.port(target), proto)
        try:
            if target == "echo":
                writer.write(os.urandom(self.rng.choice((10, 30000, 200_000))))
                await asyncio.sleep(self.rng.uniform(0, 0.05))
                await reader.read(self.rng.choice((1, 65536)))
            elif target == "node5":
                writer.write(f"GET /bytes/{4 * MiB} HTTP/1.1\r\nHost: {TARGET[0]}:{TARGET[1]}\r\n\r\n".encode())
                await reader.read(65536)
            else:
                await reader.read(self.rng.choice((1, 65536)))
        finally:
            abort(writer)
        self.outcome("client-reset", f"reset towards {target}")

    async def client_half_close(self):
        """Shuts down its sending side and waits for the whole answer. Once the tunnel relays (the
        first byte of the answer is in), that must be delivered in full. Right behind the opening,
        while the node is still being dialled, the end of the client's stream is taken for the
        client leaving (the dial is given up); both endings are counted, only wrong bytes fail."""
        proto = self.proto()
        self.opened("client-half-close", proto)
        self.tally.add("faults", "client: half-close")
        form = self.rng.choices(("echo", "origin", "during the dial"), weights=(5, 3, 2))[0]
        port = self.port("node5" if form == "origin" else "echo")
        reader, writer = await open_tunnel(port, proto)
        try:
            if form == "origin":
                n = self.rng.choice((10, 70000))
                writer.write(f"GET /bytes/{n} HTTP/1.1\r\nHost: {TARGET[0]}:{TARGET[1]}\r\n\r\n".encode())
                first = await read_exactly(reader, 1)
                writer.write_eof()
                status, body = await read_http_response_after(reader, first)
                if status != 200 or body != PATTERN[:n]:
                    raise AssertionError(f"half-closed /bytes/{n}: status {status}, {len(body)} bytes")
                self.sample_ok("half-closed client through node5")
                return
            payload = os.urandom(self.rng.choice((1, 5000, 100_000)))
            writer.write(payload)
            await writer.drain()
            first = b""
            if form == "echo":
                first = await read_exactly(reader, 1)
            writer.write_eof()
            rest, reset = await read_to_end(reader)
            got = first + rest
            if form == "during the dial" and not got and not reset:
                self.outcome("client-half-close", "during the dial: closed without an answer")
                return
            if reset or got != payload:
                raise AssertionError(f"half-closed echo ({form}): {len(got)} of {len(payload)} bytes, reset {reset}")
            if form == "during the dial":
                self.outcome("client-half-close", "during the dial: answered in full")
            self.sample_ok("half-closed client through the echo node")
        finally:
            close(writer)

    async def client_garbage(self):
        self.tally.add("faults", "client: garbage")
        form = self.rng.choice(("tls-hello", "random", "socks5-no-methods", "socks5-bad-request", "http-junk"))
        self.opened("client-garbage", form)
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port(self.rng.choice(("echo", "node5"))))
        try:
            if form == "tls-hello":
                writer.write(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + os.urandom(64))
            elif form == "random":
                writer.write(bytes([self.rng.choice((0, 1, 4, 6, 0x80, 0xff))]) + os.urandom(self.rng.randint(0, 3000)))
            elif form == "socks5-no-methods":
                writer.write(bytes([5, 0]))
            elif form == "socks5-bad-request":
                writer.write(bytes([5, 1, 0]))
                await read_exactly(reader, 2)
                writer.write(bytes([4, 1, 0, 1, 127, 0, 0, 1]) + struct.pack(">H", TARGET[1]))
            else:
                writer.write(b"GET \x00\x01\x02 junk\r\n\x7f\x7f: \xff\r\n\r\n")
            async with asyncio.timeout(OPENING_DEADLINE + DEADLINE_SLACK):
                got, _ = await read_to_end(reader, 1 << 16)
            if form in ("tls-hello", "random") and got != UNSUPPORTED:
                raise AssertionError(f"{form}: answered {got[:200]!r}")
            if form == "socks5-no-methods" and got != bytes([5, 0xFF]):  # no acceptable method
                raise AssertionError(f"{form}: answered {got[:200]!r}")
            if not got.startswith(b"HTTP/1.1 4") and not got.startswith(b"\x05"):
                raise AssertionError(f"{form}: answered {got[:200]!r}")
            self.outcome("client-garbage", f"{form}: refused and closed")
        except TimeoutError:
            raise AssertionError(f"{form}: still open past the opening deadline") from None
        finally:
            close(writer)

    async def client_leaves_opening(self):
        self.tally.add("faults", "client: leaves during the opening")
        form = self.rng.choice(("at once", "after the greeting", "half a head", "during the dial (SOCKS5)",
                                "during the dial (CONNECT)"))
        self.opened("client-leaves-opening", form)
        port = self.port("silent" if form.startswith("during") else self.rng.choice(("echo", "node5")))
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        try:
            if form == "after the greeting":
                writer.write(bytes([5, 1, 0]))
            elif form == "half a head":
                writer.write(f"GET http://{TARGET[0]}:{TARGET[1]}/bytes/10 HTTP/1.1\r\nHost: 127".encode())
            elif form == "during the dial (SOCKS5)":
                writer.write(bytes([5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1]) + struct.pack(">H", TARGET[1]))
            elif form == "during the dial (CONNECT)":
                writer.write(f"CONNECT {TARGET[0]}:{TARGET[1]} HTTP/1.1\r\n\r\n".encode())
            await writer.drain()
            await asyncio.sleep(self.rng.uniform(0, 0.5))
        finally:
            if self.rng.random() < 0.5:
                abort(writer)
            else:
                close(writer)
        self.outcome("client-leaves-opening", form)

    async def deadline_probe(self, form):
        """A client that never completes its opening, or waits on a node that never answers: the
        program must let it go at the opening deadline."""
        self.tally.add("faults", "client: idles in the opening")
        self.opened("client-idles-opening", form)
        port = self.port("silent" if form.startswith("dial") else "echo")
        started = time.monotonic()
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        try:
            if form == "greeting only":
                writer.write(bytes([5, 1, 0]))
            elif form == "half a head":
                writer.write(f"GET http://{TARGET[0]}:{TARGET[1]}/ HTTP/1.1\r\nHost: 127".encode())
            elif form == "dial (CONNECT)":
                writer.write(f"CONNECT {TARGET[0]}:{TARGET[1]} HTTP/1.1\r\n\r\n".encode())
            elif form == "dial (SOCKS5)":
                writer.write(bytes([5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1]) + struct.pack(">H", TARGET[1]))
            try:
                async with asyncio.timeout(OPENING_DEADLINE + DEADLINE_SLACK):
                    await read_to_end(reader, 1 << 16)
            except TimeoutError:
                self.tally.fail("client idling in the opening: still open past the deadline",
                                f"{form}, {time.monotonic() - started:.0f} s")
                return
            self.outcome("client-idles-opening", f"{form}: let go")
        finally:
            close(writer)

    # -- misbehaving nodes --
    async def node_silent(self):
        proto = self.proto()
        self.opened("node-silent", proto)
        self.tally.add("faults", "node: silent")
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port("silent"))
        try:
            if proto == "socks5":
                writer.write(bytes([5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1]) + struct.pack(">H", TARGET[1]))
            else:
                writer.write(f"CONNECT {TARGET[0]}:{TARGET[1]} HTTP/1.1\r\n\r\n".encode())
            await writer.drain()
            # The client gives up first: nothing it read can be the node's.
            try:
                async with asyncio.timeout(self.rng.uniform(0.2, 3)):
                    await read_to_end(reader, 4096)
            except TimeoutError:
                pass
            else:
                raise AssertionError("a tunnel through a silent node ended before the deadline")
        finally:
            abort(writer) if self.rng.random() < 0.3 else close(writer)
        self.outcome("node-silent", "client gave up")

    async def node_garbage(self):
        proto = self.proto()
        self.opened("node-garbage", proto)
        self.tally.add("faults", "node: garbage")
        # The tunnel is never announced: the failure is the answer, in the client's own protocol.
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port("garbage"))
        try:
            if proto == "socks5":
                writer.write(bytes([5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1]) + struct.pack(">H", TARGET[1]))
            else:
                writer.write(f"CONNECT {TARGET[0]}:{TARGET[1]} HTTP/1.1\r\n\r\n".encode())
            got, _ = await read_to_end(reader, 4096)
            if proto == "socks5":
                if got != bytes([5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0]):
                    raise AssertionError(f"garbage node: answered {got[:200]!r}")
            elif not got.startswith(b"HTTP/1.1 403 Forbidden") or b"NET:ERROR:" not in got:
                raise AssertionError(f"garbage node: answered {got[:200]!r}")
            self.outcome("node-garbage", "failure reply and close")
        finally:
            close(writer)

    async def node_reset(self):
        proto = self.proto()
        self.opened("node-reset", proto)
        self.tally.add("faults", "node: reset mid-stream")
        reader, writer = await open_tunnel(self.port("reset"), proto)
        try:
            got, reset = await read_to_end(reader, 2 * RESET_SIZE)
            if got != PATTERN[:len(got)]:
                raise AssertionError("a reset tunnel's bytes differ from what the node sent")
            if not reset:
                raise AssertionError(f"the node's reset reached the client as an end of stream after {len(got)} bytes")
            self.outcome("node-reset", "reset passed on" + (" after all bytes" if len(got) == RESET_SIZE else ""))
        finally:
            close(writer)

    async def node_endless(self):
        proto = self.proto()
        self.opened("node-endless", proto)
        self.tally.add("faults", "node: endless")
        reader, writer = await open_tunnel(self.port("endless"), proto)
        reset = self.rng.random() < 0.5
        # Some clients stop reading for a while: the node keeps sending, and the program must hold
        # it back rather than take its bytes in.
        stall = self.rng.choice((0, 0, 1, 3))
        try:
            want = self.rng.choice((65536, MiB, 4 * MiB))
            got = 0
            while got < want:
                chunk = await reader.read(1 << 20)
                if not chunk:
                    raise Cut(b"", False)
                if chunk.count(b"x") != len(chunk):
                    raise AssertionError("an endless node's bytes came out different")
                got += len(chunk)
                if stall:
                    await asyncio.sleep(stall)
                    stall = 0
                    self.tally.add("faults", "client: stops reading")
            self.outcome("node-endless", "client left with " + ("a reset" if reset else "a close"))
        finally:
            abort(writer) if reset else close(writer)

    async def node_slow(self):
        proto = self.proto()
        self.opened("node-slow", proto)
        self.tally.add("faults", "node: slow")
        reader, writer = await open_tunnel(self.port("slow"), proto)
        try:
            got, reset = await read_to_end(reader)
            if reset or got != PATTERN[:SLOW_SIZE]:
                raise AssertionError(f"slow node: {len(got)} of {SLOW_SIZE} bytes, reset {reset}")
            self.sample_ok("slow node, whole answer")
        finally:
            close(writer)

    # -- idle tunnels held through the whole run --
    async def hold_open(self):
        proto = self.proto()
        self.opened("held", proto)
        return await open_tunnel(self.port("echo"), proto)

    async def hold_check(self, reader, writer):
        try:
            payload = os.urandom(self.rng.choice((1, 1000, 50000)))
            got = await exchange(reader, writer, payload, 16384)
            if got != payload:
                raise AssertionError("a held tunnel's echo differs")
            self.sample_ok("tunnel held through the run")
        finally:
            close(writer)


async def sock_read(sock, n, echo_prefix=None):
    """Reads a plain non-blocking socket: exactly n bytes, or with echo_prefix, n bytes when the
    answer starts with it and everything to the end otherwise. Gives (bytes, how it ended early:
    None, "end" or "reset")."""
    loop = asyncio.get_running_loop()
    data = bytearray()
    while True:
        if echo_prefix is None or data[:len(echo_prefix)] == echo_prefix[:len(data)]:
            if len(data) >= n:
                return bytes(data), None
        try:
            chunk = await loop.sock_recv(sock, 65536 if echo_prefix is not None else n - len(data))
        except ConnectionResetError:
            return bytes(data), "reset"
        if not chunk:
            return bytes(data), "end"
        data += chunk
        if len(data) > 8 * MiB:
            raise AssertionError("answer without end")


async def read_http_response_after(reader, already):
    """read_http_response for a response whose first bytes were already read."""
    try:
        head = already + await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError as e:
        raise Cut(already + e.partial, False) from None
    status, headers, _ = http_response(head)
    length = int(headers.get(b"content-length", b"-1"))
    return status, await read_exactly(reader, length)


# --- control calls ------------------------------------------------------------------------------------

class Control:
    """Control calls from several threads at once on overlapping ranges of the churn ports, plus
    re-binds of the stable groups with their own calls."""

    CHURN = 16

    def __init__(self, soak):
        self.soak = soak
        self.tally = soak.tally
        self.stop = threading.Event()
        self.last_silent = 0.0
        self.lock = threading.Lock()

    def call(self, kind, path, want):
        self.tally.add("calls", kind)
        try:
            status, body, _ = self.soak.program.get(path, timeout=60)
        except Exception as e:
            self.tally.fail(f"control {kind}: no answer", f"{path}: {e}")
            return False
        if status != 200 or body != want:
            self.tally.fail(f"control {kind}: wrong answer", f"{path}: {status} {body[:200]!r}")
            return False
        return True

    def bind(self, kind, route, first, count, query):
        want = "".join(f"127.0.0.1:{p}\r\n" for p in range(first, first + count))
        return self.call(kind, f"/{route}?port={first}&{query}", want)

    def bind_group(self, group, kind="re-bind (same line, same port)"):
        route, query = self.soak.groups[group]
        ports = self.soak.ports[group]
        return self.bind(kind, route, ports[0], len(ports), query)

    def bind_churn_base(self, kind="bind churn range (whole)"):
        return self.bind_group("churn", kind)

    def churn_once(self, rng):
        base = self.soak.ports["churn"][0]
        echo = self.soak.nodes["echo"].address
        op = rng.choices(("whole", "echo6", "dc", "dynamic", "free", "free-run", "stable"),
                         weights=(2, 5, 4, 4, 5, 2, 3))[0]
        if op == "whole":
            self.bind_churn_base()
        elif op == "echo6":
            at = base + rng.randint(0, self.CHURN - 6)
            self.bind("bind static echo lines (overlapping)", "set_static_port", at, 6,
                      f"ip=upstream:{echo},count:6")
        elif op == "dc":
            at = base + rng.randint(0, self.CHURN - 4)
            self.bind("bind data-centre node5 lines (overlapping)", "set_data_center_port", at, 4, "ip=node5,count:4")
        elif op == "dynamic":
            n = rng.randint(1, 5)
            at = base + rng.randint(0, self.CHURN - n)
            self.bind("bind dynamic v6 lines (overlapping)", "set_dynamic_ip", at, n, f"country=de&num={n}")
        elif op == "free":
            self.call("free one port", f"/port_free?port={base + rng.randrange(self.CHURN)}", "Success")
        elif op == "free-run":
            at = base + rng.randint(0, self.CHURN - 4)
            for port in range(at, at + 4):
                self.call("free one port", f"/port_free?port={port}", "Success")
        else:
            group = rng.choice(("echo", "node5") + FAULT_MODES)
            if group == "silent":
                # Each binding fires a deduction fetch through the port, which a silent node holds
                # for the whole opening deadline: re-bound now and then only.
                with self.lock:
                    if time.monotonic() - self.last_silent < 15:
                        group = "slow"
                    else:
                        self.last_silent = time.monotonic()
            self.bind_group(group)

    def caller(self, index, until, max_calls):
        rng = random.Random(self.soak.args.seed * 100 + index)
        made = 0
        while not self.stop.is_set() and time.monotonic() < until and made < max_calls:
            self.churn_once(rng)
            made += 1
            self.stop.wait(rng.uniform(0.05, 0.3))


# --- the run ------------------------------------------------------------------------------------------

class Soak:
    def __init__(self, args):
        self.args = args
        self.tally = Tally()
        self.tmp = tempfile.mkdtemp(prefix="tamsio-soak-")
        self.service = None
        self.nodes = {}
        self.program = None
        self.figures = {}
        self.peak_fds = 0
        self.peak_rss = 0

    # set-up ---------------------------------------------------------------------------------------
    def start(self):
        self.service = LocalService(self.args.localservice, os.path.join(self.tmp, "service"), self.args.port_wait)
        self.service.start()
        bind_harness(self.service.state_dir)
        harness.BIN = self.args.bin
        harness.CA = CA
        self.nodes = {mode: FaultyNode(mode, size={"slow": SLOW_SIZE, "reset": RESET_SIZE}.get(mode, 100_000))
                      for mode in ("echo",) + FAULT_MODES}
        self.program = harness.Program(api_port=harness.free_port(), start_new_session=True)
        try:
            self.program.wait_ready()
        except AssertionError as e:
            raise SoakError(f"the program did not start: {e}") from None
        self.pid = self.program.proc.pid

        base = free_port_range(140)
        self.ports = {"echo": list(range(base, base + 4)), "node5": list(range(base + 10, base + 14))}
        for i, mode in enumerate(FAULT_MODES):
            self.ports[mode] = list(range(base + 20 + 10 * i, base + 22 + 10 * i))
        self.ports["churn"] = list(range(base + 100, base + 100 + Control.CHURN))
        self.all_ports = set(range(base, base + 140))
        echo = self.nodes["echo"].address
        self.groups = {
            "echo": ("set_static_port", f"ip=upstream:{echo},count:4"),
            "node5": ("set_static_port", "ip=node5,count:4"),
            "churn": ("set_static_port", f"ip=upstream:{echo},count:{Control.CHURN}"),
        }
        for mode in FAULT_MODES:
            self.groups[mode] = ("set_static_port", f"ip=upstream:{self.nodes[mode].address},count:2")
        self.node_ports = {node.port for node in self.nodes.values()} | {47105, 42233}

    def classes(self):
        return fd_classes(self.pid, self.all_ports, self.node_ports)

    def nodes_open(self):
        return {mode: node.open for mode, node in self.nodes.items() if node.open}

    def counted_fds(self):
        """The program's descriptors but its caches (see cache_bounds)."""
        classes = self.classes()
        return sum(n for kind, n in classes.items() if kind not in (API_CONNECTION, PIPE))

    def settle(self, want_fds=None, timeout=60.0, quiet=2.0):
        """Waits until no faulty node holds a connection and the program's counted descriptors are
        `want_fds` (when given) or have not changed for `quiet` seconds. Gives the last count."""
        deadline = time.monotonic() + timeout
        last, since = self.counted_fds(), time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.2)
            self.check_alive()
            now = self.counted_fds()
            if now != last:
                last, since = now, time.monotonic()
                continue
            if self.nodes_open():
                continue
            if want_fds is not None and now == want_fds and time.monotonic() - since >= 0.5:
                return now
            if time.monotonic() - since >= quiet and (want_fds is None or now <= want_fds):
                return now
        return last

    def check_alive(self):
        if self.program.proc.poll() is not None:
            raise ProgramDied(f"the program exited with status {self.program.proc.returncode}")

    # phases ---------------------------------------------------------------------------------------
    def bind_all(self, control):
        for group in self.groups:
            if not control.bind_group(group, kind="bind (start)"):
                raise SoakError(f"could not bind the {group} group: {self.tally.examples[-1:]}")

    async def warm_up(self, clients, control):
        """A round of every kind of tunnel and a few concurrent control calls, so that what the
        program keeps once made (its per-thread pools, the service API's keep-alive connections)
        exists before the figures at the start are taken."""
        threads = [threading.Thread(target=lambda i=i: [control.churn_once(random.Random(i)) for _ in range(4)])
                   for i in range(self.args.callers)]
        for t in threads:
            t.start()
        jobs = []
        for kind, _, fn in clients.kinds:
            if kind in ("node-silent", "client-leaves-opening"):
                continue
            jobs += [clients.run(kind, fn) for _ in range(4)]
        jobs += [clients.run("echo", clients.echo) for _ in range(32)]
        await asyncio.gather(*jobs)
        for t in threads:
            t.join(120)
        control.bind_churn_base("bind churn range (whole)")

    async def load(self, clients, until, max_tunnels):
        started = 0
        stop_at = until

        # Tunnels are spread over the run: tunnel i starts no earlier than i * interval.
        t0 = time.monotonic()
        interval = (stop_at - t0) / max_tunnels

        async def worker():
            nonlocal started
            while started < max_tunnels:
                slot = t0 + started * interval
                if slot >= stop_at:
                    return
                started += 1
                if slot > time.monotonic():
                    await asyncio.sleep(slot - time.monotonic())
                kind, fn = clients.pick()
                await clients.run(kind, fn)

        async def probes():
            # Clients that idle in the opening, each held by the program up to the opening deadline:
            # one of each form at once, then one every few seconds while the run has time for it.
            forms = ("nothing", "greeting only", "half a head", "dial (CONNECT)", "dial (SOCKS5)")
            limit = OPENING_DEADLINE + 2 * DEADLINE_SLACK

            def probe(form):
                return asyncio.ensure_future(clients.run("client-idles-opening", lambda: clients.deadline_probe(form),
                                                         limit))
            tasks = [probe(form) for form in forms]
            while time.monotonic() + OPENING_DEADLINE + DEADLINE_SLACK < stop_at and len(tasks) < MAX_PROBES:
                await asyncio.sleep(5)
                tasks.append(probe(clients.rng.choice(forms)))
            await asyncio.gather(*tasks)

        async def sampler():
            nonlocal stop_at
            while time.monotonic() < stop_at + 5:
                self.sample_peaks()
                if self.program.proc.poll() is not None:
                    stop_at = time.monotonic()  # nothing more to learn: no new tunnels
                    return
                await asyncio.sleep(0.5)

        # Idle tunnels through the echo lines for the whole run.
        held = []
        for _ in range(self.args.hold):
            try:
                held.append(await clients.hold_open())
            except Exception as e:
                self.tally.fail("held tunnel: could not open", repr(e))
        sampling = asyncio.ensure_future(sampler())
        await asyncio.gather(probes(), *[worker() for _ in range(self.args.concurrency)])
        self.tunnels_started = started
        await asyncio.gather(*[clients.run("held", lambda r=r, w=w: clients.hold_check(r, w)) for r, w in held])
        sampling.cancel()

    def sample_peaks(self):
        try:
            self.peak_fds = max(self.peak_fds, fd_count(self.pid))
            self.peak_rss = max(self.peak_rss, rss_kib(self.pid))
        except OSError:
            pass

    async def final_sweep(self, clients):
        """One tunnel through every port of the groups that carry data, now that the table is back
        as it was at the start."""
        for port in self.ports["echo"] + self.ports["churn"]:
            reader, writer = await open_tunnel(port, "socks5")
            try:
                payload = os.urandom(3000)
                if await exchange(reader, writer, payload, 3000) != payload:
                    raise AssertionError(f"port {port}: echo differs")
            finally:
                close(writer)
        for port in self.ports["node5"]:
            reader, writer = await open_tunnel(port, "connect")
            try:
                writer.write(f"GET /bytes/5000 HTTP/1.1\r\nHost: {TARGET[0]}:{TARGET[1]}\r\n\r\n".encode())
                status, body = await read_http_response(reader)
                if status != 200 or body != PATTERN[:5000]:
                    raise AssertionError(f"port {port}: /bytes/5000 differs")
            finally:
                close(writer)
        self.tally.add("samples", "final sweep of every data port")

    def run(self):
        args = self.args
        self.start()
        control = Control(self)
        clients = Clients(self)
        self.settle(timeout=20)
        self.figures["unbound"] = (fd_count(self.pid), rss_kib(self.pid), self.classes())

        log("binding the port groups")
        self.bind_all(control)
        log("warm-up")
        asyncio.run(self.warm_up(clients, control))
        if self.tally.failures:
            raise SoakError(f"warm-up failed: {self.tally.examples}")
        # A silent node holds the deduction fetch of its lines for the whole opening deadline.
        self.settle(timeout=OPENING_DEADLINE + DEADLINE_SLACK + 10)
        fds = fd_count(self.pid)
        self.figures["before"] = (fds, rss_kib(self.pid), self.classes())
        self.peak_fds, self.peak_rss = fds, rss_kib(self.pid)
        self.cpu0 = cpu_seconds(self.pid)
        self.tally = clients.tally = control.tally = Tally()
        log(f"start: {fds} descriptors, RSS {self.figures['before'][1]} KiB")

        started = time.monotonic()
        until = started + args.seconds
        callers = [threading.Thread(target=control.caller, args=(i, until, int(args.seconds * 20) + 10), daemon=True)
                   for i in range(args.callers)]
        log(f"load for {args.seconds} s: {args.concurrency} clients, {args.hold} held tunnels, {args.callers} control callers")
        for t in callers:
            t.start()
        try:
            asyncio.run(self.load(clients, until, args.tunnels))
        finally:
            control.stop.set()
            for t in callers:
                t.join(90)
        self.elapsed = time.monotonic() - started
        self.check_alive()
        if not self.service.alive():
            raise SoakError("the local service exited during the run; what the clients saw says nothing of the program")
        self.cpu = cpu_seconds(self.pid) - self.cpu0
        log(f"load done after {self.elapsed:.0f} s; restoring the table and settling")

        control.bind_churn_base("bind churn range (restore)")
        asyncio.run(self.final_sweep(clients))
        before = self.figures["before"]
        want = sum(n for kind, n in before[2].items() if kind not in (API_CONNECTION, PIPE))
        self.settle(want_fds=want, timeout=OPENING_DEADLINE + DEADLINE_SLACK + 10)
        time.sleep(1)
        self.sample_peaks()
        self.figures["after"] = (fd_count(self.pid), rss_kib(self.pid), self.classes())
        self.figures["nodes open"] = self.nodes_open()
        log(f"after: {self.figures['after'][0]} descriptors, RSS {self.figures['after'][1]} KiB")
        if self.args.trim:
            self.figures["trimmed"] = trimmed_rss_kib(self.pid)

        # Everything freed: what is left is what the program had before its first binding, plus the
        # listeners that a freed port keeps (if it keeps them).
        control.call("free every port", "/port_free?port=0", "Success")
        self.settle(timeout=20)
        listeners = listening_ports(self.pid, self.all_ports)
        self.figures["freed"] = (fd_count(self.pid), rss_kib(self.pid), self.classes(), len(listeners))
        self.check_alive()
        return self.verdict()

    # verdict --------------------------------------------------------------------------------------
    def verdict(self):
        failed = []
        fds0, rss0, cls0 = self.figures["before"]
        fds1, rss1, cls1 = self.figures["after"]
        bounds = cache_bounds(self.args.callers)
        for kind, bound in bounds.items():
            if cls1[kind] > bound:
                failed.append(f"{cls1[kind]} descriptors of kind '{kind}' after the run (at most {bound})")
        diff = {k: cls1[k] - cls0[k] for k in set(cls0) | set(cls1) if cls1[k] != cls0[k]}
        if any(k not in bounds for k in diff):
            failed.append(f"descriptors {fds1} after the run, {fds0} at the start (by kind: {diff})")
        tolerance = self.args.rss_tolerance * 1024
        if tolerance >= 0 and rss1 > rss0 + tolerance:
            failed.append(f"RSS {rss1} KiB after the run, {rss0} KiB at the start (tolerance {tolerance:.0f} KiB)")
        if self.figures["nodes open"]:
            failed.append(f"node connections still open: {self.figures['nodes open']}")
        # Freeing every port may close the ports' listeners, and nothing else.
        fdsf, _, clsf, listeners = self.figures["freed"]
        diff = {k: clsf[k] - cls1[k] for k in set(cls1) | set(clsf) if clsf[k] != cls1[k] and k not in bounds}
        if diff != ({"listener": listeners + 1 - cls1["listener"]} if listeners + 1 != cls1["listener"] else {}):
            failed.append(f"every port freed: {fdsf} descriptors, {listeners} of the ports' listeners kept "
                          f"(change by kind: {diff})")
        for what, n in sorted(self.tally.failures.items()):
            failed.append(f"{n} x {what}")
        self.failed = failed
        return 1 if failed else 0

    def report(self):
        t = self.tally
        out = []
        out.append("")
        out.append("== soak run ==")
        elapsed = getattr(self, "elapsed", 0)
        out.append(f"duration: {elapsed:.0f} s of load (asked {self.args.seconds} s), "
                   f"{sum(t.tunnels.values())} tunnels, concurrency {self.args.concurrency}, "
                   f"{self.args.hold} held, {self.args.callers} control callers, seed {self.args.seed}")
        if hasattr(self, "cpu"):
            out.append(f"program CPU during the load: {self.cpu:.1f} s")

        def block(title, counter):
            out.append(f"{title}: {sum(counter.values())}")
            for key, n in sorted(counter.items()):
                out.append(f"  {n:7d}  {key}")

        block("tunnels opened by kind", t.tunnels)
        block("faults injected by kind", t.faults)
        block("outcomes", t.outcomes)
        block("control calls by kind", t.calls)
        block("sample checks passed (byte-exact)", t.samples)
        out.append("faulty nodes (connections accepted / ended by the program's side):")
        for mode, node in self.nodes.items():
            out.append(f"  {mode:8s} {node.accepted:7d} / {node.closed_by_peer}")
        if "before" in self.figures:
            out.append("program (descriptors, RSS):")
            u = self.figures["unbound"]
            out.append(f"  before any binding   {u[0]:6d}  {u[1] / 1024:7.1f} MiB")
            b = self.figures["before"]
            out.append(f"  start (after warm-up) {b[0]:5d}  {b[1] / 1024:7.1f} MiB   {dict(b[2])}")
            out.append(f"  peak                 {self.peak_fds:6d}  {self.peak_rss / 1024:7.1f} MiB")
            if "after" in self.figures:
                a = self.figures["after"]
                out.append(f"  after (settled)      {a[0]:6d}  {a[1] / 1024:7.1f} MiB   {dict(a[2])}")
                tolerance = f"+{self.args.rss_tolerance:g} MiB" if self.args.rss_tolerance >= 0 else "not checked"
                out.append(f"  RSS change {(a[1] - b[1]) / 1024:+.1f} MiB (tolerance {tolerance})")

                def counted(classes):
                    return sum(n for kind, n in classes.items() if kind not in (API_CONNECTION, PIPE))
                out.append(f"  descriptors but the caches (API keep-alive, spare pipes): {counted(b[2])} at the start, "
                           f"{counted(a[2])} after")
            if self.figures.get("trimmed"):
                out.append(f"  after malloc_trim    {'':6s}  {self.figures['trimmed'] / 1024:7.1f} MiB")
            if "freed" in self.figures:
                f = self.figures["freed"]
                out.append(f"  every port freed     {f[0]:6d}  {f[1] / 1024:7.1f} MiB   listeners kept: {f[3]}")
                if f[3]:
                    out.append(f"  note: {f[3]} freed ports kept their listeners (a freed port's listener stays "
                               "open; such a port answers that no IP is selected)")
        if t.examples:
            out.append("first failures:")
            out += [f"  {e}" for e in t.examples]
        failed = getattr(self, "failed", None)
        if failed is None:
            out.append("RESULT: not finished")
        elif failed:
            out.append("RESULT: FAILED")
            out += [f"  - {f}" for f in failed]
        else:
            out.append("RESULT: passed")
        print("\n".join(out), flush=True)

    def cleanup(self):
        if self.program is not None:
            try:
                self.program.stop()
            except Exception as e:
                log("could not stop the program:", e)
            err = self.program.stderr_text().strip()
            if err:
                log("program's stderr (last lines):\n" + "\n".join(err.splitlines()[-20:]))
        for node in self.nodes.values():
            node.close()
        if self.service is not None:
            self.service.stop()
        if not self.args.keep:
            shutil.rmtree(self.tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True, help="the tamsioproxy binary")
    parser.add_argument("--localservice", required=True, help="the tamsio-localservice binary")
    parser.add_argument("--seconds", type=float, default=60, help="how long the load lasts")
    parser.add_argument("--tunnels", type=int, default=0, help="most tunnels the load opens (default: 200 a second)")
    parser.add_argument("--concurrency", type=int, default=100, help="clients at once")
    parser.add_argument("--hold", type=int, default=100, help="idle tunnels held through the whole run")
    parser.add_argument("--callers", type=int, default=3, help="threads making control calls at once")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--port-wait", type=float, default=60,
                        help="how long to wait while another run holds the local service's ports")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder (service log)")
    parser.add_argument("--rss-tolerance", type=float, default=RSS_TOLERANCE_MIB, metavar="MIB",
                        help="how far RSS may end above its start (default 8; negative: not checked, "
                             "for sanitizer builds, whose quarantine holds freed memory)")
    parser.add_argument("--trim", action="store_true",
                        help="also report RSS after the program's allocator gave back its free pages (gdb)")
    args = parser.parse_args()
    if args.tunnels <= 0:
        args.tunnels = int(args.seconds * 200)

    limit = raise_nofile()
    # A tunnel costs each process here up to about three descriptors (the soak: its client and the
    # faulty node's side; the program: the client's, the node's and a deduction fetch's; the local
    # service: the node's two and the origin's), and each has this limit, inherited from the soak.
    need = 3 * (args.concurrency + args.hold + MAX_PROBES) + 500
    if need > limit:
        print(f"{args.concurrency} clients and {args.hold} held tunnels need about {need} descriptors; "
              f"the limit is {limit}", file=sys.stderr)
        return 2

    def terminated(*_):
        raise KeyboardInterrupt()

    soak = Soak(args)
    previous = signal.signal(signal.SIGTERM, terminated)
    try:
        status = soak.run()
    except ProgramDied as e:
        soak.failed = [str(e)] + [f"{n} x {what}" for what, n in sorted(soak.tally.failures.items())]
        status = 1
    except SoakError as e:
        log("soak could not run:", e)
        status = 2
    except KeyboardInterrupt:
        log("interrupted")
        status = 2
    finally:
        signal.signal(signal.SIGTERM, previous)
        try:
            soak.report()
        finally:
            soak.cleanup()
    return status


if __name__ == "__main__":
    sys.exit(main())
