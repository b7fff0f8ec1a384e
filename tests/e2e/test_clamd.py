"""pop3guard with --clamd against a real clamd (Debian's clamav-daemon) that
the test starts on a unix socket and a loopback port, with a signature
database it writes itself (the antivirus test string and one custom
signature; no freshclam, no download), and against a scripted clamd that
answers before it has the whole message."""

import os
import socket
import sys
import tempfile
import threading
import unittest

from e2e_base import E2ETestCase, require_tools
from harness import clamd as clamd_mod
from harness import maildir
from harness.clamd import Clamd
from harness.pop3client import ProtocolError, expected_from_proxy, strip_keepalive
from scanner_base import (CUSTOM_PATTERN, CUSTOM_SIGNATURE, TEST_STRING_SIGNATURE,
                          assert_log_has_no_content, check_lines, clamd_signatures,
                          clean_message,
                          custom_message, server_count, subject_test_string_message,
                          test_string_message)

# clamd's default StreamMaxLength is 100 MiB: a message above it.
ABOVE_STREAM_MAX = 100 * 1024 * 1024 + 512 * 1024


class ClamdCase(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not clamd_mod.available():
            raise unittest.SkipTest("clamd is not installed")

    def start_clamd(self, **options):
        clamd = Clamd(clamd_signatures(), **options).start()
        self.addCleanup(clamd.stop)
        sys.stderr.write("[clamd ready after %.2f s] " % clamd.startup_seconds)
        return clamd

    def retr_all(self, proxy, count):
        with self.proxied_session(proxy) as c:
            got = {n: c.multiline("RETR %d" % n) for n in range(1, count + 1)}
            self.assertTrue(c.quit().startswith(b"+OK"))
        return got


class ClamdVerdictsTest(ClamdCase):
    def messages(self):
        return [clean_message(), test_string_message(), custom_message(),
                subject_test_string_message(), maildir.sample_messages()[1]]

    def test_clean_passes_infected_replaced_naming_the_signature(self):
        clamd = self.start_clamd()
        ref = self.reference(["RETR %d" % n for n in range(1, 6)])
        proxy = self.proxy(extra_args=["--clamd", clamd.unix_address])
        got = self.retr_all(proxy, 5)
        for n in (1, 5):
            status, body = got[n]
            self.assertEqual(status, ref["RETR %d" % n][0])
            self.assertEqual(strip_keepalive(body)[1], expected_from_proxy(ref["RETR %d" % n][1]))
        for n, signature, subject in (
                (2, TEST_STRING_SIGNATURE, b"Subject: with the test string\r\n"),
                (3, CUSTOM_SIGNATURE, b"Subject: custom\r\n")):
            status, body = got[n]
            self.assertTrue(status.startswith(b"+OK"))
            notice = strip_keepalive(body)[1]
            self.assertIn(b"X-Mail-Checker: infected\r\n", notice)
            self.assertIn(b"Finding: " + signature.encode() + b"\r\n", notice)
            self.assertIn(subject, notice)
            self.assertIn(b"From: Sender <sender@example.org>\r\n", notice)
            self.assertNotIn(maildir.antivirus_test_string(), notice)
            self.assertNotIn(CUSTOM_PATTERN, notice)
        log = proxy.log()
        lines = check_lines(log)
        self.assertEqual(len(lines), 5, log)
        self.assertEqual(sum("infected (%s)" % TEST_STRING_SIGNATURE in l for l in lines), 2, log)
        self.assertEqual(sum("infected (%s)" % CUSTOM_SIGNATURE in l for l in lines), 1, log)
        self.assertEqual(sum(": clean, passed" in l for l in lines), 2, log)
        assert_log_has_no_content(self, log, self.messages())

    def test_a_subject_carrying_the_test_string_is_left_out_of_the_notice(self):
        clamd = self.start_clamd()
        proxy = self.proxy(extra_args=["--clamd", clamd.unix_address])
        with self.proxied_session(proxy) as c:
            status, body = c.multiline("RETR 4")
            c.quit()
        notice = strip_keepalive(body)[1]
        self.assertIn(b"X-Mail-Checker: infected\r\n", notice)
        self.assertNotIn(maildir.antivirus_test_string(), notice)
        self.assertNotIn(b"Subject: carrying", notice)
        self.assertIn(b"Subject: Message withheld by the mail checker\r\n", notice)
        # The Message-ID is made from the subject: it carries the string too.
        self.assertNotIn(b"Message-ID:", notice)
        for kept in (b"From: Sender <sender@example.org>\r\n",
                     b"To: Receiver <receiver@example.org>\r\n",
                     b"Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n"):
            self.assertIn(kept, notice)

    def test_tcp_address(self):
        clamd = self.start_clamd()
        ref = self.reference(["RETR 1"])
        proxy = self.proxy(extra_args=["--clamd", clamd.tcp_address])
        got = self.retr_all(proxy, 3)
        self.assertEqual(strip_keepalive(got[1][1])[1], expected_from_proxy(ref["RETR 1"][1]))
        self.assertIn(b"Finding: " + TEST_STRING_SIGNATURE.encode(), got[2][1])
        self.assertIn(b"Finding: " + CUSTOM_SIGNATURE.encode(), got[3][1])


class ClamdLargeMessageTest(ClamdCase):
    """Above clamd's StreamMaxLength clamd stops reading and answers "INSTREAM
    size limit exceeded. ERROR": a scanner error (never a silent pass), so
    by default the message is deferred."""

    def messages(self):
        return [maildir.large_message(ABOVE_STREAM_MAX, "huge"), clean_message()]

    def test_above_stream_max_length_is_a_scanner_error(self):
        clamd = self.start_clamd()
        proxy = self.proxy(extra_args=["--clamd", clamd.unix_address, "--scanner-timeout", "300"])
        c = self.proxied_session(proxy)
        status = c.command("RETR 1")
        self.assertTrue(status.startswith(b"+OK"), status)
        with self.assertRaises(ProtocolError):
            c.read_body()
        c.close()
        self.assertEqual(server_count(self), 2)
        log = proxy.log()
        self.assertIn("size limit exceeded", log)
        self.assertIn("deferred", log)


class EarlyClamd:
    """A scripted clamd on a unix socket that reads the zINSTREAM command
    (in a session of its own when pop3guard opens one), answers
    "stream: OK" (numbered in a session) before any of the stream and
    closes: its answer says nothing about the message."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="e2e-early-clamd-")
        self.path = os.path.join(self.root, "clamd.sock")
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(self.path)
        self.listener.listen(16)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @property
    def address(self):
        return "unix:" + self.path

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return  # closed by stop()
            with conn:
                command = b""
                while not command.endswith(b"zINSTREAM\0") and len(command) < 21:
                    got = conn.recv(1)
                    if not got:
                        break
                    command += got
                reply = {b"zINSTREAM\0": b"stream: OK\0",
                         b"zIDSESSION\0zINSTREAM\0": b"1: stream: OK\0"}.get(command)
                if reply is not None:
                    try:
                        conn.sendall(reply)
                    except OSError:
                        pass

    def stop(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self.thread.join(timeout=30)
        os.unlink(self.path)
        os.rmdir(self.root)


class ClamdEarlyAnswerTest(ClamdCase):
    """A clamd that answers before it has read the message gives no verdict:
    a scanner error, so by default the message is deferred, whatever its
    size against the socket buffers."""

    SIZES = (1024, 20 * 1024, 300 * 1024, 1024 * 1024)

    def messages(self):
        return [maildir.large_message(size, "size %d" % size) for size in self.SIZES]

    def test_an_answer_before_the_end_of_the_message_defers_it(self):
        early = EarlyClamd()
        self.addCleanup(early.stop)
        proxy = self.proxy(extra_args=["--clamd", early.address])
        for n in range(1, len(self.SIZES) + 1):
            c = self.proxied_session(proxy)
            status = c.command("RETR %d" % n)
            self.assertTrue(status.startswith(b"+OK"), status)
            with self.assertRaises(ProtocolError, msg="message %d was delivered" % n):
                c.read_body()
            c.close()
        self.assertEqual(server_count(self), len(self.SIZES))
        log = proxy.log()
        lines = check_lines(log)
        self.assertEqual(len(lines), len(self.SIZES), log)
        for line in lines:
            self.assertIn("answered before the end of the message: stream: OK", line)
            self.assertIn("deferred", line)


class ClamdStoppedTest(ClamdCase):
    def messages(self):
        return [clean_message(), maildir.sample_messages()[1], test_string_message()]

    def test_clamd_stopped_mid_run_defers(self):
        clamd = self.start_clamd()
        ref = self.reference(["RETR 1"])
        proxy = self.proxy(extra_args=["--clamd", clamd.unix_address])
        c = self.proxied_session(proxy)
        status, body = c.multiline("RETR 1")
        self.assertEqual(strip_keepalive(body)[1], expected_from_proxy(ref["RETR 1"][1]))
        c.command("DELE 1")
        clamd.kill()
        status = c.command("RETR 2")
        self.assertTrue(status.startswith(b"+OK"), status)
        with self.assertRaises(ProtocolError):
            c.read_body()
        c.close()
        # The session never reached QUIT: nothing was deleted.
        self.assertEqual(server_count(self), 3)
        self.assertIn("not checked (scanner error), deferred", proxy.log())

    def test_clamd_stopped_with_reject_gives_the_not_checked_notice(self):
        clamd = self.start_clamd()
        proxy = self.proxy(extra_args=["--clamd", clamd.unix_address],
                           on_scanner_error="reject")
        clamd.kill()
        with self.proxied_session(proxy) as c:
            status, body = c.multiline("RETR 2")
            c.quit()
        notice = strip_keepalive(body)[1]
        self.assertIn(b"X-Mail-Checker: not-checked\r\n", notice)
        self.assertIn(b"Subject: dots\r\n", notice)
        self.assertIn(b"Reason: clamd unix:" + clamd.socket_path.encode(), notice)


if __name__ == "__main__":
    unittest.main()
