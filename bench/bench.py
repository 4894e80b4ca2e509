#!/usr/bin/env python3
"""Side-by-side benchmark of tamsioproxy against peer proxies, on 127.0.0.1 only.

Starts everything it measures (nginx as origin, microsocks as an independent SOCKS5 node, the bundled
local service with its own nodes, tinyproxy, privoxy, haproxy and tamsioproxy itself), each with its
own configuration in a temporary folder, measures, stops all of it, and writes a Markdown table.

  bench.py --bin build/tamsioproxy --localservice build/tamsio-localservice [--smoke] [--out FILE]
           [--only SECTION[,SECTION]] [--rows TEXT]

Every figure is taken in each of several rounds; each ratio is taken inside one round (the machine is
shared and noisy) and reported as median with min and max over the rounds. --smoke runs one round
with tiny sizes and exits non-zero unless every row produced a figure without errors.
"""
import argparse
import datetime
import os
import platform
import re
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVICE_PY = os.path.join(ROOT, "tests", "support", "service.py")
CA = os.path.join(ROOT, "tests", "support", "certs", "ca.pem")
SERVICE_PORTS = [47443, 47444, 47080, 47081, 42233, 47105, 47106]
NODE5 = ("127.0.0.1", 47105)
USER, PWD, EMAIL = "demo_user", "demo-pass", "demo@tamsio.test"
KiB, MiB, GiB = 1 << 10, 1 << 20, 1 << 30
CLK_TCK = os.sysconf("SC_CLK_TCK")
SMALL_SIZE = 100
SECTIONS = ("bulk", "short", "idle", "ports", "syscalls")

FULL = dict(rounds=5, bulk=GiB, clients=50, short_ka=6000, short_new=2000, tunnels=10000, ports=5000)
SMOKE = dict(rounds=1, bulk=4 * MiB, clients=50, short_ka=200, short_new=100, tunnels=20, ports=20)


class BenchError(Exception):
    pass


def log(*args):
    print(time.strftime("%H:%M:%S"), *args, file=sys.stderr, flush=True)


# --- processes ---------------------------------------------------------------------------------

