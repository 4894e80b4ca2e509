"""The front door of a proxy port: how the first bytes of a connection are read and told apart, and
what a target receives after them. Real clients (curl and raw sockets) talk to the real binary; the
targets are servers of this file on 127.0.0.1, reached through the local service's upstream nodes.

A plain HTTP request reaches its target with the head rewritten once: the request line in origin
form, "Connection: close" (or "Connection: Upgrade" for a protocol switch) right after it, the
client's other header lines in order without the connection-scoped ones and Proxy-Authorization,
and then the blank line and the body exactly as sent."""
import base64
import hashlib
import http.server
import os
import socket
import struct
import tempfile
import threading
import time
import unittest

from harness import Program, ThreadedServer, curl, error_reply, ports_of, recv_head, wait_until

CONNECTED = b"HTTP/1.1 200 Connection established\r\n\r\n"
SOCKS_OK = bytes([5, 0, 0, 1, 0, 0, 0, 0, 0, 0])
GREETING = bytes([5, 1, 0])
PAYLOAD = b"SSH-2.0-test\r\n"
TOO_LARGE = error_reply("http.NewHTTPRequest:request head larger than 65536 bytes")
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def exchange(port, chunks, pause=0.15, timeout=10):
    """Sends each chunk as its own burst, then reads until the peer closes. Gives (bytes received,
    whether the peer closed). A peer that stops reading and resets the connection counts as closed."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            for i, chunk in enumerate(chunks):
                if i:
                    time.sleep(pause)
                s.sendall(chunk)
        except OSError:
            pass
        received = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                data = s.recv(65536)
            except socket.timeout:
                return received, False
            except ConnectionResetError:
                return received, True
            if not data:
                return received, True
            received += data
        return received, False


def http_request_complete(data):
    """True once data holds a whole head and the Content-Length bytes behind it."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return False
    length = 0
    for line in data[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or b"0")
    return len(data) >= end + 4 + length


class Recorder(ThreadedServer):
    """A target that records every byte of each connection. Once `complete` holds for what has come
    in, it answers with REPLY and ends its sending side; it goes on recording until the proxy ends
    the connection (or a deadline passes), so bytes a proxy adds behind a request are seen too."""

    REPLY = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"

    def __init__(self, complete):
        self.complete = complete
        self.received = []
        super().__init__()

    def _one(self, conn):
        data = b""
        answered = False
        conn.settimeout(1)
        deadline = time.monotonic() + 15
        with conn:
            while time.monotonic() < deadline:
                try:
                    chunk = conn.recv(65536)
                except socket.timeout:
                    continue
                except OSError:
                    break
                if not chunk:
                    break
                data += chunk
                if not answered and self.complete(data):
                    answered = True
                    try:
                        conn.sendall(self.REPLY)
                        conn.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
            self.received.append(data)

    def take(self):
        """The recorded connections, once there is one."""
        return wait_until(lambda: self.received, timeout=20)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()


class HashingOrigin(http.server.BaseHTTPRequestHandler):
    """Answers any POST or PUT with the hex sha256 of the body it read (Content-Length or chunked).
    As an HTTP/1.1 server it answers Expect: 100-continue by itself."""

    protocol_version = "HTTP/1.1"

    def do_POST(self):
        digest = hashlib.sha256()
        try:
            if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
                while True:
                    size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                    if size == 0:
                        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                            pass
                        break
                    self._take(digest, size)
                    if self.rfile.readline() != b"\r\n":
                        raise ValueError("chunk without its line end")
            else:
                self._take(digest, int(self.headers.get("Content-Length", "0")))
            status, body = 200, digest.hexdigest().encode()
        except ValueError as e:
            status, body = 400, str(e).encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    do_PUT = do_POST

    def _take(self, digest, size):
        while size:
            piece = self.rfile.read(min(size, 1 << 20))
            if not piece:
                raise ValueError("body cut short")
            digest.update(piece)
            size -= len(piece)

    def log_message(self, *args):
        pass


