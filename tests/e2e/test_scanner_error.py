"""A scanner that fails under each --on-scanner-error setting, polled by
fetchmail without `keep`, which deletes on the server what it retrieved.
The scanner is a clamd that is not there (as while clamd restarts: every
check fails, the UIDL listing's too) or a scanner command that fails on
one message only:

  defer (the default)  the session ends at the first answer that could not
                       be checked; every message is still on the server
                       afterwards, for the next poll
  reject               the message is replaced by a "could not be checked"
                       notice, and fetchmail deletes the original (with
                       --quarantine it is kept there); a listing that could
                       not be checked is deferred
  pass                 fetchmail gets the originals unchecked"""

import os
import shutil
import subprocess
import sys
import tempfile

from e2e_base import PASSWORD, USER, E2ETestCase, require_tools
from harness import maildir
from harness.pop3client import KEEPALIVE_LINE, expected_from_proxy, unstuff
from scanner_base import check_lines, server_count

HERE = os.path.dirname(os.path.abspath(__file__))
MISSING_CLAMD = "unix:/nonexistent/pop3e2e-clamd.sock"
# Fails (exit 2) on the message whose subject is "dots", passes the rest.
FAILS_ON_DOTS = "sh -c 'if grep -q \"^Subject: dots\"; then exit 2; fi; exit 0'"


def as_delivered(server_body):
    return unstuff(expected_from_proxy(server_body)).replace(b"\r\n", b"\n")