def cpu_seconds(pid):
    """utime + stime of a process (all its threads) in seconds, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def rss_peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def trimmed_rss_kib(pid):
    """RSS after the process's allocator gives its free pages back (malloc_trim(0) called through
    gdb): what is left is memory in use, the rest was freed memory the heap kept. None without gdb."""
    if shutil.which("gdb") is None:
        return None
    rc, _, _ = run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "call (int) malloc_trim(0)"], 120)
    if rc != 0:
        return None
    time.sleep(0.2)
    return rss_kib(pid)


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def clean_env():
    env = dict(os.environ)
    for key in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                "no_proxy", "NO_PROXY"):
        env.pop(key, None)
    return env


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_port(port, proc=None, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise BenchError(f"{proc.args[0]} exited with status {proc.returncode} before opening port {port}")
        if port_open(port):
            return
        time.sleep(0.05)
    raise BenchError(f"port {port} did not open within {timeout:.0f} s")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_port_range(count, low=20000, high=32000):
    """First port of `count` consecutive free ports below the ephemeral range, so that no outgoing
    connection takes one of them while the benchmark runs."""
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
    raise BenchError(f"no {count} consecutive free ports between {low} and {high}")


class Processes:
    """Everything the benchmark started, stopped in reverse order on exit."""

    def __init__(self):
        self.procs = []

    def start(self, name, args, log_path, env=None):
        out = open(log_path, "ab")
        proc = subprocess.Popen(args, stdout=out, stderr=out, stdin=subprocess.DEVNULL, env=env or clean_env(),
                                start_new_session=True)
        out.close()
        proc.bench_name = name
        self.procs.append(proc)
        return proc

    def stop(self, proc, timeout=10.0):
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait(timeout=timeout)
        if proc in self.procs:
            self.procs.remove(proc)

    def stop_all(self):
        for proc in reversed(list(self.procs)):
            try:
                self.stop(proc)
            except Exception as e:  # keep stopping the others
                log("could not stop", proc.bench_name, e)


# --- load tools --------------------------------------------------------------------------------

def run(args, timeout):
    try:
        proc = subprocess.run(args, capture_output=True, timeout=timeout, env=clean_env())
    except subprocess.TimeoutExpired:
        return None, b"", b"timed out"
    return proc.returncode, proc.stdout, proc.stderr


def curl_bulk(url, size, proxy_args, cpu_pids, timeout):
    """One download; gives MB/s (10^6 bytes per second), CPU seconds per GiB of each pid, errors."""
    before = {pid: cpu_seconds(pid) for pid in cpu_pids}
    rc, out, err = run(["curl", "-s", "-o", "/dev/null", "--max-time", str(timeout),
                        "-w", "%{http_code} %{size_download} %{time_total}"] + proxy_args + [url], timeout + 10)
    after = {pid: cpu_seconds(pid) for pid in cpu_pids}
    try:
        code, got, total = out.decode().split()
        got, total = int(got), float(total)
    except ValueError:
        return {"errors": 1, "detail": f"curl status {rc}: {err.decode(errors='replace')[:200]}"}
    if rc != 0 or code != "200" or got != size:
        return {"errors": 1, "detail": f"curl status {rc}, http {code}, {got} of {size} bytes"}
    result = {"mbps": got / total / 1e6, "errors": 0}
    for pid in cpu_pids:
        result[f"cpu{pid}"] = (after[pid] - before[pid]) / (got / GiB)
    return result


def hey_short(url, proxy, keepalive, count, clients, timeout):
    """hey against the small file; gives requests/s and the count of errors and of non-200 answers."""
    args = ["hey", "-n", str(count), "-c", str(clients), "-t", "20"]
    if proxy:
        args += ["-x", "http://" + proxy]
    if not keepalive:
        args.append("-disable-keepalive")
    rc, out, err = run(args + [url], timeout)
    text = out.decode(errors="replace")
    rate = re.search(r"Requests/sec:\s+([0-9.]+)", text)
    ok = sum(int(n) for n in re.findall(r"\[200\]\s+(\d+) responses", text))
    if rc != 0 or rate is None:
        return {"errors": count, "detail": f"hey status {rc}: {(err or out).decode(errors='replace')[:200]}"}
    errors = count - ok
    result = {"rps": float(rate.group(1)), "errors": errors}
    if errors:
        result["detail"] = text[text.find("Status code"):][:400]
    return result


def curl_short(url, proxy_args, keepalive, count, clients, timeout):
    """curl --parallel over `count` URLs; a new connection per request unless keepalive."""
    args = ["curl", "-s", "--no-progress-meter", "--parallel", "--parallel-immediate", "--parallel-max",
            str(clients), "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}\\n"] + proxy_args
    if not keepalive:
        args += ["-H", "Connection: close"]
    start = time.monotonic()
    rc, out, err = run(args + [f"{url}?[1-{count}]"], timeout)
    elapsed = time.monotonic() - start
    codes = out.decode().split()
    ok = codes.count("200")
    errors = count - ok
    if ok == 0:
        return {"errors": count, "detail": f"curl status {rc}: {err.decode(errors='replace')[:200]}"}
    result = {"rps": count / elapsed, "errors": errors}
    if errors:
        result["detail"] = f"curl status {rc}; codes {sorted(set(codes))}"
    return result


# --- idle tunnels and bound ports, by a small selector loop ------------------------------------

class Conn:
    """One client connection driven through steps: send bytes, then read until a check passes."""
    __slots__ = ("port", "sock", "phase", "buf", "steps")

    def __init__(self, port, steps):
        self.port = port
        self.sock = None
        self.phase = 0
        self.buf = b""
        self.steps = steps  # list of (bytes to send, check(buf) -> True done / False more / None bad)


def head_done(buf):
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return False
    return (buf.startswith(b"HTTP/1.") and buf[9:12] == b"200") or None


def small_done(buf):
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return False
    if not (buf.startswith(b"HTTP/1.") and buf[9:12] == b"200"):
        return None
    length = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", buf[:end])
    if not length:
        return None
    return len(buf) - end - 4 >= int(length.group(1))


def exact(n, check):
    return lambda buf: (check(buf[:n]) or None) if len(buf) >= n else False


def run_steps(conns, window, deadline):
    """Drives each connection through its steps, at most `window` at a time; a connection without a
    socket is connected first. Gives the connections that finished every step; failed ones are
    closed and left out. Finished ones keep their open socket."""
    sel = selectors.DefaultSelector()
    pending = list(reversed(conns))
    active = 0
    done = []

    def finish(c, ok):
        nonlocal active
        try:
            sel.unregister(c.sock)
        except (KeyError, ValueError):
            pass
        active -= 1
        if ok:
            done.append(c)
        else:
            c.sock.close()

    def advance(c):
        if c.phase >= len(c.steps):
            finish(c, True)
            return
        data = c.steps[c.phase][0]
        if data:
            c.sock.sendall(data)  # small, fits in an empty send buffer
        c.buf = b""
        sel.modify(c.sock, selectors.EVENT_READ, c)

    while (pending or active) and time.monotonic() < deadline:
        while pending and active < window:
            c = pending.pop()
            active += 1
            if c.sock is None:
                c.sock = socket.socket()
                c.sock.setblocking(False)
                c.sock.connect_ex(("127.0.0.1", c.port))
                sel.register(c.sock, selectors.EVENT_WRITE, c)
                continue
            sel.register(c.sock, selectors.EVENT_READ, c)
            try:
                advance(c)
            except OSError:
                finish(c, False)
        for key, events in sel.select(timeout=0.2):
            c = key.data
            if events & selectors.EVENT_WRITE:
                if c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    finish(c, False)
                    continue
                try:
                    advance(c)
                except OSError:
                    finish(c, False)
                continue
            try:
                data = c.sock.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                finish(c, False)
                continue
            if not data:
                finish(c, False)
                continue
            c.buf += data
            state = c.steps[c.phase][1](c.buf)
            if state is None:
                finish(c, False)
            elif state:
                c.phase += 1
                try:
                    advance(c)
                except OSError:
                    finish(c, False)
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    sel.close()
    return done


def open_steps(mode, target_port):
    target = f"127.0.0.1:{target_port}".encode()
    if mode == "connect":
        return [(b"CONNECT " + target + b" HTTP/1.1\r\nHost: " + target + b"\r\n\r\n", head_done)]
    if mode == "socks5":
        return [(b"\x05\x01\x00", exact(2, lambda b: b == b"\x05\x00")),
                (b"\x05\x01\x00\x01\x7f\x00\x00\x01" + target_port.to_bytes(2, "big"),
                 exact(10, lambda b: b[:2] == b"\x05\x00"))]
    if mode == "tcp":  # straight TCP to something that forwards to the origin
        return []
    raise ValueError(mode)


def get_small_steps(target_port, absolute):
    path = f"http://127.0.0.1:{target_port}/small" if absolute else "/small"
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{target_port}\r\n\r\n".encode()
    return [(request, small_done)]


def wait_settled(pid, want=None, timeout=60.0, quiet=1.0):
    """Waits until the pid's descriptor count reaches `want` (when given), or stops changing for
    `quiet` seconds. Gives the last count."""
    deadline = time.monotonic() + timeout
    last = fd_count(pid)
    since = time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = fd_count(pid)
        if want is not None and now == want:
            return now
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= (quiet if want is None else 3 * quiet):
            return now
    return last


# --- the benchmark ------------------------------------------------------------------------------

class Bench:
    def __init__(self, opts):
        self.opts = opts
        self.size = SMOKE if opts.smoke else FULL
        if opts.rounds:
            self.size = dict(self.size, rounds=opts.rounds)
        self.tmp = tempfile.mkdtemp(prefix="tamsio-bench-")
        self.procs = Processes()
        self.rows = {}  # (section, row) -> list of per-round result dicts
        self.notes = []
        self.state = {}
        self.service_started = False
        self.diagnose = not opts.smoke
        self.only = set(opts.only)

    # servers ---------------------------------------------------------------------------------
    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def start_origin(self):
        www = self.path("www")
        os.makedirs(www)
        with open(os.path.join(www, "small"), "wb") as f:
            f.write(b"x" * SMALL_SIZE)
        with open(os.path.join(www, "bulk"), "wb") as f:
            f.truncate(self.size["bulk"])  # a hole: served from the page cache, never from disk
        self.nginx_port = free_port()
        user = "user root;" if os.geteuid() == 0 else ""
        conf = self.write("nginx.conf", f"""
