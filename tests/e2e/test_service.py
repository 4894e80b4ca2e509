"""The program as a service: a clean stop on SIGTERM/SIGINT with a grace period for open tunnels,
readiness and status on NOTIFY_SOCKET, the password from a file or a credential, -version."""
import hashlib
import os
import signal
import socket
import tempfile
import threading
import time
import unittest

from harness import (DEMO_EMAIL, DEMO_PWD, NODE5, ORIGIN_PORT, Program, ThreadedServer, accepted, admin, bindable,
                     free_port, ports_of, refused, run_to_exit, wait_until)

ACCOUNT_PATH = "/api/get_user_proxy_domain_by_linux"

CONNECTED = b"HTTP/1.1 200 Connection established\r\n\r\n"


class Echo(ThreadedServer):
    """A target that sends back whatever it receives, until the client leaves."""

    def _one(self, conn):
        with conn:
            try:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        return
                    conn.sendall(data)
            except OSError:
                return


class NotifyListener:
    """The service manager's end of NOTIFY_SOCKET: a datagram socket (a path, or an abstract name)
    that keeps every message received."""

    def __init__(self, folder, abstract=False):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if abstract:
            name = f"tamsio-notify-{os.getpid()}-{id(self)}"
            self.sock.bind("\0" + name)
            self.address = "@" + name
        else:
            self.address = os.path.join(folder, "notify")
            self.sock.bind(self.address)
        self.sock.settimeout(0.2)
        self.messages = []

    def poll(self):
        while True:
            try:
                self.messages.append(self.sock.recv(4096).decode())
            except (socket.timeout, BlockingIOError):
                return self.messages

    def wait_for(self, text, timeout=40):
        """The first message (after polling for up to timeout) that contains text, or None."""
        return wait_until(lambda: next((m for m in self.poll() if text in m), None), timeout=timeout)

    def close(self):
        self.sock.close()


