"""fetchmail through pop3guard in front of Dovecot: a full poll that
delivers every message into an mbox and deletes it on the server."""

import mailbox
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from e2e_base import PASSWORD, USER, E2ETestCase, require_tools
from harness import maildir
from harness.pop3client import KEEPALIVE_LINE, expected_from_proxy, unstuff

HERE = os.path.dirname(os.path.abspath(__file__))


def as_delivered(server_body):
    """What fetchmail hands its delivery agent for a body the server sent
    through the proxy: unstuffed, with LF line ends."""
    return unstuff(expected_from_proxy(server_body)).replace(b"\r\n", b"\n")


class FetchmailTest(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        require_tools("fetchmail")

    def messages(self):
        return maildir.sample_messages() + [
            maildir.simple_message("from line", [b"From the start of a line", b"x"]),
            maildir.large_message(1024 * 1024, "1MB")]

    def test_full_poll_into_mbox(self):
        count = len(self.messages())
        ref = self.reference(["RETR %d" % n for n in range(1, count + 1)])
        proxy = self.proxy()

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
        env = dict(os.environ, HOME=work)
        run = subprocess.run(
            ["fetchmail", "-f", rc, "--nodetach", "--nosyslog", "--invisible", "-v",
             "--idfile", os.path.join(work, "fetchids"), "--pidfile",
             os.path.join(work, "fetchmail.pid")],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        self.assertEqual(run.returncode, 0, run.stdout.decode(errors="replace"))

        for n in range(1, count + 1):
            with open(os.path.join(copies, "%d.eml" % n), "rb") as f:
                got = f.read()
            while got.startswith(KEEPALIVE_LINE.replace(b"\r\n", b"\n")):
                got = got[len(KEEPALIVE_LINE) - 1:]
            self.assertEqual(got, as_delivered(ref["RETR %d" % n][1]), "message %d" % n)

        box = mailbox.mbox(mbox_path, create=False)
        subjects = [m["Subject"] for m in box]
        box.close()
        self.assertEqual(subjects, ["plain", "dots", "big", "from line", "1MB"])

        # The poll deleted what it delivered.
        with self.direct_session() as c:
            self.assertTrue(c.command("STAT").startswith(b"+OK 0 0"))
            c.quit()


if __name__ == "__main__":
    unittest.main()
