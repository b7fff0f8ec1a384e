#!/usr/bin/env python3
"""A scanner for the balancer test: gate_scanner.py GATE HELD_DIR.

Reads the message on standard input. A message that holds the antivirus
test string is infected (exit 1, "stdin: Haproxy.TestString FOUND" on
standard output); any other is clean (exit 0). A message whose header holds
the line "X-Gate: hold" is answered only once the file GATE no longer exists
(the test removes it), and while it waits a file of its own lies in HELD_DIR,
so that the test can wait until every such check has begun."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.maildir import antivirus_test_string  # noqa: E402

HOLD_LINE = b"\r\nX-Gate: hold\r\n"
HOLD_LIMIT_S = 300  # never longer than this, whatever the test does


def main():
    gate, held_dir = sys.argv[1], sys.argv[2]
    message = sys.stdin.buffer.read()
    header = message.split(b"\r\n\r\n", 1)[0]
    if HOLD_LINE in b"\r\n" + header + b"\r\n" and os.path.exists(gate):
        marker = os.path.join(held_dir, "held-%d" % os.getpid())
        open(marker, "w").close()
        deadline = time.monotonic() + HOLD_LIMIT_S
        while os.path.exists(gate) and time.monotonic() < deadline:
            time.sleep(0.02)
    if antivirus_test_string() in message:
        print("stdin: Haproxy.TestString FOUND")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
