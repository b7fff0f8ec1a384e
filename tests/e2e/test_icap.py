"""pop3guard with --icap against Debian's c-icap, whose virus_scan service
asks the tests' clamd (its one-signature database): the test string is an
infection with our notice and quarantine, a clean message passes
unchanged, and a c-icap that is down or killed in the middle of a message
leaves the message to --on-scanner-error, nothing lost."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from e2e_base import E2ETestCase, binary_path
from harness import cicap as cicap_mod
from harness import clamd as clamd_mod
from harness import maildir
from harness.cicap import CIcap
from harness.clamd import Clamd
from harness.pop3client import ProtocolError, expected_from_proxy, strip_keepalive
from harness.ports import free_port
from scanner_base import (TEST_STRING_SIGNATURE, assert_log_has_no_content, check_lines,
                          clamd_signatures, clean_message, server_count, test_string_message)


class IcapCase(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not clamd_mod.available():
            raise unittest.SkipTest("clamd is not installed")
        if not cicap_mod.available():
            raise AssertionError("c-icap with its virus_scan and clamd_mod modules is not "
                                 "installed (Debian: c-icap, libc-icap-mod-virus-scan)")

    def messages(self):
        return [clean_message(), test_string_message(), maildir.sample_messages()[1]]

    def start_cicap(self):
        clamd = Clamd(clamd_signatures()).start()
        self.addCleanup(clamd.stop)
        cicap = CIcap(clamd.socket_path).start()
        self.addCleanup(cicap.stop)
        sys.stderr.write("[clamd %.2f s, c-icap %.2f s] "
                         % (clamd.startup_seconds, cicap.startup_seconds))
        return cicap


def large_infected_message():
    """The test string after more than c-icap's preview of 1024 bytes."""
    lines = [b"line %05d before the test string" % i for i in range(600)]
    return maildir.simple_message("large with the test string",
                                  lines + [maildir.antivirus_test_string()])


class IcapVerdictsTest(IcapCase):
    def messages(self):
        # Within c-icap's preview of 1024 bytes and past it.
        return [clean_message(), test_string_message(), maildir.sample_messages()[1],
                maildir.large_message(200 * 1024, "large clean"), large_infected_message()]

    def test_clean_passes_the_test_string_is_infected_and_quarantined(self):
        # In its simple mode virus_scan answers 204 or names its finding.
        cicap = self.start_cicap()
        work = tempfile.mkdtemp(prefix="e2e-icap-q-")
        self.addCleanup(shutil.rmtree, work, True)
        q = os.path.join(work, "q")
        ref = self.reference(["RETR %d" % n for n in range(1, 6)])
        proxy = self.proxy(extra_args=["--icap", cicap.url("virus_scan?mode=simple"),
                                       "--quarantine", q])
        with self.proxied_session(proxy) as c:
            got = {n: c.multiline("RETR %d" % n) for n in (1, 2, 3, 4, 5, 1)}
            self.assertTrue(c.quit().startswith(b"+OK"))
        for n in (1, 3, 4):
            self.assertEqual(strip_keepalive(got[n][1])[1],
                             expected_from_proxy(ref["RETR %d" % n][1]))
        for n, subject in ((2, b"with the test string"), (5, b"large with the test string")):
            notice = strip_keepalive(got[n][1])[1]
            self.assertIn(b"X-Mail-Checker: infected\r\n", notice)
            self.assertIn(b"Finding: " + TEST_STRING_SIGNATURE.encode() + b"\r\n", notice)
            self.assertIn(b"Subject: " + subject + b"\r\n", notice)
            self.assertNotIn(maildir.antivirus_test_string(), notice)
            # c-icap's own page for the finding is never delivered.
            self.assertNotIn(b"VIRUS FOUND", notice)
            self.assertNotIn(b"<html>", notice)
        files = os.listdir(os.path.join(q, "new"))
        self.assertEqual(len(files), 2, files)
        for name in files:
            with open(os.path.join(q, "new", name), "rb") as f:
                self.assertIn(maildir.antivirus_test_string(), f.read())
        log = proxy.log()
        lines = check_lines(log)
        self.assertEqual(len(lines), 6, log)
        self.assertEqual(sum("infected (%s)" % TEST_STRING_SIGNATURE in l for l in lines), 2, log)
        self.assertEqual(sum(": clean, passed (ICAP 204 Unmodified)" in l for l in lines), 4, log)
        assert_log_has_no_content(self, log, self.messages())
        # The OPTIONS answer was asked once (beside the start's readiness
        # check), every message a RESPMOD.
        with open(os.path.join(cicap.root, "access.log"), errors="replace") as f:
            access = f.read()
        self.assertEqual(access.count("OPTIONS"), 2, access)
        self.assertGreaterEqual(access.count("RESPMOD"), 6, access)

    def test_the_default_mode_sends_messages_back(self):
        # In its default mode virus_scan streams a larger message back while
        # it arrives (a 200 with the message unchanged: clean), and cuts that
        # body short for a finding (a replacement: infected, unnamed).
        cicap = self.start_cicap()
        ref = self.reference(["RETR 3", "RETR 4"])
        proxy = self.proxy(extra_args=["--icap", cicap.url()])
        with self.proxied_session(proxy) as c:
            got = [(n, c.multiline("RETR %d" % n)) for n in (1, 3, 4, 5, 4, 5)]
            self.assertTrue(c.quit().startswith(b"+OK"))
        for n, (status, body) in got:
            delivered = strip_keepalive(body)[1]
            if n == 5:
                self.assertIn(b"X-Mail-Checker: infected\r\n", delivered)
                self.assertNotIn(maildir.antivirus_test_string(), delivered)
            elif n != 1:
                self.assertEqual(delivered, expected_from_proxy(ref["RETR %d" % n][1]))
        log = proxy.log()
        lines = check_lines(log)
        self.assertEqual(sum(", infected" in l or ": infected" in l for l in lines), 2, log)
        self.assertEqual(sum(": clean, passed" in l for l in lines), 4, log)
        self.assertGreaterEqual(
            sum("ICAP 200 with the message unchanged" in l for l in lines), 2, log)

    def test_check_config_asks_the_service(self):
        cicap = self.start_cicap()
        work = tempfile.mkdtemp(prefix="e2e-icap-conf-")
        self.addCleanup(shutil.rmtree, work, True)
        conf = os.path.join(work, "pop3guard.conf")

        def check(url):
            with open(conf, "w") as f:
                f.write("icap = %s\n\n[route main]\nlisten = 127.0.0.1:%d\n"
                        "upstream = 127.0.0.1:%d\n" % (url, free_port(), self.dovecot.port))
            return subprocess.run([binary_path(), "check-config", conf], capture_output=True,
                                  text=True, timeout=60)

        ok = check(cicap.url())
        self.assertEqual(ok.returncode, 0, ok.stderr)
        self.assertIn("icap %s: RESPMOD, preview 1024 bytes" % cicap.url(), ok.stdout)
        missing = check(cicap.url("no_such_service"))
        self.assertEqual(missing.returncode, 1, missing.stdout)
        self.assertIn("OPTIONS answered ICAP 404", missing.stderr)
        down = check("icap://127.0.0.1:%d/virus_scan" % free_port())
        self.assertEqual(down.returncode, 1, down.stdout)
        self.assertIn("ICAP server 127.0.0.1:", down.stderr)
        bad = check("http://127.0.0.1/virus_scan")
        self.assertEqual(bad.returncode, 1)
        self.assertIn("icap: wants icap://HOST[:PORT]/SERVICE", bad.stderr)


