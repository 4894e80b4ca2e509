"""Start-up of the real binary: flags, parameter checks, the account call to the local service,
the start-up lines and exit statuses, the control API's router defaults."""
import os
import socket
import time
import unittest

from harness import (DEMO_EMAIL, DEMO_PWD, Program, admin, free_port, run_to_exit, wait_until)

ACCOUNT_PATH = "/api/get_user_proxy_domain_by_linux"


def account_requests():
    return [r for r in admin("/requests") if r["path"] == ACCOUNT_PATH]


class ParameterChecks(unittest.TestCase):
    def test_refuses_missing_parameters_without_asking_the_service(self):
        cases = {
            "no arguments": [],
            "api_port 0": ["-api_port", "0", "-email", DEMO_EMAIL, "-pwd", DEMO_PWD],
            "empty local": ["-email", DEMO_EMAIL, "-pwd", DEMO_PWD, "-local", ""],
            "empty pwd": ["-email", DEMO_EMAIL, "-pwd="],
        }
        admin("/reset", method="POST")
        for name, args in cases.items():
            with self.subTest(name):
                status, out, err = run_to_exit(args)
                self.assertEqual(status, 1)
                self.assertEqual(out, "Startup parameter error\n")
        self.assertEqual(account_requests(), [])

    def test_flag_errors_and_help(self):
        status, out, err = run_to_exit(["-h"])
        self.assertEqual((status, out), (0, ""))
        self.assertIn("-api_port int", err)
        status, out, err = run_to_exit(["--help"])
        self.assertEqual((status, out), (0, ""))
        for args in (["-bogus"], ["-email"], ["-api_port", "twelve"]):
            with self.subTest(args=args):
                status, out, err = run_to_exit(args)
                self.assertEqual((status, out), (2, ""))
                self.assertIn("Usage of", err)
                self.assertGreater(len(err.splitlines()), 2)


class AccountFailures(unittest.TestCase):
    def test_failure_texts(self):
        iface = "Failed to obtain user node domain name interface"
        cases = [
            ("empty@tamsio.test", iface),
            ("code3@tamsio.test", "Account disabled"),
            ("code3nomsg@tamsio.test", ""),
            ("nodomain@tamsio.test", iface),
            ("nouser@tamsio.test", iface),
        ]
        for email, text in cases:
            with self.subTest(email):
                status, out, err = run_to_exit(["-email", email, "-pwd", "x", "-api_port", str(free_port())])
                self.assertEqual(status, 1)
                self.assertEqual(out, text + "\n")

    def test_undecodable_replies(self):
        prefix = "Obtaining user node domain name result JSON parsing failed:"
        for email in ("html@tamsio.test", "stringcode@tamsio.test"):
            with self.subTest(email):
                status, out, err = run_to_exit(["-email", email, "-pwd", "x", "-api_port", str(free_port())])
                self.assertEqual(status, 1)
                self.assertTrue(out.startswith(prefix), out)
                self.assertGreater(len(out.strip()), len(prefix))
                self.assertEqual(out.count("\n"), 1)

    def test_wrong_password_shows_the_service_message(self):
        status, out, _ = run_to_exit(["-email", DEMO_EMAIL, "-pwd", "nope", "-api_port", str(free_port())])
        self.assertEqual((status, out), (1, "Account or password error\n"))

    def test_form_body_and_content_type_on_the_wire(self):
        status, out, _ = run_to_exit(["-email", "echo@tamsio.test", "-pwd", "p w&d/é", "-api_port", "1"])
        self.assertEqual(status, 1)
        self.assertEqual(out, "email=echo%40tamsio.test&pwd=p+w%26d%2F%C3%A9\n")
        status, out, _ = run_to_exit(["-email", "ctype@tamsio.test", "-pwd", "x", "-api_port", "1"])
        self.assertEqual(out, "application/x-www-form-urlencoded\n")

    def test_no_answer_within_thirty_seconds_fails_like_an_unreachable_service(self):
        started = time.monotonic()
        status, out, _ = run_to_exit(["-email", "slow@tamsio.test", "-pwd", "x", "-api_port", "1"], timeout=90)
        elapsed = time.monotonic() - started
        self.assertEqual((status, out), (1, "Failed to obtain user node domain name interface\n"))
        self.assertGreaterEqual(elapsed, 29)