worker_processes 1;
worker_rlimit_nofile {self.nofile};
pid {self.path('nginx.pid')};
error_log {self.path('nginx-error.log')} warn;
daemon off;
{user}
events {{ worker_connections {max(1024, self.nofile - 100)}; multi_accept on; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 600s;
  keepalive_requests 1000000;
  client_header_timeout 600s;
  client_body_temp_path {self.tmp}/nginx-body;
  proxy_temp_path {self.tmp}/nginx-proxy;
  fastcgi_temp_path {self.tmp}/nginx-fastcgi;
  uwsgi_temp_path {self.tmp}/nginx-uwsgi;
  scgi_temp_path {self.tmp}/nginx-scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{self.nginx_port} backlog=4096;
    root {www};
  }}
}}
""")
        self.nginx = self.procs.start("nginx", ["nginx", "-p", self.tmp, "-c", conf, "-e",
                                                self.path("nginx-error.log")], self.path("nginx.out"))
        wait_port(self.nginx_port, self.nginx)
        # Read the bulk file once so that no round pays for filling the page cache.
        curl_bulk(self.url("bulk"), self.size["bulk"], [], [], 120)

    def url(self, name):
        return f"http://127.0.0.1:{self.nginx_port}/{name}"

    def start_microsocks(self):
        self.ms_port = free_port()
        self.ms = self.procs.start("microsocks", ["microsocks", "-i", "127.0.0.1", "-p", str(self.ms_port), "-u",
                                                  USER, "-P", PWD], self.path("microsocks.out"))
        wait_port(self.ms_port, self.ms)

    def wait_service_ports(self):
        """The local service's ports are fixed; another run (the end-to-end tests) may hold them."""
        deadline = time.monotonic() + self.opts.port_wait
        while True:
            busy = [p for p in SERVICE_PORTS if port_open(p)]
            if not busy:
                return
            if time.monotonic() >= deadline:
                raise BenchError(f"the local service's ports {busy} stay busy; is another run holding them?")
            log(f"ports {busy} busy, waiting")
            time.sleep(min(30, max(1, deadline - time.monotonic())))

    def start_service(self):
        self.wait_service_ports()
        env = clean_env()
        env.update(LOCALSERVICE_BIN=self.opts.localservice, TAMSIO_STATE_DIR=self.path("service"))
        self.service_env = env
        self.service_started = True
        proc = subprocess.run([sys.executable, SERVICE_PY, "start", "--static-upstream",
                               f"127.0.0.1:{self.ms_port}"], env=env, timeout=60)
        if proc.returncode != 0:
            raise BenchError("the local service did not start (see its log in " + self.path("service") + ")")
        with open(self.path("service", "localservice.pid")) as f:
            self.service_pid = int(f.read())

    def stop_service(self):
        if self.service_started:
            subprocess.run([sys.executable, SERVICE_PY, "stop"], env=self.service_env, timeout=60)
            self.service_started = False

    def start_tinyproxy(self, tag=""):
        port = free_port()
        conf = self.write(f"tinyproxy{tag}.conf", f"""
Port {port}
Listen 127.0.0.1
Timeout 600
MaxClients {max(100, self.nofile // 2 - 100)}
LogLevel Critical
LogFile "{self.path(f'tinyproxy{tag}.log')}"
PidFile "{self.path(f'tinyproxy{tag}.pid')}"
DisableViaHeader Yes
upstream socks5 {USER}:{PWD}@127.0.0.1:{self.ms_port}
""")
        proc = self.procs.start("tinyproxy", ["tinyproxy", "-d", "-c", conf], self.path(f"tinyproxy{tag}.out"))
        wait_port(port, proc)
        return proc, port

    def start_privoxy(self, tag=""):
        port = free_port()
        conf = self.write(f"privoxy{tag}.conf", f"""
listen-address 127.0.0.1:{port}
confdir {self.tmp}
logdir {self.tmp}
forward-socks5 / {USER}:{PWD}@127.0.0.1:{self.ms_port} .
max-client-connections {max(100, self.nofile // 2 - 100)}
keep-alive-timeout 600
socket-timeout 600
toggle 0
enable-remote-toggle 0
enable-edit-actions 0
accept-intercepted-requests 0
""")
        proc = self.procs.start("privoxy", ["privoxy", "--no-daemon", conf], self.path(f"privoxy{tag}.out"))
        wait_port(port, proc)
        return proc, port

    def start_haproxy(self, tag=""):
        port = free_port()
        conf = self.write(f"haproxy{tag}.cfg", f"""
global
  maxconn {max(100, (self.nofile - 200) // 2)}
  # Pipes for splicing count against the descriptor limit; a few suffice for one transfer at a time.
  maxpipes 32
defaults
  mode tcp
  timeout connect 10s
  timeout client 600s
  timeout server 600s
  option splice-request
  option splice-response
listen origin
  bind 127.0.0.1:{port}
  server nginx 127.0.0.1:{self.nginx_port}
""")
        proc = self.procs.start("haproxy", ["haproxy", "-db", "-f", conf], self.path(f"haproxy{tag}.out"))
        wait_port(port, proc)
        return proc, port

    def start_program(self, tag=""):
        api = free_port()
        env = clean_env()
        env["SSL_CERT_FILE"] = CA
        proc = self.procs.start("tamsioproxy", [self.opts.bin, "-api_port", str(api), "-email", EMAIL, "-pwd", PWD],
                                self.path(f"tamsioproxy{tag}.out"), env=env)
        wait_port(api, proc, timeout=40)
        proc.api_port = api
        return proc

    def control(self, proc, path, timeout=120):
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(f"http://127.0.0.1:{proc.api_port}{path}", timeout=timeout) as response:
            return response.read().decode()

    def bind(self, proc, path, first, count):
        body = self.control(proc, path)
        want = "".join(f"127.0.0.1:{p}\r\n" for p in range(first, first + count))
        if body != want:
            raise BenchError(f"{path} answered {body[:200]!r}")

    # measurements ----------------------------------------------------------------------------
    def record(self, section, row, round_index, result):
        self.rows.setdefault((section, row), [None] * self.size["rounds"])[round_index] = result
        if result.get("errors"):
            log(f"  {section} / {row}: {result['errors']} errors {result.get('detail', '')}")

    def setup_main(self):
        self.program = self.start_program()
        base = free_port_range(3)
        self.line_ports = {"microsocks": base, "node5": base + 1, "node6": base + 2}
        self.bind(self.program, f"/set_static_port?port={base}&ip=count:1", base, 1)
        self.bind(self.program, f"/set_data_center_port?port={base + 1}&ip=node5,count:1", base + 1, 1)
        self.bind(self.program, f"/set_dynamic_ip?country=de&num=1&port={base + 2}", base + 2, 1)
        for port in self.line_ports.values():
            wait_port(port, self.program)
        self.tiny, self.tiny_port = self.start_tinyproxy()
        self.privoxy, self.privoxy_port = self.start_privoxy()
        self.haproxy, self.haproxy_port = self.start_haproxy()
        time.sleep(1)  # deduction fetches of the bound lines
        self.state["start"] = (rss_kib(self.program.pid), fd_count(self.program.pid))

    def bulk_rows(self):
        """(row, curl proxy arguments, pids whose CPU counts, url host:port)"""
        p, ms, n5 = self.program.pid, self.ms_port, NODE5[1]
        rows = [("direct (curl to nginx)", [], [], self.url("bulk")),
                ("haproxy, TCP, forced splice", [], [self.haproxy.pid],
                 f"http://127.0.0.1:{self.haproxy_port}/bulk"),
                ("microsocks, SOCKS5 straight", ["--socks5-hostname", f"127.0.0.1:{ms}", "-U", f"{USER}:{PWD}"], [],
                 None),
                ("bundled v5 node, SOCKS5 straight", ["--socks5-hostname", f"127.0.0.1:{n5}", "-U", f"{USER}:{PWD}"],
                 [], None),
                ("tinyproxy plain -> microsocks", ["-x", f"http://127.0.0.1:{self.tiny_port}"], [self.tiny.pid], None),
                ("tinyproxy CONNECT -> microsocks", ["-p", "-x", f"http://127.0.0.1:{self.tiny_port}"],
                 [self.tiny.pid], None),
                ("privoxy plain -> microsocks", ["-x", f"http://127.0.0.1:{self.privoxy_port}"],
                 [self.privoxy.pid], None),
                ("privoxy CONNECT -> microsocks", ["-p", "-x", f"http://127.0.0.1:{self.privoxy_port}"],
                 [self.privoxy.pid], None)]
        for upstream, port in self.line_ports.items():
            rows += [(f"tamsioproxy plain -> {upstream}", ["-x", f"http://127.0.0.1:{port}"], [p], None),
                     (f"tamsioproxy CONNECT -> {upstream}", ["-p", "-x", f"http://127.0.0.1:{port}"], [p], None),
                     (f"tamsioproxy SOCKS5 -> {upstream}", ["--socks5-hostname", f"127.0.0.1:{port}"], [p], None)]
        return [(name, args, pids, url or self.url("bulk")) for name, args, pids, url in rows]

    def measure_bulk(self, r):
        timeout = max(60, int(self.size["bulk"] / (5 * MiB)))
        for name, args, pids, url in self.bulk_rows():
            if not self.wanted(name):
                continue
            result = curl_bulk(url, self.size["bulk"], args, pids, timeout)
            if pids and "mbps" in result:
                result["cpu"] = result.pop(f"cpu{pids[0]}")
            self.record("bulk", name, r, result)

    def short_rows(self):
        ms, n5 = self.ms_port, NODE5[1]
        msPort = self.line_ports["microsocks"]
        hey = [("hey: direct (nginx)", None, self.url("small")),
               ("hey: haproxy, TCP, forced splice", None, f"http://127.0.0.1:{self.haproxy_port}/small"),
               ("hey: tinyproxy plain -> microsocks", f"127.0.0.1:{self.tiny_port}", self.url("small")),
               ("hey: privoxy plain -> microsocks", f"127.0.0.1:{self.privoxy_port}", self.url("small")),
               ("hey: tamsioproxy plain -> microsocks", f"127.0.0.1:{msPort}", self.url("small"))]
        curl = [("curl: direct (nginx)", []),
                ("curl: microsocks, SOCKS5 straight", ["--socks5-hostname", f"127.0.0.1:{ms}", "-U", f"{USER}:{PWD}"]),
                ("curl: bundled v5 node, SOCKS5 straight",
                 ["--socks5-hostname", f"127.0.0.1:{n5}", "-U", f"{USER}:{PWD}"]),
                ("curl: tinyproxy CONNECT -> microsocks", ["-p", "-x", f"http://127.0.0.1:{self.tiny_port}"]),
                ("curl: privoxy CONNECT -> microsocks", ["-p", "-x", f"http://127.0.0.1:{self.privoxy_port}"]),
                ("curl: tamsioproxy plain -> microsocks", ["-x", f"http://127.0.0.1:{msPort}"]),
                ("curl: tamsioproxy CONNECT -> microsocks", ["-p", "-x", f"http://127.0.0.1:{msPort}"]),
                ("curl: tamsioproxy SOCKS5 -> microsocks", ["--socks5-hostname", f"127.0.0.1:{msPort}"])]
        return hey, curl

    def measure_short(self, r):
        hey, curl = self.short_rows()
        clients = self.size["clients"]
        for keepalive, section, count in ((True, "short-ka", self.size["short_ka"]),
                                          (False, "short-new", self.size["short_new"])):
            for name, proxy, url in hey:
                if not self.wanted(name):
                    continue
                self.record(section, name, r, hey_short(url, proxy, keepalive, count, clients, 300))
            for name, args in curl:
                if not self.wanted(name):
                    continue
                self.record(section, name, r, curl_short(self.url("small"), args, keepalive, count, clients, 300))

    def idle_once(self, pid, port, mode, count, fds_per_tunnel=None, trim=False):
        """Opens `count` tunnels through port, lets them sit, answers a request on each, closes
        them. Gives RSS growth per tunnel (KiB), tunnels answering, descriptors before and after."""
        deadline = time.monotonic() + max(120, count / 50)
        # A few tunnels first, so that what each thread makes once (splice pipes, say) is there
        # before the count starts.
        warm = run_steps([Conn(port, open_steps(mode, self.nginx_port) +
                               get_small_steps(self.nginx_port, absolute=mode == "tcp")) for _ in range(8)],
                         8, deadline)
        for c in warm:
            c.sock.close()
        wait_settled(pid)
        fds0, rss0 = fd_count(pid), rss_kib(pid)
        conns = [Conn(port, open_steps(mode, self.nginx_port)) for _ in range(count)]
        opened = run_steps(conns, 256, deadline)
        want = fds0 + fds_per_tunnel * len(opened) if fds_per_tunnel else None
        fds_open = wait_settled(pid, want=want, timeout=60)
        time.sleep(1)
        rss_open = rss_kib(pid)
        rss_trim = trimmed_rss_kib(pid) if self.diagnose and trim else None
        for c in opened:
            c.phase, c.steps = 0, get_small_steps(self.nginx_port, absolute=mode == "tcp")
        answered = run_steps(opened, len(opened) or 1, deadline + 60)
        for c in opened:
            c.sock.close()
        fds_end = wait_settled(pid, want=fds0, timeout=30)
        time.sleep(0.5)
        return {"kib": (rss_open - rss0) / max(1, count), "answered": len(answered), "errors": count - len(answered),
                "fds0": fds0, "fds_open": fds_open, "fds_end": fds_end, "fd_leak": fds_end - fds0,
                "rss0": rss0, "rss_open": rss_open, "rss_end": rss_kib(pid),
                "kib_trim": (rss_trim - rss0) / max(1, count) if rss_trim is not None else None}

    def measure_idle(self, r):
        count = self.size["tunnels"]
        runs = [("tamsioproxy CONNECT -> microsocks", "program", "connect"),
                ("tamsioproxy SOCKS5 -> microsocks", "program", "socks5"),
                ("haproxy, TCP, forced splice", "haproxy", "tcp"),
                ("tinyproxy CONNECT -> microsocks", "tinyproxy", "connect"),
                ("privoxy CONNECT -> microsocks", "privoxy", "connect")]
        for name, kind, mode in runs:
            if not self.wanted(name):
                continue
            if kind == "program":
                proc = self.start_program(tag="-idle")
                port = free_port_range(1)
                self.bind(proc, f"/set_static_port?port={port}&ip=count:1", port, 1)
                wait_port(port, proc)
                time.sleep(0.5)
                wait_settled(proc.pid)
            else:
                proc, port = {"haproxy": self.start_haproxy, "tinyproxy": self.start_tinyproxy,
                              "privoxy": self.start_privoxy}[kind](tag="-idle")
                time.sleep(0.3)
            try:
                result = self.idle_once(proc.pid, port, mode, count, 2 if kind in ("program", "haproxy") else None,
                                        trim=kind == "program")
                if kind == "program":
                    result["fds_ok"] = result["fd_leak"] == 0
                self.record("idle", name, r, result)
            finally:
                self.procs.stop(proc)

    def measure_ports(self, r):
        count = self.size["ports"]
        proc = self.start_program(tag="-ports")
        try:
            time.sleep(0.5)
            rss0, fds0 = rss_kib(proc.pid), fd_count(proc.pid)
            base = free_port_range(count)
            start = time.monotonic()
            body = self.control(proc, f"/set_static_port?port={base}&ip=count:{count},node5", timeout=300)
            took = time.monotonic() - start
            want = "".join(f"127.0.0.1:{p}\r\n" for p in range(base, base + count))
            result = {"seconds": took, "errors": 0 if body == want else count}
            # The deduction fetch of each new port comes and goes; wait until it is over.
            time.sleep(1)
            wait_settled(proc.pid, timeout=60, quiet=2)
            result["rss_bound"] = rss_kib(proc.pid)
            result["kib"] = (result["rss_bound"] - rss0) / count
            result["kib_peak"] = (rss_peak_kib(proc.pid) - rss0) / count
            trimmed = trimmed_rss_kib(proc.pid) if self.diagnose else None
            result["kib_trim"] = (trimmed - rss0) / count if trimmed is not None else None
            result["fds_bound"] = fd_count(proc.pid) - fds0
            deadline = time.monotonic() + max(60, count / 20)
            conns = [Conn(port, get_small_steps(self.nginx_port, absolute=True)) for port in range(base, base + count)]
            answered = run_steps(conns, 200, deadline)
            for c in answered:
                c.sock.close()
            result["answered"] = len(answered)
            result["errors"] += count - len(answered)
            self.record("ports", f"{count} static lines in one call", r, result)
        finally:
            self.procs.stop(proc)

    # strace counts ---------------------------------------------------------------------------
    def strace_counts(self):
        """Syscall counts of one transfer and of one short-request run, the program against haproxy."""
        if shutil.which("strace") is None:
            self.notes.append("strace is not installed; no syscall counts.")
            return
        out = []
        size = min(self.size["bulk"], 256 * MiB)
        runs = [("tamsioproxy SOCKS5 -> node5, bulk", self.program.pid,
                 ["curl", "-s", "-o", "/dev/null", "--socks5-hostname", f"127.0.0.1:{self.line_ports['node5']}",
                  self.url("bulk")], size),
                ("haproxy, bulk", self.haproxy.pid,
                 ["curl", "-s", "-o", "/dev/null", f"http://127.0.0.1:{self.haproxy_port}/bulk"], size),
                ("tamsioproxy plain -> microsocks, 500 requests, new tunnel each", self.program.pid,
                 ["hey", "-n", "500", "-c", "50", "-disable-keepalive", "-x",
                  f"http://127.0.0.1:{self.line_ports['microsocks']}", self.url("small")], None),
                ("tamsioproxy CONNECT -> microsocks, 2000 requests, keep-alive", self.program.pid,
                 ["curl", "-s", "--no-progress-meter", "--parallel", "--parallel-immediate", "--parallel-max", "50",
                  "-o", "/dev/null", "-p", "-x", f"http://127.0.0.1:{self.line_ports['microsocks']}",
                  self.url("small") + "?[1-2000]"], None)]
        for title, pid, cmd, limit in runs:
            if limit is not None and limit < self.size["bulk"]:
                cmd = cmd[:-1] + ["-r", f"0-{limit - 1}"] + cmd[-1:]
            summary = self.path("strace.txt")
            tracer = subprocess.Popen(["strace", "-c", "-f", "-o", summary, "-p", str(pid)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
            run(cmd, 300)
            tracer.send_signal(signal.SIGINT)
            try:
                tracer.wait(timeout=30)
            except subprocess.TimeoutExpired:
                tracer.kill()
                tracer.wait()
            try:
                text = open(summary).read()
            except OSError:
                text = "(no summary)"
            lines = [l for l in text.splitlines() if l.strip()]
            out.append((title, "\n".join(lines[:14] + lines[-2:])))
        self.strace = out

    # the run ---------------------------------------------------------------------------------
    def wanted(self, row):
        return not self.opts.rows or any(part in row for part in self.opts.rows)

    def run(self):
        self.nofile = raise_nofile(200000)
        log("workspace", self.tmp, "descriptor limit", self.nofile)
        # A tunnel holds two descriptors in the proxy and two in microsocks; keep both under the limit.
        fit = (self.nofile - 200) // 2
        if self.size["tunnels"] > fit:
            self.notes.append(f"Idle tunnels: {self.size['tunnels']} would need {2 * self.size['tunnels']} descriptors "
                              f"in the proxy and in microsocks, but the descriptor limit here is {self.nofile} and "
                              f"cannot be raised (no CAP_SYS_RESOURCE), so {fit} tunnels are measured.")
            self.size = dict(self.size, tunnels=fit)
        self.start_origin()
        self.start_microsocks()
        self.start_service()
        # The long-running instance serves the load sections and the syscall counts only.
        main = bool(self.only & {"bulk", "short", "syscalls"})
        if main:
            self.setup_main()
        self.strace = []
        rounds = self.size["rounds"]
        for r in range(rounds):
            if "bulk" in self.only:
                log(f"round {r + 1}/{rounds}: bulk")
                self.measure_bulk(r)
            if "short" in self.only:
                log(f"round {r + 1}/{rounds}: short requests")
                self.measure_short(r)
        if main:
            self.state["after_load"] = (rss_kib(self.program.pid), wait_settled(self.program.pid, timeout=20))
            time.sleep(2)
            self.state["after_load_2s"] = (rss_kib(self.program.pid), wait_settled(self.program.pid, timeout=20))
        for r in range(rounds):
            if "idle" in self.only:
                log(f"round {r + 1}/{rounds}: idle tunnels")
                self.measure_idle(r)
            if "ports" in self.only:
                log(f"round {r + 1}/{rounds}: ports")
                self.measure_ports(r)
        if not self.opts.smoke and "syscalls" in self.only:
            log("syscall counts")
            self.strace_counts()
        if main:
            self.state["end"] = (rss_kib(self.program.pid), fd_count(self.program.pid))

    def cleanup(self):
        self.procs.stop_all()
        self.stop_service()
        if not self.opts.keep:
            shutil.rmtree(self.tmp, ignore_errors=True)


def raise_nofile(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if os.geteuid() == 0 and hard < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
            return want
        except (ValueError, OSError):
            pass
    target = min(want, hard) if hard != resource.RLIM_INFINITY else want
    resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return target


# --- report --------------------------------------------------------------------------------------

def spread(values, fmt):
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    med = statistics.median(values)
    if len(values) == 1:
        return fmt.format(med)
    return f"{fmt.format(med)} ({fmt.format(min(values))}–{fmt.format(max(values))})"


def per_round(bench, section, row, key):
    results = bench.rows.get((section, row), [None] * bench.size["rounds"])
    return [res.get(key) if res else None for res in results]


def ratio_rounds(bench, section, num_row, den_rows, key, pick=max):
    """Per round: value of num_row over the best (pick) of den_rows, None where one is missing."""
    nums = per_round(bench, section, num_row, key)
    dens = [per_round(bench, section, row, key) for row in den_rows]
    out = []
    for i, num in enumerate(nums):
        ds = [d[i] for d in dens if d[i] is not None]
        out.append(num / pick(ds) if num is not None and ds and pick(ds) else None)
    return out


def is_peer(row):
    return any(name in row.split("->")[0] for name in ("tinyproxy", "privoxy", "haproxy", "microsocks"))


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def verdict(value, target, at_most=False):
    if value is None:
        return "no figure"
    ok = value <= target if at_most else value >= target
    return "met" if ok else "missed"


def report(bench, out_path, started, elapsed):
    s = bench.size
    rounds = s["rounds"]
    lines = []
    add = lines.append
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True).stdout.decode().strip()
    dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True).stdout.decode().strip()
    cpu = "unknown"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    add("# tamsioproxy side-by-side benchmark" + (" (smoke run)" if bench.opts.smoke else ""))
    add("")
    add(f"- Date: {started.strftime('%Y-%m-%d %H:%M:%S %Z').strip()} (took {elapsed / 60:.1f} min)")
    add(f"- Machine: `{' '.join(platform.uname())}`")
    add(f"- CPU: {cpu}, {os.cpu_count()} cores; memory {os.sysconf('SC_PAGE_SIZE') * os.sysconf('SC_PHYS_PAGES') // GiB} GiB")
    add(f"- Code: commit {commit}{' with local changes' if dirty else ''}; tamsioproxy binary `{os.path.relpath(bench.opts.bin, ROOT)}`")
    versions = []
    for name, cmd in (("nginx", ["nginx", "-v"]), ("haproxy", ["haproxy", "-v"]), ("tinyproxy", ["tinyproxy", "-v"]),
                      ("privoxy", ["privoxy", "--version"]), ("curl", ["curl", "--version"])):
        rc, o, e = run(cmd, 10)
        text = (o + e).decode(errors="replace").strip().splitlines()
        versions.append(text[0] if text else name)
    add("- Peers: " + "; ".join(versions) + "; microsocks and hey from Debian 12")
    add(f"- Rounds: {rounds}. Each cell: median (min–max) over the rounds; each ratio is taken inside one round, "
        "then summarised the same way.")
    add(f"- Everything on 127.0.0.1. Origin: nginx, 1 worker, sendfile on, keep-alive; bulk file "
        f"{s['bulk'] // MiB} MiB, small file {SMALL_SIZE} bytes. Upstreams: microsocks (user name and password), "
        "the bundled local service's v5 node and v6 node (dynamic line). tinyproxy and privoxy are chained to the "
        "same microsocks; haproxy forwards TCP straight to nginx with forced splice.")
    add("")

    # targets
    add("## Targets")
    add("")
    add("| figure | target | value (median, min–max) | verdict |")
    add("|---|---|---|---|")
    targets = []
    for side in ("plain", "CONNECT", "SOCKS5"):
        row = f"tamsioproxy {side} -> node5"
        vals = ratio_rounds(bench, "bulk", row, ["haproxy, TCP, forced splice"], "cpu")
        cpu = per_round(bench, "bulk", row, "cpu")
        targets.append((f"CPU per GiB, {side} (via v5 node), over haproxy's", "≤ 1.0x",
                        f"{spread(vals, '{:.2f}x')}; {spread(cpu, '{:.2f}')} s/GiB", verdict(median(vals), 1.0, True)))
    for side in ("plain", "CONNECT", "SOCKS5"):
        vals = ratio_rounds(bench, "bulk", f"tamsioproxy {side} -> node5", ["bundled v5 node, SOCKS5 straight"], "mbps")
        targets.append((f"Bulk MB/s, {side} via v5 node, over the same download straight through the node",
                        "≥ 0.9x", spread(vals, "{:.2f}x"), verdict(median(vals), 0.9)))
    for side in ("plain", "SOCKS5", "CONNECT"):
        vals = ratio_rounds(bench, "short-new", f"curl: tamsioproxy {side} -> microsocks",
                            ["curl: microsocks, SOCKS5 straight"], "rps")
        targets.append((f"New tunnel per request, {side} -> microsocks, over curl straight through microsocks",
                        "≥ 0.9x", spread(vals, "{:.2f}x"), verdict(median(vals), 0.9)))
    vals = ratio_rounds(bench, "short-ka", "curl: tamsioproxy CONNECT -> microsocks",
                        ["curl: tinyproxy CONNECT -> microsocks", "curl: privoxy CONNECT -> microsocks"], "rps")
    targets.append(("Keep-alive CONNECT req/s over the best of tinyproxy and privoxy", "≥ 2x",
                    spread(vals, "{:.2f}x"), verdict(median(vals), 2.0)))
    vals = ratio_rounds(bench, "short-ka", "hey: tamsioproxy plain -> microsocks",
                        ["hey: tinyproxy plain -> microsocks", "hey: privoxy plain -> microsocks"], "rps")
    targets.append(("Keep-alive plain req/s (hey) over the best of tinyproxy and privoxy (no target; tamsioproxy "
                    "carries one plain request per connection)", "—", spread(vals, "{:.2f}x"), "—"))
    for row in ("tamsioproxy CONNECT -> microsocks", "tamsioproxy SOCKS5 -> microsocks"):
        vals = per_round(bench, "idle", row, "kib")
        targets.append((f"RSS per idle tunnel, {row[12:]}, {s['tunnels']} tunnels", "≤ 4 KiB",
                        spread(vals, "{:.2f} KiB"), verdict(median(vals), 4.0, True)))
    vals = per_round(bench, "ports", f"{s['ports']} static lines in one call", "kib")
    targets.append((f"RSS per idle bound port, {s['ports']} ports", "≤ 4 KiB", spread(vals, "{:.2f} KiB"),
                    verdict(median(vals), 4.0, True)))
    answered = per_round(bench, "ports", f"{s['ports']} static lines in one call", "answered")
    targets.append((f"Ports answering after one call binding {s['ports']}", f"{s['ports']}",
                    spread(answered, "{:.0f}"), "met" if answered and all(a == s["ports"] for a in answered) else "missed"))
    total_errors = sum(res.get("errors", 0) for results in bench.rows.values() for res in results if res)
    peer_errors = sum(res.get("errors", 0) for (sec, row), results in bench.rows.items() if is_peer(row)
                      for res in results if res)
    own_errors = total_errors - peer_errors
    missing = sum(1 for results in bench.rows.values() for res in results if res is None)
    targets.append(("Errors through tamsioproxy and the straight references, all runs", "0", f"{own_errors}",
                    "met" if own_errors == 0 else "missed"))
    targets.append(("Errors of the peers (tinyproxy, privoxy, haproxy, microsocks rows), all runs", "—",
                    f"{peer_errors}", "—"))
    leak = [res.get("fd_leak") for (sec, row), results in bench.rows.items() if sec == "idle" and
            row.startswith("tamsioproxy") for res in results if res]
    targets.append(("tamsioproxy descriptors after idle tunnels close, over the count before",
                    "0", ", ".join(str(v) for v in leak) or "n/a",
                    "met" if leak and all(v == 0 for v in leak) else "missed"))
    st = bench.state
    if "start" in st and "end" in st:
        add_rss = st["end"][0] - st["start"][0]
        targets.append(("Main tamsioproxy after all bulk and short-request load: RSS and descriptors",
                        "no growth", f"RSS {st['start'][0]} → {st['after_load_2s'][0]} KiB; descriptors "
                        f"{st['start'][1]} → {st['after_load_2s'][1]}",
                        "met" if st["after_load_2s"][1] == st["start"][1] else "missed"))
    for t in targets:
        add("| " + " | ".join(t) + " |")
    add("")

    # sections
    def table(section, title, cols, note=""):
        names = [row for (sec, row) in bench.rows if sec == section]
        if not names:
            return
        add(f"## {title}")
        add("")
        if note:
            add(note)
            add("")
        add("| path | " + " | ".join(c[0] for c in cols) + " | errors |")
        add("|---|" + "---|" * (len(cols) + 1))
        for name in names:
            cells = []
            for _, key, fmt, ref in cols:
                if ref:
                    has = any(v is not None for v in per_round(bench, section, name, key))
                    cells.append(spread(ratio_rounds(bench, section, name, [ref], key), fmt) if has else "")
                else:
                    cells.append(spread(per_round(bench, section, name, key), fmt))
            errors = sum(res.get("errors", 0) for res in bench.rows[(section, name)] if res)
            add(f"| {name} | " + " | ".join(cells) + f" | {errors} |")
        add("")

    table("bulk", f"1. Bulk: one {s['bulk'] // MiB} MiB download through one tunnel (curl)",
          [("MB/s", "mbps", "{:.0f}", None), ("÷ direct", "mbps", "{:.2f}x", "direct (curl to nginx)"),
           ("÷ v5 node straight", "mbps", "{:.2f}x", "bundled v5 node, SOCKS5 straight"),
           ("CPU s/GiB of the proxy", "cpu", "{:.2f}", None),
           ("CPU ÷ haproxy's", "cpu", "{:.2f}x", "haproxy, TCP, forced splice")],
          "MB = 10^6 bytes. CPU: utime + stime of the proxy process (all threads) from /proc/PID/stat around the "
          "transfer, per GiB relayed; not counted for curl, nginx or the upstream node.")
    note = (f"{s['clients']} clients. hey sends plain proxy requests (`-x`); curl (`--parallel`) drives the rows hey "
            "cannot (CONNECT with `-p`, SOCKS5). Compare rows of the same tool only.")
    table("short-ka", f"2a. Short requests ({SMALL_SIZE}-byte file), keep-alive: requests/s, {s['short_ka']} requests",
          [("req/s", "rps", "{:.0f}", None)], note)
    table("short-new", f"2b. Short requests ({SMALL_SIZE}-byte file), new connection and tunnel per request: "
          f"requests/s, {s['short_new']} requests",
          [("req/s", "rps", "{:.0f}", None),
           ("÷ curl through microsocks", "rps", "{:.2f}x", "curl: microsocks, SOCKS5 straight")],
          note + " hey `-disable-keepalive`; curl sends `Connection: close`.")
    names = [row for (sec, row) in bench.rows if sec == "idle"]
    if names:
        add(f"## 3. Idle tunnels: {s['tunnels']} open tunnels through one port")
        add("")
        add("Each tunnel is opened (CONNECT or SOCKS5 to nginx; for haproxy a plain TCP connection), left idle, "
            "then answers one request at the end. No plain-HTTP row: tamsioproxy carries one plain request per "
            "connection (it asks the origin for `Connection: close`), so a plain connection never sits idle. RSS growth = VmRSS with all tunnels open minus before, over the tunnel count; "
            "fresh proxy process per round. Descriptors: the proxy's before → with the tunnels → after they close.")
        add("")
        add("'after malloc_trim': the same growth once the proxy's allocator has handed its free pages back "
            "(`malloc_trim(0)` called through gdb, tamsioproxy only): the rest is memory in use by the tunnels.")
        add("")
        add("| path | RSS KiB per tunnel | after malloc_trim | answering | descriptors | RSS KiB before → open → "
            "after | errors |")
        add("|---|---|---|---|---|---|---|")
        for name in names:
            res = bench.rows[("idle", name)]
            last = next((x for x in reversed(res) if x), None)
            errors = sum(x.get("errors", 0) for x in res if x)
            fds = f"{last['fds0']} → {last['fds_open']} → {last['fds_end']}" if last else "n/a"
            rss = f"{last['rss0']} → {last['rss_open']} → {last['rss_end']}" if last else "n/a"
            add(f"| {name} | {spread(per_round(bench, 'idle', name, 'kib'), '{:.2f}')} | "
                f"{spread(per_round(bench, 'idle', name, 'kib_trim'), '{:.2f}')} | "
                f"{spread(per_round(bench, 'idle', name, 'answered'), '{:.0f}')} | {fds} (last round) | {rss} "
                f"(last round) | {errors} |")
        add("")
    names = [row for (sec, row) in bench.rows if sec == "ports"]
    if names:
        add(f"## 4. Ports: one control call binding {s['ports']} static lines to {s['ports']} ports")
        add("")
        add("Fresh tamsioproxy per round; lines go to the bundled v5 node. Duration of the one /set_static_port call; "
            "RSS growth once the deduction fetches are over, per port; then one plain request through every port.")
        add("")
        add("Peak: VmHWM growth during the call and its deduction fetches, per port. After malloc_trim: the "
            "growth once the allocator has handed its free pages back (through gdb).")
        add("")
        add("| call | seconds | RSS KiB per bound port | peak | after malloc_trim | ports answering | "
            "descriptors held per port | errors |")
        add("|---|---|---|---|---|---|---|---|")
        for name in names:
            res = bench.rows[("ports", name)]
            fdsper = [x["fds_bound"] / s["ports"] if x else None for x in res]
            add(f"| {name} | {spread(per_round(bench, 'ports', name, 'seconds'), '{:.2f}')} | "
                f"{spread(per_round(bench, 'ports', name, 'kib'), '{:.2f}')} | "
                f"{spread(per_round(bench, 'ports', name, 'kib_peak'), '{:.2f}')} | "
                f"{spread(per_round(bench, 'ports', name, 'kib_trim'), '{:.2f}')} | "
                f"{spread(per_round(bench, 'ports', name, 'answered'), '{:.0f}')} | {spread(fdsper, '{:.2f}')} | "
                f"{sum(x.get('errors', 0) for x in res if x)} |")
        add("")
    if "start" in st:
        add("## Main tamsioproxy process over the run")
        add("")
        add("| when | RSS KiB | descriptors |")
        add("|---|---|---|")
        for key, label in (("start", "lines bound, before any load"), ("after_load", "right after bulk and short requests"),
                           ("after_load_2s", "2 s later"), ("end", "end of the run")):
            if key in st:
                add(f"| {label} | {st[key][0]} | {st[key][1]} |")
        add("")
    if bench.strace:
        add("## Syscall counts (strace -c -f on the proxy process)")
        add("")
        for title, text in bench.strace:
            add(f"{title}:")
            add("")
            add("```")
            add(text)
            add("```")
            add("")
    if bench.notes:
        add("## Notes")
        add("")
        for n in bench.notes:
            add(f"- {n}")
        add("")
    add("The reading of these figures (which targets are missed, measured causes, what would reach them) is in "
        "`bench/analysis.md`, written for the commit it names.")
    add("")
    with open(out_path, "w") as f:
        f.write("\n".join(lines))
    return (total_errors if bench.opts.smoke else own_errors), missing


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="tamsioproxy binary")
    parser.add_argument("--localservice", required=True, help="tamsio-localservice binary")
    parser.add_argument("--smoke", action="store_true", help="one short round with tiny sizes")
    parser.add_argument("--rounds", type=int, default=0, help="rounds (default 5, smoke 1)")
    parser.add_argument("--out", help="results file (default bench/results.md; smoke or partial: next to the workspace)")
    parser.add_argument("--port-wait", type=float, default=1200,
                        help="seconds to wait for the local service's fixed ports to be free")
    parser.add_argument("--keep", action="store_true", help="keep the workspace (configs and logs)")
    parser.add_argument("--only", default=",".join(SECTIONS), metavar="SECTION[,SECTION]",
                        help="sections to run, of " + ", ".join(SECTIONS) + " (default all)")
    parser.add_argument("--rows", action="append", default=[], metavar="TEXT",
                        help="bulk, short and idle sections: only the rows whose name contains TEXT (repeatable)")
    opts = parser.parse_args()
    opts.only = [part.strip() for part in opts.only.split(",") if part.strip()]
    unknown = [part for part in opts.only if part not in SECTIONS]
    if unknown or not opts.only:
        parser.error(f"--only takes sections of {', '.join(SECTIONS)}; not {', '.join(unknown) or 'empty'}")
    opts.bin = os.path.abspath(opts.bin)
    opts.localservice = os.path.abspath(opts.localservice)
    for tool in ("nginx", "microsocks", "tinyproxy", "privoxy", "haproxy", "hey", "curl"):
        if shutil.which(tool) is None and not os.path.exists(f"/usr/sbin/{tool}"):
            print(f"{tool} is missing: run bash scripts/setup.sh", file=sys.stderr)
            return 2
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"

    bench = Bench(opts)
    started = datetime.datetime.now().astimezone()
    t0 = time.monotonic()

    def on_signal(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, on_signal)
    failure = None
    try:
        bench.run()
    except (BenchError, KeyboardInterrupt, OSError, subprocess.SubprocessError) as e:
        failure = f"{type(e).__name__}: {e}"
        log("stopped:", failure)
    finally:
        bench.cleanup()
    # A partial run never replaces the full run's results file unless asked to.
    partial = opts.smoke or set(opts.only) != set(SECTIONS) or bool(opts.rows)
    out = opts.out or (bench.tmp + "-results.md" if partial else os.path.join(ROOT, "bench", "results.md"))
    if failure:
        bench.notes.append("The run stopped early: " + failure)
    errors, missing = report(bench, out, started, time.monotonic() - t0)
    log("results in", out)
    if opts.smoke:
        print(open(out).read())
    empty = [f"{sec} / {row}" for (sec, row), results in bench.rows.items()
             if any(r is None or not any(k in r for k in ("mbps", "rps", "kib", "seconds")) for r in results)]
    if failure or errors or empty or (not bench.rows and set(opts.only) - {"syscalls"}):
        for e in empty:
            log("no figure:", e)
        log(f"FAILED: {failure or ''} errors={errors} rows without a figure={len(empty)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
