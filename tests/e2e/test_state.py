"""Ports that survive the process: the state folder (-state_dir) of the real binary restored after a
clean stop, a kill -9, a port taken meanwhile and a bad file; byte budgets refusing with their texts
and surviving a restart; and the files the program writes made safe (the access log on a full disk
and with hostile targets, a stop during a binding call, a FIFO as the password file)."""
import glob
import json
import os
import random
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (DEMO_PWD, ORIGIN, ORIGIN_PORT, Program, curl, error_reply, exit_page, entry_ip, ports_of,
                     run_to_exit, talk, wait_until)

BUDGET_TEXT = "Byte budget exhausted for this port"


def fetch_through(port):
    return curl("-x", f"http://127.0.0.1:{port}", ORIGIN + "/")


def socks_connect(port, host, target_port):
    """A SOCKS5 CONNECT through the port; gives the reply's status byte."""
    name = host if isinstance(host, bytes) else host.encode()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(bytes([5, 1, 0]))
        assert s.recv(2) == bytes([5, 0])
        s.sendall(bytes([5, 1, 0, 3, len(name)]) + name + struct.pack(">H", target_port))
        reply = s.recv(10)
        return reply[1] if len(reply) > 1 else None


def ports(program):
    status, body, _ = program.get("/ports")
    assert status == 200, body
    return {p["port"]: p for p in json.loads(body)["ports"]}


