"""Ports that heal, on the real binary against the local service: the exit check of working, dead
and unbound ports; health fed by the ports' own openings (a line the node refuses turns failing after
K openings, a refused target does not count, a passing check makes it ok again); and failover to a
new line with -failover (the next client is served through it, the cooldown holds under a stream of
failures, a static port is never rebound)."""
import datetime
import json
import time
import unittest

from harness import ORIGIN, Program, admin, curl, exit_page, free_port, ports_of, wait_until


def port_info(program, port):
    status, body, _ = program.get(f"/ports?port={port}")
    assert status == 200, (status, body)
    return json.loads(body)


def check(program, port):
    status, body, headers = program.get(f"/check?port={port}")
    assert status == 200, (status, body)
    return json.loads(body)


def samples(text):
    values = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            values[name] = float(value)
    return values


def through(port, url=ORIGIN + "/"):
    """One plain HTTP client through the port; gives the body (the port's refusal, or the page)."""
    return curl("-x", f"http://127.0.0.1:{port}", url, timeout=20)[1]


def deduction_done(program, port):
    """Waits for the binding's own fetch of the IP page, the port's first opening."""
    assert wait_until(lambda: port_info(program, port)["counters"]["tunnels_opened"]["plain"] >= 1), \
        port_info(program, port)


def line_list_calls():
    return [r for r in admin("/requests") if r["path"] == "/api/get_line_list"]


class ExitCheck(unittest.TestCase):
    def setUp(self):
        admin("/reset", method="POST")
        self.program = Program(extra=["-opening_timeout", "5"]).wait_ready()
        self.addCleanup(self.program.stop)

    def test_working_dead_and_unbound_ports(self):
        program = self.program
        working = ports_of(program.get("/set_dynamic_ip?country=de&num=1&port=23100")[1])[0]
        dead = ports_of(program.get("/set_static_port?port=23200&ip=refuse")[1])[0]

        answer = check(program, working)
        self.assertEqual(list(answer), ["port", "sn", "ok", "latency_ms", "status", "exit"])
        self.assertEqual((answer["port"], answer["sn"], answer["ok"], answer["status"]),
                         (working, "dyn-DE-1", True, 200))
        self.assertEqual(answer["exit"], json.loads(exit_page("203.0.113.1")))
        self.assertGreaterEqual(answer["latency_ms"], 0)

        answer = check(program, dead)
        self.assertEqual((answer["port"], answer["sn"], answer["ok"], answer["status"], answer["exit"]),
                         (dead, "st-refuse-1", False, None, None))
        self.assertEqual(answer["cause"], "dial_failed")
        self.assertTrue(answer["text"].startswith("NET:ERROR:"), answer["text"])
        self.assertIn("127.0.0.1:1", answer["text"])

        unbound = free_port()
        answer = check(program, unbound)
        self.assertEqual((answer["ok"], answer["cause"], answer["text"]),
                         (False, "no_line", "No IP selected for this port"))

        # Every bound port, one line each in port order; the dead port's first static sibling too.
        status, body, headers = program.get("/check?port=all")
        self.assertEqual(status, 200)
        lines = [json.loads(line) for line in body.splitlines()]
        bound = [p["port"] for p in json.loads(program.get("/ports")[1])["ports"]]
        self.assertEqual([line["port"] for line in lines], bound)
        self.assertEqual({line["port"]: line["ok"] for line in lines}[working], True)
        self.assertEqual({line["port"]: line["ok"] for line in lines}[dead], False)

        for query in ("", "?port=", "?port=0", "?port=70000", "?port=any"):
            with self.subTest(query=query):
                self.assertEqual(program.get("/check" + query)[0], 400)
        # The same local-only guard as every route.
        self.assertEqual(curl("-o", "/dev/null", "-w", "%{http_code}", "-H", "Origin: http://evil.test",
                              f"http://127.0.0.1:{program.api_port}/check?port={working}")[1], b"403")

    def test_checking_many_ports_leaves_nothing_open(self):
        program = self.program
        count = 100
        bound = ports_of(program.get(f"/set_static_port?port=24000&ip=count:{count}")[1])
        self.assertEqual(len(bound), count)
        wait_until(lambda: sum(p["counters"]["tunnels_opened"]["plain"] for p in
                               json.loads(program.get("/ports")[1])["ports"]) >= count, timeout=30)
        fds_before = samples(program.get("/metrics")[1])["tamsioproxy_open_fds"]
        status, body, _ = program.get("/check?port=all", timeout=120)
        self.assertEqual(status, 200)
        lines = [json.loads(line) for line in body.splitlines()]
        self.assertEqual([line["port"] for line in lines], bound)
        self.assertTrue(all(line["ok"] for line in lines), [line for line in lines if not line["ok"]][:3])
        self.assertTrue(wait_until(lambda: samples(program.get("/metrics")[1])["tamsioproxy_open_fds"]
                                   <= fds_before))


