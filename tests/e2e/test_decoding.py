"""The built-in check decodes what mail clients decode: each sample holds
the antivirus test string in an encoding (base64 with junk, quoted-printable,
encoded header words, an attached message), or is a clean look-alike.
Python's `email` package stands for the client: each infected sample shows
it the string, each clean one does not. Through pop3guard in front of
Dovecot, each infected sample is replaced by a notice that names the
encoding, and each clean one arrives unchanged."""

import base64
import email
import email.policy

from e2e_base import E2ETestCase
from harness import maildir
from harness.pop3client import expected_from_proxy, strip_keepalive

SIG = maildir.antivirus_test_string()
HEAD, TAIL = SIG[:34], SIG[34:]
NEAR_MISS = SIG[:40] + b"x" + SIG[41:]

B64 = "antivirus test string (base64-encoded)"
QP = "antivirus test string (quoted-printable-encoded)"
WORD = "antivirus test string (in an encoded header word)"
ATTACHED = "antivirus test string (in an encoded attached message)"


def lines(data, width, eol=b"\r\n"):
    return eol.join(data[i:i + width] for i in range(0, len(data), width)) + eol


def all_hex(data, lower=False):
    text = "".join("=%02X" % b for b in data)
    return (text.lower() if lower else text).encode("ascii")


def message(headers, body):
    top = [b"From: Sender <sender@example.org>", b"To: Receiver <receiver@example.org>",
           b"Date: Mon, 01 Jan 2024 10:00:00 +0000", b"Message-ID: <d@example.org>",
           b"MIME-Version: 1.0"]
    return b"\r\n".join(top + headers) + b"\r\n\r\n" + body


def leaf(encoding, body, subject=b"Subject: sample"):
    return message([subject, b"Content-Type: application/octet-stream",
                    b"Content-Transfer-Encoding: " + encoding], body)


def multipart(boundary, parts, subject=b"Subject: sample"):
    body = b"preamble\r\n"
    for headers, content in parts:
        body += b"--" + boundary + b"\r\n" + b"\r\n".join(headers) + b"\r\n\r\n" + content + b"\r\n"
    body += b"--" + boundary + b"--\r\n"
    return message([subject, b'Content-Type: multipart/mixed; boundary="' + boundary + b'"'],
                   body)


def attached(payload):
    return (b"From: inner@example.org\r\nSubject: inner\r\nMIME-Version: 1.0\r\n"
            b"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
            b"\r\n" + payload)


def b64_blanks(data):
    return lines(base64.b64encode(data), 20, b" \r\n")


def samples():
    """(name, message, finding or None for clean)."""
    b64 = base64.b64encode(SIG)
    inner = attached(b64_blanks(SIG))
    return [
        ("base64 blank at line ends", leaf(b"base64", b64_blanks(SIG)), B64),
        ("base64 with one '!'", leaf(b"base64", b64[:30] + b"!" + b64[30:] + b"\r\n"), B64),
        ("base64 odd line lengths, LF", leaf(b"base64", lines(b64, 7, b" \n")), B64),
        ("quoted-printable =XX", leaf(b"quoted-printable", all_hex(SIG) + b"\r\n"), QP),
        ("quoted-printable lower-case hex", leaf(b"quoted-printable", all_hex(SIG, True) + b"\r\n"),
         QP),
        ("quoted-printable soft breaks",
         leaf(b"quoted-printable", SIG[:20] + b"=\r\n" + SIG[20:50] + b"=\r\n" + SIG[50:] + b"\r\n"),
         QP),
        ("B word in Subject",
         leaf(b"7bit", b"hello\r\n", b"Subject: =?utf-8?B?" + b64 + b"?="), WORD),
        ("Q word in Subject",
         leaf(b"7bit", b"hello\r\n", b"Subject: =?us-ascii?Q?" + all_hex(SIG) + b"?="), WORD),
        ("B word in From",
         message([b"Subject: s"], b"hi\r\n").replace(
             b"From: Sender", b"From: =?utf-8?B?" + b64 + b"?= Sender", 1), WORD),
        ("two words folded in Subject",
         leaf(b"7bit", b"hello\r\n", b"Subject: =?utf-8?B?" + base64.b64encode(HEAD) +
              b"?=\r\n =?utf-8?q?" + all_hex(TAIL) + b"?="), WORD),
        ("attached message with a base64 attachment",
         multipart(b"out", [([b"Content-Type: text/plain"], b"see attached"),
                            ([b"Content-Type: message/rfc822"], inner)]), B64),
        ("attached message base64 itself",
         multipart(b"out", [([b"Content-Type: message/rfc822",
                              b"Content-Transfer-Encoding: base64"],
                             b64_blanks(b"Subject: x\r\n\r\n" + SIG + b"\r\n"))]), ATTACHED),
        # Look-alikes a client shows no test string from.
        ("clean: base64 of a near miss", leaf(b"base64", b64_blanks(NEAR_MISS)), None),
        ("clean: quoted-printable hard break",
         leaf(b"quoted-printable", HEAD + b"\r\n" + TAIL + b"\r\n"), None),
        ("clean: Q word with underscores",
         leaf(b"7bit", b"hello\r\n", b"Subject: =?utf-8?Q?" + HEAD + b"_" + TAIL + b"?="), None),
        ("clean: the string split over two parts",
         multipart(b"b1", [([b"Content-Type: application/octet-stream",
                             b"Content-Transfer-Encoding: base64"], base64.b64encode(HEAD)),
                           ([b"Content-Type: application/octet-stream",
                             b"Content-Transfer-Encoding: base64"], base64.b64encode(TAIL))]),
         None),
    ]


def client_sees(raw):
    """Whether Python's email package, as a client, shows the test string in
    a header field or a decoded body of any part, attached messages
    included."""
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    for part in msg.walk():
        for _, value in part.items():
            # An address field's str() quotes its display name again: the
            # name as shown is in its addresses.
            shown = [str(value)] + [a.display_name for a in getattr(value, "addresses", ())]
            if any(SIG.decode("ascii") in text for text in shown):
                return True
        if not part.is_multipart():
            payload = part.get_payload(decode=True)
            if payload and SIG in payload:
                return True
    return False


class DecodingTest(E2ETestCase):
    def messages(self):
        return [m for _, m, _ in samples()]

    def test_client_view_of_each_sample(self):
        for name, raw, finding in samples():
            # Python's email does not decode an attached message's own
            # transfer encoding (other clients do): the check takes the
            # stricter view.
            visible = finding is not None and finding != ATTACHED
            self.assertEqual(client_sees(raw), visible, name)

    def test_each_sample_through_the_built_in_check(self):
        cases = samples()
        commands = ["RETR %d" % n for n in range(1, len(cases) + 1)]
        ref = self.reference(commands)
        proxy = self.proxy()
        got = {}
        with self.proxied_session(proxy) as c:
            for cmd in commands:
                status, body = c.multiline(cmd)
                self.assertTrue(status.startswith(b"+OK"), (cmd, status))
                got[cmd] = strip_keepalive(body)[1]
            self.assertTrue(c.quit().startswith(b"+OK"))
        log = proxy.log()
        for (name, _, finding), cmd in zip(cases, commands):
            if proxy.is_relay:
                continue
            if finding is None:
                self.assertEqual(got[cmd], expected_from_proxy(ref[cmd][1]), name)
            else:
                self.assertIn(b"X-Mail-Checker: infected", got[cmd], name)
                self.assertNotIn(SIG, got[cmd], name)
                self.assertIn("infected (%s), replaced by a notice" % finding, log, name)