class WebSocketEcho(ThreadedServer):
    """A WebSocket server that echoes each data frame. Every connection's head is recorded; bytes
    that do not open a valid client frame are a protocol error: they are recorded as stray, and the
    server closes with status 1002."""

    def __init__(self):
        self.heads = []
        self.stray = []
        super().__init__(backlog=8)

    def _one(self, conn):
        conn.settimeout(10)
        with conn:
            try:
                data = recv_head(conn)
                if data is None:
                    return
                head, _, rest = data.partition(b"\r\n\r\n")
                self.heads.append(head + b"\r\n\r\n")
                key = next(line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
                           if line.lower().startswith(b"sec-websocket-key:"))
                accept = base64.b64encode(hashlib.sha1(key + WS_GUID).digest())
                conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
                self._frames(conn, rest)
            except (OSError, StopIteration):
                pass

    def _frames(self, conn, buf):
        def need(n):
            nonlocal buf
            while len(buf) < n:
                chunk = conn.recv(65536)
                if not chunk:
                    raise OSError("closed")
                buf += chunk

        while True:
            need(2)
            first, second = buf[0], buf[1]
            if first & 0x70 or (first & 0x0F) not in (0, 1, 2, 8, 9, 10) or not second & 0x80:
                self.stray.append(bytes(buf))
                conn.sendall(bytes([0x88, 2]) + struct.pack(">H", 1002))
                return
            length, at = second & 0x7F, 2
            if length == 126:
                need(4)
                length, at = struct.unpack(">H", buf[2:4])[0], 4
            elif length == 127:
                need(10)
                length, at = struct.unpack(">Q", buf[2:10])[0], 10
            need(at + 4 + length)
            mask = buf[at:at + 4]
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(buf[at + 4:at + 4 + length]))
            buf = buf[at + 4 + length:]
            conn.sendall(ws_frame(first & 0x0F, payload))
            if first & 0x0F == 8:
                return



