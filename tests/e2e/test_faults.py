"""Proxy ports against faulty peers, on the real binary: nodes that never answer, reset or stream
without end, clients that idle or leave during the opening, and web pages talking to a port as if it
were a web server. Whatever they do, nothing is held past the opening deadline."""
import os
import socket
import struct
import time
import unittest

from faulty_peers import FaultyNode
from harness import ORIGIN_PORT, Program, error_reply, ports_of, talk, wait_until

OPENING_DEADLINE = 2  # the program is started with this -opening_timeout, so nothing waits 30 s
CONNECTED = b"HTTP/1.1 200 Connection established\r\n\r\n"


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def closed_by_proxy(sock, timeout):
    """Waits until the proxy ends the connection (end of stream or reset), discarding what it sends;
    gives False when it is still open at the deadline."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            if not sock.recv(65536):
                return True
        except socket.timeout:
            return False
        except ConnectionError:
            return True
    return False


class FaultyPeers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.nodes = {mode: FaultyNode(mode) for mode in ("silent", "reset", "endless")}
        cls.program = Program(extra=["-opening_timeout", str(OPENING_DEADLINE)]).__enter__()
        cls.program.wait_ready()
        cls.ports = {"node5": ports_of(cls.program.get("/set_static_port?port=24190")[1])[0]}
        for i, (mode, node) in enumerate(cls.nodes.items()):
            body = cls.program.get(f"/set_static_port?port={24100 + 10 * i}&ip=upstream:{node.address},count:1")[1]
            cls.ports[mode] = ports_of(body)[0]

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()
        for node in cls.nodes.values():
            node.close()

    def connect(self, port):
        return socket.create_connection(("127.0.0.1", port), timeout=5)

    def test_nothing_is_held_past_the_opening_deadline(self):
        pid = self.program.proc.pid
        before = descriptors(pid)
        silent = self.ports["silent"]
        clients = {
            "sends nothing": (silent, b""),
            "SOCKS5 greeting, then nothing": (silent, bytes([5, 1, 0])),
            "half an HTTP head": (silent, b"GET http://127.0.0.1/ HTTP/1.1\r\nHost: 127"),
            "CONNECT to a node that never answers": (silent, f"CONNECT 127.0.0.1:{ORIGIN_PORT} HTTP/1.1\r\n\r\n".encode()),
            "SOCKS5 request to a node that never answers":
                (silent, bytes([5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1]) + struct.pack(">H", ORIGIN_PORT)),
        }
        socks = {}
        for name, (port, first) in clients.items():
            socks[name] = self.connect(port)
            if first:
                socks[name].sendall(first)
        started = time.monotonic()
        try:
            for name, s in socks.items():
                with self.subTest(name):
                    left = OPENING_DEADLINE + 3 - (time.monotonic() - started)
                    self.assertTrue(closed_by_proxy(s, left), "still open after the opening deadline")
            self.assertTrue(wait_until(lambda: self.nodes["silent"].open == 0, timeout=5),
                            "the node's connections were not closed")
            self.assertTrue(wait_until(lambda: descriptors(pid) <= before, timeout=5),
                            f"descriptors {descriptors(pid)} > {before}")
        finally:
            for s in socks.values():
                s.close()

    def test_client_failing_during_the_dial_ends_it_at_once(self):
        node = self.nodes["silent"]
        for first in (f"CONNECT 127.0.0.1:{ORIGIN_PORT} HTTP/1.1\r\n\r\n".encode(),
                      bytes([5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1]) + struct.pack(">H", ORIGIN_PORT)):
            with self.subTest(first[:7]):
                accepted, closed = node.accepted, node.closed_by_peer
                with self.connect(self.ports["silent"]) as s:
                    s.sendall(first)
                    self.assertTrue(wait_until(lambda: node.accepted > accepted, timeout=5))
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                # Well inside the opening deadline: the dial is given up when the client resets.
                self.assertTrue(wait_until(lambda: node.closed_by_peer > closed, timeout=5), "the dial went on")

    def test_client_that_stops_sending_during_the_dial_still_gets_its_answer(self):
        body = bytes(range(10))
        cases = {
            "plain": f"GET http://127.0.0.1:{ORIGIN_PORT}/bytes/10 HTTP/1.0\r\n\r\n".encode(),
            "CONNECT": (f"CONNECT 127.0.0.1:{ORIGIN_PORT} HTTP/1.1\r\n\r\n"
                        "GET /bytes/10 HTTP/1.0\r\n\r\n").encode(),
            "SOCKS5": bytes([5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1]) + struct.pack(">H", ORIGIN_PORT) +
                      b"GET /bytes/10 HTTP/1.0\r\n\r\n",
        }
        for name, request in cases.items():
            with self.subTest(name):
                with self.connect(self.ports["node5"]) as s:
                    s.sendall(request)
                    s.shutdown(socket.SHUT_WR)  # as nc -N does, before the tunnel is there
                    received = b""
                    s.settimeout(10)
                    while True:
                        data = s.recv(65536)
                        if not data:
                            break
                        received += data
                self.assertTrue(received.endswith(b"\r\n\r\n" + body), received)

    def test_reset_mid_transfer_reaches_the_client_as_a_reset(self):
        with self.connect(self.ports["reset"]) as s:
            s.sendall(f"CONNECT 127.0.0.1:{ORIGIN_PORT} HTTP/1.1\r\n\r\n".encode())
            received = b""
            error = None
            s.settimeout(10)
            try:
                while True:
                    data = s.recv(65536)
                    if not data:
                        break
                    received += data
            except ConnectionResetError as e:
                error = e
        self.assertEqual(received, CONNECTED + bytes(i % 256 for i in range(100_000)))
        self.assertIsNotNone(error, "a cut transfer ended like a complete one")

    def test_endless_node_is_relayed_until_the_client_goes(self):
        pid = self.program.proc.pid
        before = descriptors(pid)
        with self.connect(self.ports["endless"]) as s:
            s.sendall(f"CONNECT 127.0.0.1:{ORIGIN_PORT} HTTP/1.1\r\n\r\n".encode())
            got = 0
            while got < 20 * 1024 * 1024:
                data = s.recv(1 << 20)
                self.assertTrue(data)
                got += len(data)
        self.assertTrue(wait_until(lambda: self.nodes["endless"].open == 0, timeout=5))
        self.assertTrue(wait_until(lambda: descriptors(pid) <= before, timeout=5))

    def test_origin_form_requests_from_web_pages_are_refused(self):
        port = self.ports["node5"]
        refused = error_reply("Requests from web pages are refused: a proxy client sends an absolute URL")
        page = f"GET /steal HTTP/1.1\r\nHost: 127.0.0.1:{ORIGIN_PORT}\r\n"
        cases = [
            ("Origin", page + "Origin: http://attacker.example\r\n\r\n", refused),
            ("Sec-Fetch-Site", page + "Sec-Fetch-Site: cross-site\r\n\r\n", refused),
            ("Origin null", page + "origin: null\r\n\r\n", refused),
        ]
        for name, head, expected in cases:
            with self.subTest(name):
                self.assertEqual(talk(port, head.encode()), expected)
        # A proxy client's absolute form is not affected, Origin or not.
        absolute = (f"GET http://127.0.0.1:{ORIGIN_PORT}/ HTTP/1.1\r\nHost: 127.0.0.1:{ORIGIN_PORT}\r\n"
                    "Origin: http://app.example\r\n\r\n")
        self.assertTrue(talk(self.ports["node5"], absolute.encode()).startswith(b"HTTP/1.1 200 OK"))


if __name__ == "__main__":
    unittest.main()
