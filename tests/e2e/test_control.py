"""The control socket of `pop3guard serve` (control = PATH) in front of
Dovecot: `pop3guard status` lists the routes, up or down, and the live
sessions (a client held after its login, one whose message is held in a
check) with their route, client, user and state; `pop3guard reload` puts a
changed file in place as SIGHUP does and prints how it went, a bad file is
refused with its error; the socket is the owner's alone (mode 0600, and
the peer's uid checked); a path that is no socket is refused at the start,
a stale socket replaced, and a status with nothing listening fails
clearly."""

import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from e2e_base import PASSWORD, USER
from harness import dovecot as dovecot_mod
from harness import maildir
from harness.dovecot import Dovecot
from harness.pop3client import RawPop3
from harness.pop3guard import binary_path
from harness.pop3guard_service import Pop3GuardService
from harness.ports import free_port

HERE = os.path.dirname(os.path.abspath(__file__))
SCANNER = os.path.join(HERE, "gate_scanner.py")
GATED = 2  # the message the scanner holds while the gate is shut
NOBODY_UID = 65534


def run(*args, uid=None):
    """(exit code, stdout, stderr) of `pop3guard ARGS`."""
    out = subprocess.run([binary_path()] + list(args), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, timeout=120, check=False,
                         user=uid)
    return out.returncode, out.stdout.decode(), out.stderr.decode()


