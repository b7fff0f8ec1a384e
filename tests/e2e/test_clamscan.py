"""ClamAV's clamscan as pop3guard's scanner, with a signature database the
test writes itself (one rule for the antivirus test string)."""

import os
import shutil
import tempfile
import unittest

from e2e_base import E2ETestCase, require_tools
from harness import maildir
from harness.pop3client import expected_from_proxy, strip_keepalive


class ClamscanTest(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        require_tools("clamscan")

    def messages(self):
        infected = maildir.simple_message(
            "with the test string", [b"before", maildir.antivirus_test_string(), b"after"],
            extra_headers=[b"Subject-Extra: folded\r\n continuation"])
        return [maildir.sample_messages()[0], infected, maildir.sample_messages()[2]]

    def test_infected_replaced_clean_unchanged(self):
        work = tempfile.mkdtemp(prefix="e2e-clamav-")
        self.addCleanup(shutil.rmtree, work, True)
        os.chmod(work, 0o755)
        db = os.path.join(work, "pop3e2e.ndb")
        with open(db, "w") as f:
            f.write("Pop3e2e.TestString:0:*:%s\n" % maildir.antivirus_test_string().hex())

        ref = self.reference(["RETR 1", "RETR 2", "RETR 3", "LIST"])
        proxy = self.proxy(scanner="clamscan --no-summary -d %s -" % db, scanner_timeout=120)
        with self.proxied_session(proxy) as c:
            got = {cmd: c.multiline(cmd) for cmd in ("LIST", "RETR 1", "RETR 2", "RETR 3")}
            self.assertTrue(c.quit().startswith(b"+OK"))

        for cmd in ("LIST", "RETR 1", "RETR 3"):
            status, body = got[cmd]
            self.assertEqual(status, ref[cmd][0], cmd)
            self.assertEqual(strip_keepalive(body)[1], expected_from_proxy(ref[cmd][1]), cmd)
        if proxy.is_relay:
            return
        status, notice = got["RETR 2"]
        self.assertEqual(status, ref["RETR 2"][0])
        _, notice = strip_keepalive(notice)
        self.assertNotIn(maildir.antivirus_test_string(), notice)
        self.assertIn(b"Subject: with the test string\r\n", notice)
        self.assertIn(b"Message-ID: <with.the.test.string@example.org>\r\n", notice)
        self.assertIn(b"X-Mail-Checker: infected\r\n", notice)
        self.assertIn(b"Pop3e2e.TestString", notice)  # clamscan's finding

    def test_scanner_error_with_reject_gives_the_notice(self):
        # A database that does not exist: clamscan exits with code 2. (The
        # default, defer, is tested in test_scanner_error.)
        missing = "/nonexistent/pop3e2e.ndb"
        proxy = self.proxy(scanner="clamscan --no-summary -d %s -" % missing,
                           scanner_timeout=120, on_scanner_error="reject")
        if proxy.is_relay:
            self.skipTest("the plain relay checks nothing")
        with self.proxied_session(proxy) as c:
            status, body = c.multiline("RETR 1")
            c.quit()
        self.assertTrue(status.startswith(b"+OK"))
        _, notice = strip_keepalive(body)
        self.assertIn(b"X-Mail-Checker: not-checked\r\n", notice)
        self.assertIn(b"Subject: plain\r\n", notice)
        self.assertNotIn(b"this is a plain message", notice)


if __name__ == "__main__":
    unittest.main()
