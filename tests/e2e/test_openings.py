"""How a proxy port ends an opening, as real clients see it: a tunnel that cannot be made is answered
as a failure (never as made first), every refusal in the client's own protocol, the opening deadline
(short here) answered like a failed dial, and clients that leave at once let go at once."""
import os
import shutil
import socket
import subprocess
import time
import unittest

from harness import NODE6, Program, RawTarget, ThreadedServer, error_reply, ports_of, wait_until

OPENING_TIMEOUT = 1.5  # seconds; the program's -opening_timeout in this file
GREETING = bytes([5, 1, 0])


def socks_reply(code):
    return bytes([5, code, 0, 1, 0, 0, 0, 0, 0, 0])


def curl_full(*args, timeout=30):
    """curl with its error text: (exit status, stdout bytes, stderr text)."""
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    proc = subprocess.run(["curl", "-sS", "--max-time", str(timeout)] + list(args), capture_output=True,
                          timeout=timeout + 10, env=env)
    return proc.returncode, proc.stdout, proc.stderr.decode(errors="replace")


class SilentNode(ThreadedServer):
    """An upstream node that takes connections and never answers."""

    def __init__(self):
        self.conns = []
        super().__init__()

    def _one(self, conn):
        self.conns.append(conn)  # held open, never read from nor answered


def talk_timed(port, data, timeout=10):
    """Sends data, reads until the peer closes; gives (bytes received, seconds until the close)."""
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        received = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            received += chunk
    return received, time.monotonic() - started


