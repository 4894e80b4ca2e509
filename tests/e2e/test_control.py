"""The control API's own rules on the real binary: only local programs are served, queries as
callers write them reach the handlers, head sizes and unreadable requests, HEAD replies, time limits,
and the API still answering when the proxy ports have used up every descriptor."""
import os
import resource
import socket
import time
import unittest
import urllib.parse

from harness import ORIGIN, Program, admin, curl, entry_ip, exit_page, ports_of, wait_until


def requests_to(path):
    return [r for r in admin("/requests") if r["path"] == path]


def form(entry):
    return dict(urllib.parse.parse_qsl(entry["body"], keep_blank_values=True))


def fetch_through(port):
    return curl("-x", f"http://127.0.0.1:{port}", ORIGIN + "/")


def request(target, headers, method="GET", version="1.1"):
    """The bytes of one request head; target and headers as text (UTF-8 on the wire)."""
    lines = [f"{method} {target} HTTP/{version}"] + list(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def exchange(port, data, timeout=10):
    """Sends data to 127.0.0.1:port and reads until the server closes; gives every byte received.
    Fails when the server has not closed within timeout seconds."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        received = b""
        while chunk := s.recv(65536):
            received += chunk
        return received


def status_and_body(reply):
    """(status, body) of one reply; (None, b"") when the server closed without answering."""
    if not reply:
        return None, b""
    head, _, body = reply.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), body


class LocalOnly(unittest.TestCase):
    def test_requests_from_web_pages_are_refused_and_change_nothing(self):
        with Program() as program:
            program.wait_ready()
            api = program.api_port
            local = f"Host: 127.0.0.1:{api}"
            bound = ports_of(program.get("/set_static_port?port=26000")[1])
            self.assertEqual(len(bound), 3)
            admin("/reset", method="POST")
            refused = {
                "Origin of a site": ("1.1", [local, "Origin: https://attacker.example"]),
                "Origin null": ("1.1", [local, "Origin: null"]),
                "cross-site": ("1.1", [local, "Sec-Fetch-Site: cross-site"]),
                "same-site": ("1.1", [local, "Sec-Fetch-Site: same-site"]),
                "rebound name": ("1.1", [f"Host: attacker.example:{api}"]),
                "no Host": ("1.1", []),
                "no Host, HTTP/1.0": ("1.0", []),
            }
            for name, (version, headers) in refused.items():
                for target in ("/port_free", "/set_static_port?port=26100"):
                    with self.subTest(name, target=target):
                        reply = exchange(api, request(target, headers + ["Connection: close"], version=version))
                        self.assertEqual(status_and_body(reply), (403, b""))
            # nothing freed, nothing bound, the service not asked
            for n, port in enumerate(bound, 1):
                self.assertEqual(fetch_through(port), (0, exit_page(entry_ip("static", n))))
            self.assertEqual(requests_to("/api/user_static_by_user_name"), [])
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", 26100), timeout=2).close()

            for host in (f"localhost:{api}", f"LocalHost:{api}", f"[::1]:{api}", f"127.0.0.1:{api}"):
                with self.subTest(host=host):
                    reply = exchange(api, request("/port_free?port=1", [f"Host: {host}", "Connection: close"]))
                    self.assertEqual(status_and_body(reply), (200, b"Success"))


# The control API's request time limit for RequestEdges: short, so that no test waits 30 s.
API_TIMEOUT = 2


class RequestEdges(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.program = Program(extra=["-api_timeout", str(API_TIMEOUT)]).__enter__()
        cls.program.wait_ready()
        cls.host = f"Host: 127.0.0.1:{cls.program.api_port}"

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()

    def call(self, target, *headers, method="GET"):
        reply = exchange(self.program.api_port, request(target, [self.host, *headers, "Connection: close"], method))
        return status_and_body(reply)

    def test_raw_bytes_and_stray_percent_signs_reach_the_handler(self):
        admin("/reset", method="POST")
        self.assertEqual(self.call("/set_dynamic_ip?country=de&port=26200&city=Zürich&isp=a|b{\"c\"}&zip=50%zz"),
                         (200, b"127.0.0.1:26200\r\n"))
        sent = form(requests_to("/api/get_line_list")[-1])
        self.assertEqual((sent["city"], sent["isp"], sent["postal"]), ("Zürich", "a|b{\"c\"}", "50%zz"))
        # the same as users type it into curl
        status, body = curl(f"http://127.0.0.1:{self.program.api_port}/set_dynamic_ip?port=26210&city=Zürich&isp=x|y")
        self.assertEqual((status, body), (0, b"127.0.0.1:26210\r\n"))
        sent = form(requests_to("/api/get_line_list")[-1])
        self.assertEqual((sent["city"], sent["isp"]), ("Zürich", "x|y"))

    def test_head_sizes_and_requests_that_cannot_be_read(self):
        api = self.program.api_port
        fill = "X-Fill: " + "a" * 1000
        cases = [
            ("20 KiB head", request("/port_free?port=1", [self.host, *[fill] * 20, "Connection: close"]),
             200, b"Success"),
            ("60 KiB head", request("/port_free?port=1", [self.host, *[fill] * 60, "Connection: close"]),
             200, b"Success"),
            ("70 KiB head", request("/port_free?port=1", [self.host, *[fill] * 70]), 431, b""),
            ("70 KiB target", request("/port_free?port=" + "1" * 70 * 1024, [self.host]), 431, b""),
            ("body over 64 KiB", request("/port_free", [self.host, "Content-Length: 100000"]), 413, b""),
            ("bad method", b"G(T /port_free HTTP/1.1\r\n\r\n", 400, b""),
            ("not HTTP", b"GET /port_free FTP/1.1\r\n\r\n", 400, b""),
            ("control byte in the target", b"GET /port\x01free HTTP/1.1\r\n\r\n", 400, b""),
            ("space in a field name", request("/port_free", [self.host, "Bad Name: x"]), 400, b""),
            ("two lengths", request("/port_free", [self.host, "Content-Length: 1", "Content-Length: 2"]), 400, b""),
        ]
        for name, data, status, body in cases:
            with self.subTest(name):
                self.assertEqual(status_and_body(exchange(api, data)), (status, body))

    def test_head_reply_carries_no_body(self):
        # HEAD then GET on one connection: a body after the HEAD reply would be read as the next reply
        data = (request("/port_free", [self.host], method="HEAD")
                + request("/port_free?port=1", [self.host, "Connection: close"]))
        reply = exchange(self.program.api_port, data)
        head, _, rest = reply.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 404 "), head)
        self.assertIn(b"Content-Length: 18", head)
        self.assertTrue(rest.startswith(b"HTTP/1.1 200 "), rest)
        self.assertEqual(status_and_body(rest), (200, b"Success"))

    def test_connections_without_a_request_are_closed(self):
        api = self.program.api_port
        silent = socket.create_connection(("127.0.0.1", api))
        partial = socket.create_connection(("127.0.0.1", api))
        partial.sendall(f"GET /port_free HTTP/1.1\r\n{self.host}\r\n".encode())
        idle = socket.create_connection(("127.0.0.1", api))
        idle.sendall(request("/port_free?port=1", [self.host]))
        # the server lets API_TIMEOUT pass; each must be closed well within API_TIMEOUT + 10
        deadline = time.monotonic() + API_TIMEOUT + 10
        cases = [("silent", silent, (None, b"")), ("partial head", partial, (None, b"")),
                 ("idle after a reply", idle, (200, b"Success"))]
        for name, sock, reply in cases:
            with self.subTest(name), sock:
                data = b""
                try:
                    while True:
                        sock.settimeout(max(0.1, deadline - time.monotonic()))
                        chunk = sock.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                except socket.timeout:
                    self.fail(f"{name}: still open after {API_TIMEOUT + 10} s")
                self.assertEqual(status_and_body(data), reply)


class OutOfDescriptors(unittest.TestCase):
    # Room for binding (which keeps 64 descriptors in reserve) and a few ports, then filled up by
    # proxy clients.
    LIMIT = 192

    def test_control_api_answers_when_proxy_clients_hold_every_descriptor(self):
        if os.geteuid() != 0:
            self.skipTest("counting another process's descriptors needs root")
        if os.environ.get("TAMSIO_SANITIZER") == "address":
            # UBSan checks an object's type by probing its memory through a pipe; with no descriptor
            # left it cannot make one and reports valid objects as invalid, ending the process.
            self.skipTest("UBSan's type check needs a free descriptor")

        def lower_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (self.LIMIT, self.LIMIT))

        with Program(preexec_fn=lower_limit) as program:
            program.wait_ready()
            admin("/reset", method="POST")
            bound = ports_of(program.get("/set_static_port?port=26300")[1])
            self.assertEqual(len(bound), 3)
            # the deduction fetches use descriptors for a moment; let them end first
            wait_until(lambda: len(admin("/ipinfo-log")) >= 3, timeout=20)
            descriptors = f"/proc/{program.proc.pid}/fd"
            clients = []
            try:
                for _ in range(self.LIMIT + 16):
                    clients.append(socket.create_connection(("127.0.0.1", bound[0]), timeout=5))
                self.assertTrue(wait_until(lambda: len(os.listdir(descriptors)) >= self.LIMIT, timeout=10))
                # twice: the reserve is taken again after the first call
                for _ in range(2):
                    self.assertEqual(program.get("/port_free?port=1", timeout=10)[:2], (200, "Success"))
            finally:
                for client in clients:
                    client.close()
            self.assertTrue(wait_until(lambda: fetch_through(bound[1])[1] == exit_page(entry_ip("static", 2)), timeout=20))


if __name__ == "__main__":
    unittest.main()
