"""What the end-to-end tests share: starting the real binary against the bundled local service,
calling its control API, and reading what the local service saw."""
import json
import os
import resource
import socket
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import service  # noqa: E402  (tests/support/service.py: the running local service's addresses)

BIN = os.environ.get("TAMSIO_BIN", "tamsioproxy")
CA = os.environ.get("TAMSIO_CA", "")
# The servers of the local service that the test fixture started, as it printed them (its ports come
# from the build: cmake/local-service-ports.cmake).
SERVICE = service.addresses()
ADMIN = os.environ.get("TAMSIO_ADMIN", "http://" + SERVICE["admin"])

DEMO_EMAIL = "demo@tamsio.test"
DEMO_PWD = "demo-pass"
DEMO_USER = "demo_user"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def program_env():
    env = dict(os.environ)
    env["SSL_CERT_FILE"] = CA
    for key in ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                "TAMSIOPROXY_PWD"):
        env.pop(key, None)
    return env


def run_to_exit(args, timeout=60, env=None):
    """Runs the binary to its end; gives (status, stdout, stderr) as text. env: variables to add."""
    proc = subprocess.run([BIN] + args, env={**program_env(), **(env or {})}, capture_output=True, timeout=timeout)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


class Program:
    """The binary running in the background with its control API on api_port. pwd None leaves -pwd
    out; env holds variables to add; popen holds further arguments for subprocess.Popen."""

    def __init__(self, email=DEMO_EMAIL, pwd=DEMO_PWD, api_port=None, extra=(), env=None, nofile=None, **popen):
        """nofile: the program's soft and hard RLIMIT_NOFILE (it raises the soft one to the hard)."""
        self.api_port = api_port or free_port()
        self.args = ["-api_port", str(self.api_port), "-email", email] + (["-pwd", pwd] if pwd is not None else [])
        self.args += list(extra)
        if nofile:
            popen["preexec_fn"] = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        self.proc = subprocess.Popen([BIN] + self.args, env={**program_env(), **(env or {})}, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, **popen)
        self.stdout_lines = []
        self.stderr_chunks = []
        self._reader = threading.Thread(target=self._read_stdout, daemon=True)
        self._reader.start()
        threading.Thread(target=self._read_stderr, daemon=True).start()

    def _read_stdout(self):
        for line in self.proc.stdout:
            self.stdout_lines.append(line.decode().rstrip("\n"))

    def _read_stderr(self):
        for chunk in iter(lambda: self.proc.stderr.read1(4096), b""):
            self.stderr_chunks.append(chunk)

    def stderr_text(self):
        return b"".join(self.stderr_chunks).decode(errors="replace")

    def wait_ready(self, timeout=40):
        """Waits until both start-up lines are out and the control API answers."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"program exited with {self.proc.returncode}: {self.stdout_lines}")
            if len(self.stdout_lines) >= 2:
                try:
                    with socket.create_connection(("127.0.0.1", self.api_port), timeout=1):
                        return self
                except OSError:
                    pass
            time.sleep(0.05)
        raise AssertionError(f"program not ready: {self.stdout_lines}")

    def get(self, path, timeout=40):
        """GET on the control API; gives (status, body text, headers)."""
        request = urllib.request.Request(f"http://127.0.0.1:{self.api_port}{path}")
        opener = urllib.request.build_opener(NoRedirect, urllib.request.ProxyHandler({}))
        try:
            with opener.open(request, timeout=timeout) as response:
                return response.status, response.read().decode(), dict(response.headers)
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode(), dict(e.headers)

    def status(self, field):
        """A field of /proc/PID/status, such as VmRSS, as its text."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                name, _, value = line.partition(":")
                if name == field:
                    return value.strip()
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def admin(path, method="GET"):
    request = urllib.request.Request(ADMIN + path, method=method)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(request, timeout=10) as response:
        body = response.read()
    return json.loads(body) if body.strip() else None


