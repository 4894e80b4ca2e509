"""Process control: the workspace of a run, starting and stopping every server the benchmark measures
or measures against (nginx, microsocks, the bundled local service, tinyproxy, privoxy, haproxy and
tamsioproxy, each with its own configuration in the workspace), waiting for ports, and what /proc
tells about a running process."""
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

from common import EMAIL, PWD, ROOT, SMALL_SIZE, USER, BenchError, clean_env, log, run

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import service  # noqa: E402  (tests/support/service.py: starts the local service, gives its addresses)

SERVICE_PY = os.path.join(ROOT, "tests", "support", "service.py")
CA = os.path.join(ROOT, "tests", "support", "certs", "ca.pem")
SERVER_CERT = os.path.join(ROOT, "tests", "support", "certs", "server.pem")
SERVER_KEY = os.path.join(ROOT, "tests", "support", "certs", "server.key")
CLK_TCK = os.sysconf("SC_CLK_TCK")


# --- what /proc tells ----------------------------------------------------------------------------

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


# --- ports ---------------------------------------------------------------------------------------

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


# --- processes -----------------------------------------------------------------------------------

class Workspace:
    """The temporary folder of one run: every configuration and log goes in it."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="tamsio-bench-")

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def remove(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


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


class Servers:
    """The servers of one run, each started with its own configuration in the workspace.

    Once started: nginx_port (origin), ms_port (microsocks), node5_port (the local service's v5 node);
    after start_main, the long-running tamsioproxy (program, its line_ports) and the peers chained to
    the same microsocks (tiny, privoxy; haproxy to nginx) with their ports."""

    def __init__(self, opts, workspace):
        self.opts = opts
        self.ws = workspace
        self.procs = Processes()
        self.nofile = None  # the descriptor limit of the run, set before anything starts
        self.service_started = False

    def start_origin(self, bulk_size):
        www = self.ws.path("www")
        os.makedirs(www)
        with open(os.path.join(www, "small"), "wb") as f:
            f.write(b"x" * SMALL_SIZE)
        with open(os.path.join(www, "bulk"), "wb") as f:
            f.truncate(bulk_size)  # a hole: served from the page cache, never from disk
        self.nginx_port = free_port()
        self.nginx_tls_port = free_port()
        user = "user root;" if os.geteuid() == 0 else ""
        tmp = self.ws.tmp
        conf = self.ws.write("nginx.conf", f"""
worker_processes 1;
worker_rlimit_nofile {self.nofile};
pid {self.ws.path('nginx.pid')};
error_log {self.ws.path('nginx-error.log')} warn;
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
  client_body_temp_path {tmp}/nginx-body;
  proxy_temp_path {tmp}/nginx-proxy;
  fastcgi_temp_path {tmp}/nginx-fastcgi;
  uwsgi_temp_path {tmp}/nginx-uwsgi;
  scgi_temp_path {tmp}/nginx-scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{self.nginx_port} backlog=4096;
    root {www};
  }}
  server {{
    listen 127.0.0.1:{self.nginx_tls_port} ssl backlog=4096;
    ssl_certificate {SERVER_CERT};
    ssl_certificate_key {SERVER_KEY};
    root {www};
  }}
}}
""")
        self.nginx = self.procs.start("nginx", ["nginx", "-p", tmp, "-c", conf, "-e",
                                                self.ws.path("nginx-error.log")], self.ws.path("nginx.out"))
        wait_port(self.nginx_port, self.nginx)
        wait_port(self.nginx_tls_port, self.nginx)

    def url(self, name):
        return f"http://127.0.0.1:{self.nginx_port}/{name}"

    def tls_url(self, name):
        return f"https://127.0.0.1:{self.nginx_tls_port}/{name}"

    def start_microsocks(self):
        self.ms_port = free_port()
        self.ms = self.procs.start("microsocks", ["microsocks", "-i", "127.0.0.1", "-p", str(self.ms_port), "-u",
                                                  USER, "-P", PWD], self.ws.path("microsocks.out"))
        wait_port(self.ms_port, self.ms)

    def start_service(self):
        """Starts the bundled local service, its static lines going to microsocks. Its ports are fixed
        by the build and another run (the end-to-end tests) may hold them: while one is taken, the
        start is tried again until --port-wait runs out."""
        env = clean_env()
        env.update(LOCALSERVICE_BIN=self.opts.localservice, TAMSIO_STATE_DIR=self.ws.path("service"))
        self.service_env = env
        self.service_started = True
        deadline = time.monotonic() + self.opts.port_wait
        while True:
            proc = subprocess.run([sys.executable, SERVICE_PY, "start", "--static-upstream",
                                   f"127.0.0.1:{self.ms_port}"], env=env, timeout=60)
            if proc.returncode == 0:
                break
            if proc.returncode != service.PORT_TAKEN:
                raise BenchError("the local service did not start (see its log in " + self.ws.path("service") + ")")
            if time.monotonic() >= deadline:
                raise BenchError("the local service's ports stay busy; is another run holding them?")
            log("a port of the local service is busy, waiting")
            time.sleep(min(30, max(1, deadline - time.monotonic())))
        with open(self.ws.path("service", "localservice.pid")) as f:
            self.service_pid = int(f.read())
        self.node5_port = service.port(service.addresses(self.ws.path("service"))["node5"])

    def stop_service(self):
        if self.service_started:
            subprocess.run([sys.executable, SERVICE_PY, "stop"], env=self.service_env, timeout=60)
            self.service_started = False

    def start_tinyproxy(self, tag=""):
        port = free_port()
        conf = self.ws.write(f"tinyproxy{tag}.conf", f"""
