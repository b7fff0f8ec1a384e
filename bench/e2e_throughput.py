#!/usr/bin/env python3
"""Throughput: curl retrieves a 50 MB message straight from Dovecot, through
a plain TCP relay and through pop3guard (built-in checker), in one run.
Prints the best of N rounds for each path and the ratios to the direct one
(aim for pop3guard / direct: at most 1.25).

pop3guard holds a message back until it has been checked, so it cannot take
less than receiving the message from Dovecot plus delivering it to curl. The
run measures both: a bare client that only reads from Dovecot (receive), and
curl retrieving the same message from a server that sends it from memory
(delivery). Their sum is printed as the floor."""

import bench_common as bc
from harness import maildir


def main():
    args = bc.arguments(__doc__, lambda p: (
        p.add_argument("--size-mb", type=int, default=50),
        p.add_argument("--rounds", type=int, default=5)))
    message = maildir.large_message(args.size_mb * 1024 * 1024, "throughput")
    dovecot = bc.mailbox([message])
    relay = bc.plain_relay(dovecot.port).start()
    guard = bc.Pop3Guard(dovecot.port, binary=args.pop3guard).start()
    memory = bc.MemoryMailbox(message)
    paths = [("direct", dovecot.port), ("relay", relay.port), ("pop3guard", guard.port)]
    best = {}
    try:
        bc.curl_retrieve(dovecot.port, 1)  # warm the server's caches
        for _ in range(args.rounds):
            for name, port in paths:  # interleaved, so drift hits all alike
                seconds, size = bc.curl_retrieve(port, 1)
                # curl's download count runs a little short of the body.
                if size < 0.99 * len(message):
                    raise RuntimeError("%s: short message (%d bytes)" % (name, size))
                best[name] = min(best.get(name, seconds), seconds)
            seconds, size = bc.raw_retrieve(dovecot.port, 1)
            if size < len(message):
                raise RuntimeError("receive: short message (%d bytes)" % size)
            best["receive"] = min(best.get("receive", seconds), seconds)
            seconds, size = bc.curl_retrieve(memory.port, 1)
            if size < 0.99 * len(message):
                raise RuntimeError("delivery: short message (%d bytes)" % size)
            best["delivery"] = min(best.get("delivery", seconds), seconds)
    finally:
        code = guard.stop()
        log = guard.log()
        guard.close()
        memory.stop()
        relay.stop()
        dovecot.stop()
    if code != 0:
        raise SystemExit("pop3guard exited with %s:\n%s" % (code, log))
    mb = len(message) / 1e6
    print("throughput: %.1f MB message, best of %d rounds (relay: %s)"
          % (mb, args.rounds, type(relay).__name__))
    for name, _ in paths:
        bc.row(name, "%.3f s" % best[name], "%.1f MB/s" % (mb / best[name]))
    bc.row("ratio relay / direct", "%.2f" % (best["relay"] / best["direct"]))
    bc.row("ratio pop3guard / direct", "%.2f" % (best["pop3guard"] / best["direct"]),
           "(aim <= 1.25)")
    bc.row("ratio pop3guard / relay", "%.2f" % (best["pop3guard"] / best["relay"]))
    floor = best["receive"] + best["delivery"]
    bc.row("receive (bare reader)", "%.3f s" % best["receive"],
           "(Dovecot to a client that only reads)")
    bc.row("delivery (from memory)", "%.3f s" % best["delivery"],
           "(curl from a server in memory)")
    bc.row("floor: receive + delivery", "%.3f s" % floor,
           "ratio to direct %.2f" % (floor / best["direct"]))
    bc.row("ratio pop3guard / floor", "%.2f" % (best["pop3guard"] / floor))


if __name__ == "__main__":
    main()
