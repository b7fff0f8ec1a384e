"""pop3guard as a service: `serve --config` with two routes in front of two
Dovecot instances (each account gets its own mail through its own local
port), and reloads with SIGHUP: a route added, an upstream changed while a
session is open (the session ends on the old server), a route removed, and
a broken file (refused; the old settings stay); a server that is down at
start or at a reload stops only its own route, whose clients are told to
try later until the server answers."""

import os
import poplib
import socket
import unittest

from harness import dovecot as dovecot_mod
from harness import maildir
from harness.dovecot import Dovecot
from harness.pop3guard import binary_path
from harness.pop3guard_service import Pop3GuardService
from harness.ports import free_port
from test_poplib import expected_lines

PASSWORD = "s3cret-pw"


def mailbox(owner, server, count):
    return [maildir.simple_message("%s on %s, %d" % (owner, server, n),
                                   [b"Hello %s," % owner.encode(), b"message %d of %s." %
                                    (n, server.encode())])
            for n in range(1, count + 1)]


def route(name, listen_port, upstream_port):
    return ("[route %s]\nlisten = 127.0.0.1:%d\nupstream = 127.0.0.1:%d\n"
            % (name, listen_port, upstream_port))


def subjects(port, user):
    """The Subject lines of every message `user` retrieves through `port`
    with poplib, and the bodies' lines."""
    p = poplib.POP3("127.0.0.1", port, timeout=60)
    try:
        p.user(user)
        p.pass_(PASSWORD)
        count = p.stat()[0]
        bodies = {n: p.retr(n)[1] for n in range(1, count + 1)}
        p.quit()
    finally:
        p.close()
    found = [line for n in sorted(bodies) for line in bodies[n] if line.startswith(b"Subject: ")]
    return found, bodies


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    except OSError:
        return True
    return False


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not dovecot_mod.available():
            raise unittest.SkipTest("dovecot is not installed")
        if not os.access(binary_path(), os.X_OK):
            raise unittest.SkipTest("pop3guard not built: " + binary_path())

    def setUp(self):
        # Two servers; alice has a mailbox on both, bob on the second only.
        self.first = Dovecot()
        self.first.add_user("alice", PASSWORD)
        for m in mailbox("alice", "first", 3):
            self.first.add_message("alice", m)
        self.second = Dovecot()
        self.second.add_user("alice", PASSWORD)
        self.second.add_user("bob", PASSWORD)
        for m in mailbox("alice", "second", 1):
            self.second.add_message("alice", m)
        for m in mailbox("bob", "second", 2):
            self.second.add_message("bob", m)
        for server in (self.first, self.second):
            server.start()
            self.addCleanup(server.stop)
        self.alice_port, self.bob_port, self.carol_port = free_port(), free_port(), free_port()

    def service(self, config):
        guard = Pop3GuardService(config).start()

        def stop():
            code = guard.stop()
            self.assertEqual(code, 0, "pop3guard exit code; log:\n" + guard.log())

        self.addCleanup(stop)
        return guard

    def direct(self, server, user):
        return subjects(server.port, user)

    def test_two_routes_each_account_gets_its_own_mail(self):
        guard = self.service("trace-level = 0\n" + route("alice", self.alice_port, self.first.port)
                             + route("bob", self.bob_port, self.second.port))
        for port, server, user in ((self.alice_port, self.first, "alice"),
                                   (self.bob_port, self.second, "bob")):
            got, bodies = subjects(port, user)
            want, direct = self.direct(server, user)
            self.assertEqual(got, want)
            for n, lines in direct.items():
                self.assertEqual(bodies[n], expected_lines(lines))
        self.assertEqual(len(got), 2)
        # alice's route reaches the first server only: her mail there.
        got, _ = subjects(self.alice_port, "alice")
        self.assertEqual(got, [b"Subject: alice on first, %d" % n for n in (1, 2, 3)])
        log = guard.log()
        self.assertIn("route alice: listening on 127.0.0.1:%d" % self.alice_port, log)
        self.assertIn("route bob: listening on 127.0.0.1:%d" % self.bob_port, log)
        self.assertEqual(log.count("check: "), 3 + 2 + 3)
        self.assertNotIn(PASSWORD, log)

    def test_a_reload_adds_a_route(self):
        alice = route("alice", self.alice_port, self.first.port)
        guard = self.service(alice)
        self.assertTrue(refused(self.bob_port))
        self.assertTrue(guard.reload(alice + route("bob", self.bob_port, self.second.port)))
        # As systemd is told: reloading, then ready with the new routes.
        guard.wait_for_notification("RELOADING=1")
        self.assertIn("STATUS=serving 2 routes", guard.wait_for_notification("READY=1"))
        got, _ = subjects(self.bob_port, "bob")
        self.assertEqual(got, [b"Subject: bob on second, 1", b"Subject: bob on second, 2"])
        got, _ = subjects(self.alice_port, "alice")
        self.assertEqual(len(got), 3)
        self.assertIn("route bob: listening on 127.0.0.1:%d" % self.bob_port, guard.log())

    def test_an_upstream_changed_while_a_session_is_open(self):
        guard = self.service(route("alice", self.alice_port, self.first.port)
                             + route("carol", self.carol_port, self.first.port))
        open_session = poplib.POP3("127.0.0.1", self.alice_port, timeout=60)
        open_session.user("alice")
        open_session.pass_(PASSWORD)
        self.assertEqual(open_session.stat()[0], 3)
        # alice moves to the second server; carol's route goes away.
        self.assertTrue(guard.reload(route("alice", self.alice_port, self.second.port)))
        # The open session ends on the first server, with its mail.
        for n in (1, 2, 3):
            lines = open_session.retr(n)[1]
            self.assertIn(b"Subject: alice on first, %d" % n, lines)
        self.assertTrue(open_session.quit().startswith(b"+OK"))
        open_session.close()
        # A new session goes to the second.
        got, _ = subjects(self.alice_port, "alice")
        self.assertEqual(got, [b"Subject: alice on second, 1"])
        self.assertTrue(refused(self.carol_port))
        self.assertIn("reloaded %s: 1 routes" % guard.config_path, guard.log())

    def test_a_broken_file_is_refused_and_the_old_settings_stay(self):
        alice = route("alice", self.alice_port, self.first.port)
        guard = self.service(alice)
        broken = (alice + route("bob", self.bob_port, self.second.port)
                  + "max-sessions = 5\n")  # a global setting in a route: line 7
        self.assertFalse(guard.reload(broken))
        log = guard.log()
        self.assertIn("reload refused: %s:7: 'max-sessions' is a global setting: put it before "
                      "the first [route] section" % guard.config_path, log)
        self.assertTrue(refused(self.bob_port))
        got, _ = subjects(self.alice_port, "alice")
        self.assertEqual(len(got), 3)
        # A file that is fixed is taken at the next SIGHUP.
        self.assertTrue(guard.reload(alice + route("bob", self.bob_port, self.second.port)))
        got, _ = subjects(self.bob_port, "bob")
        self.assertEqual(len(got), 2)

    def told_to_try_later(self, port):
        """What a client of `port` is told at once, before the connection
        closes."""
        with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
            got = b""
            while True:
                chunk = sock.recv(4096)
                if not chunk:
                    return got
                got += chunk

    def test_a_server_down_at_start_stops_only_its_route(self):
        nowhere = free_port()
        guard = self.service(route("alice", self.alice_port, self.first.port)
                             + route("bob", self.bob_port, nowhere))
        self.assertIn("warning: route bob: cannot reach the upstream server 127.0.0.1:%d: "
                      "Connection refused" % nowhere, guard.log())
        self.assertEqual(self.told_to_try_later(self.bob_port),
                         b"-ERR [SYS/TEMP] pop3guard cannot reach the mail server\r\n")
        got, _ = subjects(self.alice_port, "alice")
        self.assertEqual(len(got), 3)
        # The server comes up: tried again in the background, bob is served.
        late = Dovecot(port=nowhere)
        late.add_user("bob", PASSWORD)
        for m in mailbox("bob", "late", 1):
            late.add_message("bob", m)
        late.start()
        self.addCleanup(late.stop)
        guard.wait_for_log("route bob: the upstream server 127.0.0.1:%d can be reached again"
                           % nowhere)
        got, _ = subjects(self.bob_port, "bob")
        self.assertEqual(got, [b"Subject: bob on late, 1"])

    def test_an_unreachable_new_upstream_is_set_up_and_told(self):
        alice = route("alice", self.alice_port, self.first.port)
        guard = self.service(alice)
        nowhere = free_port()
        self.assertTrue(guard.reload(alice + route("bob", self.bob_port, nowhere)))
        self.assertIn("warning: route bob: cannot reach the upstream server "
                      "127.0.0.1:%d" % nowhere, guard.log())
        self.assertEqual(self.told_to_try_later(self.bob_port),
                         b"-ERR [SYS/TEMP] pop3guard cannot reach the mail server\r\n")
        got, _ = subjects(self.alice_port, "alice")
        self.assertEqual(len(got), 3)

if __name__ == "__main__":
    unittest.main()
