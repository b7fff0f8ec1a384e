"""pop3guard with --spamd against a real spamd (Debian's spamassassin and
spamd, its shipped rules, local tests only) that the test starts on a unix
socket and a loopback port: the client gets each message with spamd's
X-Spam-* fields and otherwise byte for byte as the server sent it, and never
with the sender's own X-Spam-* fields, whether spamd was asked or not."""

import re
import sys
import unittest

from e2e_base import E2ETestCase
from harness import maildir
from harness import spamd as spamd_mod
from harness.pop3client import expected_from_proxy, strip_keepalive
from harness.spamd import Spamd, gtube
from scanner_base import check_lines, clean_message

SPAM_FIELD = re.compile(rb"^X-Spam-[A-Za-z-]+:.*\r\n(?:[ \t].*\r\n)*", re.M)


def without_spam_fields(body):
    return SPAM_FIELD.sub(b"", body)


def header_of(body):
    return body.split(b"\r\n\r\n", 1)[0] + b"\r\n"


def spam_message():
    return maildir.simple_message("cheap offer", [b"Buy now:", gtube(), b"..dot line", b"end"])


def forged_message(subject="forged", body_lines=(b"some text",)):
    """Claims to have been judged already."""
    return maildir.simple_message(subject, list(body_lines),
                                  extra_headers=[b"X-Spam-Flag: NO", b"X-Spam-Status: No,",
                                                 b" score=-100"])


def big_lines():
    return [b"line %05d of a bigger message" % i for i in range(400)]


