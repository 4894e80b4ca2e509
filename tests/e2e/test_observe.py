"""What the real binary tells about itself: per-port counters in /ports that equal, to the byte, what
an origin sent and received through the port; failed openings under their causes; /metrics checked
by promtool; the access log (lines that match /ports, drops while its file is stuck, reopening on
SIGHUP); process messages with a level; and no secret anywhere."""
import concurrent.futures
import json
import os
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (DEMO_PWD, ORIGIN, Program, ThreadedServer, curl, ports_of, recv_head, run_to_exit,
                     wait_until)

# Under a sanitizer the relay is many times slower; the byte counts are exact whatever the size.
SANITIZED = bool(os.environ.get("TAMSIO_SANITIZER"))
DOWNLOAD = (64 << 20) if SANITIZED else (1 << 30)
UPLOAD = (16 << 20) if SANITIZED else 100_000_000

SOCKS_GREETING = bytes([5, 1, 0])


def socks_connect(host, port):
    name = host.encode()
    return bytes([5, 1, 0, 3, len(name)]) + name + struct.pack(">H", port)


class CountingOrigin(ThreadedServer):
    """An HTTP origin that counts every byte it receives and sends on each connection, up to the
    client's end of stream. GET /bytes/N answers N bytes; a request with a body gets "ok" once the
    body is read."""

    def __init__(self):
        self.records = []
        self.lock = threading.Lock()
        super().__init__()

    def _one(self, conn):
        received = sent = 0
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        with conn:
            data = recv_head(conn)
            if data is None:
                return
            received += len(data)
            head, _, rest = data.partition(b"\r\n\r\n")
            lines = head.decode(errors="replace").split("\r\n")
            length = 0
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value)
            got = len(rest)
            while got < length:
                n = conn.recv_into(view)
                if not n:
                    break
                got += n
                received += n
            target = lines[0].split(" ")[1] if " " in lines[0] else "/"
            if target.startswith("/bytes/"):
                size = int(target[len("/bytes/"):])
                reply = f"HTTP/1.1 200 OK\r\nContent-Length: {size}\r\nConnection: close\r\n\r\n".encode()
                conn.sendall(reply)
                sent += len(reply)
                zeros = memoryview(bytes(1 << 20))
                left = size
                while left:
                    part = zeros[:min(left, len(zeros))]
                    conn.sendall(part)
                    left -= len(part)
                    sent += len(part)
            else:
                reply = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
                conn.sendall(reply)
                sent += len(reply)
            conn.shutdown(socket.SHUT_WR)
            while True:
                n = conn.recv_into(view)
                if not n:
                    break
                received += n
        with self.lock:
            self.records.append((received, sent))

    def take(self):
        with self.lock:
            records, self.records = self.records, []
        return records


def counters(program, port):
    status, body, _ = program.get(f"/ports?port={port}")
    assert status == 200, (status, body)
    return json.loads(body)["counters"]


def settled(program, port, opened):
    """The port's counters once `opened` tunnels have been made through it and none is open."""
    def ready():
        c = counters(program, port)
        return c if sum(c["tunnels_opened"].values()) >= opened and c["tunnels_open"] == 0 else None
    value = wait_until(ready, timeout=30)
    assert value, counters(program, port)
    return value


def access_lines(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def promtool_check(testcase, text):
    proc = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True, timeout=30)
    testcase.assertEqual(proc.returncode, 0, proc.stdout.decode() + proc.stderr.decode())


def samples(text):
    """name{labels} -> value of an exposition."""
    values = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, _, value = line.rpartition(" ")
            values[key] = float(value)
    return values


