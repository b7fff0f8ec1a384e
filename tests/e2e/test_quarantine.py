"""--quarantine: every message replaced by a notice is first written, whole
and as the server sent it, into a Maildir, once, below a line that records
whose message it was; a quarantine that cannot be written defers the message
(it stays on the server); a folder that is not pop3guard's alone (another
owner, a mode others may write, a symlink) stops the start and a reload."""

import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

from e2e_base import USER, E2ETestCase
from harness import maildir
from harness.pop3client import ProtocolError, strip_keepalive, unstuff
from harness.pop3guard import binary_path
from harness.pop3guard_service import Pop3GuardService
from harness.ports import free_port
from scanner_base import clean_message, server_count

# Mounts the quarantine read-only in a mount namespace of pop3guard's own,
# then runs pop3guard: the kernel refuses the writes (EROFS) whoever asks,
# root included.
READ_ONLY_WRAPPER = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                     'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" "$0" && '
                     'exec "$@"']


# The line above each kept copy (route "default": the command line's).
RECORD = re.compile(rb"X-Pop3guard-Quarantine: route=default; user=" + USER.encode() +
                    rb"; uidl=unknown; verdict=infected \(antivirus test string\); "
                    rb"time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\r\n")
# A uid that is not pop3guard's (nobody).
OTHER_UID = 65534


def infected_message(subject="to quarantine"):
    return maildir.simple_message(
        subject, [b"first", b".a dot line", maildir.antivirus_test_string(), b"last line"])


def split_record(kept):
    """The record line and the copy below it."""
    end = kept.index(b"\r\n") + 2
    return kept[:end], kept[end:]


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
            record, kept = split_record(f.read())
        self.assertRegex(record, RECORD)
        # As the server sent it, unstuffed (the dot line included).
        self.assertEqual(kept, unstuff(ref["RETR 2"][1]))
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        notice = strip_keepalive(body)[1]
        self.assertIn(b"X-Mail-Checker: infected\r\n", notice)
        self.assertIn(b"Quarantined as: " + path.encode() + b"\r\n", notice)
        self.assertIn("quarantined as " + path, proxy.log())

    def test_a_message_polled_four_times_is_kept_once(self):
        # A client that keeps infected mail on the server gets it at every
        # poll: one copy, named in every notice, with its first record.
        self.dovecot.add_message(USER, infected_message("another one"))
        q = self.quarantine_dir()
        proxy = self.proxy(extra_args=["--quarantine", q])
        notices = []
        for poll in range(4):
            with self.proxied_session(proxy) as c:
                notices.append(strip_keepalive(c.multiline("RETR 2")[1])[1])
                if poll == 0:
                    c.multiline("RETR 3")
                self.assertTrue(c.quit().startswith(b"+OK"))
        if proxy.is_relay:
            return
        files = sorted(os.listdir(os.path.join(q, "new")))
        self.assertEqual(len(files), 2, files)  # messages 2 and 3
        self.assertEqual(os.listdir(os.path.join(q, "tmp")), [])
        paths = set(re.search(rb"Quarantined as: (\S+)\r\n", n).group(1) for n in notices)
        self.assertEqual(len(paths), 1, notices)
        path = paths.pop().decode()
        self.assertIn(os.path.basename(path), files)
        with open(path, "rb") as f:
            record, kept = split_record(f.read())
        self.assertRegex(record, RECORD)
        self.assertIn(b"Subject: to quarantine\r\n", kept)
        self.assertEqual(proxy.log().count("quarantined as " + path), 4)
        self.assertEqual(server_count(self), 3)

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

    def planted(self, work):
        """Quarantine folders another user could have made first: (what,
        folder, the reason pop3guard must give). Made in `work`, with
        work/elsewhere where a symlink points."""
        elsewhere = os.path.join(work, "elsewhere")
        os.mkdir(elsewhere)
        cases = []

        def folder(name, mode=0o700, owner=None):
            path = os.path.join(work, name)
            os.mkdir(path)
            os.chmod(path, mode)
            if owner is not None:
                os.chown(path, owner, owner)
            return path

        if os.geteuid() == 0:
            cases.append(("another owner", folder("owned", owner=OTHER_UID),
                          " is owned by uid %d, not by pop3guard's uid 0" % OTHER_UID))
            q = folder("owned-new")
            os.chown(folder("owned-new/new"), OTHER_UID, OTHER_UID)
            cases.append(("new/ of another owner", q, "/new is owned by uid %d" % OTHER_UID))
        cases.append(("mode 0777", folder("open", 0o777),
                      " has mode 0777: writable by group or others"))
        q = folder("linked-new")
        os.symlink(elsewhere, os.path.join(q, "new"))
        cases.append(("new/ a symlink elsewhere", q, "/new is a symlink"))
        link = os.path.join(work, "link")
        os.symlink(elsewhere, link)
        cases.append(("the folder a symlink", link, " is a symlink"))
        blocker = os.path.join(work, "file")
        with open(blocker, "w") as f:
            f.write("not a folder")
        cases.append(("a plain file", blocker, " is no folder"))
        return elsewhere, cases

    def test_a_quarantine_not_ours_alone_stops_the_start(self):
        if binary_path() == "relay":
            self.skipTest("the plain relay checks nothing")
        work = tempfile.mkdtemp(prefix="e2e-quarantine-")
        self.addCleanup(shutil.rmtree, work, True)
        elsewhere, cases = self.planted(work)
        for what, q, reason in cases:
            with self.subTest(what):
                run = subprocess.run(
                    [binary_path(), "serve", "--listen", "127.0.0.1:0", "--upstream",
                     "127.0.0.1:%d" % self.dovecot.port, "--quarantine", q],
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
                self.assertEqual(run.returncode, 1, run.stdout)
                self.assertIn(("--quarantine: quarantine folder " + q + reason).encode(),
                              run.stdout)
        self.assertEqual(os.listdir(elsewhere), [])

    def test_a_reload_to_a_quarantine_not_ours_alone_is_refused(self):
        if binary_path() == "relay":
            self.skipTest("the plain relay checks nothing")
        work = tempfile.mkdtemp(prefix="e2e-quarantine-")
        self.addCleanup(shutil.rmtree, work, True)
        elsewhere, cases = self.planted(work)
        good = os.path.join(work, "good")
        port = free_port()

        def config(q):
            return ("quarantine = %s\n[route main]\nlisten = 127.0.0.1:%d\n"
                    "upstream = 127.0.0.1:%d\n" % (q, port, self.dovecot.port))

        guard = Pop3GuardService(config(good)).start()
        self.addCleanup(lambda: self.assertEqual(guard.stop(), 0, guard.log()))
        for what, q, reason in cases:
            with self.subTest(what):
                self.assertFalse(guard.reload(config(q)))
                guard.wait_for_notification("READY=1")
                # A file's setting is named without "--".
                self.assertIn("reload refused: quarantine: quarantine folder " + q + reason,
                              guard.log())
        # The old quarantine stays in use; its record names the route.
        with self.proxied_session(PortOnly(port)) as c:
            c.multiline("RETR 2")
            c.quit()
        files = os.listdir(os.path.join(good, "new"))
        self.assertEqual(len(files), 1, files)
        with open(os.path.join(good, "new", files[0]), "rb") as f:
            record, _ = split_record(f.read())
        self.assertTrue(record.startswith(b"X-Pop3guard-Quarantine: route=main; user=alice; "),
                        record)
        self.assertEqual(os.listdir(elsewhere), [])


class PortOnly:
    """What proxied_session needs of a proxy: its port."""

    def __init__(self, port):
        self.port = port


if __name__ == "__main__":
    unittest.main()
