"""The soak's mailbox: messages of many shapes, each named by its number in
its Subject and Message-ID (which the infected-message notice keeps), made
from a seed so that a run can be repeated.

Shapes: plain text, dot lines at line starts (".", "..", ".x"), 8-bit bytes
(any byte but NUL, CR and LF), lines of up to 8000 bytes, no final newline,
MIME multiparts with base64 attachments, and the antivirus test string in
the body or in a text attachment. Maildir files hold LF line ends; Dovecot
sends them with CR LF. No bare CR is ever written, so a received message
can be compared line by line."""

import base64
import random

from harness import maildir

ID_FIELD = b"X-Soak-Id"


def message_id(number):
    return b"<soak-%d@example.org>" % number


_TEXT = b"abcdefghijklmnopqrstuvwxyz0123456789 ,."
_TEXT_TABLE = bytes(_TEXT[i % len(_TEXT)] for i in range(256))
_EIGHT_BIT = bytes(b for b in range(1, 256) if b not in (10, 13))
_EIGHT_TABLE = bytes(_EIGHT_BIT[i % len(_EIGHT_BIT)] for i in range(256))


def _lines(rng, size, table, longest):
    # Random bytes mapped onto an alphabet, cut into lines of random length:
    # cheap enough for messages of many megabytes.
    pool = rng.randbytes(size + longest).translate(table)
    out, at = [], 0
    while at < size:
        n = rng.randint(0, longest)
        out.append(pool[at:at + n])
        at += n + 1
    return out


def _text_lines(rng, size):
    return _lines(rng, size, _TEXT_TABLE, 76)


def _dot_lines(rng, size):
    kinds = [b".", b"..", b"...", b".x dot first", b". ", b"..two", b"a.", b"From x"]
    out = []
    for line in _lines(rng, size, _TEXT_TABLE, 60):
        out.append(rng.choice(kinds) + line if rng.random() < 0.3 else line)
    return out


def _eight_bit_lines(rng, size):
    return _lines(rng, size, _EIGHT_TABLE, 300)


def _long_lines(rng, size):
    # fetchmail breaks lines past its 8 KiB buffer even straight from
    # Dovecot: longer lines would count against the proxy.
    return _lines(rng, size, _TEXT_TABLE, 8000)


def _bulk_lines(size):
    # The largest bodies: a repeated pattern with a line number.
    line = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.,;:!?-_=+"
    return [b"%08d " % i + line for i in range(max(1, size // (len(line) + 10)))]


def _attachment(rng, size):
    text = base64.encodebytes(rng.randbytes(size)).rstrip(b"\n")
    return text.split(b"\n")


def _headers(number, subject, extra=()):
    return [b"From: Sender <sender@example.org>", b"To: Receiver <receiver@example.org>",
            b"Date: Mon, 01 Jan 2024 10:00:00 +0000",
            b"Subject: soak %d %s" % (number, subject.encode()),
            b"Message-ID: " + message_id(number), ID_FIELD + b": %d" % number] + list(extra)


def make_message(rng, number, size, infected):
    """One message of about `size` bytes; `infected` puts the test string in."""
    shape = rng.choice(["text", "dots", "eight", "long", "mime", "nofinal"])
    if size > 4_000_000 and rng.random() < 0.5:
        shape = "bulk"
    extra = []
    if shape == "text":
        body = _text_lines(rng, size)
    elif shape == "dots":
        body = _dot_lines(rng, size)
    elif shape == "eight":
        extra = [b"Content-Type: text/plain; charset=iso-8859-1",
                 b"Content-Transfer-Encoding: 8bit"]
        body = _eight_bit_lines(rng, size)
    elif shape == "long":
        body = _long_lines(rng, size)
    elif shape == "bulk":
        body = _bulk_lines(size)
    elif shape == "nofinal":
        body = _dot_lines(rng, min(size, 4000)) + _bulk_lines(max(0, size - 4000))
    else:
        boundary = b"soak-boundary-%d" % number
        extra = [b"MIME-Version: 1.0",
                 b"Content-Type: multipart/mixed; boundary=\"" + boundary + b"\""]
        body = [b"--" + boundary, b"Content-Type: text/plain", b""] + _dot_lines(rng, 500)
        body += [b"--" + boundary, b"Content-Type: application/octet-stream",
                 b"Content-Transfer-Encoding: base64",
                 b"Content-Disposition: attachment; filename=\"data.bin\"", b""]
        body += _attachment(rng, max(100, size * 3 // 4))
        if infected:
            body += [b"--" + boundary, b"Content-Type: text/plain",
                     b"Content-Disposition: attachment; filename=\"test.txt\"", b"",
                     maildir.antivirus_test_string()]
            infected = False
        body += [b"--" + boundary + b"--"]
    if infected:
        body.insert(rng.randint(0, len(body)), maildir.antivirus_test_string())
    data = b"\n".join(_headers(number, shape, extra)) + b"\n\n" + b"\n".join(body)
    if shape != "nofinal":
        data += b"\n"
    return data


def sizes(rng, count, largest):
    """Sizes from 1 KB up, most small (log-normal), with a few near `largest`."""
    out = []
    for _ in range(count):
        s = int(rng.lognormvariate(9.5, 1.6))
        out.append(max(1024, min(largest, s)))
    for i in range(min(3, count)):
        out[rng.randrange(count)] = largest - rng.randrange(1, 1 + largest // 10)
    return out


def make_mailbox(seed, count, largest, infected_share=0.06):
    """{number: maildir bytes} for numbers 1..count."""
    rng = random.Random(seed)
    out = {}
    for number, size in enumerate(sizes(rng, count, largest), start=1):
        out[number] = make_message(rng, number, size, rng.random() < infected_share)
    return out
