"""Checks per route and the roll-out actions, against Dovecot, a real spamd
and a real clamd: two routes of one pop3guard in front of one mailbox, one
that tags (spamd's fields, and X-Pop3guard-Virus instead of a notice) and one
that does not; a reload that changes one route's action, which the next
message of a session open on it follows while the other route stays as it
was; and --action tag and log with clamd: the infected message delivered, the
finding logged as a warning and counted."""

import sys
import unittest
import urllib.request

import prometheus_text
from e2e_base import PASSWORD, USER, E2ETestCase
from harness import clamd as clamd_mod
from harness import dovecot as dovecot_mod
from harness import maildir
from harness import spamd as spamd_mod
from harness.clamd import Clamd
from harness.dovecot import Dovecot
from harness.pop3client import RawPop3, expected_from_proxy, strip_keepalive
from harness.pop3guard import binary_path
from harness.pop3guard_service import Pop3GuardService
from harness.ports import free_port
from scanner_base import (CUSTOM_SIGNATURE, assert_log_has_no_content, check_lines,
                          clamd_signatures, clean_message, custom_message, test_string_message)
from test_spamd import header_of, without_spam_fields

TAG = b"X-Pop3guard-Virus: "
FORGED = b"X-Pop3guard-Virus: clean"


def forged_clean():
    """A clean message that claims a verdict of ours."""
    return maildir.simple_message("forged", [b"nothing to see"], extra_headers=[FORGED])


def with_field(body, field):
    """`body` (wire form) with `field` at the end of its header."""
    head, _, rest = body.partition(b"\r\n\r\n")
    return head + b"\r\n" + field + b"\r\n\r\n" + rest


def without_field(body, field):
    return body.replace(b"\r\n" + field + b"\r\n", b"\r\n", 1)


def scrape(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=60) as reply:
        return prometheus_text.parse(reply.read().decode("utf-8"))


def total(families, name, **labels):
    """The sum of `name`'s samples that have these labels (and any others)."""
    return sum(
        sample_value
        for family in families.values()
        for sample_name, sample_labels, sample_value in family["samples"]
        if sample_name == name and all(sample_labels.get(k) == v for k, v in labels.items())
    )


def infected_count(families, action):
    """Infected messages `action` was taken on, on every route together."""
    return total(families, "pop3guard_messages_infected_total", action=action)


def retrieve(port, numbers):
    """RETR each of `numbers` in one session: {n: body}."""
    with RawPop3(port) as c:
        c.login(USER, PASSWORD)
        got = {n: strip_keepalive(c.multiline("RETR %d" % n)[1])[1] for n in numbers}
        c.quit()
    return got


