#!/usr/bin/env python3
"""Throughput: curl retrieves a 50 MB message straight from Dovecot, through
a plain TCP relay and through pop3guard (built-in checker), in one run.
Prints the best of N rounds for each path and the ratios to the direct one
(aim for pop3guard / direct: at most 1.25).

pop3guard holds a message back until it has been checked, so it cannot take
less than receiving the message from Dovecot plus delivering it to curl. The
run measures both: a bare client that only reads from Dovecot (receive), and
curl retrieving the same message from a server that sends it from memory
(delivery). Their sum is printed as the floor.

With --tls, the same message over implicit TLS instead: curl straight from
Dovecot over TLS against curl through pop3guard with --upstream-tls (plain
to curl) and through pop3guard that also serves curl with --listen-tls, with
a self-signed certificate made for the run."""

import os
import shutil
import tempfile

import bench_common as bc
from harness import maildir
from harness.tls import make_self_signed


def check_size(name, size, message):
    # curl's download count runs a little short of the body.
    if size < 0.99 * len(message):
        raise RuntimeError("%s: short message (%d bytes)" % (name, size))


def main_tls(args, message):
    folder = tempfile.mkdtemp(prefix="bench-tls-")
    os.chmod(folder, 0o755)
    cert, key = make_self_signed(folder)
    dovecot = bc.mailbox([message], tls_cert=cert, tls_key=key)
    upstream = ["--upstream-tls", "--ca-file", cert]
    guard = bc.Pop3Guard(dovecot.tls_port, binary=args.pop3guard, upstream_host="localhost",
                         extra_args=upstream).start()
    both = bc.Pop3Guard(dovecot.tls_port, binary=args.pop3guard, upstream_host="localhost",
                        extra_args=upstream + ["--listen-tls", cert, key]).start()
    # (name, port, curl speaks TLS)
    paths = [("direct TLS", dovecot.tls_port, True), ("pop3guard TLS-plain", guard.port, False),
             ("pop3guard TLS-TLS", both.port, True)]
    best = {}
    codes = []
    try:
        bc.curl_retrieve(dovecot.tls_port, 1, cafile=cert)  # warm the server's caches
        for _ in range(args.rounds):
            for name, port, tls in paths:  # interleaved, so drift hits all alike
                seconds, size = bc.curl_retrieve(port, 1, cafile=cert if tls else None)
                check_size(name, size, message)
                best[name] = min(best.get(name, seconds), seconds)
    finally:
        for g in (guard, both):
            codes.append((g.stop(), g.log()))
            g.close()
        dovecot.stop()
        shutil.rmtree(folder, ignore_errors=True)
    for code, log in codes:
        if code != 0:
            raise SystemExit("pop3guard exited with %s:\n%s" % (code, log))
    mb = len(message) / 1e6
    print("throughput over implicit TLS: %.1f MB message, best of %d rounds"
          % (mb, args.rounds))
    for name, _, _ in paths:
        bc.row(name, "%.3f s" % best[name], "%.1f MB/s" % (mb / best[name]))
    direct = best["direct TLS"]
    bc.row("ratio TLS-plain / direct", "%.2f" % (best["pop3guard TLS-plain"] / direct))
    bc.row("ratio TLS-TLS / direct", "%.2f" % (best["pop3guard TLS-TLS"] / direct))


def main():
    args = bc.arguments(__doc__, lambda p: (
        p.add_argument("--size-mb", type=int, default=50),
        p.add_argument("--rounds", type=int, default=5),
        p.add_argument("--tls", action="store_true",
                       help="over implicit TLS: direct against pop3guard")))
    message = maildir.large_message(args.size_mb * 1024 * 1024, "throughput")
    if args.tls:
        main_tls(args, message)
        return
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
                check_size(name, size, message)
                best[name] = min(best.get(name, seconds), seconds)
            seconds, size = bc.raw_retrieve(dovecot.port, 1)
            if size < len(message):
                raise RuntimeError("receive: short message (%d bytes)" % size)
            best["receive"] = min(best.get("receive", seconds), seconds)
            seconds, size = bc.curl_retrieve(memory.port, 1)
            check_size("delivery", size, message)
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