def wait_until(predicate, what, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class ControlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not dovecot_mod.available():
            raise unittest.SkipTest("dovecot is not installed")
        if not os.access(binary_path(), os.X_OK):
            raise unittest.SkipTest("pop3guard not built: " + binary_path())

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="e2e-control-")
        os.chmod(self.folder, 0o755)
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.gate = os.path.join(self.folder, "gate")
        self.held = os.path.join(self.folder, "held")
        os.mkdir(self.held)
        self.dovecot = Dovecot()
        self.dovecot.add_user(USER, PASSWORD)
        self.dovecot.add_message(USER, maildir.simple_message("first", [b"one"]))
        self.dovecot.add_message(USER, maildir.simple_message(
            "gated", [b"two"], extra_headers=[b"X-Gate: hold"]))
        self.dovecot.start()
        self.addCleanup(self.dovecot.stop)
        self.control = os.path.join(self.folder, "control.sock")
        self.main_port = free_port()
        self.down_port = free_port()  # nothing listens there

    def config(self, extra_routes=""):
        return ("control = %s\ntrace-level = 0\nscanner = '%s' %s %s %s\n"
                "[route main]\nlisten = 127.0.0.1:%d\nupstream = 127.0.0.1:%d\n"
                "[route gone]\nlisten = 127.0.0.1:%d\nupstream = 127.0.0.1:%d\n"
                % (self.control, sys.executable, SCANNER, self.gate, self.held,
                   self.main_port, self.dovecot.port, free_port(), self.down_port)
                + extra_routes)

    def start(self, config):
        guard = Pop3GuardService(config)
        guard.start()

        def stop():
            code = guard.stop()
            self.assertEqual(code, 0, "pop3guard exit code; log:\n" + guard.log())

        self.addCleanup(stop)
        return guard

    def status(self):
        code, out, err = run("status", "--control", self.control)
        self.assertEqual(code, 0, err)
        return out

    def sessions(self, out):
        """{id: {column: value}} of a status listing."""
        lines = out.split("sessions: ", 1)[1].splitlines()[1:]
        if not lines:
            return {}
        names = lines[0].split()
        rows = [dict(zip(names, line.split())) for line in lines[1:]]
        return {int(row["ID"]): row for row in rows}

    def test_status_lists_routes_and_live_sessions(self):
        open(self.gate, "w").close()
        guard = self.start(self.config())
        mode = os.lstat(self.control).st_mode
        self.assertTrue(stat.S_ISSOCK(mode))
        self.assertEqual(stat.S_IMODE(mode), 0o600)
        out = self.status()
        self.assertIn("routes: 2\n", out)
        self.assertRegex(out, r"\n  main +127\.0\.0\.1:%d +127\.0\.0\.1:%d +up\n"
                         % (self.main_port, self.dovecot.port))
        self.assertRegex(out, r"\n  gone +127\.0\.0\.1:\d+ +127\.0\.0\.1:%d +down\n"
                         % self.down_port)
        self.assertTrue(out.endswith("sessions: 0\n"), out)

        # One client held after its login, one before it sent anything.
        with RawPop3(self.main_port) as quiet, RawPop3(self.main_port) as alice:
            alice.login(USER, PASSWORD)
            client = "%s:%d" % alice.sock.getsockname()[:2]
            row = None

            def logged_in():
                for row in self.sessions(self.status()).values():
                    if row["CLIENT"] == client and row["STATE"] == "idle":
                        return row
                return None
            row = wait_until(logged_in, "alice's session listed after its login")
            self.assertEqual((row["ROUTE"], row["USER"]), ("main", USER))
            self.assertGreater(int(row["TO-CLIENT"]), 0)
            self.assertEqual(int(row["TO-SERVER"]),
                             len("USER %s\r\nPASS %s\r\n" % (USER, PASSWORD)))
            self.assertRegex(row["AGE"], r"^\d+s$")
            quiet_client = "%s:%d" % quiet.sock.getsockname()[:2]
            quiet_row = [r for r in self.sessions(self.status()).values()
                         if r["CLIENT"] == quiet_client]
            self.assertEqual(len(quiet_row), 1)
            self.assertEqual((quiet_row[0]["USER"], quiet_row[0]["STATE"]), ("-", "greeting"))

            # The held message: its session is listed as checking until the
            # scanner lets it go.
            got = {}

            def retrieve():
                got["status"] = alice.command("RETR %d" % GATED)
                got["body"] = alice.read_body()
            reader = threading.Thread(target=retrieve)
            reader.start()
            try:
                wait_until(lambda: os.listdir(self.held), "the scanner to hold the message")
                states = {r["CLIENT"]: r["STATE"] for r in self.sessions(self.status()).values()}
                self.assertEqual(states[client], "checking")
            finally:
                os.unlink(self.gate)
                reader.join(60)
            self.assertTrue(got["status"].startswith(b"+OK"), got)
            self.assertIn(b"two", got["body"])
            alice.quit()
        wait_until(lambda: self.status().endswith("sessions: 0\n"), "the sessions to end")
        self.assertNotIn("control: refused", guard.log())

    def test_reload_through_the_socket(self):
        guard = self.start(self.config())
        extra_port = free_port()
        extra = "[route extra]\nlisten = 127.0.0.1:%d\nupstream = 127.0.0.1:%d\n" % (
            extra_port, self.dovecot.port)
        guard.write(self.config(extra))
        code, out, err = run("reload", "--control", self.control)
        self.assertEqual(code, 0, err)
        self.assertRegex(out, r"^reloaded .*pop3guard\.conf: 3 routes; new sessions use the new "
                         r"settings, open ones end with theirs\n$")
        self.assertIn("control: reload asked for: reading ", guard.log())
        self.assertRegex(self.status(), r"\n  extra +127\.0\.0\.1:%d " % extra_port)
        with RawPop3(extra_port) as client:
            client.login(USER, PASSWORD)
            client.quit()

        # A file with an error: refused with it, the old settings stay.
        guard.write(self.config(extra) + "no-such-key = 1\n")
        code, out, err = run("reload", "--control", self.control)
        self.assertEqual(code, 1, out)
        self.assertRegex(err, r"^pop3guard: reload refused: .*pop3guard\.conf:\d+: .*no-such-key"
                         r".*; the old settings stay\n$")
        self.assertIn("routes: 3\n", self.status())
        # SIGHUP and the socket alternate on the same path.
        guard.write(self.config())
        self.assertTrue(guard.reload(self.config()))
        self.assertIn("routes: 2\n", self.status())

        # A request of no command of ours, and one that is too long.
        for request, answer in ((b"shutdown\n", b"error: unknown request (status or reload)\n"),
                                (b"s" * 100, b"error: the request is longer than 64 bytes\n")):
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as raw:
                raw.settimeout(60)
                raw.connect(self.control)
                raw.sendall(request)
                self.assertEqual(raw.makefile("rb").read(), answer)

    def test_only_the_owner_may_connect(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to connect as another user")
        guard = self.start(self.config())
        # The socket's mode keeps the other user out.
        code, out, err = run("status", "--control", self.control, uid=NOBODY_UID)
        self.assertEqual(code, 3, out)
        self.assertIn("Permission denied (only pop3guard's user and root may use it)", err)
        # And with the mode opened, the peer's uid still does.
        os.chmod(self.control, 0o666)
        code, out, err = run("status", "--control", self.control, uid=NOBODY_UID)
        self.assertEqual(code, 1, out)
        self.assertEqual(err, "pop3guard: uid %d may not use this socket\n" % NOBODY_UID)
        guard.wait_for_log("control: refused a connection of uid %d (only uid 0 and root may use"
                           % NOBODY_UID)

    def test_the_socket_path_at_start(self):
        # Nothing listens: a clear error, exit 3.
        code, out, err = run("status", "--control", self.control)
        self.assertEqual(code, 3)
        self.assertEqual(err, "pop3guard: cannot connect to %s: No such file or directory (is "
                         "pop3guard running, with --control or control = PATH?)\n" % self.control)
        # A file that is no socket: refused, left alone.
        with open(self.control, "w") as f:
            f.write("mine\n")
        guard = Pop3GuardService(self.config())
        with self.assertRaises(RuntimeError):
            guard.start()
        self.assertIn("error: control: %s exists and is not a socket; it is left as it is"
                      % self.control, guard.log())
        with open(self.control) as f:
            self.assertEqual(f.read(), "mine\n")
        os.unlink(self.control)
        # A stale socket (its process gone): replaced.
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(self.control)
        stale.close()
        guard = self.start(self.config())
        self.assertIn("control: replaced the stale socket " + self.control, guard.log())
        self.assertIn("routes: 2\n", self.status())


if __name__ == "__main__":
    unittest.main()
