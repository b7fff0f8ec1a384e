"""Writes messages into a maildir and builds sample messages."""

import os
import time

_counter = 0


def make_maildir(path):
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(path, sub), exist_ok=True)


def add_message(path, message):
    """Stores one message (bytes) in the maildir's new/ folder. Maildir files
    hold LF line ends; the POP3 server sends them with CR LF. Messages are
    numbered by the server in the order they were written."""
    global _counter
    make_maildir(path)
    _counter += 1
    data = message.replace(b"\r\n", b"\n")
    name = "%d.M%06dP%d.e2e" % (int(time.time()), _counter, os.getpid())
    tmp = os.path.join(path, "tmp", name)
    with open(tmp, "wb") as f:
        f.write(data)
    # The mtime orders the messages: keep them strictly increasing.
    stamp = 1_000_000_000 + _counter
    os.utime(tmp, (stamp, stamp))
    os.rename(tmp, os.path.join(path, "new", name))
    return name


def antivirus_test_string():
    """The 68-byte standard antivirus test string, put together from pieces
    so that no file of this project holds it whole."""
    pieces = ["X5O!P%@AP[4\\PZX54(P^)7CC)7}$", "EICAR-", "STANDARD-", "ANTIVIRUS-",
              "TEST-", "FILE!$H+H*"]
    return "".join(pieces).encode("ascii")


def simple_message(subject, body_lines, extra_headers=()):
    """A small RFC 5322 message with CR LF line ends."""
    headers = [
        b"From: Sender <sender@example.org>",
        b"To: Receiver <receiver@example.org>",
        b"Date: Mon, 01 Jan 2024 10:00:00 +0000",
        b"Subject: " + subject.encode("utf-8"),
        b"Message-ID: <" + subject.replace(" ", ".").encode("utf-8") + b"@example.org>",
    ]
    headers.extend(extra_headers)
    return b"\r\n".join(headers) + b"\r\n\r\n" + b"\r\n".join(body_lines) + b"\r\n"


def large_message(size, subject="large"):
    """A message of about `size` bytes of text lines (no dot lines)."""
    line = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.,;:!?-_=+"
    count = max(1, size // (len(line) + 11))
    body = [b"%08d " % i + line for i in range(count)]
    return simple_message(subject, body)


def sample_messages():
    """The messages most tests put in the mailbox: a plain one, one with dot
    lines, one over 4096 bytes with Content-Type and no MIME-Version."""
    plain = simple_message("plain", [b"Hello,", b"this is a plain message.", b"Bye"])
    dots = simple_message("dots", [b".starts with a dot", b"..two dots", b".", b"end"])
    big = simple_message(
        "big", [b"line %05d of a message larger than one block" % i for i in range(200)],
        extra_headers=[b"Content-Type: text/plain; charset=us-ascii"])
    return [plain, dots, big]