Port {port}
Listen 127.0.0.1
Timeout 600
MaxClients {max(100, self.nofile // 2 - 100)}
LogLevel Critical
LogFile "{self.ws.path(f'tinyproxy{tag}.log')}"
PidFile "{self.ws.path(f'tinyproxy{tag}.pid')}"
DisableViaHeader Yes
upstream socks5 {USER}:{PWD}@127.0.0.1:{self.ms_port}
""")
        proc = self.procs.start("tinyproxy", ["tinyproxy", "-d", "-c", conf], self.ws.path(f"tinyproxy{tag}.out"))
        wait_port(port, proc)
        return proc, port

    def start_privoxy(self, tag=""):
        port = free_port()
        tmp = self.ws.tmp
        conf = self.ws.write(f"privoxy{tag}.conf", f"""
listen-address 127.0.0.1:{port}
confdir {tmp}
logdir {tmp}
forward-socks5 / {USER}:{PWD}@127.0.0.1:{self.ms_port} .
max-client-connections {max(100, self.nofile // 2 - 100)}
keep-alive-timeout 600
socket-timeout 600
toggle 0
enable-remote-toggle 0
enable-edit-actions 0
accept-intercepted-requests 0
""")
        proc = self.procs.start("privoxy", ["privoxy", "--no-daemon", conf], self.ws.path(f"privoxy{tag}.out"))
        wait_port(port, proc)
        return proc, port

    def start_haproxy(self, tag=""):
        port = free_port()
        conf = self.ws.write(f"haproxy{tag}.cfg", f"""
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
        proc = self.procs.start("haproxy", ["haproxy", "-db", "-f", conf], self.ws.path(f"haproxy{tag}.out"))
        wait_port(port, proc)
        return proc, port

    def start_program(self, tag="", flags=()):
        api = free_port()
        env = clean_env()
        env["SSL_CERT_FILE"] = CA
        proc = self.procs.start("tamsioproxy", [self.opts.bin, "-api_port", str(api), "-email", EMAIL, "-pwd", PWD,
                                                *flags], self.ws.path(f"tamsioproxy{tag}.out"), env=env)
        wait_port(api, proc, timeout=40)
        proc.api_port = api
        return proc

    def program_has_flag(self, name):
        """Whether the program's usage text (-h) names the flag."""
        _, out, err = run([self.opts.bin, "-h"], 10)
        return name in (out + err).decode(errors="replace")

    def start_delay_relay(self, target_port, delay_ms):
        """bench/delay_relay.py in front of 127.0.0.1:target_port; gives the process and its port."""
        port = free_port()
        proc = self.procs.start("delay-relay", [sys.executable, os.path.join(ROOT, "bench", "delay_relay.py"),
                                                "--port", str(port), "--target", f"127.0.0.1:{target_port}",
                                                "--delay-ms", str(delay_ms)], self.ws.path(f"delay-relay-{port}.out"))
        wait_port(port, proc)
        return proc, port

    def start_bare_opening(self, node_port):
        """bench/bare_opening.cpp, built into the workspace, in front of the node; gives the process and
        its port, or (None, None) without a C++ compiler."""
        compiler = shutil.which("g++")
        if compiler is None:
            return None, None
        binary = self.ws.path("bare_opening")
        subprocess.run([compiler, "-O2", "-std=c++20", "-o", binary, os.path.join(ROOT, "bench", "bare_opening.cpp")],
                       check=True, capture_output=True, timeout=300)
        port = free_port()
        proc = self.procs.start("bare-opening", [binary, str(port), str(node_port), USER, PWD],
                                self.ws.path("bare-opening.out"))
        wait_port(port, proc)
        return proc, port

    def control(self, proc, path, timeout=120):
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(f"http://127.0.0.1:{proc.api_port}{path}", timeout=timeout) as response:
            return response.read().decode()

    def bind(self, proc, path, first, count):
        body = self.control(proc, path)
        want = "".join(f"127.0.0.1:{p}\r\n" for p in range(first, first + count))
        if body != want:
            raise BenchError(f"{path} answered {body[:200]!r}")

    def start_main(self):
        """The long-running tamsioproxy with one line to each upstream (microsocks, the v5 node, the
        v6 node through a dynamic line), and the peers it is compared with."""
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

    def stop(self, proc):
        self.procs.stop(proc)

    def stop_all(self):
        self.procs.stop_all()
        self.stop_service()
