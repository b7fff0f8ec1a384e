#!/usr/bin/env python3
"""A mail delivery agent for the fetchmail test: mbox_mda.py MBOX FOLDER.
Appends the message on standard input to the mbox MBOX (a "From " line
before it, body lines beginning with "From " quoted with ">") and keeps an
exact copy as FOLDER/<n>.eml."""

import os
import re
import sys


def main():
    mbox, folder = sys.argv[1], sys.argv[2]
    data = sys.stdin.buffer.read()
    os.makedirs(folder, exist_ok=True)
    n = len([f for f in os.listdir(folder) if f.endswith(".eml")]) + 1
    with open(os.path.join(folder, "%d.eml" % n), "wb") as f:
        f.write(data)
    quoted = re.sub(rb"(?m)^(>*From )", rb">\1", data)
    if not quoted.endswith(b"\n"):
        quoted += b"\n"
    with open(mbox, "ab") as f:
        f.write(b"From MAILER-DAEMON Thu Jan  1 00:00:00 1970\n" + quoted + b"\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
