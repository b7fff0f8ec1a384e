"""pop3guard with --rspamd against Debian's rspamd, started by the test with
a configuration of its own (harness/rspamd.py: no modules but the test's
rules, no DNS, no redis): each action of rspamd reaches the client as
pop3guard maps it, rspamd's virus symbol gives the notice, and rspamd down
or killed in the middle of a check is a scanner error (--on-scanner-error):
nothing is lost."""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from e2e_base import E2ETestCase
from harness import maildir
from harness import rspamd as rspamd_mod
from harness.pop3guard import binary_path
from harness.pop3client import ProtocolError, expected_from_proxy, strip_keepalive
from harness.rspamd import Rspamd
from harness.spamd import gtube
from scanner_base import check_lines, clean_message, server_count

SPAM_FIELD = re.compile(rb"^X-Spam-[A-Za-z-]+:.*\r\n(?:[ \t].*\r\n)*", re.M)
TEST_FIELDS = re.compile(rb"^X-Test-(?:Added|Multi):.*\r\n", re.M)


def header_of(body):
    return body.split(b"\r\n\r\n", 1)[0] + b"\r\n"


def without_added(body):
    return TEST_FIELDS.sub(b"", SPAM_FIELD.sub(b"", body))


def symbol_message():
    return maildir.simple_message("marked", [b"pop3guard-test-symbol", b"..a dot line"],
                                  extra_headers=[b"X-Test-Remove: the sender's",
                                                 b"X-Test-Added: forged"])


def subject_message():
    return maildir.simple_message("hello there",
                                  [b"pop3guard-test-symbol pop3guard-test-subject"])


def forged_message():
    return maildir.simple_message("forged", [b"nothing here"],
                                  extra_headers=[b"X-Spam-Flag: YES", b"X-Spam-Action: reject"])


def spam_message():
    return maildir.simple_message("cheap offer", [b"Buy now:", gtube(), b"end"])


def virus_message():
    return maildir.simple_message("virus", [b"pop3guard-test-virus"])


