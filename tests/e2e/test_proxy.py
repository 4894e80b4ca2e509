"""Proxy ports of the real binary, driven by real clients (curl and raw sockets), through the local
service's upstream nodes: every road of a connection, the bytes a target receives, the credentials
each kind of line sends upstream, and load."""
import concurrent.futures
import hashlib
import os
import socket
import struct
import tempfile
import unittest

from harness import (DEMO_PWD, DEMO_USER, NODE5, NODE5_REJECT, NODE6, ORIGIN, ORIGIN_PORT, Program, RawTarget,
                     accepted, admin, curl, entry_ip, error_reply, exit_page, ports_of, refused, talk, talk_on,
                     wait_until)

CONNECTED = b"HTTP/1.1 200 Connection established\r\n\r\n"
SOCKS_OK = bytes([5, 0, 0, 1, 0, 0, 0, 0, 0, 0])


def socks_reply(code):
    """A SOCKS5 reply with the given code and the zero address."""
    return bytes([5, code, 0, 1, 0, 0, 0, 0, 0, 0])


def socks_connect_request(host, port, cmd=1):
    name = host.encode()
    return bytes([5, cmd, 0, 3, len(name)]) + name + struct.pack(">H", port)


def socks_connect_ipv6(address, port):
    return bytes([5, 1, 0, 4]) + socket.inet_pton(socket.AF_INET6, address) + struct.pack(">H", port)