class IcapDownTest(IcapCase):
    def test_down_defers_by_default_and_nothing_is_lost(self):
        url = "icap://127.0.0.1:%d/virus_scan" % free_port()
        proxy = self.proxy(extra_args=["--icap", url])
        c = self.proxied_session(proxy)
        status = c.command("RETR 1")
        self.assertTrue(status.startswith(b"+OK"), status)
        with self.assertRaises(ProtocolError):
            c.read_body()
        c.close()
        self.assertEqual(server_count(self), 3)
        log = proxy.log()
        self.assertIn("not checked (scanner error), deferred", log)
        self.assertIn("ICAP server 127.0.0.1:", log)

    def test_down_with_reject_gives_the_not_checked_notice(self):
        url = "icap://127.0.0.1:%d/virus_scan" % free_port()
        proxy = self.proxy(extra_args=["--icap", url], on_scanner_error="reject")
        with self.proxied_session(proxy) as c:
            status, body = c.multiline("RETR 3")
            c.quit()
        notice = strip_keepalive(body)[1]
        self.assertIn(b"X-Mail-Checker: not-checked\r\n", notice)
        self.assertIn(b"Reason: ICAP server 127.0.0.1:", notice)


class IcapKilledTest(IcapCase):
    def messages(self):
        return [clean_message(), maildir.large_message(2 * 1024 * 1024, "large")]

    def test_killed_in_the_middle_of_a_message_defers_it(self):
        cicap = self.start_cicap()
        ref = self.reference(["RETR 1"])
        proxy = self.proxy(extra_args=["--icap", cicap.url()])
        c = self.proxied_session(proxy)
        status, body = c.multiline("RETR 1")
        self.assertEqual(strip_keepalive(body)[1], expected_from_proxy(ref["RETR 1"][1]))
        c.command("DELE 1")
        # Stopped, c-icap reads nothing more: the request waits in its
        # socket until it is killed with it half sent.
        cicap.signal(signal.SIGSTOP)
        result = {}

        def retr():
            try:
                result["status"] = c.command("RETR 2")
                c.read_body()
                result["body"] = True
            except (ProtocolError, OSError) as e:
                result["error"] = e

        reader = threading.Thread(target=retr)
        reader.start()
        deadline = time.monotonic() + 30
        while cicap.unread_request_bytes() == 0:
            self.assertLess(time.monotonic(), deadline, "the message never reached c-icap")
            time.sleep(0.02)  # polling /proc, bounded by the deadline
        cicap.kill()
        reader.join(60)
        self.assertFalse(reader.is_alive())
        self.assertNotIn("body", result, "the message was delivered")
        c.close()
        # The session never reached QUIT: nothing was deleted.
        self.assertEqual(server_count(self), 2)
        log = proxy.log()
        self.assertIn("not checked (scanner error), deferred", log)
        self.assertIn("ICAP server 127.0.0.1:%d" % cicap.port, log)


if __name__ == "__main__":
    unittest.main()
