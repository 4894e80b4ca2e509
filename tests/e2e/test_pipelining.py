"""-node_pipelining as nodes see it: the greeting, user name/password and request of an opening reach
a node that reads them together in one segment, and a node that reads only in turn (microsocks) still
serves every opening, from the first on, and gets every later opening in turn."""
import shutil
import socket
import subprocess
import threading
import unittest

from harness import (DEMO_PWD, DEMO_USER, NODE5, ORIGIN_PORT, Program, ThreadedServer, curl, free_port, ports_of,
                     wait_until)

ORIGIN = f"http://127.0.0.1:{ORIGIN_PORT}/"
GREETING = bytes([5, 2, 0, 2])  # standard SOCKS5, methods "none" and user name/password


class RecordingRelay(ThreadedServer):
    """Forwards each connection to a node and keeps the first bytes the node was sent on it: an
    opening written in turn shows its greeting alone, a pipelined one everything up to the request."""

    def __init__(self, node_port):
        self.node_port = node_port
        self.firsts = []
        super().__init__()

    def _one(self, conn):
        with conn, socket.create_connection(("127.0.0.1", self.node_port), timeout=10) as up:
            first = conn.recv(65536)
            self.firsts.append(first)
            if not first:
                return
            up.sendall(first)

            def pump(src, dst):
                try:
                    while chunk := src.recv(65536):
                        dst.sendall(chunk)
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

            back = threading.Thread(target=pump, args=(up, conn), daemon=True)
            back.start()
            pump(conn, up)
            back.join(timeout=10)


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def through(port, protocol):
    """One request to the origin through a proxy port; gives curl's exit status."""
    proxy = ["--socks5-hostname", f"127.0.0.1:{port}"] if protocol == "SOCKS5" else ["-x", f"http://127.0.0.1:{port}"]
    if protocol == "CONNECT":
        proxy.append("-p")
    status, body = curl(*proxy, ORIGIN, timeout=20)
    return status if status or body.startswith(b'{"ip"') else -1


class NodePipelining(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.program = Program(extra=["-node_pipelining"]).__enter__()
        cls.program.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()

    def bind(self, relay, port, first_connections):
        """Binds one static line whose node is behind relay; gives its port once the binding's own
        fetch through the port has opened its first_connections to the node."""
        status, body, _ = self.program.get(f"/set_static_port?port={port}&ip=upstream:127.0.0.1:{relay.port},count:1")
        self.assertEqual(status, 200, body)
        self.assertTrue(wait_until(lambda: len(relay.firsts) >= first_connections), relay.firsts)
        return ports_of(body)[0]

    def test_node_that_reads_together_gets_one_write(self):
        host, _, node_port = NODE5.rpartition(":")
        relay = RecordingRelay(int(node_port))
        try:
            port = self.bind(relay, 24600, 1)
            for protocol in ("CONNECT", "SOCKS5", "plain"):
                with self.subTest(protocol):
                    self.assertEqual(through(port, protocol), 0)
            self.assertEqual(len(relay.firsts), 1 + 3)
            for first in relay.firsts:
                # greeting, then the sub-negotiation with the account's credentials, then the request
                auth = bytes([1, len(DEMO_USER)]) + DEMO_USER.encode() + bytes([len(DEMO_PWD)]) + DEMO_PWD.encode()
                self.assertTrue(first.startswith(GREETING + auth + bytes([5, 1, 0])), first)
        finally:
            relay.close()

    def test_dynamic_line_through_the_version_6_node(self):
        status, body, _ = self.program.get("/set_dynamic_ip?country=de&num=1&port=24650")
        self.assertEqual(status, 200, body)
        port = ports_of(body)[0]
        for protocol in ("CONNECT", "SOCKS5", "plain"):
            with self.subTest(protocol):
                self.assertEqual(through(port, protocol), 0)

    @unittest.skipUnless(shutil.which("microsocks"), "microsocks is not installed")
    def test_node_that_reads_in_turn_serves_every_opening(self):
        ms_port = free_port()
        microsocks = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(ms_port), "-u", DEMO_USER, "-P",
                                       DEMO_PWD], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        relay = None
        try:
            self.assertTrue(wait_until(lambda: listening(ms_port)), "microsocks does not listen")
            relay = RecordingRelay(ms_port)
            # The binding's own fetch is the node's first opening: sent pipelined, it stalls and goes
            # again in turn on a new connection.
            port = self.bind(relay, 24700, 2)
            self.assertGreater(len(relay.firsts[0]), len(GREETING))
            self.assertEqual(relay.firsts[1], GREETING)
            for protocol in ("CONNECT", "SOCKS5", "plain", "CONNECT"):
                with self.subTest(protocol):
                    self.assertEqual(through(port, protocol), 0)
            # Every later opening went in turn from the start.
            self.assertEqual(relay.firsts[2:], [GREETING] * 4)
        finally:
            if relay:
                relay.close()
            microsocks.kill()
            microsocks.wait(timeout=10)


if __name__ == "__main__":
    unittest.main()