class ProxyRoads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.program = Program().__enter__()
        cls.program.wait_ready()
        get = cls.program.get
        cls.dynamic = ports_of(get("/set_dynamic_ip?country=de&num=1&port=23100")[1])
        cls.static = ports_of(get("/set_static_port?port=23200")[1])
        cls.datacenter = ports_of(get("/set_data_center_port?port=23300")[1])
        cls.refusing = ports_of(get("/set_static_port?port=23400&ip=refuse")[1])
        cls.rejecting = ports_of(get("/set_static_port?port=23500&ip=reject")[1])
        # a line whose node port is not a port is not bound: no reported port may refuse every client
        cls.badport = ports_of(get("/set_data_center_port?port=23600&ip=bad-port")[1])
        assert cls.dynamic and cls.static and cls.datacenter and cls.refusing and cls.rejecting
        assert cls.badport == [], cls.badport

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()

    def kinds(self):
        return {"dynamic": self.dynamic[0], "static": self.static[0], "data centre": self.datacenter[0]}

    def test_curl_as_http_proxy_and_socks5_client_on_every_kind_of_line(self):
        payload = os.urandom(3000)
        exits = {"dynamic": "203.0.113.1", "static": entry_ip("static", 1), "data centre": entry_ip("data centre", 1)}
        for kind, port in self.kinds().items():
            proxy = f"http://127.0.0.1:{port}"
            with self.subTest(kind, way="plain GET"):
                # Each line exits from its own address: the page tells them apart.
                self.assertEqual(curl("-x", proxy, ORIGIN + "/"), (0, exit_page(exits[kind])))
            with self.subTest(kind, way="plain POST"):
                self.assertEqual(curl("-x", proxy, "--data-binary", "a=1&b=2", ORIGIN + "/echo"), (0, b"a=1&b=2"))
            with self.subTest(kind, way="plain PUT"):
                with tempfile.NamedTemporaryFile() as f:
                    f.write(payload)
                    f.flush()
                    self.assertEqual(curl("-x", proxy, "-T", f.name, ORIGIN + "/echo"), (0, payload))
            with self.subTest(kind, way="CONNECT"):
                self.assertEqual(curl("-p", "-x", proxy, ORIGIN + "/bytes/5"), (0, bytes(range(5))))
            with self.subTest(kind, way="SOCKS5"):
                self.assertEqual(curl("--socks5-hostname", f"127.0.0.1:{port}", ORIGIN + "/bytes/7"),
                                 (0, bytes(range(7))))

    def test_target_receives_the_rewritten_head_with_one_request_per_connection(self):
        target = RawTarget()
        try:
            head = (f"GET http://127.0.0.1:{target.port}/a/b?c=1 HTTP/1.1\r\n"
                    f"Host: 127.0.0.1:{target.port}\r\n"
                    "Proxy-Authorization: Basic dTpw\r\n"
                    "Proxy-Connection: keep-alive\r\n"
                    "Accept: */*\r\n\r\n").encode()
            reply = talk(self.dynamic[0], head)
            self.assertEqual(reply, RawTarget.REPLY)
            self.assertEqual(wait_until(lambda: target.received, timeout=5), [
                (f"GET /a/b?c=1 HTTP/1.1\r\nConnection: close\r\nHost: 127.0.0.1:{target.port}\r\n"
                 "Accept: */*\r\n\r\n").encode()])

            # Every method goes in origin form, without Proxy-Authorization.
            target.received.clear()
            head = (f"PUT http://127.0.0.1:{target.port}/x HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\n"
                    "Connection: keep-alive\r\nContent-Length: 0\r\n\r\n").encode()
            self.assertEqual(talk(self.static[0], head), RawTarget.REPLY)
            self.assertEqual(wait_until(lambda: target.received, timeout=5), [
                f"PUT /x HTTP/1.1\r\nConnection: close\r\nContent-Length: 0\r\nHost: 127.0.0.1:{target.port}\r\n"
                "\r\n".encode()])
        finally:
            target.close()

    def test_keep_alive_client_reaches_each_host_it_asks_for(self):
        port = self.static[0]
        status, body = curl("-x", f"http://127.0.0.1:{port}", ORIGIN + "/bytes/3",
                            f"http://localhost:{ORIGIN_PORT}/bytes/4")
        self.assertEqual((status, body), (0, bytes(range(3)) + bytes(range(4))))

    def test_failure_roads_exact_replies(self):
        get_head = f"GET {ORIGIN}/ HTTP/1.1\r\nHost: 127.0.0.1:{ORIGIN_PORT}\r\n\r\n".encode()
        connect_head = f"CONNECT 127.0.0.1:{ORIGIN_PORT} HTTP/1.1\r\n\r\n".encode()
        greeting = bytes([5, 1, 0])
        cases = [
            ("neither protocol", self.static[0], [b"hello there\r\n"], error_reply("Unsupported protocol")),
            ("mixed-case method", self.static[0], [b"Get / HTTP/1.1\r\n\r\n"], error_reply("Unsupported protocol")),
            # commands other than CONNECT: "command not supported", and the close
            ("BIND", self.static[0], [greeting, socks_connect_request("127.0.0.1", ORIGIN_PORT, cmd=2)],
             bytes([5, 0]) + socks_reply(7)),
            ("UDP ASSOCIATE", self.static[0], [greeting, socks_connect_request("127.0.0.1", ORIGIN_PORT, cmd=3)],
             bytes([5, 0]) + socks_reply(7)),
            ("unknown command", self.static[0], [greeting, socks_connect_request("127.0.0.1", ORIGIN_PORT, cmd=9)],
             bytes([5, 0]) + socks_reply(7)),
            ("SOCKS4 request", self.static[0], [greeting, bytes([4, 1, 0, 1, 127, 0, 0, 1, 0, 80])],
             bytes([5, 0]) + socks_reply(1)),
            ("greeting without method 00", self.static[0], [bytes([5, 1, 2])], bytes([5, 0xFF])),
            ("empty domain name", self.static[0], [greeting, bytes([5, 1, 0, 3, 0, 0, 80])],
             bytes([5, 0]) + socks_reply(1)),
            ("node rejects the credentials", self.rejecting[0], [get_head],
             error_reply(f"NET:ERROR:socks connect tcp {NODE5_REJECT}->127.0.0.1:{ORIGIN_PORT}: "
                         "username/password authentication failed")),
            # a tunnel that failed is answered as a failure, never as made
            ("node refuses the target", self.dynamic[0], [connect_head.replace(str(ORIGIN_PORT).encode(), b"1")],
             error_reply(f"NET:ERROR:socks connect tcp {NODE6}->127.0.0.1:1: unknown error connection refused")),
            # an IPv4-mapped target is named as the IPv4 address it is, whichever way the client wrote it
            ("CONNECT to an IPv4-mapped literal", self.dynamic[0], [b"CONNECT [::ffff:127.0.0.1]:1 HTTP/1.1\r\n\r\n"],
             error_reply(f"NET:ERROR:socks connect tcp {NODE6}->127.0.0.1:1: unknown error connection refused")),
            # the node's own reply code reaches a SOCKS5 client as it came: 05, connection refused
            ("SOCKS5 to an IPv4-mapped address", self.dynamic[0], [greeting, socks_connect_ipv6("::ffff:127.0.0.1", 1)],
             bytes([5, 0]) + socks_reply(5)),
            ("SOCKS5, node rejects the credentials", self.rejecting[0],
             [greeting, socks_connect_request("127.0.0.1", ORIGIN_PORT)], bytes([5, 0]) + socks_reply(1)),
        ]
        for name, port, chunks, expected in cases:
            with self.subTest(name):
                self.assertEqual(talk(port, *chunks), expected)

    def test_client_accepted_before_its_port_lost_its_line(self):
        # the port's listener closes with its line; a client that it had already accepted runs on and
        # is told that the port has no line
        get_head = f"GET {ORIGIN}/ HTTP/1.1\r\nHost: 127.0.0.1:{ORIGIN_PORT}\r\n\r\n".encode()
        connect_head = f"CONNECT 127.0.0.1:{ORIGIN_PORT} HTTP/1.1\r\n\r\n".encode()
        cases = [
            ("plain HTTP", [get_head], error_reply("No IP selected for this port")),
            ("CONNECT", [connect_head], error_reply("No IP selected for this port")),
            # 02: not allowed
            ("SOCKS5", [bytes([5, 1, 0]), socks_connect_request("127.0.0.1", ORIGIN_PORT)],
             bytes([5, 0]) + socks_reply(2)),
        ]
        for i, (name, chunks, expected) in enumerate(cases):
            with self.subTest(name):
                # lines of their own ("st-nolineI-n"), so no other port loses its line
                port = ports_of(self.program.get(f"/set_static_port?port={23700 + 10 * i}&ip=noline{i}")[1])[0]
                with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                    self.assertTrue(wait_until(lambda: accepted(port, s.getsockname()[1]), timeout=10))
                    self.program.get(f"/port_free?port={port}")
                    self.assertTrue(wait_until(lambda: refused(port), timeout=10))
                    self.assertEqual(talk_on(s, *chunks), expected)

    def test_node_that_cannot_be_reached(self):
        get_head = f"GET {ORIGIN}/ HTTP/1.1\r\nHost: 127.0.0.1:{ORIGIN_PORT}\r\n\r\n".encode()
        reply = talk(self.refusing[0], get_head)
        prefix = error_reply(f"NET:ERROR:socks connect tcp 127.0.0.1:1->127.0.0.1:{ORIGIN_PORT}: ")
        self.assertTrue(reply.startswith(prefix), reply)
        self.assertIn(b"refused", reply[len(prefix):].lower())

    def test_upstream_credentials_of_each_kind_of_line(self):
        admin("/reset", method="POST")
        for port in self.kinds().values():
            self.assertEqual(curl("-x", f"http://127.0.0.1:{port}", ORIGIN + "/")[0], 0)
        log = [e for e in admin("/node-log") if e.get("target") == f"127.0.0.1:{ORIGIN_PORT}"]
        by_node = {}
        for entry in log:
            by_node.setdefault(entry["node"], []).append(entry)
        session = hashlib.md5(f"{DEMO_USER}203.0.113.1".encode()).hexdigest()
        dynamic_user = f"{DEMO_USER}-DE-NewYork-dyn-DE-1-srv1-{session}-7200-1-203.0.113.1-2"
        self.assertEqual([(e["user"], e["password"], e["result"]) for e in by_node["v6"]],
                         [(dynamic_user, DEMO_PWD, "ok")])
        self.assertEqual(sorted((e["user"], e["password"], e["result"]) for e in by_node["v5"]),
                         [(DEMO_USER, DEMO_PWD, "ok")] * 2)

    def test_many_clients_at_once_through_one_port(self):
        port = self.static[0]

        def fetch(i):
            size = 1000 + i * 37
            if i % 2:
                status, body = curl("-x", f"http://127.0.0.1:{port}", f"{ORIGIN}/bytes/{size}")
            else:
                status, body = curl("--socks5-hostname", f"127.0.0.1:{port}", f"{ORIGIN}/bytes/{size}")
            return status == 0 and body == bytes(j % 256 for j in range(size))

        with concurrent.futures.ThreadPoolExecutor(max_workers=200) as pool:
            results = list(pool.map(fetch, range(200)))
        self.assertEqual(results.count(False), 0)

    def test_hundred_megabytes_each_way_arrive_byte_exact(self):
        size = 100 * 1000 * 1000
        port = self.dynamic[0]
        status, body = curl("-p", "-x", f"http://127.0.0.1:{port}", f"{ORIGIN}/bytes/{size}", timeout=120)
        self.assertEqual(status, 0)
        self.assertEqual(len(body), size)
        expected = hashlib.sha256(bytes(range(256)) * (size // 256) + bytes(range(size % 256))).hexdigest()
        self.assertEqual(hashlib.sha256(body).hexdigest(), expected)

        upload = os.urandom(size)
        with tempfile.NamedTemporaryFile() as f:
            f.write(upload)
            f.flush()
            status, body = curl("--socks5-hostname", f"127.0.0.1:{self.static[0]}", "--data-binary", f"@{f.name}",
                                "-H", "Content-Type: application/octet-stream", f"{ORIGIN}/echo", timeout=120)
        self.assertEqual(status, 0)
        self.assertEqual(hashlib.sha256(body).hexdigest(), hashlib.sha256(upload).hexdigest())


if __name__ == "__main__":
    unittest.main()