class SilentResolver:
    """A name server on 127.0.0.1 that reads every query and never answers; it keeps the names asked."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.address = f"127.0.0.1:{self.sock.getsockname()[1]}"
        self.names = set()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                query = self.sock.recv(4096)
            except OSError:
                return
            labels, at = [], 12
            while at < len(query) and query[at]:
                labels.append(query[at + 1:at + 1 + query[at]].decode(errors="replace"))
                at += 1 + query[at]
            self.names.add(".".join(labels))

    def close(self):
        self.sock.close()


def connect_tunnel(port, target_port):
    """A CONNECT tunnel through the proxy port to 127.0.0.1:target_port, open and ready."""
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(f"CONNECT 127.0.0.1:{target_port} HTTP/1.1\r\nHost: 127.0.0.1:{target_port}\r\n\r\n".encode())
    reply = b""
    while len(reply) < len(CONNECTED):
        chunk = s.recv(len(CONNECTED) - len(reply))
        if not chunk:
            break
        reply += chunk
    assert reply == CONNECTED, reply + s.recv(4096)
    return s


def echoes(s, payload=b"ping"):
    s.sendall(payload)
    received = b""
    while len(received) < len(payload):
        chunk = s.recv(65536)
        if not chunk:
            break
        received += chunk
    return received == payload


def closed_by_peer(s, timeout):
    """Whether the peer ends the connection (end of stream or reset) within timeout."""
    s.settimeout(timeout)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class Stop(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.echo = Echo()

    def tearDown(self):
        self.echo.close()
        self.folder.cleanup()

    def start(self, grace, abstract=False, base=24000):
        notify = NotifyListener(self.folder.name, abstract)
        self.addCleanup(notify.close)
        program = Program(extra=["-stop_grace", str(grace)], env={"NOTIFY_SOCKET": notify.address})
        self.addCleanup(program.stop)
        ready = notify.wait_for("READY=1")
        self.assertIsNotNone(ready, program.stdout_lines)
        program.wait_ready()
        status, body, _ = program.get(f"/set_dynamic_ip?country=us&num=1&port={base}")
        self.assertEqual(status, 200)
        return program, notify, ports_of(body)[0]

    def test_sigterm_during_a_transfer_lets_it_finish_and_accepts_nothing_new(self):
        program, notify, port = self.start(grace=60)
        self.assertIsNotNone(notify.wait_for("STATUS=1 port bound, 0 tunnels open"))

        size = 100 * 1000 * 1000
        client = socket.create_connection(("127.0.0.1", port), timeout=60)
        client.sendall(f"GET http://127.0.0.1:{ORIGIN_PORT}/bytes/{size} HTTP/1.1\r\n"
                       f"Host: 127.0.0.1:{ORIGIN_PORT}\r\n\r\n".encode())
        received = b""
        while b"\r\n\r\n" not in received or len(received) < 1_000_000:
            chunk = client.recv(65536)
            self.assertTrue(chunk, "the transfer ended before the stop")
            received += chunk
        head, _, body = received.partition(b"\r\n\r\n")
        self.assertIn(b" 200 ", head.split(b"\r\n")[0])

        program.proc.send_signal(signal.SIGTERM)
        self.assertIsNotNone(notify.wait_for("STOPPING=1"))
        # From STOPPING=1 on nothing accepts: neither the port nor the control API.
        self.assertTrue(refused(port))
        self.assertTrue(refused(program.api_port))

        digest = hashlib.sha256(body)
        total = len(body)
        while True:
            chunk = client.recv(1 << 20)
            if not chunk:
                break
            digest.update(chunk)
            total += len(chunk)
        client.close()
        expected = hashlib.sha256(bytes(range(256)) * (size // 256) + bytes(range(size % 256))).hexdigest()
        self.assertEqual(total, size)
        self.assertEqual(digest.hexdigest(), expected)

        # The last tunnel has ended, so the process goes without waiting out the grace.
        self.assertEqual(program.proc.wait(timeout=50), 0, program.stderr_text())
        self.assertTrue(bindable(port))
        self.assertTrue(bindable(program.api_port))

    def test_tunnel_longer_than_the_grace_runs_on_then_is_cut(self):
        program, notify, port = self.start(grace=3, abstract=True, base=24100)
        tunnel = connect_tunnel(port, self.echo.port)
        self.assertTrue(echoes(tunnel))
        program.proc.send_signal(signal.SIGINT)
        self.assertIsNotNone(notify.wait_for("STOPPING=1"))
        self.assertTrue(echoes(tunnel, b"still there during the grace"))
        self.assertTrue(closed_by_peer(tunnel, timeout=30))
        tunnel.close()
        self.assertEqual(program.proc.wait(timeout=30), 0, program.stderr_text())
        self.assertTrue(bindable(port))

    def test_second_signal_ends_the_grace_at_once(self):
        program, notify, port = self.start(grace=600, base=24200)
        tunnel = connect_tunnel(port, self.echo.port)
        self.assertTrue(echoes(tunnel))
        program.proc.send_signal(signal.SIGTERM)
        self.assertIsNotNone(notify.wait_for("STOPPING=1"))
        self.assertTrue(echoes(tunnel))
        program.proc.send_signal(signal.SIGTERM)
        # Far within the grace of ten minutes.
        self.assertEqual(program.proc.wait(timeout=60), 0, program.stderr_text())
        self.assertTrue(closed_by_peer(tunnel, timeout=10))
        tunnel.close()

    def test_stop_with_node_lookups_pending_ends_within_the_grace(self):
        # The node names are asked of a server that never answers (the local build takes it from
        # TAMSIO_NAME_SERVERS); localhost still comes from /etc/hosts.
        resolver = SilentResolver()
        self.addCleanup(resolver.close)
        grace, deadline = 2, 4
        program = Program(extra=["-stop_grace", str(grace), "-opening_timeout", str(deadline)],
                          env={"TAMSIO_NAME_SERVERS": resolver.address})
        self.addCleanup(program.stop)
        program.wait_ready()
        node5_port = NODE5.rsplit(":", 1)[1]
        status, body, _ = program.get(f"/set_static_port?port=24300&ip=upstream:localhost:{node5_port},count:1")
        self.assertEqual(status, 200, body)
        by_name = ports_of(body)[0]
        # Its own fetch of the IP page goes through the port too, and waits on the lookup with the clients.
        status, body, _ = program.get("/set_static_port?port=24310&ip=upstream:node.silent.test:1080,count:1")
        self.assertEqual(status, 200, body)
        silent = ports_of(body)[0]

        # A node by name is looked up and dialled.
        tunnel = connect_tunnel(by_name, self.echo.port)
        self.assertTrue(echoes(tunnel))
        tunnel.close()

        def waiting_client():
            s = socket.create_connection(("127.0.0.1", silent), timeout=20)
            s.sendall(f"CONNECT 127.0.0.1:{self.echo.port} HTTP/1.1\r\n\r\n".encode())
            return s

        # With the name server silent, an opening ends at its deadline.
        first = waiting_client()
        started = time.monotonic()
        first.settimeout(deadline + 10)
        self.assertIn(b" 403 ", first.recv(4096).split(b"\n")[0])
        self.assertGreaterEqual(time.monotonic() - started, deadline - 0.5)
        first.close()
        self.assertIn("node.silent.test", resolver.names)

        clients = [waiting_client() for _ in range(40)]
        self.addCleanup(lambda: [c.close() for c in clients])
        # Taken off the accept queue with its request in the same read: its opening is at the lookup.
        self.assertTrue(wait_until(lambda: all(accepted(silent, c.getsockname()[1]) for c in clients)))
        for c in clients:
            c.setblocking(False)
            with self.assertRaises(BlockingIOError, msg="a client was answered before the stop"):
                c.recv(1)
        program.proc.send_signal(signal.SIGTERM)
        stopped = time.monotonic()
        # The grace, then a second at most for the cut: no lookup is waited for.
        self.assertEqual(program.proc.wait(timeout=grace + 1), 0, program.stderr_text())
        self.assertLess(time.monotonic() - stopped, grace + 1)
        for c in clients:
            self.assertTrue(closed_by_peer(c, timeout=5))

    def test_stop_while_the_service_has_not_answered_ends_the_start_up_quietly(self):
        # The local service holds this account's login without an answer for 30 s.
        def slow_logins():
            return [r for r in admin("/requests") if r["path"] == ACCOUNT_PATH and "slow%40tamsio.test" in r.get("body", "")]

        before = len(slow_logins())
        program = Program(email="slow@tamsio.test", pwd="x")
        self.addCleanup(program.stop)
        self.assertTrue(wait_until(lambda: len(slow_logins()) > before, timeout=20))
        program.proc.send_signal(signal.SIGTERM)
        self.assertEqual(program.proc.wait(timeout=20), 0, program.stderr_text())
        self.assertEqual(program.stdout_lines, [])
        self.assertTrue(bindable(program.api_port))

    def test_no_readiness_when_the_control_api_cannot_listen(self):
        with tempfile.TemporaryDirectory() as folder:
            notify = NotifyListener(folder)
            try:
                with socket.socket() as holder:
                    holder.bind(("127.0.0.1", 0))
                    holder.listen()
                    busy = holder.getsockname()[1]
                    status, out, _ = run_to_exit(["-email", DEMO_EMAIL, "-pwd", DEMO_PWD, "-api_port", str(busy)],
                                                 env={"NOTIFY_SOCKET": notify.address})
                self.assertEqual((status, out), (1, ""))
                self.assertEqual(notify.poll(), [])
            finally:
                notify.close()


class PasswordSources(unittest.TestCase):
    def test_sources_and_their_precedence(self):
        with tempfile.TemporaryDirectory() as folder:
            def file(name, text):
                path = os.path.join(folder, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", newline="") as f:
                    f.write(text)
                return path

            good = file("good", DEMO_PWD + "\n")
            crlf = file("crlf", DEMO_PWD + "\r\n")
            unterminated = file("unterminated", DEMO_PWD)
            wrong = file("wrong", "not-the-password\n")
            empty = file("empty", "")
            blank_first = file("blank-first", "\n" + DEMO_PWD + "\n")
            credentials = {name: os.path.dirname(file(f"cred-{name}/password", text))
                           for name, text in (("good", DEMO_PWD + "\n"), ("wrong", "nope\n"), ("empty", ""))}
            os.makedirs(os.path.join(folder, "cred-none"))
            credentials["none"] = os.path.join(folder, "cred-none")
            missing = os.path.join(folder, "missing")

            READY, PARAMETERS, REFUSED = "ready", "Startup parameter error", "Account or password error"
            cases = [
                # name, flags, CREDENTIALS_DIRECTORY, TAMSIOPROXY_PWD, outcome
                ("-pwd wins over a file", ["-pwd", DEMO_PWD, "-pwd_file", wrong], None, None, READY),
                ("-pwd wins over an unreadable file", ["-pwd", DEMO_PWD, "-pwd_file", missing], None, None, READY),
                ("a wrong -pwd is not replaced by the file", ["-pwd", "nope", "-pwd_file", good], None, None, REFUSED),
                ("file over credential and variable", ["-pwd_file", good], credentials["wrong"], "nope", READY),
                ("file with CRLF line end", ["-pwd_file", crlf], None, None, READY),
                ("file without line end", ["-pwd_file", unterminated], None, None, READY),
                ("credential over variable", [], credentials["good"], "nope", READY),
                ("no credential file: the variable", [], credentials["none"], DEMO_PWD, READY),
                ("variable alone", [], None, DEMO_PWD, READY),
                ("empty file", ["-pwd_file", empty], None, DEMO_PWD, PARAMETERS),
                ("empty first line", ["-pwd_file", blank_first], None, DEMO_PWD, PARAMETERS),
                ("missing file", ["-pwd_file", missing], None, DEMO_PWD, PARAMETERS),
                ("a folder as file", ["-pwd_file", folder], None, DEMO_PWD, PARAMETERS),
                ("empty credential", [], credentials["empty"], DEMO_PWD, PARAMETERS),
            ]
            for name, flags, credential_dir, variable, outcome in cases:
                env = {}
                if credential_dir is not None:
                    env["CREDENTIALS_DIRECTORY"] = credential_dir
                if variable is not None:
                    env["TAMSIOPROXY_PWD"] = variable
                with self.subTest(name):
                    if outcome == READY:
                        with Program(pwd=None, extra=flags, env=env) as program:
                            program.wait_ready()
                            self.assertEqual(program.stdout_lines[0], "TamsioProxy Successfully")
                        continue
                    status, out, err = run_to_exit(["-email", DEMO_EMAIL, "-api_port", str(free_port())] + flags,
                                                   env=env)
                    self.assertEqual((status, out), (1, outcome + "\n"))
                    for secret in (DEMO_PWD, "nope", "not-the-password"):
                        self.assertNotIn(secret, out + err)


class VersionAndUsage(unittest.TestCase):
    def test_version_and_the_new_flags_in_the_usage(self):
        status, out, _ = run_to_exit(["-version"])
        self.assertEqual(status, 0)
        self.assertRegex(out, r"^tamsioproxy \d+\.\d+(\.\d+)*( \(commit [0-9a-f]{7,40}(-dirty)?\))?\n$")
        status, out, err = run_to_exit(["-h"])
        self.assertEqual((status, out), (0, ""))
        for flag in ("-pwd_file string", "-stop_grace int", "-version"):
            self.assertIn(flag, err)
        status, out, err = run_to_exit(["-stop_grace", "-1"])
        self.assertEqual((status, out), (2, ""))


if __name__ == "__main__":
    unittest.main()
