#!/usr/bin/env python3
"""fetchmail's delivery agent in the soak: deliver.py FOLDER. Keeps the
message on standard input as one file of FOLDER, written under a temporary
name and renamed once whole. When fetchmail died before the message's end
(killed by the soak; the agent then sees its input end and has a new
parent), nothing is kept: fetchmail never handed that message over."""

import os
import sys


def main():
    folder = sys.argv[1]
    parent = os.getppid()
    data = sys.stdin.buffer.read()
    if os.getppid() != parent:
        return 75
    # Unique even when a process number comes round again.
    name = "fm-%d-%d-%s" % (os.getpid(), parent, os.urandom(6).hex())
    tmp = os.path.join(folder, name + ".tmp")
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, os.path.join(folder, name + ".eml"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