class TwoRoutesTest(unittest.TestCase):
    """One pop3guard, two routes to the same mailbox: "tagged" spam-tags with
    spamd and tags infected mail; "plain" has the global checker (no spamd,
    infected mail replaced)."""

    @classmethod
    def setUpClass(cls):
        if not dovecot_mod.available():
            raise unittest.SkipTest("dovecot is not installed")
        if not spamd_mod.available():
            raise unittest.SkipTest("spamd is not installed")
        cls.spamd = spamd_mod.Spamd().start()
        sys.stderr.write("[spamd ready after %.2f s] " % cls.spamd.startup_seconds)

    @classmethod
    def tearDownClass(cls):
        cls.spamd.stop()

    def setUp(self):
        self.dovecot = Dovecot()
        self.dovecot.add_user(USER, PASSWORD)
        for m in (clean_message(), test_string_message(), forged_clean()):
            self.dovecot.add_message(USER, m)
        self.dovecot.start()
        self.addCleanup(self.dovecot.stop)
        self.ports = {"tagged": free_port(), "plain": free_port(), "metrics": free_port()}
        with RawPop3(self.dovecot.port) as c:
            c.login(USER, PASSWORD)
            self.sent = {n: expected_from_proxy(c.multiline("RETR %d" % n)[1]) for n in (1, 2, 3)}
            c.quit()

    def config(self, plain_action):
        return ("metrics = 127.0.0.1:%d\ntrace-level = 0\n" % self.ports["metrics"]
                + "[route tagged]\nlisten = 127.0.0.1:%d\nupstream = 127.0.0.1:%d\n"
                % (self.ports["tagged"], self.dovecot.port)
                + "spamd = %s\naction = tag\ntag-subject-prefix = [VIRUS]\n" % self.spamd.unix_address
                + "[route plain]\nlisten = 127.0.0.1:%d\nupstream = 127.0.0.1:%d\n"
                % (self.ports["plain"], self.dovecot.port)
                + ("action = %s\n" % plain_action if plain_action else ""))

    def assert_tagged(self, got):
        sent = self.sent
        # Clean: spamd's fields, nothing of ours.
        self.assertIn(b"\r\nX-Spam-Status: No, score=", header_of(got[1]))
        self.assertNotIn(TAG, got[1])
        self.assertEqual(without_spam_fields(got[1]), sent[1])
        # Infected: delivered, with our field and the Subject prefix.
        head = header_of(got[2])
        self.assertIn(b"\r\nX-Pop3guard-Virus: infected (antivirus test string)\r\n", head)
        self.assertIn(b"\r\nSubject: [VIRUS] with the test string\r\n", head)
        self.assertIn(maildir.antivirus_test_string(), got[2])
        untagged = without_field(without_spam_fields(got[2]),
                                 b"X-Pop3guard-Virus: infected (antivirus test string)")
        self.assertEqual(untagged.replace(b"Subject: [VIRUS] ", b"Subject: "), sent[2])
        # The sender's own verdict of ours does not survive.
        self.assertNotIn(FORGED, got[3])
        self.assertEqual(without_spam_fields(got[3]), without_field(sent[3], FORGED))

    def test_each_route_its_checker_and_a_reload_changes_one(self):
        guard = Pop3GuardService(self.config(None)).start()

        def stop():
            code = guard.stop()
            self.assertEqual(code, 0, "pop3guard exit code; log:\n" + guard.log())

        self.addCleanup(stop)
        self.assertIn("route tagged: checker: built-in test-string check, spam tags by spamd",
                      guard.log())
        self.assert_tagged(retrieve(self.ports["tagged"], (1, 2, 3)))
        # The other route: no spamd, nothing of ours, infected mail replaced.
        plain = retrieve(self.ports["plain"], (1, 3))
        self.assertEqual(plain, {1: self.sent[1], 3: self.sent[3]})

        with RawPop3(self.ports["plain"]) as open_session:
            open_session.login(USER, PASSWORD)
            notice = strip_keepalive(open_session.multiline("RETR 2")[1])[1]
            self.assertIn(b"X-Mail-Checker: infected\r\n", notice)
            self.assertNotIn(maildir.antivirus_test_string(), notice)
            self.assertTrue(guard.reload(self.config("log")), guard.log())
            # The open session's next message follows the new action.
            logged = strip_keepalive(open_session.multiline("RETR 2")[1])[1]
            self.assertEqual(logged, self.sent[2])
            open_session.quit()
        # The other route is as it was.
        self.assert_tagged(retrieve(self.ports["tagged"], (1, 2, 3)))

        lines = check_lines(guard.log())
        self.assertEqual(sum("(route tagged, user alice): check: " in l and
                             "delivered with X-Pop3guard-Virus (action tag)" in l
                             for l in lines), 2, lines)
        self.assertEqual(sum("(route plain, user alice): check: " in l and
                             "infected (antivirus test string), replaced by a notice" in l
                             for l in lines), 1, lines)
        self.assertEqual(sum("(route plain, user alice): check: " in l and
                             "delivered unchanged (action log)" in l for l in lines), 1, lines)
        families = scrape(self.ports["metrics"])
        self.assertEqual(infected_count(families, "tag"), 2)
        self.assertEqual(infected_count(families, "replace"), 1)
        self.assertEqual(infected_count(families, "log"), 1)
        self.assertEqual(total(families, "pop3guard_messages_checked_total",
                                               verdict="infected"), 4)


class ClamdActionRowsTest(E2ETestCase):
    """--action tag and log with a real clamd: the infected message is
    delivered (tagged, or byte for byte), the finding is logged as a warning
    (the only check lines at --log-level warning) and counted."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not clamd_mod.available():
            raise unittest.SkipTest("clamd is not installed")

    def messages(self):
        return [clean_message(), custom_message(), forged_clean()]

    def test_tag_and_log(self):
        clamd = Clamd(clamd_signatures()).start()
        self.addCleanup(clamd.stop)
        ref = self.reference(["RETR 1", "RETR 2", "RETR 3"])
        sent = {n: expected_from_proxy(ref["RETR %d" % n][1]) for n in (1, 2, 3)}
        field = b"X-Pop3guard-Virus: infected (" + CUSTOM_SIGNATURE.encode() + b")"
        rows = [
            ("tag", {1: sent[1], 2: with_field(sent[2], field), 3: without_field(sent[3], FORGED)},
             "delivered with X-Pop3guard-Virus (action tag)"),
            ("log", sent, "delivered unchanged (action log)"),
        ]
        for action, want, outcome in rows:
            with self.subTest(action=action):
                metrics = free_port()
                proxy = self.proxy(extra_args=[
                    "--clamd", clamd.unix_address, "--action", action, "--log-level", "warning",
                    "--metrics", "127.0.0.1:%d" % metrics])
                self.assertEqual(retrieve(proxy.port, (1, 2, 3)), want)
                lines = check_lines(proxy.log())
                self.assertEqual(len(lines), 1, proxy.log())
                self.assertIn(": infected (%s), %s" % (CUSTOM_SIGNATURE, outcome), lines[0])
                assert_log_has_no_content(self, proxy.log(), self.messages())
                families = scrape(metrics)
                self.assertEqual(infected_count(families, action), 1)
                self.assertEqual(infected_count(families, "replace"), 0)
                self.assertEqual(total(
                    families, "pop3guard_messages_checked_total", verdict="infected"), 1)
                # Delivered, not deferred: the session went on to the end.
                self.assertEqual(total(
                    families, "pop3guard_messages_checked_total", verdict="deferred"), 0)


if __name__ == "__main__":
    unittest.main()