class Counting(unittest.TestCase):
    """One program with an access log; one static port whose counters are compared with a counting
    origin, and the ports of the failure table."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.log = os.path.join(cls.dir.name, "access.log")
        cls.program = Program(extra=["-access_log", cls.log]).__enter__()
        cls.program.wait_ready()
        cls.origin = CountingOrigin()
        cls.port = ports_of(cls.program.get("/set_static_port?port=26000")[1])[0]
        # The binding's own fetch of the IP page through the port comes first.
        settled(cls.program, cls.port, 1)

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()
        cls.origin.close()
        cls.dir.cleanup()

    def transfer(self, via, args):
        """Runs curl through the port; gives the origin's (received, sent) and the port's counter
        deltas (up, down)."""
        before = counters(self.program, self.port)
        code, _ = curl(*via, *args, timeout=600)
        self.assertEqual(code, 0)
        after = settled(self.program, self.port, sum(before["tunnels_opened"].values()) + 1)
        records = wait_until(lambda: self.origin.records and self.origin.take(), timeout=30)
        self.assertEqual(len(records), 1)
        return records[0], (after["bytes_up"] - before["bytes_up"], after["bytes_down"] - before["bytes_down"])

    def test_bytes_up_and_down_equal_what_the_origin_received_and_sent(self):
        # For a plain request the up count holds the rewritten head that the port wrote, which is
        # what the origin received; CONNECT's and SOCKS5's own replies to the client are not relayed
        # bytes and are not counted.
        url = f"http://127.0.0.1:{self.origin.port}"
        roads = [("plain", ["-x", f"http://127.0.0.1:{self.port}"]),
                 ("connect", ["-p", "-x", f"http://127.0.0.1:{self.port}"]),
                 ("socks5", ["--socks5-hostname", f"127.0.0.1:{self.port}"])]
        with tempfile.NamedTemporaryFile(dir=self.dir.name) as body:
            body.truncate(UPLOAD)
            for name, via in roads:
                with self.subTest(road=name, transfer="download"):
                    (received, sent), (up, down) = self.transfer(via, ["-o", "/dev/null", f"{url}/bytes/{DOWNLOAD}"])
                    self.assertGreater(sent, DOWNLOAD)
                    self.assertEqual((up, down), (received, sent))
                with self.subTest(road=name, transfer="upload"):
                    (received, sent), (up, down) = self.transfer(
                        via, ["-o", "/dev/null", "-H", "Expect:", "--data-binary", f"@{body.name}", f"{url}/echo"])
                    self.assertGreater(received, UPLOAD)
                    self.assertEqual((up, down), (received, sent))
        opened = counters(self.program, self.port)["tunnels_opened"]
        self.assertGreaterEqual(opened["socks5"], 2)
        self.assertGreaterEqual(opened["connect"], 2)
        self.assertGreaterEqual(opened["plain"], 3)

    def test_failed_openings_appear_under_their_causes(self):
        port = ports_of(self.program.get("/set_static_port?port=26100&ip=failures")[1])[0]
        settled(self.program, port, 1)
        cases = [
            ("neither protocol", [b"\x16\x03\x01\x00\x05hello"], "unsupported_protocol"),
            ("SOCKS5 request of another version", [SOCKS_GREETING, b"\x04\x01\x00\x01\x7f\x00\x00\x01\x00\x50"],
             "bad_request"),
            ("URL without a host", [b"GET http://:80/ HTTP/1.1\r\nHost: :80\r\n\r\n"], "bad_request"),
            ("CONNECT the node refuses", [b"CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"], "dial_failed"),
            ("SOCKS5 target the node refuses", [SOCKS_GREETING, socks_connect("127.0.0.1", 1)], "dial_failed"),
            ("SOCKS5 BIND", [SOCKS_GREETING, b"\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"], "unsupported_protocol"),
            ("a web page", [b"GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://a.example\r\n\r\n"], "web_page"),
            ("a client that leaves without a byte", [], "client_left"),
        ]
        before = counters(self.program, port)["openings_failed"]
        metrics_before = samples(self.program.get("/metrics")[1])
        expected = {}
        clients = []
        for name, chunks, cause in cases:
            with self.subTest(client=name):
                with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                    clients.append(s.getsockname()[1])
                    for chunk in chunks:
                        s.sendall(chunk)
                        time.sleep(0.1)
                    if not chunks:
                        s.shutdown(socket.SHUT_WR)
                    while s.recv(65536):
                        pass
                expected[cause] = expected.get(cause, 0) + 1
        after = wait_until(lambda: (lambda c: c if sum(c.values()) - sum(before.values()) >= len(cases) else None)(
            counters(self.program, port)["openings_failed"]), timeout=10)
        self.assertTrue(after)
        self.assertEqual({k: after[k] - before[k] for k in after if after[k] != before[k]}, expected)

        metrics_after = samples(self.program.get("/metrics")[1])
        for cause, count in expected.items():
            total = lambda values: sum(v for k, v in values.items()
                                       if k.startswith("tamsioproxy_openings_failed_total{") and f'cause="{cause}"' in k)
            self.assertEqual(total(metrics_after) - total(metrics_before), count, cause)

        def logged():
            lines = [l for l in access_lines(self.log) if l["port"] == port and int(l["client"].rsplit(":", 1)[1]) in clients]
            return lines if len(lines) == len(cases) else None
        lines = wait_until(logged, timeout=10)
        self.assertTrue(lines)
        self.assertEqual(sorted(l["outcome"] for l in lines), sorted(c for _, _, c in cases))
        for line in lines:
            self.assertEqual((line["bytes_up"], line["bytes_down"]), (0, 0))
            self.assertEqual(line["sn"], "st-failures-1")

    def test_concurrent_tunnels_give_one_access_line_each_matching_ports(self):
        port = ports_of(self.program.get("/set_data_center_port?port=26200")[1])[0]
        settled(self.program, port, 1)
        tunnels = 24
        origin = CountingOrigin()
        self.addCleanup(origin.close)
        url = f"http://127.0.0.1:{origin.port}/bytes/"
        roads = [["-x", f"http://127.0.0.1:{port}"], ["-p", "-x", f"http://127.0.0.1:{port}"],
                 ["--socks5-hostname", f"127.0.0.1:{port}"]]
        with concurrent.futures.ThreadPoolExecutor(tunnels) as pool:
            codes = list(pool.map(lambda i: curl(*roads[i % 3], "-o", "/dev/null", f"{url}{1000 * i + 1}")[0],
                                  range(tunnels)))
        self.assertEqual(codes, [0] * tunnels)
        final = settled(self.program, port, 1 + tunnels)

        lines = wait_until(lambda: (lambda ls: ls if len(ls) >= 1 + tunnels else None)(
            [l for l in access_lines(self.log) if l["port"] == port and l["outcome"] == "made"]), timeout=10)
        self.assertTrue(lines)
        self.assertEqual(len(lines), 1 + tunnels)  # the binding's IP-page fetch and ours
        self.assertEqual(sum(l["bytes_up"] for l in lines), final["bytes_up"])
        self.assertEqual(sum(l["bytes_down"] for l in lines), final["bytes_down"])
        protocols = [l["protocol"] for l in lines]
        self.assertEqual((protocols.count("socks5"), protocols.count("connect")), (tunnels // 3, tunnels // 3))
        for line in lines:
            self.assertRegex(line["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            self.assertEqual(line["sn"], "dc-1")
            self.assertEqual(line["end"], "closed")
            self.assertGreaterEqual(line["duration_ms"], line["opening_ms"])

    def test_metrics_pass_promtool_and_an_unbound_ports_series_go(self):
        port = ports_of(self.program.get("/set_static_port?port=26300&ip=metrics")[1])[0]
        settled(self.program, port, 1)
        for query in ("", "?scope=port"):
            with self.subTest(query=query):
                status, text, headers = self.program.get("/metrics" + query)
                self.assertEqual(status, 200)
                self.assertTrue(headers["Content-Type"].startswith("text/plain; version=0.0.4"))
                promtool_check(self, text)
                values = samples(text)
                self.assertEqual(values['tamsioproxy_build_info{version="0.1"}'], 1)
                self.assertGreater(values["tamsioproxy_open_fds"], 0)
                self.assertGreater(values['tamsioproxy_service_requests_total{endpoint="user_static_by_user_name",result="ok"}'], 0)
                self.assertGreater(values['tamsioproxy_control_requests_total{route="/set_static_port",code="200"}'], 0)
                self.assertEqual(f'port="{port}"' in text, query == "?scope=port")
        self.assertEqual(self.program.get(f"/port_free?port={port}")[1], "Success")
        text = self.program.get("/metrics?scope=port")[1]
        promtool_check(self, text)
        self.assertNotIn(f'port="{port}"', text)
        self.assertIn(f'port="{self.port}"', text)
        status, body, headers = self.program.get(f"/ports?port={port}")
        self.assertEqual((status, headers["Content-Type"]), (404, "application/json"))
        self.assertIn("error", json.loads(body))

    def test_ports_lists_every_bound_port_and_shows_no_secret(self):
        dynamic = ports_of(self.program.get("/set_dynamic_ip?port=26400&num=3&country=de&city=Berlin&isp=all")[1])
        listing = json.loads(self.program.get("/ports")[1])["ports"]
        numbers = [p["port"] for p in listing]
        self.assertEqual(numbers, sorted(numbers))
        by_port = {p["port"]: p for p in listing}
        first = by_port[dynamic[0]]
        self.assertEqual(first["kind"], "dynamic")
        self.assertEqual(first["bound_with"], {"country": "de", "state": "", "city": "Berlin", "zip": "", "isp": "all"})
        self.assertEqual(first["sn"], "dyn-DE-1")
        self.assertEqual(first["node"].rsplit(":", 1)[1], "42233")
        self.assertRegex(first["bound_at"], r"Z$")
        static = by_port[self.port]
        self.assertEqual((static["kind"], static["bound_with"]), ("static", {"country": "us", "ip": ""}))
        with open(self.log) as f:
            logged = f.read()
        for text in (json.dumps(listing), self.program.get("/metrics?scope=port")[1], logged, self.program.stderr_text()):
            self.assertNotIn(DEMO_PWD, text)


    def test_each_port_exits_as_its_own_line(self):
        # The local service's IP page answers with the exit address of the line whose node carried
        # the request, as the real service's page does: /ports and the page agree, port by port.
        bound = ports_of(self.program.get("/set_dynamic_ip?port=26700&num=2&country=fr")[1])
        bound += ports_of(self.program.get("/set_static_port?port=26710&ip=exits")[1])
        bound += ports_of(self.program.get("/set_data_center_port?port=26720&ip=exits")[1])
        self.assertEqual(len(bound), 8)
        listing = {p["port"]: p for p in json.loads(self.program.get("/ports")[1])["ports"]}
        seen = {}
        for port in bound:
            code, body = curl("-x", f"http://127.0.0.1:{port}", f"{ORIGIN}/")
            self.assertEqual(code, 0)
            seen[port] = json.loads(body)["ip"]
        self.assertEqual(seen, {port: listing[port]["ip"] for port in bound})
        self.assertEqual(len(set(seen.values())), len(bound))


class AccessLogFile(unittest.TestCase):
    def test_a_stuck_log_drops_lines_and_never_holds_a_tunnel(self):
        with tempfile.TemporaryDirectory() as folder:
            fifo = os.path.join(folder, "access.fifo")
            os.mkfifo(fifo)
            reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # open, never read until the end
            try:
                with Program(extra=["-access_log", fifo]) as program:
                    program.wait_ready()
                    port = ports_of(program.get("/set_static_port?port=26500")[1])[0]
                    # Failed openings are the quickest lines to make: past the pipe and the buffer.
                    def refuse(_):
                        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                            s.sendall(b"\x16\x03\x01")
                            while s.recv(4096):
                                pass
                    # The buffer's lines, a batch on its way to the pipe and the pipe's own: fewer than this.
                    with concurrent.futures.ThreadPoolExecutor(8) as pool:
                        list(pool.map(refuse, range(12000)))
                    dropped = samples(program.get("/metrics")[1])["tamsioproxy_access_log_dropped_total"]
                    self.assertGreater(dropped, 0)
                    # The relay goes on at full speed: a large transfer still completes.
                    origin = CountingOrigin()
                    code, _ = curl("-o", "/dev/null", "-x", f"http://127.0.0.1:{port}",
                                   f"http://127.0.0.1:{origin.port}/bytes/{64 << 20}", timeout=300)
                    origin.close()
                    self.assertEqual(code, 0)
                    self.assertEqual(program.proc.poll(), None)
            finally:
                os.close(reader)

    def test_dash_writes_the_lines_to_standard_error(self):
        with Program(extra=["-access_log", "-"]) as program:
            program.wait_ready()
            port = ports_of(program.get("/set_static_port?port=26800&ip=stderr")[1])[0]
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(b"\x16\x03\x01")
                while s.recv(4096):
                    pass

            def lines():
                found = [json.loads(l) for l in program.stderr_text().splitlines() if l.startswith("{")]
                return found if any(l["outcome"] == "unsupported_protocol" for l in found) else None
            found = wait_until(lines, timeout=10)
            self.assertTrue(found)
            self.assertTrue(all(l["port"] in range(26800, 26803) for l in found))

    def test_sighup_reopens_the_file_after_rotation(self):
        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "access.log")
            with Program(extra=["-access_log", log]) as program:
                program.wait_ready()
                bound = ports_of(program.get("/set_static_port?port=26600")[1])
                port = bound[0]
                for each in bound:
                    settled(program, each, 1)
                self.assertTrue(wait_until(lambda: len(access_lines(log)) == len(bound), timeout=10))
                # As logrotate with "create" does: move, create anew, then signal.
                os.rename(log, log + ".1")
                open(log, "w").close()
                program.proc.send_signal(signal.SIGHUP)
                time.sleep(0.2)
                with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                    s.sendall(b"\x16\x03\x01")
                    while s.recv(4096):
                        pass
                lines = wait_until(lambda: access_lines(log), timeout=10)
                self.assertEqual([l["outcome"] for l in lines], ["unsupported_protocol"])
                self.assertEqual(program.proc.poll(), None)
                self.assertEqual([l["outcome"] for l in access_lines(log + ".1")], ["made"] * len(bound))


class ProcessMessages(unittest.TestCase):
    def test_lines_carry_a_level_and_under_systemd_the_syslog_prefix(self):
        cases = [({}, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z error: cannot open the access log "),
                 ({"JOURNAL_STREAM": "8:12345"}, r"^<3>cannot open the access log ")]
        for env, pattern in cases:
            with self.subTest(env=env):
                status, out, err = run_to_exit(["-email", "demo@tamsio.test", "-pwd", DEMO_PWD,
                                                "-access_log", "/nonexistent/folder/access.log"], env=env)
                self.assertEqual(status, 1)
                self.assertEqual(out, "")
                self.assertEqual(len(err.splitlines()), 1)
                self.assertRegex(err, pattern)


class ManyPorts(unittest.TestCase):
    def test_ports_on_5000_bound_ports(self):
        with Program(nofile=20000) as program:
            program.wait_ready()
            bound = ports_of(program.get("/set_dynamic_ip?port=27000&num=5000", timeout=300)[1])
            self.assertEqual(len(bound), 5000)
            timings = []
            for _ in range(5):
                start = time.monotonic()
                status, body, _ = program.get("/ports", timeout=60)
                timings.append(time.monotonic() - start)
                self.assertEqual(status, 200)
            listing = json.loads(body)["ports"]
            self.assertEqual([p["port"] for p in listing], bound)
            start = time.monotonic()
            text = program.get("/metrics?scope=port", timeout=60)[1]
            scrape = time.monotonic() - start
            promtool_check(self, text)
            print(f"\n/ports on 5000 ports: {len(body)} bytes, median {sorted(timings)[2] * 1000:.1f} ms "
                  f"(min {min(timings) * 1000:.1f}, max {max(timings) * 1000:.1f}); "
                  f"/metrics?scope=port {len(text)} bytes in {scrape * 1000:.1f} ms")


if __name__ == "__main__":
    unittest.main()