class HonestOpenings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.silent = SilentNode()
        cls.program = Program(extra=["-opening_timeout", str(OPENING_TIMEOUT)]).__enter__()
        cls.program.wait_ready()
        get = cls.program.get
        cls.static = ports_of(get("/set_static_port?port=24100")[1])[0]
        cls.dynamic = ports_of(get("/set_dynamic_ip?country=de&num=1&port=24200")[1])[0]
        cls.hanging = ports_of(get(f"/set_static_port?port=24300&ip=upstream:127.0.0.1:{cls.silent.port}")[1])[0]
        cls.bound_at = time.monotonic()
        # a port nothing listens on, as a target whose port is closed
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            cls.closed_port = s.getsockname()[1]

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()
        cls.silent.close()

    def test_https_clients_report_the_proxys_refusal_not_a_tls_error(self):
        target = f"https://127.0.0.1:{self.closed_port}/"
        for kind, port in (("static", self.static), ("dynamic", self.dynamic)):
            with self.subTest(kind, client="curl through CONNECT"):
                status, _, err = curl_full("-x", f"http://127.0.0.1:{port}", target)
                self.assertEqual(status, 56, err)
                self.assertIn("CONNECT tunnel failed, response 403", err)
            with self.subTest(kind, client="curl through SOCKS5"):
                status, _, err = curl_full("--socks5-hostname", f"127.0.0.1:{port}", target)
                self.assertEqual(status, 97, err)  # CURLE_PROXY
                self.assertIn("SOCKS5", err)
                self.assertNotIn("SSL", err)

    @unittest.skipUnless(shutil.which("/usr/bin/python3"), "Debian's python3 (with python3-requests) is missing")
    def test_python_requests_raises_proxy_error(self):
        script = ("import requests, sys\n"
                  "try:\n"
                  "    requests.get(sys.argv[1], proxies={'https': sys.argv[2]}, timeout=20)\n"
                  "except requests.exceptions.ProxyError as e:\n"
                  "    print('ProxyError')\n"
                  "except Exception as e:\n"
                  "    print(type(e).__name__, e)\n")
        proc = subprocess.run(["/usr/bin/python3", "-c", script, f"https://127.0.0.1:{self.closed_port}/",
                               f"http://127.0.0.1:{self.static}"], capture_output=True, timeout=60,
                              env={k: v for k, v in os.environ.items() if "proxy" not in k.lower()})
        self.assertEqual(proc.stdout.decode().strip(), "ProxyError", proc.stderr.decode())

    def test_node_that_never_answers_is_answered_at_the_deadline(self):
        cases = [
            ("CONNECT", b"CONNECT 127.0.0.1:80 HTTP/1.1\r\n\r\n",
             error_reply(f"NET:ERROR:socks connect tcp 127.0.0.1:{self.silent.port}->127.0.0.1:80: "
                         "context deadline exceeded")),
            ("plain", b"GET http://127.0.0.1/ HTTP/1.1\r\n\r\n",
             error_reply(f"NET:ERROR:socks connect tcp 127.0.0.1:{self.silent.port}->127.0.0.1:80: "
                         "context deadline exceeded")),
            ("SOCKS5", GREETING + bytes([5, 1, 0, 1, 127, 0, 0, 1, 0, 80]), bytes([5, 0]) + socks_reply(6)),
        ]
        for name, request, expected in cases:
            with self.subTest(name):
                received, took = talk_timed(self.hanging, request)
                self.assertEqual(received, expected)
                self.assertGreaterEqual(took, OPENING_TIMEOUT - 0.1)

    def test_head_that_never_ends_is_answered_at_the_deadline(self):
        received, took = talk_timed(self.static, b"GET http://127.0.0.1/ HTTP/1.1\r\nHost: x\r\n")
        self.assertEqual(received, error_reply("http.NewHTTPRequest:http decoder read err:i/o timeout"))
        self.assertGreaterEqual(took, OPENING_TIMEOUT - 0.1)

    def test_greeting_that_never_ends_is_closed_without_an_http_answer(self):
        # Its first byte said SOCKS5: no SOCKS5 message answers half a greeting, and HTTP text is none.
        for name, first in (("lone 05", bytes([5])), ("one of two methods", bytes([5, 2, 0])),
                            ("254 of 255 methods", bytes([5, 255]) + bytes(254))):
            with self.subTest(name):
                received, took = talk_timed(self.static, first)
                self.assertEqual(received, b"")
                self.assertGreaterEqual(took, OPENING_TIMEOUT - 0.1)
        # A stall that no protocol explains still gets the text.
        received, _ = talk_timed(self.static, b"GE")
        self.assertEqual(received, error_reply("Unsupported protocol"))

    def test_client_that_leaves_without_a_byte_is_let_go_at_once(self):
        # port scanners and health checks: connect, then close or half-close
        with socket.create_connection(("127.0.0.1", self.static), timeout=5) as s:
            s.shutdown(socket.SHUT_WR)
            started = time.monotonic()
            self.assertEqual(s.recv(1), b"")
            self.assertLess(time.monotonic() - started, OPENING_TIMEOUT)

        def descriptors():
            return len(os.listdir(f"/proc/{self.program.proc.pid}/fd"))

        # The deduction fetches that binding started (one waits out the silent node's deadline) hold
        # descriptors for a moment: count once they are done.
        time.sleep(max(0.0, self.bound_at + OPENING_TIMEOUT + 0.5 - time.monotonic()))
        before = descriptors()
        for _ in range(200):
            socket.create_connection(("127.0.0.1", self.static), timeout=5).close()
        self.assertTrue(wait_until(lambda: descriptors() <= before, timeout=OPENING_TIMEOUT / 2),
                        f"{descriptors()} descriptors, {before} before")

    def test_method_that_only_starts_with_connect_is_a_plain_request(self):
        # a page's fetch() may send any method word: a raw tunnel must never follow from one
        for method in (b"CONNECTX", b"CONNECTION"):
            with self.subTest(method.decode()):
                request = method + b" /x HTTP/1.1\r\nHost: 127.0.0.1:22\r\nOrigin: http://evil.example\r\n\r\n"
                received, _ = talk_timed(self.static, request)
                self.assertEqual(received, error_reply(
                    "Requests from web pages are refused: a proxy client sends an absolute URL"))

    def test_target_sees_the_urls_host_and_crlf_line_ends(self):
        target = RawTarget()
        try:
            cases = [
                ("Host of another site", f"GET http://127.0.0.1:{target.port}/a HTTP/1.1\r\nHost: other.example\r\n"
                                         "Accept: */*\r\n\r\n"),
                ("no Host", f"GET http://127.0.0.1:{target.port}/a HTTP/1.1\r\nAccept: */*\r\n\r\n"),
                ("bare LF", f"GET http://127.0.0.1:{target.port}/a HTTP/1.1\nHost: 127.0.0.1:{target.port}\n"
                            "Accept: */*\n\n"),
            ]
            for name, head in cases:
                with self.subTest(name):
                    target.received.clear()
                    received, _ = talk_timed(self.static, head.encode())
                    self.assertEqual(received, RawTarget.REPLY)
                    got = wait_until(lambda: target.received, timeout=5)
                    lines = got[0].split(b"\r\n\r\n")[0].split(b"\r\n")
                    self.assertEqual(lines[0], b"GET /a HTTP/1.1")
                    self.assertIn(f"Host: 127.0.0.1:{target.port}".encode(), lines)
                    self.assertEqual([line for line in lines if line.lower().startswith(b"host:")],
                                     [f"Host: 127.0.0.1:{target.port}".encode()])
                    self.assertNotIn(b"\n", b"".join(lines))  # every line ended in CRLF
        finally:
            target.close()


if __name__ == "__main__":
    unittest.main()