def ws_frame(opcode, payload, mask=None):
    """One final frame; masked with the 4 bytes of mask when given."""
    n = len(payload)
    bit = 0x80 if mask else 0
    if n < 126:
        head = bytes([0x80 | opcode, bit | n])
    elif n < 65536:
        head = bytes([0x80 | opcode, bit | 126]) + struct.pack(">H", n)
    else:
        head = bytes([0x80 | opcode, bit | 127]) + struct.pack(">Q", n)
    if not mask:
        return head + payload
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def read_ws_frame(sock):
    def exact(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise AssertionError(f"closed inside a frame after {data!r}")
            data += chunk
        return data

    first, second = exact(2)
    length = second & 0x7F
    if length == 126:
        length = struct.unpack(">H", exact(2))[0]
    elif length == 127:
        length = struct.unpack(">Q", exact(8))[0]
    return first, bool(second & 0x80), exact(length)


def socks_request(host, port, by_name=False):
    """A SOCKS5 CONNECT request, the host as an IPv4 address or as a name."""
    if by_name:
        return bytes([5, 1, 0, 3, len(host)]) + host.encode() + struct.pack(">H", port)
    return bytes([5, 1, 0, 1]) + socket.inet_aton(host) + struct.pack(">H", port)


class RecordingNode(ThreadedServer):
    """An upstream SOCKS5 node (any user name and password) that records the domain name of each
    request it is sent, as bytes, and refuses it (reply 01)."""

    def __init__(self):
        self.names = []
        super().__init__()

    def _one(self, conn):
        def exact(n):
            data = b""
            while len(data) < n:
                chunk = conn.recv(n - len(data))
                if not chunk:
                    raise OSError("closed")
                data += chunk
            return data

        conn.settimeout(5)
        with conn:
            try:
                methods = exact(exact(2)[1])
                if 2 in methods:
                    conn.sendall(bytes([5, 2]))
                    exact(exact(2)[1])
                    exact(exact(1)[0])
                    conn.sendall(bytes([1, 0]))
                else:
                    conn.sendall(bytes([5, 0]))
                kind = exact(4)[3]
                host = exact({1: 4, 4: 16}.get(kind, 0) or exact(1)[0])
                exact(2)
                if kind == 3:
                    self.names.append(host)
                conn.sendall(bytes([5, 1, 0, 1, 0, 0, 0, 0, 0, 0]))
            except OSError:
                pass


class FrontDoor(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = RecordingNode()
        cls.program = Program().__enter__()
        cls.program.wait_ready()
        cls.port = ports_of(cls.program.get("/set_static_port?port=23800")[1])[0]
        cls.recorded = ports_of(cls.program.get(f"/set_static_port?port=23810&ip=upstream:127.0.0.1:{cls.node.port}")[1])[0]

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()
        cls.node.close()

    def test_refused_at_the_door_in_the_clients_protocol_without_reaching_the_node(self):
        no_methods = bytes([5, 0])
        socks_refused = bytes([5, 0]) + bytes([5, 1, 0, 1, 0, 0, 0, 0, 0, 0])
        bad_connect = error_reply('http.NewHTTPRequest:parse "h\x01:80": invalid URL (invalid control character)')
        cases = [  # name, chunks, reply
            ("SOCKS5 greeting offering no method", [no_methods], bytes([5, 0xFF])),
            ("SOCKS5 greeting offering no method, request behind",
             [no_methods + socks_request("127.0.0.1", 80)], bytes([5, 0xFF])),
            ("SOCKS5 greeting offering no method, a byte at a time", [no_methods[:1], no_methods[1:]],
             bytes([5, 0xFF])),
            ("SOCKS5 name with a line feed", [GREETING, socks_request("a\nb.example", 80, by_name=True)],
             socks_refused),
            ("SOCKS5 name with a NUL", [GREETING + socks_request("example.com\0", 443, by_name=True)],
             socks_refused),
            ("CONNECT authority with a control character", [b"CONNECT h\x01:80 HTTP/1.1\r\n\r\n"], bad_connect),
            ("CONNECT authority with a control character, cut", [b"CONNECT h\x01", b":80 HTTP/1.1\r\n\r\n"],
             bad_connect),
        ]
        for name, chunks, expected in cases:
            with self.subTest(name):
                self.assertEqual(exchange(self.recorded, chunks), (expected, True))
        # The same port does send the node a request it may send on (its name unlike any above).
        reply, closed = exchange(self.recorded, [b"CONNECT sent.example:80 HTTP/1.1\r\n\r\n"])
        self.assertTrue(reply.startswith(error_reply("NET:ERROR:")), reply)
        self.assertTrue(closed)
        self.assertIn(b"sent.example", self.node.names)
        self.assertEqual([n for n in self.node.names if any(c < 0x20 or c == 0x7F for c in n)], [])

    def test_target_receives_the_head_rewritten_once_and_the_body_as_sent(self):
        host = "Host: 127.0.0.1:{P}\r\n"
        auth = "Proxy-Authorization: Basic dTpw\r\n"
        close = "Connection: close\r\n"
        url = "http://127.0.0.1:{P}"
        cases = [
            ("absolute GET with path and query",
             [f"GET {url}/a/b?c=1 HTTP/1.1\r\n{host}{auth}Proxy-Connection: keep-alive\r\nAccept: */*\r\n\r\n"],
             f"GET /a/b?c=1 HTTP/1.1\r\n{close}{host}Accept: */*\r\n\r\n"),
            ("URL without a path", [f"GET {url} HTTP/1.1\r\n{host}\r\n"], f"GET / HTTP/1.1\r\n{close}{host}\r\n"),
            ("URL with a query but no path", [f"GET {url}?next=/a HTTP/1.1\r\n{host}\r\n"],
             f"GET /?next=/a HTTP/1.1\r\n{close}{host}\r\n"),
            # the URL names the host, so the origin hears of it even from an HTTP/1.0 client that sent no Host
            ("HTTP/1.0 without Host", [f"GET {url}/x HTTP/1.0\r\n\r\n"], f"GET /x HTTP/1.0\r\n{close}{host}\r\n"),
            ("https URL sent as a plain request keeps its absolute target",
             [f"GET https://127.0.0.1:{{P}}/s HTTP/1.1\r\n{host}{auth}\r\n"],
             f"GET https://127.0.0.1:{{P}}/s HTTP/1.1\r\n{close}{host}\r\n"),
            ("origin form", [f"GET /a HTTP/1.1\r\n{host}{auth}Accept: */*\r\n\r\n"],
             f"GET /a HTTP/1.1\r\n{close}{host}Accept: */*\r\n\r\n"),
            ("POST with its body in the head's burst",
             [f"POST {url}/p HTTP/1.1\r\n{host}{auth}Content-Length: 5\r\n\r\nhello"],
             f"POST /p HTTP/1.1\r\n{close}{host}Content-Length: 5\r\n\r\nhello"),
            ("body arriving in two bursts",
             [f"POST {url}/p HTTP/1.1\r\n{host}Content-Length: 10\r\n\r\n12345", "67890"],
             f"POST /p HTTP/1.1\r\n{close}{host}Content-Length: 10\r\n\r\n1234567890"),
            ("first burst of two bytes", ["GE", f"T {url}/g HTTP/1.1\r\n{host}\r\n"],
             f"GET /g HTTP/1.1\r\n{close}{host}\r\n"),
            ("head arriving in two bursts", [f"GET {url}/h HTTP/1.1\r\n{host}", "Accept: */*\r\n\r\n"],
             f"GET /h HTTP/1.1\r\n{close}{host}Accept: */*\r\n\r\n"),
            ("6 KB cookie", [f"GET {url}/c HTTP/1.1\r\n{host}Cookie: {'k=v; ' * 1200}end\r\n{auth}\r\n"],
             f"GET /c HTTP/1.1\r\n{close}{host}Cookie: {'k=v; ' * 1200}end\r\n\r\n"),
            ("headers named in Connection and Keep-Alive",
             [f"GET {url}/k HTTP/1.1\r\n{host}Connection: keep-alive, X-Trace\r\nKeep-Alive: timeout=5\r\n"
              "X-Trace: 1\r\nX-Keep: 2\r\n\r\n"],
             f"GET /k HTTP/1.1\r\n{close}{host}X-Keep: 2\r\n\r\n"),
            ("protocol switch", [f"GET {url}/u HTTP/1.1\r\n{host}Connection: Upgrade\r\nUpgrade: h2c\r\n\r\n"],
             f"GET /u HTTP/1.1\r\nConnection: Upgrade\r\n{host}Upgrade: h2c\r\n\r\n"),
            ("upgrade token without an Upgrade header", [f"GET {url}/n HTTP/1.1\r\n{host}Connection: upgrade\r\n\r\n"],
             f"GET /n HTTP/1.1\r\n{close}{host}\r\n"),
        ]
        for method, body in (("PUT", "abc"), ("DELETE", ""), ("HEAD", ""), ("PATCH", "xy")):
            cases.append((f"absolute {method}",
                          [f"{method} {url}/r/1?v=2 HTTP/1.1\r\n{host}proxy-authorization: Basic dTpw\r\n"
                           f"Content-Length: {len(body)}\r\n\r\n{body}"],
                          f"{method} /r/1?v=2 HTTP/1.1\r\n{close}{host}Content-Length: {len(body)}\r\n\r\n{body}"))
        # Targets as browsers and curl send them: bytes outside the URL grammar and malformed escapes
        # pass unchanged.
        for target in ("/a|b", "/{x}", "/^", '/"q"', "/<t>", "/`", "/\u00fc", "/%zz", "/%", "/p?q=a|b{c}&d=%"):
            cases.append((f"target {target}", [f"GET {url}{target} HTTP/1.1\r\n{host}{auth}\r\n"],
                          f"GET {target} HTTP/1.1\r\n{close}{host}\r\n"))

        for name, chunks, expected in cases:
            with self.subTest(name), Recorder(http_request_complete) as target:
                port = str(target.port)
                reply, _ = exchange(self.port, [c.replace("{P}", port).encode() for c in chunks])
                self.assertEqual(reply, Recorder.REPLY)
                self.assertEqual(target.take(), [expected.replace("{P}", port).encode()])

    def test_refused_targets(self):
        cases = [
            ("URL without a host", b"GET http://:80/ HTTP/1.1\r\nHost: :80\r\n\r\n"),
            ("origin form without Host", b"GET /a HTTP/1.1\r\nAccept: */*\r\n\r\n"),
            ("port out of range", b"GET http://127.0.0.1:99999/ HTTP/1.1\r\nHost: 127.0.0.1:99999\r\n\r\n"),
            ("port not a number", b"GET http://127.0.0.1:8x/ HTTP/1.1\r\nHost: 127.0.0.1:8x\r\n\r\n"),
        ]
        for name, head in cases:
            with self.subTest(name):
                reply, closed = exchange(self.port, [head])
                self.assertTrue(reply.startswith(error_reply("http.NewHTTPRequest:")), reply)
                self.assertTrue(closed)

    def test_head_over_64_kib_without_end_is_refused(self):
        with Recorder(http_request_complete) as target:
            head = b"GET http://127.0.0.1:%d/ HTTP/1.1\r\n" % target.port
            while len(head) <= 65536 + 4096:
                head += b"X-Filler: " + b"f" * 1000 + b"\r\n"
            self.assertEqual(exchange(self.port, [head]), (TOO_LARGE, True))

    def test_tunnels_carry_exactly_the_bytes_behind_the_handshake(self):
        def connect(port):
            return b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n" % port

        def by_address(port):
            return socks_request("127.0.0.1", port)

        def by_name(port):
            return socks_request("127.0.0.1", port, by_name=True)

        connected = CONNECTED + Recorder.REPLY
        socks_reply = bytes([5, 0]) + SOCKS_OK + Recorder.REPLY
        cases = [  # name, the chunks for a target port, the reply
            ("CONNECT head in two pieces", lambda p: [connect(p), b"\r\n", PAYLOAD], connected),
            ("CONNECT head with early data", lambda p: [connect(p) + b"Host: x\r\n\r\n" + PAYLOAD], connected),
            ("CONNECT cut inside the method", lambda p: [connect(p)[:4], connect(p)[4:] + b"\r\n", PAYLOAD],
             connected),
            ("SOCKS5 greeting, request and data in one write", lambda p: [GREETING + by_name(p) + PAYLOAD],
             socks_reply),
            ("SOCKS5 request and data in one write", lambda p: [GREETING, by_address(p) + PAYLOAD], socks_reply),
            ("SOCKS5 request as 4 then 6 bytes",
             lambda p: [GREETING, by_address(p)[:4], by_address(p)[4:], PAYLOAD], socks_reply),
            ("SOCKS5 greeting as 1 then 2 bytes", lambda p: [GREETING[:1], GREETING[1:], by_name(p), PAYLOAD],
             socks_reply),
            ("SOCKS5 greeting as 2 then 1 bytes", lambda p: [GREETING[:2], GREETING[2:], by_address(p), PAYLOAD],
             socks_reply),
        ]
        for name, chunks, expected in cases:
            with self.subTest(name), Recorder(lambda data: len(data) >= len(PAYLOAD)) as target:
                self.assertEqual(exchange(self.port, chunks(target.port))[0], expected)
                self.assertEqual(target.take(), [PAYLOAD])

    def test_uploads_arrive_byte_exact(self):
        origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), HashingOrigin)
        threading.Thread(target=origin.serve_forever, daemon=True).start()
        url = f"http://127.0.0.1:{origin.server_address[1]}/upload"
        cases = [
            ("50 MB POST, curl asks for 100-continue", 50 * 1024 * 1024, ["--data-binary", "@{f}"]),
            ("1 MB POST behind the head", 1024 * 1024, ["--data-binary", "@{f}", "-H", "Expect:"]),
            ("chunked PUT", 3 * 1024 * 1024, ["-T", "{f}", "-H", "Transfer-Encoding: chunked"]),
            ("chunked POST", 3 * 1024 * 1024, ["--data-binary", "@{f}", "-H", "Transfer-Encoding: chunked"]),
            ("small POST asking for 100-continue", 100 * 1000,
             ["--data-binary", "@{f}", "-H", "Expect: 100-continue"]),
        ]
        try:
            for name, size, args in cases:
                with self.subTest(name), tempfile.NamedTemporaryFile() as f:
                    body = os.urandom(size)
                    f.write(body)
                    f.flush()
                    args = [a.replace("{f}", f.name) for a in args]
                    status, reply = curl("-x", f"http://127.0.0.1:{self.port}", *args, url, timeout=120)
                    self.assertEqual((status, reply.decode()), (0, hashlib.sha256(body).hexdigest()))
        finally:
            origin.shutdown()
            origin.server_close()

    def test_websocket_through_the_plain_proxy(self):
        server = WebSocketEcho()
        key = base64.b64encode(os.urandom(16))
        head = (b"GET http://127.0.0.1:%d/ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                b"Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                % (server.port, server.port, key))
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                s.sendall(head)
                reply = b""
                while b"\r\n\r\n" not in reply:
                    chunk = s.recv(1)
                    self.assertTrue(chunk, reply)
                    reply += chunk
                accept = base64.b64encode(hashlib.sha1(key + WS_GUID).digest())
                self.assertTrue(reply.startswith(b"HTTP/1.1 101 "), reply)
                self.assertIn(b"Sec-WebSocket-Accept: " + accept + b"\r\n", reply)
                for opcode, payload in ((1, b"hello"), (2, os.urandom(1000)), (2, os.urandom(70000))):
                    s.sendall(ws_frame(opcode, payload, mask=os.urandom(4)))
                    self.assertEqual(read_ws_frame(s), (0x80 | opcode, False, payload))
                s.sendall(ws_frame(8, struct.pack(">H", 1000), mask=os.urandom(4)))
                self.assertEqual(read_ws_frame(s), (0x88, False, struct.pack(">H", 1000)))
            self.assertEqual(server.stray, [])
            self.assertEqual(server.heads[0].split(b"\r\n")[:2], [b"GET /ws HTTP/1.1", b"Connection: Upgrade"])
            self.assertIn(b"\r\nUpgrade: websocket\r\n", server.heads[0])
        finally:
            server.close()


if __name__ == "__main__":
    unittest.main()
