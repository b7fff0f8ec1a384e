"""pop3guard started as root outside systemd (a container, by hand, an init
script): with --user (the file's `user`) every listener, the metrics one
too, is bound as root, and then pop3guard serves as the named user with its
groups, and reloads as it; an unknown user is refused; serving as root
without --user is warned of. Started as an ordinary user, --user is that
user (as under systemd's User=) or refused."""

import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

from harness.pop3client import RawPop3
from harness.pop3guard import binary_path
from harness.ports import free_port, wait_for_listener
from harness.scripted_server import Answer, Expect, ScriptedServer, Send

SCRIPT = [Send(b"+OK scripted server ready\r\n"), Expect(b"USER", b"+OK\r\n"),
          Expect(b"PASS", b"+OK logged in\r\n"),
          Answer({b"NOOP": b"+OK\r\n", b"QUIT": b"+OK bye\r\n"})]
ROOT_WARNING = "warning: serving as root"


def privileged_port(taken=()):
    """A free loopback port below 1024, which only root may bind."""
    for port in range(900, 1000):
        if port in taken:
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise unittest.SkipTest("no free port in 900-999")


def process_ids(pid):
    """The Uid, Gid and Groups lines of /proc/PID/status, as lists of ints."""
    found = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("Uid", "Gid", "Groups"):
                found[key] = [int(v) for v in value.split()]
    return found


class UserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        path = binary_path()
        if path in ("", "relay") or not os.access(path, os.X_OK):
            raise unittest.SkipTest("these cases need pop3guard itself")
        if os.geteuid() != 0:
            raise unittest.SkipTest("giving root up needs root")
        if shutil.which("setpriv") is None:
            raise unittest.SkipTest("not installed: setpriv (util-linux)")
        try:
            cls.nobody = pwd.getpwnam("nobody")
        except KeyError:
            raise unittest.SkipTest("no user nobody")
        cls.as_nobody = ["setpriv", "--reuid", str(cls.nobody.pw_uid), "--regid",
                         str(cls.nobody.pw_gid), "--clear-groups"]

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="e2e-user-")
        self.addCleanup(shutil.rmtree, self.work, True)
        os.chmod(self.work, 0o755)
        self.server = ScriptedServer(SCRIPT).start()
        self.addCleanup(self.server.stop)
        self.upstream = "127.0.0.1:%d" % self.server.port

    def start(self, args, wrapper=()):
        """pop3guard serve with `args`; answers the process. Its log is
        self.log()."""
        self.log_path = os.path.join(self.work, "pop3guard-%d.log" % len(os.listdir(self.work)))
        log = open(self.log_path, "wb")
        self.addCleanup(log.close)
        process = subprocess.Popen(list(wrapper) + [binary_path(), "serve"] + args,
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=log)

        def end():
            if process.poll() is None:
                process.kill()
                process.wait()

        self.addCleanup(end)
        return process

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_for_log(self, process, text, timeout=60):
        deadline = time.monotonic() + timeout
        while text not in self.log():
            self.assertIsNone(process.poll(), "pop3guard exited; log:\n" + self.log())
            self.assertLess(time.monotonic(), deadline, "no %r in:\n%s" % (text, self.log()))
            time.sleep(0.05)

    def stop(self, process):
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=60), 0, self.log())

    def test_bound_as_root_then_served_and_reloaded_as_the_user(self):
        port = privileged_port()
        metrics = privileged_port(taken=(port,))
        # The state folder as postinst makes it: the user's, 0750.
        state = os.path.join(self.work, "state")
        os.mkdir(state, 0o750)
        os.chown(state, self.nobody.pw_uid, self.nobody.pw_gid)
        config = os.path.join(self.work, "pop3guard.conf")
        with open(config, "w") as f:
            f.write("user = nobody\nmetrics = 127.0.0.1:%d\nquarantine = %s/quarantine\n"
                    "listen = 127.0.0.1:%d\nupstream = %s\n"
                    % (metrics, state, port, self.upstream))
        os.chmod(config, 0o644)
        process = self.start(["--config", config])
        wait_for_listener(port, timeout=30, process=process)
        self.wait_for_log(process, "metrics: serving")
        uid, gid = self.nobody.pw_uid, self.nobody.pw_gid
        ids = process_ids(process.pid)
        self.assertEqual(ids["Uid"], [uid] * 4, "real, effective, saved and file-system uid")
        self.assertEqual(ids["Gid"], [gid] * 4)
        self.assertEqual(sorted(ids["Groups"]), sorted(set(os.getgrouplist("nobody", gid))))
        log = self.log()
        self.assertIn("serving as user nobody (uid %d, gid %d): the listening sockets were "
                      "bound as root" % (uid, gid), log)
        self.assertNotIn(ROOT_WARNING, log)
        # The quarantine was made after root was given up: the user's own.
        for folder in ("quarantine", "quarantine/new", "quarantine/tmp"):
            self.assertEqual(os.stat(os.path.join(state, folder)).st_uid, uid, folder)
        # Serving as nobody on a port only root could bind.
        with RawPop3(port, timeout=60) as c:
            c.login("alice", "secret")
            self.assertTrue(c.quit().startswith(b"+OK"))
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % metrics, timeout=60) as r:
            self.assertIn(b"pop3guard_sessions_total", r.read())
        # A reload reads the file as nobody: readable, it is taken...
        process.send_signal(signal.SIGHUP)
        self.wait_for_log(process, "reloaded " + config)
        # ...and one only root can read is refused, the old settings stay.
        os.chmod(config, 0o600)
        process.send_signal(signal.SIGHUP)
        self.wait_for_log(process, "reload refused: the old settings stay")
        self.assertIn("Permission denied", self.log())
        self.stop(process)

    def test_refused_users(self):
        rows = [
            # (name, wrapper, user, exit status, log line)
            ("unknown user", (), "no-such-user-x", 2, "error: --user: no user 'no-such-user-x'"),
            ("another user without root", self.as_nobody, "root", 1,
             "error: --user root: taking on another user's ids needs root (running as uid %d)"
             % self.nobody.pw_uid),
        ]
        for name, wrapper, user, status, line in rows:
            with self.subTest(name):
                process = self.start(["--listen", "127.0.0.1:%d" % free_port(), "--upstream",
                                      self.upstream, "--user", user], wrapper)
                self.assertEqual(process.wait(timeout=60), status, self.log())
                self.assertIn(line, self.log())

    def test_the_root_warning(self):
        rows = [
            # (name, wrapper, extra args, warned, log line)
            ("root without --user", (), [], True, None),
            ("root with --user", (), ["--user", "nobody"], False, "serving as user nobody"),
            ("started as the user (systemd's User=)", self.as_nobody, ["--user", "nobody"],
             False, "--user nobody: already running as uid %d, nothing to give up"
             % self.nobody.pw_uid),
            ("an ordinary user without --user", self.as_nobody, [], False, None),
        ]
        for name, wrapper, extra, warned, line in rows:
            with self.subTest(name):
                port = free_port()
                process = self.start(["--listen", "127.0.0.1:%d" % port, "--upstream",
                                      self.upstream] + extra, wrapper)
                self.wait_for_log(process, "listening on 127.0.0.1:%d" % port)
                log = self.log()
                self.assertEqual(ROOT_WARNING in log, warned, log)
                if line is not None:
                    self.assertIn(line, log)
                self.stop(process)


if __name__ == "__main__":
    unittest.main()
