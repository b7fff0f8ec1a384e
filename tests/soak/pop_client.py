#!/usr/bin/env python3
"""A deleting poplib client in the soak: pop_client.py PORT USER PASSWORD
FOLDER SEED MOST. Logs in, retrieves at most MOST messages in an order of
its own, keeps each one whole in FOLDER (written under a
temporary name, renamed once whole), deletes it, and QUITs. Any error ends
it with exit 1: the deletions since the last QUIT are then not committed."""

import os
import poplib
import random
import sys

poplib._MAXLINE = 1 << 16  # the soak's messages have lines of 8000 bytes


def main():
    port, user, password, folder, seed, most = sys.argv[1:7]
    rng = random.Random(int(seed))
    pop = poplib.POP3("127.0.0.1", int(port), timeout=120)
    pop.user(user)
    pop.pass_(password)
    count, _size = pop.stat()
    numbers = list(range(1, count + 1))
    if rng.random() < 0.5:
        rng.shuffle(numbers)
    numbers = numbers[:int(most)]
    for n in numbers:
        _resp, lines, _octets = pop.retr(n)
        # Unique even when a process number comes round again.
        name = "pl-%d-%d-%s" % (os.getpid(), n, os.urandom(6).hex())
        tmp = os.path.join(folder, name + ".tmp")
        with open(tmp, "wb") as f:
            f.write(b"\r\n".join(lines) + b"\r\n")
        os.rename(tmp, os.path.join(folder, name + ".eml"))
        pop.dele(n)
    pop.quit()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, poplib.error_proto, EOFError) as e:
        sys.stderr.write("pop_client: %s\n" % e)
        sys.exit(1)
