"""The installed package's binary (TAMSIO_BIN, /usr/bin/tamsioproxy) against the bundled local
service, started the way its unit starts it: the password from a credential folder, readiness on
NOTIFY_SOCKET, a port bound and used, then SIGTERM and a clean exit."""
import json
import os
import signal
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "e2e"))
from harness import DEMO_PWD, ORIGIN, Program, bindable, curl, ports_of  # noqa: E402


class Installed(unittest.TestCase):
    def test_serves_with_the_password_from_a_credential_and_stops_cleanly(self):
        with tempfile.TemporaryDirectory() as folder:
            credentials = os.path.join(folder, "credentials")
            os.mkdir(credentials, 0o700)
            with open(os.path.join(credentials, "password"), "w") as f:
                f.write(DEMO_PWD + "\n")
            manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            manager.bind(os.path.join(folder, "notify"))
            manager.settimeout(40)
            env = {"CREDENTIALS_DIRECTORY": credentials, "NOTIFY_SOCKET": os.path.join(folder, "notify")}
            with manager, Program(pwd=None, env=env) as program:
                self.assertEqual(manager.recv(4096), b"READY=1")
                program.wait_ready()
                status, body, _ = program.get("/set_dynamic_ip?country=us&num=1&port=24500")
                port = ports_of(body)[0]
                self.assertEqual(curl("-x", f"http://127.0.0.1:{port}", ORIGIN + "/bytes/5"), (0, bytes(range(5))))
                program.proc.send_signal(signal.SIGTERM)
                self.assertEqual(program.proc.wait(timeout=30), 0, program.stderr_text())
                self.assertTrue(bindable(port))


@unittest.skipUnless(os.environ.get("TAMSIO_UPGRADE_PHASE"), "run by scripts/test-package.sh around an upgrade")
class Upgrade(unittest.TestCase):
    """Run twice with the same state folder, the package installed again between the two: "before"
    binds a port and stops as the unit's stop does; "after" finds it answering through its line."""

    PORT = 24600

    def start(self):
        program = Program(extra=["-state_dir", os.environ["TAMSIO_UPGRADE_STATE"]])
        self.addCleanup(program.stop)
        return program.wait_ready()

    def test_a_bound_port_answers_through_its_line_after_an_upgrade(self):
        program = self.start()
        if os.environ["TAMSIO_UPGRADE_PHASE"] == "before":
            self.assertEqual(ports_of(program.get(f"/set_dynamic_ip?country=us&num=1&port={self.PORT}")[1]),
                             [self.PORT])
        self.assertEqual(curl("-x", f"http://127.0.0.1:{self.PORT}", ORIGIN + "/"),
                         (0, json.dumps({"ip": "203.0.113.1"}, separators=(",", ":")).encode()))
        program.proc.send_signal(signal.SIGTERM)
        self.assertEqual(program.proc.wait(timeout=30), 0, program.stderr_text())


if __name__ == "__main__":
    unittest.main()