def count_lines(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n")
    except FileNotFoundError:
        return 0


def read_state(folder):
    with open(os.path.join(folder, "state.json")) as f:
        return json.load(f)


class StateCase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tamsio-state-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def start(self, email=None, extra=()):
        args = ["-state_dir", self.folder, "-state_interval", "0.2"] + list(extra)
        program = Program(extra=args) if email is None else Program(email=email, extra=args)
        self.addCleanup(program.stop)
        return program.wait_ready()

    def term(self, program):
        program.proc.send_signal(signal.SIGTERM)
        self.assertEqual(program.proc.wait(timeout=30), 0)


class Restart(StateCase):
    def bind_three_kinds(self, program):
        bound = []
        for path in ("/set_dynamic_ip?country=de&num=2&port=26000", "/set_static_port?port=26010",
                     "/set_data_center_port?port=26020"):
            status, body, _ = program.get(path)
            self.assertEqual(status, 200)
            bound += ports_of(body)
        return bound

    # After a clean stop the same ports answer through the same lines, and their counters and
    # budgets go on from where they were; the file is the owner's alone and holds no password.
    def test_ports_counters_and_budgets_survive_a_clean_stop(self):
        program = self.start()
        bound = self.bind_three_kinds(program)
        self.assertEqual(len(bound), 2 + 3 + 3)
        for port in bound:
            self.assertEqual(fetch_through(port)[0], 0)
        self.assertEqual(program.get("/set_budget?port=26010&bytes=100000000")[1], "Success")
        before = ports(program)
        self.term(program)

        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.folder, "state.json")).st_mode), 0o600)
        with open(os.path.join(self.folder, "state.json")) as f:
            self.assertNotIn(DEMO_PWD, f.read())

        again = self.start()
        after = ports(again)
        self.assertEqual(sorted(after), sorted(before))
        for port, was in before.items():
            now = after[port]
            for key in ("sn", "ip", "node", "kind", "bound_with", "bound_at"):
                self.assertEqual(now[key], was[key], (port, key))
            self.assertEqual(now["counters"]["bytes_down"], was["counters"]["bytes_down"], port)
            self.assertEqual(now["counters"]["tunnels_opened"], was["counters"]["tunnels_opened"], port)
        self.assertEqual(after[26010]["budget_bytes"], 100000000)
        self.assertEqual(fetch_through(26000), (0, exit_page("203.0.113.1")))
        self.assertEqual(fetch_through(26010), (0, exit_page(entry_ip("static", 1))))
        self.assertEqual(fetch_through(26020), (0, exit_page(entry_ip("data_center", 1))))
        grown = ports(again)[26000]["counters"]
        self.assertGreater(grown["bytes_down"], before[26000]["counters"]["bytes_down"])
        self.assertEqual(grown["tunnels_opened"]["plain"], before[26000]["counters"]["tunnels_opened"]["plain"] + 1)
        self.assertIn("8 of 8 ports restored", again.stderr_text())

    # kill -9 at any moment of a run of bindings and transfers leaves a whole state file; the next
    # start serves every port it holds, with counters at most one interval behind.
    def test_kill_during_writes_leaves_a_whole_state(self):
        rng = random.Random(23)
        for round_ in range(4):
            program = self.start()
            stop = threading.Event()

            def churn():
                n = 0
                while not stop.is_set():
                    try:
                        program.get(f"/set_static_port?port={26100 + (n % 3) * 3}", timeout=10)
                        program.get(f"/port_free?port={26100 + ((n + 1) % 3) * 3}", timeout=10)
                    except OSError:
                        return  # the program is gone
                    n += 1

            worker = threading.Thread(target=churn, daemon=True)
            worker.start()
            time.sleep(rng.uniform(0.2, 0.8))
            program.proc.kill()
            program.proc.wait(timeout=10)
            stop.set()
            worker.join(timeout=20)
            state = read_state(self.folder)  # parses: never torn
            self.assertEqual(state["account"]["email"], "demo@tamsio.test", round_)

        saved = {p["port"]: p for p in read_state(self.folder)["ports"]}
        program = self.start()
        self.assertEqual(sorted(ports(program)), sorted(saved))
        for port in saved:
            self.assertEqual(fetch_through(port)[0], 0, port)
        self.assertEqual(glob.glob(os.path.join(self.folder, "state.json.bad-*")), [])

        # Counters a kill -9 finds are at most one interval behind.
        port = min(saved)
        for _ in range(3):
            fetch_through(port)
        counted = ports(program)[port]["counters"]["bytes_down"]
        time.sleep(1)
        program.proc.kill()
        program.proc.wait(timeout=10)
        written = {p["port"]: p for p in read_state(self.folder)["ports"]}[port]
        self.assertEqual(written["counters"]["bytes_down"], counted)

    # A port that another program took meanwhile is skipped with a line and left out; the others
    # serve.
    def test_a_port_taken_meanwhile_is_skipped(self):
        program = self.start()
        bound = ports_of(program.get("/set_static_port?port=26200")[1])
        self.assertEqual(bound, [26200, 26201, 26202])
        self.assertEqual(program.get("/set_budget?port=all&bytes=5000000")[1], "Success")
        self.term(program)
        with socket.socket() as taker:
            # The old run's connections may linger in TIME_WAIT there; a listener may still bind.
            taker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            taker.bind(("127.0.0.1", 26201))
            taker.listen()
            again = self.start()
            self.assertEqual(sorted(ports(again)), [26200, 26202])
            self.assertIn("port 26201 cannot be listened on again", again.stderr_text())
            self.assertEqual(fetch_through(26202)[0], 0)
            written = wait_until(lambda: sorted(p["port"] for p in read_state(self.folder)["ports"]) == [26200, 26202])
            self.assertTrue(written)
            self.assertEqual([b["port"] for b in read_state(self.folder)["budgets"]], [26200, 26202])

    # A file that cannot be parsed, or another account's, is moved aside as it was; the start goes on.
    def test_a_bad_or_foreign_file_is_moved_aside(self):
        program = self.start()
        program.get("/set_static_port?port=26300")
        self.term(program)
        with open(os.path.join(self.folder, "state.json"), "rb") as f:
            good = f.read()

        for text, email in ((good[:len(good) // 2], None), (b"\x00garbage", None), (good, "broke@tamsio.test")):
            for old in glob.glob(os.path.join(self.folder, "state.json*")):
                os.remove(old)
            with open(os.path.join(self.folder, "state.json"), "wb") as f:
                f.write(text)
            again = self.start(email=email)
            self.assertEqual(ports(again), {})
            aside = glob.glob(os.path.join(self.folder, "state.json.bad-*"))
            self.assertEqual(len(aside), 1)
            with open(aside[0], "rb") as f:
                self.assertEqual(f.read(), text)
            self.assertIn("moved aside", again.stderr_text())
            again.stop()


class Budgets(StateCase):
    # A spent budget refuses new openings with its own texts and cause, and survives a restart;
    # /port_free removes it with the port.
    def test_a_spent_budget_refuses_and_survives_a_restart(self):
        program = self.start()
        self.assertEqual(ports_of(program.get("/set_static_port?port=26400")[1]), [26400, 26401, 26402])
        texts = [
            ("/set_budget?port=26400&bytes=abc", "Byte budget error"),
            ("/set_budget?port=26400&bytes=-5", "Byte budget error"),
            ("/set_budget?port=26400", "Byte budget error"),
            ("/set_budget?port=26499&bytes=10", "No IP selected for this port"),
            ("/set_budget?port=26400&bytes=1", "Success"),
            ("/set_budget?port=26401&bytes=1000000", "Success"),
        ]
        for path, text in texts:
            self.assertEqual(program.get(path)[:2], (200, text), path)
        # The binding's own fetch has relayed more than 1 byte already.
        self.assertTrue(wait_until(lambda: ports(program)[26400]["counters"]["bytes_down"] > 0))
        self.assertEqual(talk(26400, f"GET {ORIGIN}/ HTTP/1.1\r\nHost: x\r\n\r\n".encode()), error_reply(BUDGET_TEXT))
        self.assertEqual(talk(26400, b"CONNECT 127.0.0.1:80 HTTP/1.1\r\nHost: x\r\n\r\n"), error_reply(BUDGET_TEXT))
        self.assertEqual(socks_connect(26400, "127.0.0.1", ORIGIN_PORT), 2)
        self.assertEqual(fetch_through(26401)[0], 0)  # another port's budget is its own

        port = ports(program)[26400]
        self.assertEqual((port["budget_bytes"], port["budget_left"]), (1, 0))
        self.assertEqual(port["counters"]["openings_failed"]["budget_spent"], 3)
        self.assertIsNone(ports(program)[26402]["budget_bytes"])
        metrics = program.get("/metrics?scope=port")[1]
        self.assertIn('tamsioproxy_port_budget_bytes{port="26400"} 1\n', metrics)
        self.assertIn('tamsioproxy_port_budget_left_bytes{port="26400"} 0\n', metrics)
        self.assertIn('cause="budget_spent"', metrics)
        self.term(program)

        again = self.start()
        self.assertEqual(ports(again)[26400]["budget_bytes"], 1)
        self.assertEqual(socks_connect(26400, "127.0.0.1", ORIGIN_PORT), 2)
        self.assertEqual(again.get("/port_free?port=26400")[1], "Success")
        self.assertEqual(ports_of(again.get("/set_static_port?port=26400")[1])[0], 26400)
        self.assertIsNone(ports(again)[26400]["budget_bytes"])
        self.assertEqual(fetch_through(26400)[0], 0)


class SafeFiles(unittest.TestCase):
    # Hostile targets (bytes that are not UTF-8) still give one JSON line each, the bytes escaped.
    def test_access_log_lines_parse_whatever_the_target(self):
        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "access.log")
            program = Program(extra=["-access_log", log])
            self.addCleanup(program.stop)
            program.wait_ready()
            port = ports_of(program.get("/set_static_port?port=26500&ip=refuse")[1])[0]
            hostile = [b"\xff\xfe", b"\xc3\x28", b"\xed\xa0\x80", b"ok\\name"]
            for name in hostile:
                socks_connect(port, name, 80)
                talk(port, b"CONNECT " + name + b":80 HTTP/1.1\r\nHost: x\r\n\r\n")
            program.proc.send_signal(signal.SIGTERM)
            program.proc.wait(timeout=30)
            with open(log, "rb") as f:
                lines = f.read().split(b"\n")[:-1]
            targets = [json.loads(line.decode("utf-8"))["target"] for line in lines]
            for expected in ("\\xff\\xfe:80", "\\xc3(:80", "\\xed\\xa0\\x80:80", "ok\\x5cname:80"):
                self.assertEqual(targets.count(expected), 2, (expected, targets))

    # On a full small disk the log holds whole lines only and counts every line it lost; once there
    # is room again, lines follow whole, nothing glued to a fragment.
    def test_access_log_on_a_full_disk(self):
        folder = tempfile.mkdtemp(prefix="tamsio-tmpfs-")
        self.addCleanup(shutil.rmtree, folder, True)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", folder],
                          capture_output=True).returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        self.addCleanup(subprocess.run, ["umount", "-l", folder])
        filler = os.path.join(folder, "filler")
        with open(filler, "wb") as f:
            f.write(b"x" * (128 << 10))
        log = os.path.join(folder, "access.log")
        program = Program(extra=["-access_log", log])
        self.addCleanup(program.stop)
        program.wait_ready()
        # Every opening on this line fails at once (its node refuses) and gives one line.
        port = ports_of(program.get("/set_static_port?port=26600&ip=refuse")[1])[0]
        connect = b"CONNECT 127.0.0.1:80 HTTP/1.1\r\nHost: x\r\n\r\n"
        for _ in range(1500):
            talk(port, connect)

        def metric(name):
            return sum(int(line.split()[-1]) for line in program.get("/metrics")[1].splitlines()
                       if line.startswith(name))

        def settled():
            openings = metric("tamsioproxy_openings_failed_total") + metric("tamsioproxy_tunnels_opened_total")
            return count_lines(log) + metric("tamsioproxy_access_log_dropped_total") == openings

        self.assertTrue(wait_until(settled, timeout=30))
        self.assertGreater(metric("tamsioproxy_access_log_dropped_total"), 500)
        os.remove(filler)
        for _ in range(10):
            talk(port, connect)
        self.assertTrue(wait_until(settled, timeout=30))
        self.assertEqual(program.stderr_text().count("cannot write the access log"), 1)
        with open(log, "rb") as f:
            data = f.read()
        self.assertTrue(data.endswith(b"\n"))
        lines = data.split(b"\n")[:-1]
        for line in lines:
            json.loads(line)
        self.assertTrue(all(json.loads(line)["outcome"] == "dial_failed" for line in lines[-10:]))

    # A stop during a binding call answers the call within the grace.
    def test_a_stop_during_a_binding_call_answers_it(self):
        program = Program()
        self.addCleanup(program.stop)
        program.wait_ready()
        answer = {}

        def call():
            try:
                answer["reply"] = program.get("/set_dynamic_ip?num=3000&port=27000", timeout=60)
            except OSError as e:  # an empty reply or a reset
                answer["reply"] = (repr(e),)

        worker = threading.Thread(target=call)
        worker.start()
        time.sleep(0.3)
        program.proc.send_signal(signal.SIGTERM)
        worker.join(timeout=60)
        self.assertEqual(program.proc.wait(timeout=30), 0)
        self.assertEqual(answer["reply"][0], 200)

    # A FIFO without a writer as the password file is refused at once.
    def test_a_fifo_password_file_is_refused_at_once(self):
        with tempfile.TemporaryDirectory() as folder:
            fifo = os.path.join(folder, "password")
            os.mkfifo(fifo)
            for args, env in ((["-pwd_file", fifo], None), ([], {"CREDENTIALS_DIRECTORY": folder})):
                started = time.monotonic()
                status, out, _ = run_to_exit(["-email", "demo@tamsio.test", "-api_port", "1"] + args, timeout=20,
                                             env=env)
                self.assertEqual((status, out), (1, "Startup parameter error\n"))
                self.assertLess(time.monotonic() - started, 15)


if __name__ == "__main__":
    unittest.main()
