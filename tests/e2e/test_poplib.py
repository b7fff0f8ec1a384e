"""Python's poplib through pop3guard in front of Dovecot."""

import os
import poplib
import re
import subprocess
import sys
import unittest

from e2e_base import PASSWORD, USER, E2ETestCase
from harness import maildir
from harness.pop3client import expected_from_proxy, strip_keepalive

KEEPALIVE = b"X-Quarnivex: Checking "


def lines_as_received(lines):
    """poplib's lines of a body without the keep-alive header lines at the
    top."""
    lines = list(lines)
    while lines and lines[0] == KEEPALIVE:
        lines.pop(0)
    return lines


def expected_lines(direct_lines):
    """poplib's lines of what the proxy must deliver for a body Dovecot sent
    (poplib gives unstuffed lines without line ends)."""
    wire = b"".join((b"." + line if line.startswith(b".") else line) + b"\r\n"
                    for line in direct_lines)
    proxied = expected_from_proxy(wire)
    out = []
    for line in proxied.split(b"\r\n")[:-1]:
        out.append(line[1:] if line.startswith(b"..") else line)
    return out


class EmptyMailboxTest(E2ETestCase):
    def test_empty_mailbox(self):
        proxy = self.proxy()
        p = poplib.POP3("127.0.0.1", proxy.port, timeout=60)
        self.assertTrue(p.getwelcome().startswith(b"+OK"))
        p.user(USER)
        p.pass_(PASSWORD)
        self.assertEqual(p.stat(), (0, 0))
        status, listing, _ = p.list()
        self.assertTrue(status.startswith(b"+OK"))
        self.assertEqual(lines_as_received(listing), [])
        status, uidls, _ = p.uidl()
        self.assertEqual(lines_as_received(uidls), [])
        self.assertTrue(p.noop().startswith(b"+OK"))
        with self.assertRaises(poplib.error_proto):
            p.retr(1)
        self.assertTrue(p.quit().startswith(b"+OK"))


class FullMailboxTest(E2ETestCase):
    def messages(self):
        return maildir.sample_messages() + [maildir.large_message(300 * 1024, "larger")]

    def direct(self):
        p = poplib.POP3("127.0.0.1", self.dovecot.port, timeout=60)
        p.user(USER)
        p.pass_(PASSWORD)
        return p

    def test_session(self):
        ref = self.direct()
        ref_stat = ref.stat()
        ref_list = ref.list()[1]
        ref_list2 = ref.list(2)
        ref_uidl = ref.uidl()[1]
        ref_top = {n: ref.top(n, 2)[1] for n in (1, 3)}
        ref_retr = {n: ref.retr(n)[1] for n in range(1, ref_stat[0] + 1)}
        ref.quit()

        proxy = self.proxy()
        p = poplib.POP3("127.0.0.1", proxy.port, timeout=60)
        p.user(USER)
        p.pass_(PASSWORD)
        self.assertEqual(p.stat(), ref_stat)
        self.assertEqual(lines_as_received(p.list()[1]), expected_lines(ref_list))
        self.assertEqual(p.list(2), ref_list2)
        self.assertEqual(lines_as_received(p.uidl()[1]), expected_lines(ref_uidl))
        for n, lines in ref_top.items():
            self.assertEqual(lines_as_received(p.top(n, 2)[1]), expected_lines(lines),
                             "TOP %d" % n)
        for n, lines in ref_retr.items():
            self.assertEqual(lines_as_received(p.retr(n)[1]), expected_lines(lines),
                             "RETR %d" % n)
        self.assertTrue(p.noop().startswith(b"+OK"))
        self.assertTrue(p.dele(1).startswith(b"+OK"))
        self.assertEqual(p.stat()[0], ref_stat[0] - 1)
        with self.assertRaises(poplib.error_proto):
            p.retr(1)
        self.assertTrue(p.rset().startswith(b"+OK"))
        self.assertEqual(p.stat(), ref_stat)
        self.assertTrue(p.dele(2).startswith(b"+OK"))
        self.assertTrue(p.quit().startswith(b"+OK"))

        # The deletion was committed by the server at QUIT.
        after = self.direct()
        self.assertEqual(after.stat()[0], ref_stat[0] - 1)
        self.assertEqual(after.retr(1)[1], ref_retr[1])
        self.assertEqual(after.retr(2)[1], ref_retr[3])
        after.quit()

    def test_wrong_password_is_refused(self):
        proxy = self.proxy()
        p = poplib.POP3("127.0.0.1", proxy.port, timeout=60)
        p.user(USER)
        with self.assertRaises(poplib.error_proto):
            p.pass_("wrong")
        p.close()