class ScannerErrorTest(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        require_tools("fetchmail")

    def messages(self):
        return maildir.sample_messages()

    def fetch(self, proxy):
        """One fetchmail poll without keep: (exit code, output, delivered)."""
        work = tempfile.mkdtemp(prefix="e2e-fetchmail-")
        self.addCleanup(shutil.rmtree, work, True)
        mbox_path = os.path.join(work, "mbox")
        copies = os.path.join(work, "delivered")
        mda = "%s %s %s %s" % (sys.executable, os.path.join(HERE, "mbox_mda.py"), mbox_path,
                               copies)
        rc = os.path.join(work, "fetchmailrc")
        with open(rc, "w") as f:
            f.write('poll 127.0.0.1 service %d protocol pop3 auth password timeout 120\n'
                    '  user "%s" password "%s" is "%s" here sslproto "" mda "%s"\n'
                    % (proxy.port, USER, PASSWORD, os.environ.get("USER", "root"), mda))
        os.chmod(rc, 0o600)
        run = subprocess.run(
            ["fetchmail", "-f", rc, "--nodetach", "--nosyslog", "--invisible", "-v",
             "--idfile", os.path.join(work, "fetchids"), "--pidfile",
             os.path.join(work, "fetchmail.pid")],
            env=dict(os.environ, HOME=work), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            timeout=300)
        delivered = []
        if os.path.isdir(copies):
            for n in range(1, len(os.listdir(copies)) + 1):
                with open(os.path.join(copies, "%d.eml" % n), "rb") as f:
                    got = f.read()
                while got.startswith(KEEPALIVE_LINE.replace(b"\r\n", b"\n")):
                    got = got[len(KEEPALIVE_LINE) - 1:]
                delivered.append(got)
        return run.returncode, run.stdout.decode(errors="replace"), delivered

    def test_defer_is_the_default_and_keeps_every_message_on_the_server(self):
        proxy = self.proxy(extra_args=["--clamd", MISSING_CLAMD])
        code, output, delivered = self.fetch(proxy)
        self.assertNotEqual(code, 0, output)
        self.assertEqual(delivered, [], output)
        self.assertEqual(server_count(self), 3)
        if proxy.is_relay:
            return
        lines = check_lines(proxy.log())
        self.assertTrue(lines, proxy.log())
        for line in lines:
            self.assertIn("not checked (scanner error), deferred", line)
            self.assertIn(MISSING_CLAMD, line)
        # The next poll, with the scanner back (here: the built-in check),
        # gets every message.
        ref = self.reference(["RETR %d" % n for n in (1, 2, 3)])
        working = self.proxy()
        code, output, delivered = self.fetch(working)
        self.assertEqual(code, 0, output)
        self.assertEqual(delivered, [as_delivered(ref["RETR %d" % n][1]) for n in (1, 2, 3)])
        self.assertEqual(server_count(self), 0)

    def test_defer_of_one_message_keeps_them_all_on_the_server(self):
        proxy = self.proxy(scanner=FAILS_ON_DOTS)
        code, output, delivered = self.fetch(proxy)
        self.assertNotEqual(code, 0, output)
        self.assertFalse(any(b"Subject: dots" in d for d in delivered), output)
        # The session ended before its QUIT: nothing was deleted (what came
        # before the deferred message comes again at the next poll).
        self.assertEqual(server_count(self), 3)

    def test_reject_delivers_a_notice_and_the_original_is_gone(self):
        ref = self.reference(["RETR %d" % n for n in (1, 2, 3)])
        proxy = self.proxy(scanner=FAILS_ON_DOTS, on_scanner_error="reject")
        if proxy.is_relay:
            self.skipTest("the plain relay checks nothing")
        code, output, delivered = self.fetch(proxy)
        self.assertEqual(code, 0, output)
        self.assertEqual(len(delivered), 3)
        self.assertEqual(delivered[0], as_delivered(ref["RETR 1"][1]))
        self.assertEqual(delivered[2], as_delivered(ref["RETR 3"][1]))
        self.assertIn(b"X-Mail-Checker: not-checked\n", delivered[1])
        self.assertIn(b"Subject: dots\n", delivered[1])
        self.assertNotIn(b"..two dots", delivered[1])
        # The documented cost: fetchmail deleted the original.
        self.assertEqual(server_count(self), 0)

    def test_reject_with_quarantine_keeps_the_original_there(self):
        work = tempfile.mkdtemp(prefix="e2e-quarantine-")
        self.addCleanup(shutil.rmtree, work, True)
        ref = self.reference(["RETR 2"])
        proxy = self.proxy(scanner=FAILS_ON_DOTS, on_scanner_error="reject",
                           extra_args=["--quarantine", work])
        if proxy.is_relay:
            self.skipTest("the plain relay checks nothing")
        code, output, delivered = self.fetch(proxy)
        self.assertEqual(code, 0, output)
        names = os.listdir(os.path.join(work, "new"))
        self.assertEqual(len(names), 1)
        with open(os.path.join(work, "new", names[0]), "rb") as f:
            record, kept = f.read().split(b"\r\n", 1)
        # Below the line of its own that says why it is kept.
        self.assertTrue(record.startswith(b"X-Pop3guard-Quarantine: route=default; user=alice; "
                                          b"uidl=unknown; verdict=not checked ("), record)
        self.assertEqual(kept, unstuff(ref["RETR 2"][1]))
        self.assertIn(b"Quarantined as: " + os.path.join(work, "new", names[0]).encode(),
                      delivered[1])

    def test_reject_with_every_check_failing_defers_the_listing(self):
        proxy = self.proxy(extra_args=["--clamd", MISSING_CLAMD], on_scanner_error="reject")
        if proxy.is_relay:
            self.skipTest("the plain relay checks nothing")
        code, output, delivered = self.fetch(proxy)
        self.assertNotEqual(code, 0, output)
        self.assertEqual(delivered, [])
        self.assertEqual(server_count(self), 3)
        self.assertIn("listing, not a message: no notice can stand in for it", proxy.log())

    def test_pass_delivers_the_originals_unchecked(self):
        ref = self.reference(["RETR %d" % n for n in (1, 2, 3)])
        proxy = self.proxy(extra_args=["--clamd", MISSING_CLAMD], on_scanner_error="pass")
        code, output, delivered = self.fetch(proxy)
        self.assertEqual(code, 0, output)
        self.assertEqual(delivered, [as_delivered(ref["RETR %d" % n][1]) for n in (1, 2, 3)])
        self.assertEqual(server_count(self), 0)
        if not proxy.is_relay:
            self.assertIn("not checked (scanner error), passed", proxy.log())


if __name__ == "__main__":
    import unittest
    unittest.main()
