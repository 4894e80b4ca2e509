"""The control endpoints of the real binary against the local service: texts of every failing
step, the balance back-off, rebinding and unbinding (with the listeners they close), the failure
guard, deduction fetches, the descriptor reserve, and that every reported port is served."""
import os
import socket
import time
import unittest
import urllib.parse

from harness import (DEMO_USER, ORIGIN, ORIGIN_PORT, Program, admin, bindable, curl, entry_ip, exit_page, ports_of,
                     refused, wait_until)


def requests_to(path):
    return [r for r in admin("/requests") if r["path"] == path]


def form(entry):
    return dict(urllib.parse.parse_qsl(entry["body"], keep_blank_values=True))


def fetch_through(port):
    return curl("-x", f"http://127.0.0.1:{port}", ORIGIN + "/")


def closed_for_good(test, ports):
    """Asserts that each port's listener closes (the close runs a moment after the call) and that
    another program can then listen there."""
    for port in ports:
        test.assertTrue(wait_until(lambda: refused(port), timeout=10), f"port {port} still accepts")
        test.assertTrue(bindable(port), f"port {port} still held")


class EndpointTexts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.program = Program().__enter__()
        cls.program.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()

    def call(self, path):
        status, body, _ = self.program.get(path)
        self.assertEqual(status, 200, path)
        return body

    def test_dynamic_endpoint_texts(self):
        range_error = "Port range error (1025-65535)"
        no_lines = "Failed to get IP, please try again later"
        cases = [
            ("/set_dynamic_ip?port=1025", range_error),
            ("/set_dynamic_ip?port=65535", range_error),
            ("/set_dynamic_ip?port=abc", range_error),
            ("/set_dynamic_ip?port=", range_error),
            ("/set_dynamic_ip?country=XN&port=24000", no_lines),
            ("/set_dynamic_ip?country=XZ&port=24000", no_lines),
        ]
        for path, text in cases:
            with self.subTest(path):
                self.assertEqual(self.call(path), text)

    def test_dynamic_query_reaches_the_service_as_asked(self):
        admin("/reset", method="POST")
        self.assertEqual(self.call("/set_dynamic_ip?port=1026&country=XZ&num=0&city=all&state=ny&zip=10001&isp=x%20y"),
                         "Failed to get IP, please try again later")
        # an empty country is served as US by the local service: its one line is bound at 65534
        self.assertEqual(self.call("/set_dynamic_ip?port=65534&country=all&city=New%20York&isp=all&num=-3&zip=ALL"),
                         "127.0.0.1:65534\r\n")
        sent = [form(r) for r in requests_to("/api/get_line_list")]
        self.assertEqual(sent[0]["country"], "XZ")
        self.assertEqual(sent[0]["num"], "1")
        self.assertEqual(sent[0]["city"], "")
        self.assertEqual((sent[0]["state"], sent[0]["postal"], sent[0]["isp"]), ("ny", "10001", "x y"))
        self.assertEqual((sent[1]["country"], sent[1]["city"], sent[1]["isp"], sent[1]["num"], sent[1]["postal"]),
                         ("", "New York", "", "-3", "ALL"))
        # the body on the wire lists the fields in name order
        raw = requests_to("/api/get_line_list")[0]["body"]
        self.assertEqual([pair.split("=")[0] for pair in raw.split("&")],
                         ["city", "country", "isp", "num", "postal", "pwd", "state", "user"])
        balance = requests_to("/api/user_balance")
        self.assertEqual(len(balance), 2)
        self.assertEqual(list(form(balance[0])), ["s"])

    def test_without_query_one_us_line_at_40000(self):
        # 40000 lies in the ephemeral range: a connection of this machine (or one in TIME_WAIT) may
        # hold it, and the program would then rightly go on to 40001.
        probe = socket.socket()
        try:
            probe.bind(("127.0.0.1", 40000))
        except OSError:
            self.skipTest("port 40000 is held on this machine right now")
        finally:
            probe.close()
        admin("/reset", method="POST")
        body = self.call("/set_dynamic_ip")
        self.assertEqual(body, "127.0.0.1:40000\r\n")
        sent = form(requests_to("/api/get_line_list")[0])
        self.assertEqual((sent["country"], sent["num"], sent["city"], sent["state"], sent["postal"], sent["isp"]),
                         ("US", "1", "", "", "", ""))

    def test_unusable_lines_are_skipped_and_their_port_goes_to_the_next(self):
        self.assertEqual(self.call("/set_dynamic_ip?country=XE&num=3&port=24100"),
                         "127.0.0.1:24100\r\n127.0.0.1:24101\r\n")
        self.assertEqual(self.call("/set_dynamic_ip?country=XJ&num=2&port=24110"),
                         "127.0.0.1:24110\r\n127.0.0.1:24111\r\n")
        self.assertEqual(self.call("/set_static_port?port=24120&ip=skip-port"),
                         "127.0.0.1:24120\r\n127.0.0.1:24121\r\n")

    def test_static_and_data_centre_texts(self):
        cases = [
            ("/set_static_port", "Port error"),
            ("/set_static_port?port=0", "Port error"),
            ("/set_static_port?port=abc", "Port error"),
            ("/set_data_center_port?port=", "Port error"),
            ("/set_static_port?port=1025", "Port range error (1025-65535)"),
            ("/set_data_center_port?port=65535", "Port range error (1025-65535)"),
            ("/set_static_port?port=24200&ip=none", "No static IP obtained"),
            ("/set_data_center_port?port=24200&ip=code1", "No static IP obtained"),
        ]
        for path, text in cases:
            with self.subTest(path):
                self.assertEqual(self.call(path), text)
        self.assertEqual(len(ports_of(self.call("/set_static_port?port=24210&ip=ret1"))), 3)

    def test_country_of_the_twins(self):
        admin("/reset", method="POST")
        self.call("/set_static_port?port=24300&ip=none")
        self.call("/set_data_center_port?port=24300&ip=none")
        self.call("/set_static_port?port=24300&ip=none&country=all")
        self.call("/set_data_center_port?port=24300&ip=none&country=all")
        static = [form(r) for r in requests_to("/api/user_static_by_user_name")]
        centre = [form(r) for r in requests_to("/api/user_data_center_by_user_name")]
        self.assertEqual([f["country"] for f in static], ["US", "ALL"])
        self.assertEqual([f["country"] for f in centre], ["us", "all"])
        self.assertEqual(static[0], {"country": "US", "ip": "none", "user_name": DEMO_USER})

    def test_undecodable_field_answers_500_and_leaves_nothing_bound(self):
        # each call binds its first line, then meets an undecodable field in the second
        for path, port in (("/set_dynamic_ip?country=XF&num=2&port=24400", 24400),
                           ("/set_static_port?port=24410&ip=empty-field", 24410)):
            with self.subTest(path):
                status, body, _ = self.program.get(path)
                self.assertEqual((status, body), (500, ""))
                closed_for_good(self, [port])
                self.assertEqual(self.program.get("/port_free?port=1")[:2], (200, "Success"))
        self.assertIn("start is wrong", self.program.stderr_text())

    def test_every_reported_port_is_served_and_held_ports_are_skipped(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", 24501))
        holder.listen()
        try:
            body = self.call("/set_static_port?port=24500")
            self.assertEqual(ports_of(body), [24500, 24502, 24503])
            for n, port in enumerate(ports_of(body), 1):
                self.assertEqual(fetch_through(port), (0, exit_page(entry_ip("static", n))))
        finally:
            holder.close()
        # counting stops at the highest port
        self.assertEqual(ports_of(self.call("/set_data_center_port?port=65534")), [65534, 65535])


class Rebinding(unittest.TestCase):
    def test_moving_a_line_and_unbinding(self):
        with Program() as program:
            program.wait_ready()
            self.assertEqual(ports_of(program.get("/set_static_port?port=25000")[1]), [25000, 25001, 25002])
            self.assertEqual(ports_of(program.get("/set_static_port?port=25010")[1]), [25010, 25011, 25012])
            # the lines moved: their old ports have no line left, so no listener either
            closed_for_good(self, [25000, 25001, 25002])
            self.assertEqual(fetch_through(25010), (0, exit_page(entry_ip("static", 1))))

            cases = [("port=25010", [25011, 25012]), ("port=99999", [25010, 25011, 25012]),
                     ("port=-1", [25010, 25011, 25012]),
                     ("port=abc", []), ("", []), ("port=0", []), ("port=", [])]
            for query, still_bound in cases:
                with self.subTest(query):
                    program.get("/set_static_port?port=25010")
                    self.assertEqual(program.get("/port_free?" + query)[:2], (200, "Success"))
                    closed_for_good(self, sorted({25010, 25011, 25012} - set(still_bound)))
                    served = [p for p in (25010, 25011, 25012)
                              if fetch_through(p)[1] == exit_page(entry_ip("static", p - 25009))]
                    self.assertEqual(served, still_bound)

    def test_a_port_freed_and_bound_again_at_once_is_served(self):
        with Program() as program:
            program.wait_ready()
            for _ in range(20):
                self.assertEqual(ports_of(program.get("/set_static_port?port=25020")[1]), [25020, 25021, 25022])
                program.get("/port_free?port=25021")
            self.assertEqual(ports_of(program.get("/set_static_port?port=25020")[1]), [25020, 25021, 25022])
            for n, port in enumerate((25020, 25021, 25022), 1):
                self.assertEqual(fetch_through(port), (0, exit_page(entry_ip("static", n))))


    def test_open_tunnel_outlives_its_port(self):
        def exchange(s, count):
            s.sendall(f"GET /bytes/{count} HTTP/1.1\r\nHost: 127.0.0.1:{ORIGIN_PORT}\r\n\r\n".encode())
            received = b""
            while b"\r\n\r\n" not in received or len(received.split(b"\r\n\r\n", 1)[1]) < count:
                chunk = s.recv(65536)
                if not chunk:
                    break
                received += chunk
            return received.split(b"\r\n\r\n", 1)[-1]

        with Program() as program:
            program.wait_ready()
            port = ports_of(program.get("/set_static_port?port=25030&ip=tunnel")[1])[0]
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(f"CONNECT 127.0.0.1:{ORIGIN_PORT} HTTP/1.1\r\n\r\n".encode())
                connected = b"HTTP/1.1 200 Connection established\r\n\r\n"
                received = b""
                while len(received) < len(connected):
                    chunk = s.recv(len(connected) - len(received))
                    if not chunk:
                        break
                    received += chunk
                self.assertEqual(received, connected)
                self.assertEqual(exchange(s, 3), bytes(range(3)))
                program.get(f"/port_free?port={port}")
                closed_for_good(self, [port])
                self.assertEqual(exchange(s, 5), bytes(range(5)))


class DescriptorReserve(unittest.TestCase):
    """With few descriptors, binding leaves the reserve free and freed ports give theirs back. Each
    deduction fetch in flight holds several descriptors of its own, hence the room left here."""
    LIMIT = 1024
    RESERVE = 64

    def test_rebinding_over_and_over_does_not_run_out(self):
        with Program(nofile=self.LIMIT) as program:
            program.wait_ready()
            # the same 250 lines, moved five times: 1250 listeners opened in all
            for first in range(25400, 26650, 250):
                with self.subTest(first=first):
                    body = program.get(f"/set_static_port?port={first}&ip=count:250")[1]
                    self.assertEqual(ports_of(body), list(range(first, first + 250)))
            self.assertEqual(fetch_through(26649), (0, exit_page(entry_ip("static", 250))))

    def test_binding_stops_short_of_the_reserve_and_the_control_api_answers(self):
        if os.environ.get("TAMSIO_SANITIZER") == "address":
            # The deduction fetches in flight can take the last descriptors for a moment, and UBSan's
            # type check, which probes memory through a pipe, then reports valid objects as invalid.
            self.skipTest("UBSan's type check needs a free descriptor")
        with Program(nofile=self.LIMIT) as program:
            program.wait_ready()
            bound = ports_of(program.get("/set_data_center_port?port=27000&ip=count:1200")[1])
            self.assertGreater(len(bound), 0)
            self.assertLessEqual(len(bound), self.LIMIT - self.RESERVE)
            # deduction fetches still in flight may hold the last descriptors for a moment
            self.assertTrue(wait_until(lambda: fetch_through(bound[-1])[1] == exit_page(entry_ip("data centre", 1200)), timeout=30))
            self.assertEqual(program.get("/port_free?port=0")[:2], (200, "Success"))
            closed_for_good(self, bound)
            body = program.get("/set_static_port?port=29000&ip=count:250")[1]
            self.assertEqual(ports_of(body), list(range(29000, 29250)))


class BalanceBackOff(unittest.TestCase):
    def test_timeline(self):
        insufficient = "Insufficient ip balance, please buy first"
        with Program(email="balseq@tamsio.test") as program:
            program.wait_ready()
            admin("/reset", method="POST")
            started = time.monotonic()
            self.assertEqual(program.get("/set_dynamic_ip?port=25100")[1], insufficient)
            self.assertEqual(len(requests_to("/api/user_balance")), 1)
            self.assertEqual(program.get("/set_dynamic_ip?port=25100")[1], insufficient)
            self.assertEqual(len(requests_to("/api/user_balance")), 1, "within the back-off: no service call")
            time.sleep(max(0, 6 - (time.monotonic() - started)))
            self.assertEqual(program.get("/set_dynamic_ip?port=25100")[1], "127.0.0.1:25100\r\n")
            self.assertEqual(len(requests_to("/api/user_balance")), 2)

    def test_balance_failure_texts(self):
        cases = [("balempty@tamsio.test", "Failed to obtain balance information1"),
                 ("baljunk@tamsio.test", "Failed to obtain balance information2"),
                 ("balcode@tamsio.test", "Failed to obtain balance information3"),
                 ("balnofields@tamsio.test", "Insufficient ip balance, please buy first"),
                 ("broke@tamsio.test", "Insufficient ip balance, please buy first")]
        for email, text in cases:
            with self.subTest(email), Program(email=email) as program:
                program.wait_ready()
                self.assertEqual(program.get("/set_dynamic_ip?port=25200")[1], text)


class Deduction(unittest.TestCase):
    def test_every_binding_fetches_the_ip_page_through_its_port_and_node(self):
        with Program() as program:
            program.wait_ready()
            admin("/reset", method="POST")
            ports = ports_of(program.get("/set_dynamic_ip?country=fr&num=2&port=25300")[1])
            ports += ports_of(program.get("/set_data_center_port?port=25310")[1])
            self.assertEqual(len(ports), 5)

            def fetches():
                log = [e for e in admin("/node-log")
                       if e.get("target") == f"127.0.0.1:{ORIGIN_PORT}" and e.get("result") == "ok"]
                return log if len(log) >= 5 else None

            log = wait_until(fetches, timeout=20)
            self.assertIsNotNone(log)
            users = sorted(e["user"] for e in log)
            self.assertEqual(sum(1 for u in users if u.startswith(f"{DEMO_USER}-FR-NewYork-dyn-FR-")), 2)
            self.assertEqual(users.count(DEMO_USER), 3)
            pages = wait_until(lambda: [e for e in admin("/ipinfo-log") if e["target"] == "/"], timeout=10)
            self.assertEqual(len(pages), 5)

    def test_a_page_without_end_is_read_and_dropped(self):
        with Program() as program:
            program.wait_ready()
            admin("/reset", method="POST")
            admin("/endless-page", method="POST")
            try:
                self.assertEqual(program.get("/set_dynamic_ip?port=25600")[1], "127.0.0.1:25600\r\n")
                streamed = wait_until(lambda: admin("/stats")["endless_bytes"] >= 300 * 2**20, timeout=60, step=0.2)
                self.assertTrue(streamed, "the endless page did not reach the fetch")
                rss_kib = int(program.status("VmRSS").split()[0])
                self.assertLess(rss_kib, 100 * 1024)
            finally:
                admin("/reset", method="POST")


if __name__ == "__main__":
    unittest.main()
