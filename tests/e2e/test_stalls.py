"""Two ways a tunnel used to stall, each tried many times on the real binary: a client that pauses
while reading a trickled keep-alive response must still get every byte, and a node that closes
inside its reply must fail the opening at once, not at the opening deadline."""
import socket
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import Program, ThreadedServer, error_reply, ports_of, recv_head

OPENING_TIMEOUT = 20  # seconds: long, so that a wait for it shows
TRIES = 50


class TricklingOrigin(ThreadedServer):
    """An HTTP/1.1 origin that answers each request on a kept-alive connection with `size` bytes in
    1,000-byte writes, then waits for the next request."""

    def __init__(self, size):
        self.size = size
        self.body = bytes((i * 7 + i // 1000) & 0xFF for i in range(size))
        super().__init__(backlog=128)

    def _one(self, conn):
        body = self.body
        with conn:
            while recv_head(conn) is not None:
                conn.sendall(f"HTTP/1.1 200 OK\r\nContent-Length: {self.size}\r\n\r\n".encode())
                for i in range(0, self.size, 1000):
                    conn.sendall(body[i:i + 1000])


class BrokenReplyNode(ThreadedServer):
    """A SOCKS5 node that takes the greeting, the user name and password and the request, then sends
    two bytes of its reply and closes."""

    def _one(self, conn):
        with conn:
            conn.settimeout(10)
            try:
                head = conn.recv(2, socket.MSG_WAITALL)
                conn.recv(head[1], socket.MSG_WAITALL)
                conn.sendall(bytes([5, 2]))
                sub = conn.recv(2, socket.MSG_WAITALL)
                user_and_length = conn.recv(sub[1] + 1, socket.MSG_WAITALL)
                conn.recv(user_and_length[-1], socket.MSG_WAITALL)
                conn.sendall(bytes([1, 0]))
                request = conn.recv(4, socket.MSG_WAITALL)
                if request[3] == 3:
                    conn.recv(conn.recv(1)[0] + 2, socket.MSG_WAITALL)
                else:
                    conn.recv(6 if request[3] == 1 else 18, socket.MSG_WAITALL)
                conn.sendall(bytes([5, 0]))
            except (OSError, IndexError):
                pass


def read_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(min(65536, n - len(data)))
        if not chunk:
            break
        data += chunk
    return data


class Stalls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = TricklingOrigin(3_000_000)
        cls.node = BrokenReplyNode()
        cls.program = Program(extra=["-opening_timeout", str(OPENING_TIMEOUT)]).__enter__()
        cls.program.wait_ready()
        get = cls.program.get
        cls.static = ports_of(get("/set_static_port?port=24400")[1])[0]
        cls.broken = ports_of(get(f"/set_static_port?port=24500&ip=upstream:127.0.0.1:{cls.node.port}")[1])[0]

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()
        cls.origin.close()
        cls.node.close()

    def slow_reader(self, pause):
        """One client: CONNECT, two requests on the kept-alive connection, a pause inside each
        response; gives what went wrong, or None."""
        body = self.origin.body
        with socket.create_connection(("127.0.0.1", self.static), timeout=15) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            s.sendall(f"CONNECT 127.0.0.1:{self.origin.port} HTTP/1.1\r\n\r\n".encode())
            answer = recv_head(s)
            if answer is None or not answer.startswith(b"HTTP/1.1 200"):
                return f"CONNECT answered {answer!r}"
            for request in range(2):
                s.sendall(f"GET /{request} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
                head = recv_head(s)
                if head is None:
                    return "the tunnel ended before the response"
                got = head.split(b"\r\n\r\n", 1)[1]
                got += read_exactly(s, 100_000 - len(got))
                time.sleep(pause)  # the client stops reading while the origin goes on sending
                try:
                    got += read_exactly(s, len(body) - len(got))
                except socket.timeout:
                    return f"response {request}: {len(got)} of {len(body)} bytes, then nothing"
                if got != body:
                    return f"response {request}: {len(got)} bytes, not the body sent"
        return None

    def test_slow_reader_of_a_trickled_keep_alive_response_gets_every_byte(self):
        with ThreadPoolExecutor(max_workers=10) as pool:
            faults = list(pool.map(lambda i: self.slow_reader(0.8 + (i % 5) * 0.1), range(TRIES)))
        self.assertEqual([f for f in faults if f], [])

    def test_node_that_closes_inside_its_reply_fails_the_opening_at_once(self):
        socks = bytes([5, 1, 0]) + bytes([5, 1, 0, 1, 127, 0, 0, 1, 0, 80])
        connect = b"CONNECT 127.0.0.1:80 HTTP/1.1\r\n\r\n"
        expected_connect = error_reply(
            f"NET:ERROR:socks connect tcp 127.0.0.1:{self.node.port}->127.0.0.1:80: unexpected EOF")
        for name, request, expected in (("SOCKS5", socks, bytes([5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0])),
                                        ("CONNECT", connect, expected_connect)):
            with self.subTest(name):
                for _ in range(TRIES):
                    started = time.monotonic()
                    with socket.create_connection(("127.0.0.1", self.broken), timeout=OPENING_TIMEOUT + 5) as s:
                        s.sendall(request)
                        received = b""
                        while True:
                            chunk = s.recv(65536)
                            if not chunk:
                                break
                            received += chunk
                    took = time.monotonic() - started
                    self.assertEqual(received, expected)
                    self.assertLess(took, OPENING_TIMEOUT / 2, "the opening waited for its deadline")


if __name__ == "__main__":
    unittest.main()