class Starting(unittest.TestCase):
    def test_start_lines_and_accepted_reply_variants(self):
        for email in (DEMO_EMAIL, "status500@tamsio.test", "upper@tamsio.test"):
            with self.subTest(email):
                pwd = DEMO_PWD if email == DEMO_EMAIL else "x"
                with Program(email=email, pwd=pwd) as program:
                    program.wait_ready()
                    self.assertEqual(program.stdout_lines,
                                     ["TamsioProxy Successfully", f"API_URL: http://127.0.0.1:{program.api_port}"])

    def test_octal_port_and_local_address_that_is_not_loopback(self):
        with Program(api_port="010000", extra=["-local", "0.0.0.0"]) as program:
            program.api_port = 4096
            program.wait_ready()
            self.assertEqual(program.stdout_lines[1], "API_URL: http://127.0.0.1:4096")
            with socket.create_connection(("127.0.0.1", 4096), timeout=2):
                pass

    def test_ports_that_cannot_be_listened_on_end_without_the_start_lines(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        busy = holder.getsockname()[1]
        try:
            for port in ("65536", "-5", str(busy)):
                with self.subTest(port=port):
                    status, out, _ = run_to_exit(["-api_port", port, "-email", DEMO_EMAIL, "-pwd", DEMO_PWD])
                    self.assertEqual((status, out), (1, ""))
        finally:
            holder.close()

    def test_password_is_hidden_from_the_process_listing(self):
        with Program() as program:
            program.wait_ready()
            cmdline = open(f"/proc/{program.proc.pid}/cmdline", "rb").read().split(b"\0")
            self.assertNotIn(DEMO_PWD.encode(), b"\0".join(cmdline))
            self.assertIn(b"-pwd", cmdline)

    def test_password_from_the_environment_leaves_no_trace_there(self):
        with Program(pwd=None, env={"TAMSIOPROXY_PWD": DEMO_PWD}) as program:
            program.wait_ready()
            with open(f"/proc/{program.proc.pid}/environ", "rb") as f:
                environ = f.read()
            self.assertNotIn(DEMO_PWD.encode(), environ)
            self.assertIn(b"SSL_CERT_FILE=", environ)

    def test_pwd_flag_wins_over_the_environment(self):
        cases = [
            ("flag wrong, environment right", ["-pwd", "nope"], {"TAMSIOPROXY_PWD": DEMO_PWD},
             "Account or password error\n"),
            ("flag empty", ["-pwd="], {"TAMSIOPROXY_PWD": DEMO_PWD}, "Startup parameter error\n"),
            ("environment empty", [], {"TAMSIOPROXY_PWD": ""}, "Startup parameter error\n"),
        ]
        for name, args, env, out in cases:
            with self.subTest(name):
                status, text, _ = run_to_exit(["-email", DEMO_EMAIL, "-api_port", str(free_port())] + args, env=env)
                self.assertEqual((status, text), (1, out))

    def test_process_is_not_dumpable(self):
        # The files under /proc/PID of a process that may not be dumped belong to root; run it as
        # another user so that the owner tells.
        user = {"user": 65534, "group": 65534, "extra_groups": []} if os.geteuid() == 0 else {}
        with Program(**user) as program:
            program.wait_ready()
            status = f"/proc/{program.proc.pid}/status"
            with open(status) as f:
                uid = next(int(line.split()[1]) for line in f if line.startswith("Uid:"))
            self.assertNotEqual(uid, 0)
            self.assertEqual(os.stat(status).st_uid, 0)

    def test_router_defaults_over_http(self):
        with Program() as program:
            program.wait_ready()
            status, body, _ = program.get("/no_such_route")
            self.assertEqual((status, body), (404, "404 page not found"))
            status, _, headers = program.get("/port_free/")
            self.assertEqual(status, 301)
            self.assertEqual(headers.get("Location"), "/port_free")
            self.assertEqual(program.stderr_text(), "")


if __name__ == "__main__":
    unittest.main()
