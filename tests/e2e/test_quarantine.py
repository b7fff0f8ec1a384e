"""--quarantine: every message replaced by a notice is first written, whole
and as the server sent it, into a Maildir; a quarantine that cannot be
written defers the message (it stays on the server)."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from e2e_base import E2ETestCase
from harness import maildir
from harness.pop3client import ProtocolError, strip_keepalive, unstuff
from scanner_base import clean_message, server_count

# Mounts the quarantine read-only in a mount namespace of pop3guard's own,
# then runs pop3guard: the kernel refuses the writes (EROFS) whoever asks,
# root included.
READ_ONLY_WRAPPER = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                     'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" "$0" && '
                     'exec "$@"']


def infected_message():
    return maildir.simple_message(
        "to quarantine", [b"first", b".a dot line", maildir.antivirus_test_string(),
                          b"last line"])


def read_only_supported():
    try:
        return subprocess.run(["unshare", "--mount", "true"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


class QuarantineTest(E2ETestCase):
    def messages(self):
        return [clean_message(), infected_message()]

    def quarantine_dir(self):
        work = tempfile.mkdtemp(prefix="e2e-quarantine-")
        self.addCleanup(shutil.rmtree, work, True)
        return os.path.join(work, "q")

    def test_infected_message_is_kept_byte_for_byte(self):
        q = self.quarantine_dir()
        ref = self.reference(["RETR 2"])
        proxy = self.proxy(extra_args=["--quarantine", q])
        with self.proxied_session(proxy) as c:
            status, body = c.multiline("RETR 2")
            c.multiline("RETR 1")
            self.assertTrue(c.quit().startswith(b"+OK"))
        if proxy.is_relay:
            return
        files = os.listdir(os.path.join(q, "new"))
        self.assertEqual(len(files), 1, files)
        self.assertEqual(os.listdir(os.path.join(q, "tmp")), [])
        self.assertEqual(sorted(os.listdir(q)), ["cur", "new", "tmp"])
        path = os.path.join(q, "new", files[0])
        with open(path, "rb") as f:
            kept = f.read()
        # As the server sent it, unstuffed (the dot line included).
        self.assertEqual(kept, unstuff(ref["RETR 2"][1]))
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        notice = strip_keepalive(body)[1]
        self.assertIn(b"X-Mail-Checker: infected\r\n", notice)
        self.assertIn(b"Quarantined as: " + path.encode() + b"\r\n", notice)
        self.assertIn("quarantined as " + path, proxy.log())

    def test_each_message_gets_a_file_of_its_own(self):
        self.dovecot.add_message("alice", infected_message())
        q = self.quarantine_dir()
        proxy = self.proxy(extra_args=["--quarantine", q])
        with self.proxied_session(proxy) as c:
            for n in (2, 3, 2):
                c.multiline("RETR %d" % n)
            c.quit()
        if not proxy.is_relay:
            self.assertEqual(len(os.listdir(os.path.join(q, "new"))), 3)

    def test_read_only_quarantine_defers(self):
        q = self.quarantine_dir()
        for sub in ("tmp", "new", "cur"):
            os.makedirs(os.path.join(q, sub))
        if os.geteuid() == 0:
            # Root writes whatever the modes say: a read-only mount stops it.
            if not read_only_supported():
                self.skipTest("as root, and no mount namespace for a read-only quarantine")
            wrapper, refusal = READ_ONLY_WRAPPER + [q], "Read-only file system"
        else:
            for sub in ("tmp", "new", "cur", ""):
                os.chmod(os.path.join(q, sub), 0o555)
            self.addCleanup(os.chmod, os.path.join(q, "tmp"), 0o755)
            wrapper, refusal = (), "Permission denied"
        proxy = self.proxy(extra_args=["--quarantine", q], wrapper=wrapper)
        if proxy.is_relay:
            self.skipTest("the plain relay checks nothing")
        c = self.proxied_session(proxy)
        status, body = c.multiline("RETR 1")
        self.assertIn(b"this is a plain message", body)  # a clean one is delivered
        status = c.command("RETR 2")
        self.assertTrue(status.startswith(b"+OK"), status)
        with self.assertRaises(ProtocolError):
            c.read_body()
        c.close()
        self.assertEqual(server_count(self), 2)
        log = proxy.log()
        self.assertIn(refusal, log)
        self.assertIn("infected (antivirus test string), deferred", log)
        self.assertEqual(os.listdir(os.path.join(q, "new")), [])

    def test_quarantine_that_cannot_be_made_stops_the_start(self):
        work = tempfile.mkdtemp(prefix="e2e-quarantine-")
        self.addCleanup(shutil.rmtree, work, True)
        blocker = os.path.join(work, "file")
        with open(blocker, "w") as f:
            f.write("not a folder")
        from harness.pop3guard import binary_path
        if binary_path() == "relay":
            self.skipTest("the plain relay checks nothing")
        run = subprocess.run(
            [binary_path(), "serve", "--listen", "127.0.0.1:0", "--upstream",
             "127.0.0.1:%d" % self.dovecot.port, "--quarantine", blocker],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(run.returncode, 1, run.stdout)
        self.assertIn(b"--quarantine: quarantine folder " + blocker.encode(), run.stdout)


if __name__ == "__main__":
    unittest.main()