def wait_until(predicate, timeout=10, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def exit_page(ip):
    """The local service's IP page as a line exiting from ip sees it."""
    return json.dumps({"ip": ip}, separators=(",", ":")).encode()


def entry_ip(kind, n):
    """The exit IP of the n-th entry (from 1) of a static ("static") or data-centre answer that keeps
    the bundled node: the first eight of each kind have a node of their own that exits from the
    entry's IP; the others share the bundled node, which exits from 127.0.0.1."""
    if n > 8:
        return "127.0.0.1"
    return f"198.51.100.{n}" if kind == "static" else f"192.0.2.{n}"


ORIGIN_PORT = service.port(SERVICE["ip-info"])
ORIGIN = f"http://127.0.0.1:{ORIGIN_PORT}"
NODE6 = SERVICE["node6"]
NODE5 = SERVICE["node5"]
NODE5_REJECT = SERVICE["node5-reject"]


# Ports that tests bind lie below the kernel's ephemeral range (32768-60999 here), so that no
# outgoing connection of the machine holds one of them and makes the program skip it.


def refused(port):
    """Whether a connection to 127.0.0.1:port is refused: nothing listens there."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return False
    except ConnectionRefusedError:
        return True
    except ConnectionResetError:
        # The listener closed with this connection still in its queue: a moment later it refuses.
        return False


def bindable(port):
    """Whether another program could listen on 127.0.0.1:port now."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            s.listen()
            return True
        except OSError:
            return False


def ports_of(body):
    """The port numbers of a binding reply ("127.0.0.1:40000\\r\\n" lines)."""
    return [int(line.rsplit(":", 1)[1]) for line in body.split("\r\n") if line]


def curl(*args, timeout=60):
    """Runs curl; gives (exit status, stdout bytes)."""
    env = dict(os.environ)
    for key in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                "NO_PROXY"):
        env.pop(key, None)
    proc = subprocess.run(["curl", "-s", "--max-time", str(timeout)] + list(args), capture_output=True,
                          timeout=timeout + 10, env=env)
    return proc.returncode, proc.stdout


def error_reply(msg, code=403, reason="Forbidden"):
    """The bytes of the error reply that a proxy port writes before it closes."""
    return (f"HTTP/1.1 {code} {reason} \nContent-Type: text/plain; charset=utf-8\n"
            f"Proxy-Authenticate: Basic realm=\"\"\n\nerrorMsg: {msg}").encode()


def talk(port, *chunks, pause=0.15, timeout=10):
    """Sends each chunk to 127.0.0.1:port (pausing between them so each arrives as its own burst),
    then reads until the peer closes. Gives every byte received."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        return talk_on(s, *chunks, pause=pause, timeout=timeout)


def talk_on(s, *chunks, pause=0.15, timeout=10):
    """talk() on a connection that is already open."""
    for i, chunk in enumerate(chunks):
        if i:
            time.sleep(pause)
        s.sendall(chunk)
    received = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            data = s.recv(65536)
        except socket.timeout:
            break
        if not data:
            break
        received += data
    return received


def accepted(port, client_port):
    """Whether the connection from 127.0.0.1:client_port to 127.0.0.1:port has been taken off the
    listener's accept queue by the program (read from /proc/net/tcp: a listening socket's receive
    queue there is its accept queue)."""
    local = f"0100007F:{port:04X}"
    established = False
    waiting = None
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] != local:
                continue
            if fields[3] == "0A":
                waiting = int(fields[4].split(":")[1], 16)
            elif fields[3] == "01" and fields[2] == f"0100007F:{client_port:04X}":
                established = True
    return established and waiting == 0


def recv_head(conn):
    """Reads from conn until a request head has ended; gives every byte read (the head and whatever
    came behind it in the same reads), or None when the peer ended before the head did."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    return data


class ThreadedServer:
    """A server on 127.0.0.1 (port 0, read back as .port) that hands each connection to self._one on
    a thread of its own. Subclasses set their own state before calling __init__."""

    def __init__(self, backlog=64):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        raise NotImplementedError

    def close(self):
        self.sock.close()


class RawTarget(ThreadedServer):
    """A target server that records the bytes of each connection and answers with a fixed reply
    once it has seen the end of a head (or after a short quiet time)."""

    REPLY = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"

    def __init__(self):
        self.received = []
        super().__init__()

    def _one(self, conn):
        data = b""
        conn.settimeout(0.5)
        with conn:
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                try:
                    chunk = conn.recv(65536)
                except socket.timeout:
                    break
                if not chunk:
                    break
                data += chunk
                if b"\r\n\r\n" in data:
                    # give a trailing extra line end a moment to arrive too
                    try:
                        conn.settimeout(0.3)
                        more = conn.recv(65536)
                        data += more
                    except socket.timeout:
                        pass
                    break
            self.received.append(data)
            try:
                conn.sendall(self.REPLY)
            except OSError:
                pass
