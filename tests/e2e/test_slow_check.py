"""A check that takes longer than one keep-alive interval (10 s): the client
gets the keep-alive header lines and then the message; the server gets NOOP
commands, and their replies never reach the client."""

import os
import re
import shutil
import tempfile
import threading
import time
import unittest
import urllib.request

from e2e_base import E2ETestCase
from harness import maildir
from harness.pop3client import ProtocolError, expected_from_proxy, strip_keepalive
from harness.pop3guard import Pop3Guard
from harness.ports import free_port
from harness.relay import Relay
from scanner_base import server_count

KEEPALIVE_INTERVAL_S = 10


class SlowCheckTest(E2ETestCase):
    def messages(self):
        return maildir.sample_messages()

    def test_keepalive_during_a_slow_check(self):
        work = tempfile.mkdtemp(prefix="e2e-slow-")
        self.addCleanup(shutil.rmtree, work, True)
        os.chmod(work, 0o755)
        scanner = os.path.join(work, "slow-scanner")
        with open(scanner, "w") as f:
            f.write("#!/bin/sh\nsleep %d\ncat >/dev/null\nexit 0\n" % (KEEPALIVE_INTERVAL_S + 3))
        os.chmod(scanner, 0o755)

        ref = self.reference(["RETR 2"])
        recorder = Relay(self.dovecot.port, record=True).start()
        self.addCleanup(recorder.stop)
        proxy = self.proxy(upstream_port=recorder.port, scanner=scanner, scanner_timeout=120)
        with self.proxied_session(proxy) as c:
            status, body = c.multiline("RETR 2")
            # The stream is still in step: our own NOOP gets exactly its reply.
            self.assertEqual(c.command("NOOP"), b"+OK\r\n")
            self.assertEqual(c.command("STAT"), b"+OK 3 10003\r\n")
            self.assertTrue(c.quit().startswith(b"+OK Logging out"))
        self.assertEqual(status, ref["RETR 2"][0])
        if proxy.is_relay:
            return
        keepalives, message = strip_keepalive(body)
        self.assertGreaterEqual(keepalives, 1)
        self.assertEqual(message, expected_from_proxy(ref["RETR 2"][1]))

        with recorder.lock:
            # The session's connection, not pop3guard's start-up probe.
            session = [c for c in recorder.connections if b"RETR" in c["up"]]
            self.assertEqual(len(session), 1)
            upstream = bytes(session[0]["up"])
            downstream = bytes(session[0]["down"])
        # The server got pop3guard's NOOPs besides the client's own one, and
        # answered each with a bare "+OK" line (as it answered USER).
        noops = upstream.count(b"NOOP\r\n")
        self.assertGreaterEqual(noops - 1, 1)
        bare_ok = downstream.split(b"\r\n").count(b"+OK")
        self.assertEqual(bare_ok, noops + 1)



class BlockedCheckTest(E2ETestCase):
    """A check that blocks one session leaves the other sessions running."""

    def messages(self):
        return [maildir.simple_message("held", [b"HOLD-THIS-ONE"]),
                maildir.simple_message("free", [b"nothing special"])]

    def test_other_sessions_go_on(self):
        work = tempfile.mkdtemp(prefix="e2e-block-")
        self.addCleanup(shutil.rmtree, work, True)
        os.chmod(work, 0o755)
        started = os.path.join(work, "started")
        release = os.path.join(work, "release")
        scanner = os.path.join(work, "gate-scanner")
        with open(scanner, "w") as f:
            # Holds a message with the marker until the test releases it.
            f.write("#!/bin/sh\n"
                    "if grep -q HOLD-THIS-ONE; then\n"
                    "  touch '%s'\n"
                    "  n=0; while [ ! -e '%s' ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done\n"
                    "fi\n"
                    "exit 0\n" % (started, release))
        os.chmod(scanner, 0o755)

        ref = self.reference(["RETR 1", "RETR 2"])
        proxy = self.proxy(scanner=scanner, scanner_timeout=120)
        if proxy.is_relay:
            self.skipTest("the plain relay checks nothing")
        held = {}

        def blocked_client():
            with self.proxied_session(proxy) as c:
                held["reply"] = c.multiline("RETR 1")
                c.quit()

        thread = threading.Thread(target=blocked_client)
        thread.start()
        self.addCleanup(thread.join, 120)
        self.addCleanup(lambda: open(release, "w").close())
        deadline = time.monotonic() + 60
        while not os.path.exists(started):  # the first check has begun
            self.assertLess(time.monotonic(), deadline, "the held check never started")
            time.sleep(0.05)

        # A whole second session while the first one is held.
        with self.proxied_session(proxy) as c:
            status, body = c.multiline("RETR 2")
            self.assertTrue(c.quit().startswith(b"+OK"))
        self.assertEqual(strip_keepalive(body)[1], expected_from_proxy(ref["RETR 2"][1]))
        self.assertNotIn("reply", held)

        open(release, "w").close()
        thread.join(120)
        self.assertEqual(held["reply"][0], ref["RETR 1"][0])
        self.assertEqual(strip_keepalive(held["reply"][1])[1],
                         expected_from_proxy(ref["RETR 1"][1]))