class HealthFromTraffic(unittest.TestCase):
    K = 3

    def setUp(self):
        admin("/reset", method="POST")
        self.program = Program(extra=["-health_failures", str(self.K), "-opening_timeout", "5"]).wait_ready()
        self.addCleanup(self.program.stop)

    def test_a_refused_line_turns_failing_after_k_openings_and_a_passing_check_heals_it(self):
        program = self.program
        port = ports_of(program.get("/set_dynamic_ip?country=xr&port=23300")[1])[0]
        deduction_done(program, port)
        info = port_info(program, port)
        self.assertEqual((info["health"], info["consecutive_failures"], info["last_failure"], info["failovers"],
                          info["previous_sn"]), ("ok", 0, None, 0, None))

        # A target that refuses (the node says so with code 05) is not the line's fault.
        closed = free_port()
        for _ in range(self.K + 1):
            through(port, f"http://127.0.0.1:{closed}/")
        info = port_info(program, port)
        self.assertEqual(info["counters"]["openings_failed"]["dial_failed"], self.K + 1)
        self.assertEqual((info["health"], info["consecutive_failures"]), ("ok", 0))

        admin("/refuse-line?sn=dyn-XR-1", method="POST")
        started = time.time()
        for n in range(1, self.K + 1):
            self.assertIn(b"errorMsg: NET:ERROR:", through(port))
            info = port_info(program, port)
            self.assertEqual(info["consecutive_failures"], n)
            self.assertEqual(info["health"], "failing" if n == self.K else "ok")
        last = info["last_failure"]
        self.assertEqual(last["cause"], "dial_failed")
        self.assertTrue(last["text"].startswith("NET:ERROR:"), last)
        when = datetime.datetime.fromisoformat(last["time"].replace("Z", "+00:00")).timestamp()
        self.assertAlmostEqual(when, started, delta=60)

        metrics = samples(program.get("/metrics?scope=port")[1])
        self.assertEqual(metrics["tamsioproxy_ports_failing"], 1)
        self.assertEqual(metrics[f'tamsioproxy_port_failing{{port="{port}"}}'], 1)
        self.assertEqual(metrics[f'tamsioproxy_port_consecutive_failures{{port="{port}"}}'], self.K)
        self.assertEqual(metrics['tamsioproxy_failovers_total{result="ok"}'], 0)
        self.assertIn(f"port {port} is failing", program.stderr_text())

        # Without -failover nothing is rebound.
        time.sleep(1)
        self.assertEqual(port_info(program, port)["sn"], "dyn-XR-1")
        self.assertEqual(len(line_list_calls()), 1)

        # The node takes the line again: a passing exit check makes it ok at once.
        admin("/reset", method="POST")
        self.assertTrue(check(program, port)["ok"])
        info = port_info(program, port)
        self.assertEqual((info["health"], info["consecutive_failures"]), ("ok", 0))
        self.assertEqual(info["last_failure"]["cause"], "dial_failed")  # still on show
        self.assertEqual(samples(program.get("/metrics")[1])["tamsioproxy_ports_failing"], 0)