class RspamdCase(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not rspamd_mod.available():
            raise unittest.SkipTest("rspamd is not installed")
        cls.rspamd = Rspamd().start()
        sys.stderr.write("[rspamd ready after %.2f s] " % cls.rspamd.startup_seconds)

    @classmethod
    def tearDownClass(cls):
        cls.rspamd.stop()
        super().tearDownClass()


class RspamdActionsTest(RspamdCase):
    def messages(self):
        return [clean_message(), spam_message(), symbol_message(), subject_message(),
                forged_message(), virus_message()]

    def retrieve(self, proxy, numbers):
        with self.proxied_session(proxy) as c:
            got = {n: strip_keepalive(c.multiline("RETR %d" % n)[1])[1] for n in numbers}
            self.assertTrue(c.quit().startswith(b"+OK"))
        return got

    def check_actions(self, url, extra=()):
        ref = self.reference(["RETR %d" % n for n in range(1, 6)])
        sent = {n: expected_from_proxy(ref["RETR %d" % n][1]) for n in range(1, 6)}
        proxy = self.proxy(extra_args=["--rspamd", url] + list(extra))
        got = self.retrieve(proxy, range(1, 6))

        # no action: passes, our score and action only.
        self.assertNotIn(b"X-Spam-Flag", got[1])
        self.assertIn(b"\r\nX-Spam-Action: no action\r\n", header_of(got[1]))
        self.assertEqual(without_added(got[1]), sent[1])
        # GTUBE: reject, tagged by default.
        self.assertIn(b"\r\nX-Spam-Flag: YES\r\n", header_of(got[2]))
        self.assertIn(b"\r\nX-Spam-Action: reject\r\n", header_of(got[2]))
        self.assertIn(b"\r\nX-Spam-Symbols: GTUBE(", header_of(got[2]))
        self.assertEqual(without_added(got[2]), sent[2])
        # The test's symbol: add header, with rspamd's own fields that pass;
        # its Content-Type is left out, the sender's X-Test-* fields go.
        head = header_of(got[3])
        self.assertIn(b"\r\nX-Spam-Flag: YES\r\n", head)
        self.assertIn(b"\r\nX-Spam-Action: add header\r\n", head)
        self.assertIn(b"\r\nX-Spam-Score: 8.0 / 15.0\r\n", head)
        self.assertIn(b"\r\nX-Spam-Symbols: POP3GUARD_TEST(8.0)\r\n", head)
        self.assertIn(b"\r\nX-Test-Added: from the test rule\r\n", head)
        self.assertIn(b"\r\nX-Test-Multi: one\r\nX-Test-Multi: two\r\n", head)
        self.assertNotIn(b"forged", got[3])
        self.assertNotIn(b"X-Test-Remove", got[3])
        self.assertNotIn(b"text/html", got[3])
        self.assertEqual(without_added(got[3]),
                         without_added(sent[3]).replace(b"X-Test-Remove: the sender's\r\n", b""))
        # rewrite subject: rspamd's Subject stands in for the message's.
        head = header_of(got[4])
        self.assertIn(b"\r\nSubject: [SPAM] hello there\r\n", head)
        self.assertNotIn(b"Subject: hello there", head)
        self.assertIn(b"\r\nX-Spam-Action: rewrite subject\r\n", head)
        # The sender's own verdict does not survive.
        self.assertNotIn(b"X-Spam-Flag", got[5])
        self.assertIn(b"\r\nX-Spam-Action: no action\r\n", header_of(got[5]))

        lines = check_lines(proxy.log())
        self.assertEqual(len(lines), 5, lines)
        self.assertIn("clean, passed, spam tag: rspamd no action, score 0.0 / 15.0", lines[0])
        self.assertIn("spam tag: rspamd reject, score 15.0 / 15.0", lines[1])
        self.assertIn("spam tag: rspamd add header, score 8.0 / 15.0; left out of rspamd's "
                      "answer: 1 not an X- or Authentication-Results field", lines[2])
        self.assertIn("spam tag: rspamd rewrite subject, score 13.0 / 15.0", lines[3])
        return proxy

    def test_tcp_port(self):
        self.check_actions(self.rspamd.url)

    def test_unix_socket(self):
        self.check_actions(self.rspamd.unix_url)

    def test_the_controller_with_the_password_from_a_file(self):
        work = tempfile.mkdtemp(prefix="e2e-rspamd-pw-")
        self.addCleanup(shutil.rmtree, work, True)
        good = os.path.join(work, "good")
        with open(good, "w") as f:
            f.write(rspamd_mod.PASSWORD + "\n")
        proxy = self.check_actions(self.rspamd.controller_url,
                                   ["--rspamd-password-file", good])
        self.assertNotIn(rspamd_mod.PASSWORD, proxy.log())
        # A wrong password: rspamd refuses, a scanner error, deferred.
        bad = os.path.join(work, "bad")
        with open(bad, "w") as f:
            f.write("not-the-password\n")
        proxy = self.proxy(extra_args=["--rspamd", self.rspamd.controller_url,
                                       "--rspamd-password-file", bad])
        c = self.proxied_session(proxy)
        status = c.command("RETR 1")
        self.assertTrue(status.startswith(b"+OK"), status)
        with self.assertRaises(ProtocolError):
            c.read_body()
        c.close()
        lines = check_lines(proxy.log())
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("not checked (scanner error), deferred", lines[0])
        self.assertIn("HTTP status 401 Unauthorized", lines[0])
        self.assertNotIn("not-the-password", proxy.log())
        self.assertEqual(server_count(self), 6)

    def test_virus_symbol_and_reject_replace_give_notices_and_quarantine(self):
        quarantine = tempfile.mkdtemp(prefix="e2e-rspamd-q-")
        self.addCleanup(shutil.rmtree, quarantine, True)
        proxy = self.proxy(extra_args=["--rspamd", self.rspamd.url, "--rspamd-reject", "replace",
                                       "--quarantine", quarantine])
        got = self.retrieve(proxy, [1, 2, 6])
        self.assertIn(b"X-Spam-Action: no action", got[1])
        self.assertIn(b"X-Mail-Checker: rejected\r\n", got[2])
        self.assertIn(b"because the spam filter rejected it", got[2])
        self.assertNotIn(b"GTUBE", got[2])
        self.assertIn(b"X-Mail-Checker: infected\r\n", got[6])
        self.assertIn(b"Finding: Pop3guard.Test.Virus\r\n", got[6])
        kept = sorted(glob.glob(os.path.join(quarantine, "new", "*")))
        self.assertEqual(len(kept), 2)
        records = b"".join(open(path, "rb").read() for path in kept)
        self.assertIn(b"rejected as spam (rspamd reject, score 15.0 / 15.0", records)
        self.assertIn(b"infected (Pop3guard.Test.Virus)", records)
        lines = check_lines(proxy.log())
        self.assertIn("rejected as spam, replaced by a notice, quarantined as", lines[1])
        self.assertIn("spam tag: rspamd reject, score 15.0 / 15.0, replaced", lines[1])
        self.assertIn("infected (Pop3guard.Test.Virus), replaced by a notice", lines[2])
        self.assertIn("rspamd CLAM_VIRUS Pop3guard.Test.Virus", lines[2])


class RspamdDownTest(RspamdCase):
    def messages(self):
        return [clean_message(), maildir.simple_message("slow", [b"pop3guard-test-slow"]),
                spam_message()]

    def test_rspamd_unreachable_defers_by_default_and_rejects_when_asked(self):
        missing = "unix:/nonexistent/rspamd.sock"
        proxy = self.proxy(extra_args=["--rspamd", missing])
        c = self.proxied_session(proxy)
        self.assertTrue(c.command("RETR 1").startswith(b"+OK"))
        with self.assertRaises(ProtocolError):
            c.read_body()
        c.close()
        self.assertEqual(server_count(self), 3)
        lines = check_lines(proxy.log())
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("not checked (scanner error), deferred", lines[0])
        self.assertIn("rspamd " + missing, lines[0])

        proxy = self.proxy(extra_args=["--rspamd", missing], on_scanner_error="reject")
        with self.proxied_session(proxy) as c:
            body = strip_keepalive(c.multiline("RETR 3")[1])[1]
            c.quit()
        self.assertIn(b"X-Mail-Checker: not-checked\r\n", body)
        self.assertNotIn(gtube(), body)

    def test_rspamd_killed_in_the_middle_of_a_check_defers(self):
        rspamd = Rspamd().start()
        self.addCleanup(rspamd.stop)
        ref = self.reference(["RETR 1"])
        proxy = self.proxy(extra_args=["--rspamd", rspamd.url])
        c = self.proxied_session(proxy)
        status, body = c.multiline("RETR 1")
        self.assertEqual(without_added(strip_keepalive(body)[1]),
                         expected_from_proxy(ref["RETR 1"][1]))
        c.command("DELE 1")
        self.assertTrue(c.command("RETR 2").startswith(b"+OK"))
        deadline = time.monotonic() + 60
        while not rspamd.slow_seen():
            self.assertLess(time.monotonic(), deadline, "rspamd never got the message")
            time.sleep(0.02)  # polling for the rule's mark, bounded by the deadline
        rspamd.kill()
        with self.assertRaises(ProtocolError):
            c.read_body()
        c.close()
        # The session never reached QUIT: nothing was deleted.
        self.assertEqual(server_count(self), 3)
        lines = check_lines(proxy.log())
        self.assertEqual(len(lines), 2, lines)
        self.assertIn("not checked (scanner error), deferred", lines[1])
        self.assertIn("rspamd tcp:127.0.0.1:%d" % rspamd.port, lines[1])


class RspamdCheckConfigTest(RspamdCase):
    def check_config(self, lines):
        work = tempfile.mkdtemp(prefix="e2e-rspamd-cc-")
        self.addCleanup(shutil.rmtree, work, True)
        with open(os.path.join(work, "pw"), "w") as f:
            f.write(rspamd_mod.PASSWORD + "\n")
        path = os.path.join(work, "pop3guard.conf")
        with open(path, "w") as f:
            f.write("listen = 127.0.0.1:0\nupstream = 127.0.0.1:%d\n" % self.dovecot.port)
            f.write("".join(line + "\n" for line in lines))
        run = subprocess.run([binary_path(), "check-config", path], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=60)
        return run.returncode, run.stdout.decode(), run.stderr.decode()

    def test_check_config_knows_the_settings(self):
        if binary_path() == "relay":
            self.skipTest("the plain relay has no check-config")
        code, out, err = self.check_config(["rspamd = " + self.rspamd.controller_url,
                                            "rspamd-password-file = pw",
                                            "rspamd-reject = replace", "rspamd-timeout = 5"])
        self.assertEqual((code, err), (0, ""), out)
        self.assertIn("configuration OK", out)
        # Down now: told, not refused (serve starts and defers per message).
        code, out, err = self.check_config(["rspamd = unix:/nonexistent/rspamd.sock"])
        self.assertEqual(code, 0, err)
        self.assertIn("warning: rspamd unix:/nonexistent/rspamd.sock", err)
        code, out, err = self.check_config(["rspamd = ftp://x", "rspamd-password-file = nope",
                                            "rspamd-reject = maybe", "spamd = unix:/x"])
        self.assertEqual(code, 1, out)
        self.assertIn("rspamd wants http://HOST:PORT or unix:PATH, not 'ftp://x'", err)
        self.assertIn("rspamd-password-file: cannot read", err)
        self.assertIn("rspamd-reject wants tag or replace, not 'maybe'", err)
        self.assertIn("spamd and rspamd exclude each other", err)


if __name__ == "__main__":
    unittest.main()