class SpamdCase(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not spamd_mod.available():
            raise unittest.SkipTest("spamd is not installed")
        # One spamd for the module: it takes seconds to load its rules.
        cls.spamd = Spamd().start()
        sys.stderr.write("[spamd ready after %.2f s] " % cls.spamd.startup_seconds)

    @classmethod
    def tearDownClass(cls):
        cls.spamd.stop()
        super().tearDownClass()


class SpamdTaggingTest(SpamdCase):
    def messages(self):
        big = maildir.simple_message("big", big_lines())
        return [clean_message(), spam_message(), forged_message(), big,
                maildir.sample_messages()[1], forged_message("big forged", big_lines())]

    def check_tagged(self, address, extra=()):
        count = len(self.messages())
        ref = self.reference(["RETR %d" % n for n in range(1, count + 1)] + ["LIST", "UIDL"])
        proxy = self.proxy(extra_args=["--spamd", address, "--max-spam-size", "8K"] + list(extra))
        with self.proxied_session(proxy) as c:
            # Listings are checked too, but never tagged.
            for listing in ("LIST", "UIDL"):
                self.assertEqual(strip_keepalive(c.multiline(listing)[1])[1], ref[listing][1])
            got = {n: strip_keepalive(c.multiline("RETR %d" % n)[1])[1]
                   for n in range(1, count + 1)}
            self.assertTrue(c.quit().startswith(b"+OK"))
        sent = {n: expected_from_proxy(ref["RETR %d" % n][1]) for n in range(1, count + 1)}

        # The test string for spam: flagged.
        self.assertIn(b"\r\nX-Spam-Flag: YES\r\n", header_of(got[2]))
        self.assertRegex(header_of(got[2]), rb"\r\nX-Spam-Status: Yes, score=")
        # An ordinary message: not flagged as spam.
        self.assertNotIn(b"X-Spam-Flag: YES", got[1])
        self.assertIn(b"\r\nX-Spam-Status: No, score=", header_of(got[1]))
        # Tagged messages are otherwise byte for byte the server's.
        for n in (1, 2, 5):
            self.assertEqual(without_spam_fields(got[n]), sent[n], "message %d" % n)
        # The sender's own X-Spam fields do not survive: spamd's replace them.
        self.assertNotIn(b"score=-100", got[3])
        self.assertEqual(without_spam_fields(got[3]), without_spam_fields(sent[3]))
        self.assertIn(b"X-Spam-Status: No, score=", got[3])
        # Larger than --max-spam-size: untagged and unchanged, but for the
        # sender's own X-Spam fields.
        self.assertEqual(got[4], sent[4])
        self.assertNotIn(b"X-Spam-", header_of(got[6]))
        self.assertEqual(got[6], without_spam_fields(sent[6]))
        self.assertNotEqual(got[6], sent[6])

        lines = check_lines(proxy.log())
        self.assertEqual(sum("spam tag: spam, score" in l for l in lines), 1, lines)
        self.assertEqual(sum("spam tag: not spam, score" in l for l in lines), 3, lines)
        self.assertEqual(sum("not spam-tagged: larger than 8192 bytes" in l for l in lines), 2,
                         lines)
        # Real spamd wraps spam (its Received, MIME and Content-Type fields
        # are left out and counted); it sends no field with a fault.
        left = [l for l in lines if "left out of spamd's answer" in l]
        self.assertEqual(len(left), 1, lines)
        self.assertIn("spam tag: spam, score", left[0])
        self.assertRegex(left[0], r"left out of spamd's answer: \d+ not an X-Spam field$")

    def test_unix_socket(self):
        self.check_tagged(self.spamd.unix_address)

    def test_tcp_port(self):
        self.check_tagged(self.spamd.tcp_address)

    def test_infected_message_tagged_first_gets_a_notice(self):
        infected = maildir.simple_message("both", [gtube(), maildir.antivirus_test_string()])
        self.dovecot.add_message("alice", infected)
        proxy = self.proxy(extra_args=["--spamd", self.spamd.unix_address])
        with self.proxied_session(proxy) as c:
            body = strip_keepalive(c.multiline("RETR %d" % (len(self.messages()) + 1))[1])[1]
            c.quit()
        self.assertIn(b"X-Mail-Checker: infected\r\n", body)
        self.assertNotIn(b"X-Spam-", body)
        # spamd was asked before the scan, which judged the tagged message.
        self.assertIn("infected (", proxy.log())
        self.assertIn("spam tag: spam, score", proxy.log())


class SpamdDownTest(SpamdCase):
    def messages(self):
        return [clean_message(), spam_message(), forged_message()]

    def test_spamd_unreachable_passes_untagged(self):
        ref = self.reference(["RETR 1", "RETR 2", "RETR 3"])
        proxy = self.proxy(extra_args=["--spamd", "unix:/nonexistent/spamd.sock"])
        with self.proxied_session(proxy) as c:
            got = {n: strip_keepalive(c.multiline("RETR %d" % n)[1])[1] for n in (1, 2, 3)}
            self.assertTrue(c.quit().startswith(b"+OK"))
        for n in (1, 2):
            self.assertEqual(got[n], expected_from_proxy(ref["RETR %d" % n][1]))
        # The sender's verdict does not pass for one.
        sent = expected_from_proxy(ref["RETR 3"][1])
        self.assertNotIn(b"X-Spam-", got[3])
        self.assertEqual(got[3], without_spam_fields(sent))
        lines = check_lines(proxy.log())
        self.assertEqual(sum("not spam-tagged: spamd unix:/nonexistent/spamd.sock" in l
                             for l in lines), 3, lines)

    def test_spamd_stopped_mid_run_passes_untagged(self):
        spamd = Spamd().start()
        self.addCleanup(spamd.stop)
        ref = self.reference(["RETR 1", "RETR 2"])
        proxy = self.proxy(extra_args=["--spamd", spamd.unix_address])
        with self.proxied_session(proxy) as c:
            first = strip_keepalive(c.multiline("RETR 2")[1])[1]
            spamd.kill()
            second = strip_keepalive(c.multiline("RETR 1")[1])[1]
            self.assertTrue(c.quit().startswith(b"+OK"))
        self.assertIn(b"X-Spam-Flag: YES", first)
        self.assertEqual(second, expected_from_proxy(ref["RETR 1"][1]))
        self.assertIn("not spam-tagged: spamd", proxy.log())


if __name__ == "__main__":
    unittest.main()