class Failover(unittest.TestCase):
    K = 3
    COOLDOWN = 4

    def setUp(self):
        admin("/reset", method="POST")
        self.program = Program(extra=["-failover", "-health_failures", str(self.K), "-failover_cooldown",
                                      str(self.COOLDOWN), "-opening_timeout", "5"]).wait_ready()
        self.addCleanup(self.program.stop)

    def test_a_failing_dynamic_port_gets_a_new_line_and_the_cooldown_holds(self):
        program = self.program
        port = ports_of(program.get("/set_dynamic_ip?country=xr&city=all&port=23400")[1])[0]
        deduction_done(program, port)
        self.assertEqual(port_info(program, port)["sn"], "dyn-XR-1")

        admin("/refuse-line?sn=dyn-XR-1", method="POST")
        for _ in range(self.K):
            through(port)
        info = wait_until(lambda: (lambda i: i if i["sn"] == "dyn-XR-2" else None)(port_info(program, port)))
        self.assertTrue(info, port_info(program, port))
        self.assertEqual((info["failovers"], info["previous_sn"], info["ip"], info["health"]),
                         (1, "dyn-XR-1", "203.0.113.2", "ok"))
        # Bound through the same call: the same filters, this port, one line.
        call = line_list_calls()[-1]
        self.assertIn("num=1", call["body"])
        self.assertIn("country=XR", call["body"])
        self.assertIn("city=&", call["body"])
        # The next client is served through the new line.
        self.assertEqual(through(port), exit_page("203.0.113.2"))
        self.assertIn(f"port {port} failed over from line dyn-XR-1 (exit 203.0.113.1) to line dyn-XR-2 "
                      f"(exit 203.0.113.2)", program.stderr_text())

        # Both the binding's own fetch and that client are through before the line dies.
        self.assertTrue(wait_until(lambda: port_info(program, port)["counters"]["tunnels_opened"]["plain"] >= 2))
        # The new line dies too: a stream of failures within the cooldown binds nothing more...
        admin("/refuse-line?sn=dyn-XR-2", method="POST")
        for _ in range(3 * self.K):
            through(port)
        self.assertEqual(port_info(program, port)["health"], "failing")
        self.assertEqual(port_info(program, port)["sn"], "dyn-XR-2")
        # ...and once the cooldown has passed, the port is failed over again without further traffic.
        info = wait_until(lambda: (lambda i: i if i["sn"] == "dyn-XR-3" else None)(port_info(program, port)),
                          timeout=self.COOLDOWN + 10)
        self.assertTrue(info, port_info(program, port))
        self.assertEqual((info["failovers"], info["previous_sn"]), (2, "dyn-XR-2"))
        calls = line_list_calls()
        self.assertEqual(len(calls), 3)
        self.assertGreaterEqual(calls[2]["time_ms"] - calls[1]["time_ms"], self.COOLDOWN * 1000 - 50)
        self.assertEqual(samples(program.get("/metrics")[1])['tamsioproxy_failovers_total{result="ok"}'], 2)
        self.assertEqual(through(port), exit_page("203.0.113.3"))

    def test_a_static_port_is_never_rebound(self):
        program = self.program
        port = ports_of(program.get("/set_static_port?port=23500&ip=reject")[1])[0]
        sn = port_info(program, port)["sn"]
        for _ in range(2 * self.K):
            through(port)
        self.assertEqual(port_info(program, port)["health"], "failing")
        time.sleep(1)
        info = port_info(program, port)
        self.assertEqual((info["sn"], info["failovers"], info["previous_sn"]), (sn, 0, None))
        static_calls = [r for r in admin("/requests") if r["path"] == "/api/user_static_by_user_name"]
        self.assertEqual(len(static_calls), 1)
        self.assertEqual(samples(program.get("/metrics")[1])['tamsioproxy_failovers_total{result="ok"}'], 0)
        self.assertIn(f"port {port} is failing", program.stderr_text())


if __name__ == "__main__":
    unittest.main()