def gate_scanner(work):
    """A scanner that holds a message with HOLD-THIS-ONE until the test
    makes the file `release`, after making `started`."""
    started = os.path.join(work, "started")
    release = os.path.join(work, "release")
    scanner = os.path.join(work, "gate-scanner")
    with open(scanner, "w") as f:
        f.write("#!/bin/sh\n"
                "if grep -q HOLD-THIS-ONE; then\n"
                "  touch '%s'\n"
                "  n=0; while [ ! -e '%s' ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done\n"
                "fi\n"
                "exit 0\n" % (started, release))
    os.chmod(scanner, 0o755)
    return scanner, started, release


def wait_until(what, condition, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.05)  # polling a condition, bounded by the deadline


class QueuedCheckTest(E2ETestCase):
    """--max-concurrent-checks 1: a check beyond the bound waits its turn
    while its session's keep-alives go on both ways, and a stop while it
    waits defers its message."""

    def messages(self):
        return [maildir.simple_message("held", [b"HOLD-THIS-ONE"]),
                maildir.simple_message("queued", [b"nothing special"])]

    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="e2e-queued-")
        self.addCleanup(shutil.rmtree, self.work, True)
        os.chmod(self.work, 0o755)
        self.scanner, self.started, self.release = gate_scanner(self.work)
        self.addCleanup(lambda: open(self.release, "w").close())

    def retrieve_on_thread(self, port, number, out):
        def client():
            try:
                with self.proxied_session(type("P", (), {"port": port})) as c:
                    out["reply"] = c.multiline("RETR %d" % number)
                    c.quit()
            except (ProtocolError, OSError) as e:
                out["error"] = e
        thread = threading.Thread(target=client)
        thread.start()
        self.addCleanup(thread.join, 120)
        return thread

    def test_a_queued_check_keeps_its_session_alive(self):
        ref = self.reference(["RETR 2"])
        recorder = Relay(self.dovecot.port, record=True).start()
        self.addCleanup(recorder.stop)
        proxy = self.proxy(upstream_port=recorder.port, scanner=self.scanner,
                           scanner_timeout=120, extra_args=["--max-concurrent-checks", "1"])
        if proxy.is_relay:
            self.skipTest("the plain relay checks nothing")
        held, queued = {}, {}
        first = self.retrieve_on_thread(proxy.port, 1, held)
        wait_until("the held check never started", lambda: os.path.exists(self.started))
        second = self.retrieve_on_thread(proxy.port, 2, queued)

        def queued_noop():
            with recorder.lock:
                return any(b"RETR 2" in c["up"] and b"NOOP" in c["up"]
                           for c in recorder.connections)
        # The queued session's server gets its keep-alive NOOP after one
        # interval, while the check before it still holds the only slot.
        wait_until("no keep-alive reached the server of the queued session", queued_noop,
                   KEEPALIVE_INTERVAL_S + 30)
        self.assertNotIn("reply", queued)
        open(self.release, "w").close()
        first.join(120)
        second.join(120)
        for out in (held, queued):
            self.assertNotIn("error", out)
        status, body = queued["reply"]
        self.assertEqual(status, ref["RETR 2"][0])
        keepalives, message = strip_keepalive(body)
        self.assertGreaterEqual(keepalives, 1)
        self.assertEqual(message, expected_from_proxy(ref["RETR 2"][1]))
        log = proxy.log()
        self.assertIsNotNone(re.search(
            r"check: \d+ bytes.*: clean, passed, after waiting \d+ ms for its turn "
            r"\(--max-concurrent-checks 1\)", log), log)

    def test_a_stop_while_a_check_waits_defers_its_message(self):
        metrics = free_port()
        guard = Pop3Guard(self.dovecot.port, scanner=self.scanner, scanner_timeout=120,
                          extra_args=["--max-concurrent-checks", "1", "--stop-timeout", "1s",
                                      "--metrics", "127.0.0.1:%d" % metrics]).start()
        self.addCleanup(guard.close)
        held, queued = {}, {}
        first = self.retrieve_on_thread(guard.port, 1, held)
        wait_until("the held check never started", lambda: os.path.exists(self.started))
        second = self.retrieve_on_thread(guard.port, 2, queued)

        def waiting():
            url = "http://127.0.0.1:%d/metrics" % metrics
            text = urllib.request.urlopen(url, timeout=30).read().decode()
            return 'pop3guard_checks{state="waiting"} 1\n' in text
        wait_until("the second check never queued", waiting)
        guard.stop()
        first.join(120)
        second.join(120)
        # Neither session got its message; both stay on the server.
        self.assertNotIn("reply", held)
        self.assertNotIn("reply", queued)
        self.assertEqual(server_count(self), 2)
        log = guard.log()
        self.assertIn("pop3guard is stopping: the check had not begun", log)
        self.assertEqual(len(re.findall(r"check: .*deferred", log)), 2, log)


if __name__ == "__main__":
    unittest.main()