class ClientProcessTest(E2ETestCase):
    """The checker logs the process of the mail client behind each check:
    looked up when a session's first check asks for it, whichever process
    the client is."""

    def messages(self):
        return maildir.sample_messages()[:2]

    def checked_by(self, log):
        return [int(m.group(1)) for m in re.finditer(r"bytes from process (\d+):", log)]

    def test_this_process_and_a_child(self):
        proxy = self.proxy()
        p = poplib.POP3("127.0.0.1", proxy.port, timeout=60)
        p.user(USER)
        p.pass_(PASSWORD)
        p.retr(1)
        p.retr(2)
        p.quit()
        self.assertEqual(self.checked_by(proxy.log()), [os.getpid()] * 2)

        script = ("import poplib, sys\n"
                  "p = poplib.POP3('127.0.0.1', %d, timeout=60)\n"
                  "p.user(%r); p.pass_(%r); p.retr(1); p.quit()\n" % (proxy.port, USER, PASSWORD))
        child = subprocess.Popen([sys.executable, "-c", script])
        self.assertEqual(child.wait(timeout=120), 0)
        self.assertEqual(self.checked_by(proxy.log())[2:], [child.pid])


class RawBytesTest(E2ETestCase):
    """Every message byte for byte as Dovecot sent it, apart from the
    documented MIME-Version line and keep-alive header lines."""

    def messages(self):
        tricky = (b"From: x@example.org\r\nSubject: tricky\r\n\r\n"
                  b".\r\n..\r\n...\r\nline\r\n.x\r\n\r\n\r\nend without dot\r\n")
        no_mime = (b"From: y@example.org\r\nContent-Type: text/plain\r\nSubject: m\r\n\r\nbody\r\n")
        has_mime = (b"From: y@example.org\r\nMIME-Version: 1.0\r\n"
                    b"Content-Type: text/plain\r\n\r\nbody\r\n")
        return maildir.sample_messages() + [tricky, no_mime, has_mime,
                                            maildir.large_message(5 * 1024 * 1024, "5MB")]

    def test_every_message_byte_for_byte(self):
        count = len(self.messages())
        commands = ["RETR %d" % n for n in range(1, count + 1)]
        commands += ["LIST", "UIDL", "TOP 1 1", "TOP 2 0"]
        ref = self.reference(commands)
        proxy = self.proxy()
        with self.proxied_session(proxy) as c:
            for cmd in commands:
                status, body = c.multiline(cmd)
                ref_status, ref_body = ref[cmd]
                self.assertEqual(status, ref_status, cmd)
                _, body = strip_keepalive(body)
                self.assertEqual(body, expected_from_proxy(ref_body), cmd)
            self.assertTrue(c.quit().startswith(b"+OK"))

    def test_mime_version_is_added_only_when_documented(self):
        ref = self.reference(["RETR 5", "RETR 6"])
        proxy = self.proxy()
        with self.proxied_session(proxy) as c:
            _, body5 = c.multiline("RETR 5")
            _, body6 = c.multiline("RETR 6")
            c.quit()
        if proxy.is_relay:
            self.skipTest("the plain relay adds nothing")
        _, body5 = strip_keepalive(body5)
        _, body6 = strip_keepalive(body6)
        self.assertIn(b"\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n", body5)
        self.assertNotIn(b"MIME-Version", ref["RETR 5"][1])
        self.assertEqual(body6, ref["RETR 6"][1])


class BuiltInCheckerTest(E2ETestCase):
    def messages(self):
        infected = maildir.simple_message(
            "infected one", [b"see attachment", maildir.antivirus_test_string(), b"bye"])
        # Lines that begin like status lines are the message's own: the
        # message is held and checked whole like any other.
        disguised = (b"+OK " + maildir.antivirus_test_string() + b"\r\n-ERR x\r\n+ \r\n"
                     b"+OK\r\nbye\r\n")
        return [maildir.sample_messages()[0], infected, disguised]

    def test_lines_that_look_like_status_lines_are_checked_too(self):
        proxy = self.proxy()
        if proxy.is_relay:
            self.skipTest("the plain relay checks nothing")
        with self.proxied_session(proxy) as c:
            answers = [c.multiline(command) for command in ("RETR 3", "TOP 3 0")]
            self.assertTrue(c.quit().startswith(b"+OK"))
        for status, body in answers:
            self.assertTrue(status.startswith(b"+OK"), status)
            _, body = strip_keepalive(body)
            self.assertNotIn(maildir.antivirus_test_string(), body)
            self.assertIn(b"X-Mail-Checker: infected\r\n", body)

    def test_infected_message_is_replaced_clean_one_passes(self):
        ref = self.reference(["RETR 1", "RETR 2"])
        proxy = self.proxy()
        if proxy.is_relay:
            self.skipTest("the plain relay checks nothing")
        with self.proxied_session(proxy) as c:
            _, clean = c.multiline("RETR 1")
            _, notice = c.multiline("RETR 2")
            c.quit()
        self.assertEqual(strip_keepalive(clean)[1], expected_from_proxy(ref["RETR 1"][1]))
        _, notice = strip_keepalive(notice)
        self.assertNotIn(maildir.antivirus_test_string(), notice)
        for header in (b"From: Sender <sender@example.org>\r\n",
                       b"To: Receiver <receiver@example.org>\r\n",
                       b"Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n",
                       b"Subject: infected one\r\n",
                       b"Message-ID: <infected.one@example.org>\r\n"):
            self.assertIn(header, notice)
        self.assertIn(b"X-Mail-Checker: infected\r\n", notice)


if __name__ == "__main__":
    unittest.main()
