#!/usr/bin/env python3
"""Throughput: curl retrieves a 50 MB message straight from Dovecot, through
a plain relay (TCP_NODELAY), through the hold-back floor and through
pop3guard (built-in checker), in interleaved rounds. Prints the median time
of each path with its spread (min .. max) and the ratios per round.

pop3guard holds a message back until it has been checked, so it cannot take
less than receiving the whole message from Dovecot and then delivering it
to curl: the floor (holdback_relay floor) does exactly that and nothing
else. Aim: pop3guard / floor at most 1.05.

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


def run_rounds(paths, rounds, retrieve, message):
    samples = bc.Samples()
    for r in range(rounds):
        for name, port, extra in bc.rotate(paths, r):
            seconds, size = retrieve(port, extra)
            check_size(name, size, message)
            samples.add(name, seconds)
    return samples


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
    codes = []
    try:
        bc.curl_retrieve(dovecot.tls_port, 1, cafile=cert)  # warm the server's caches
        samples = run_rounds(
            paths, args.rounds,
            lambda port, tls: bc.curl_retrieve(port, 1, cafile=cert if tls else None), message)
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
    print("throughput over implicit TLS: %.1f MB message, median of %d interleaved rounds "
          "(min .. max)" % (mb, args.rounds))
    for name, _, _ in paths:
        bc.row(name, samples.spread(name) + " s",
               "%.1f MB/s" % (mb / samples.median(name)))
    bc.row("ratio TLS-plain / direct", samples.ratio("pop3guard TLS-plain", "direct TLS"))
    bc.row("ratio TLS-TLS / direct", samples.ratio("pop3guard TLS-TLS", "direct TLS"))


def main():
    args = bc.arguments(__doc__, lambda p: (
        p.add_argument("--size-mb", type=int, default=50),
        p.add_argument("--rounds", type=int, default=9),
        p.add_argument("--tls", action="store_true",
                       help="over implicit TLS: direct against pop3guard")))
    message = maildir.large_message(args.size_mb * 1024 * 1024, "throughput")
    if args.tls:
        main_tls(args, message)
        return
    dovecot = bc.mailbox([message])
    relay = bc.HoldbackRelay(args.holdback_relay, "relay", dovecot.port).start()
    floor = bc.HoldbackRelay(args.holdback_relay, "floor", dovecot.port).start()
    guard = bc.Pop3Guard(dovecot.port, binary=args.pop3guard).start()
    other = bc.Pop3Guard(dovecot.port, binary=args.compare).start() if args.compare else None
    paths = [("direct", dovecot.port, None), ("relay", relay.port, None),
             ("floor", floor.port, None), ("pop3guard", guard.port, None)]
    if other:
        paths.append(("other", other.port, None))
    try:
        bc.curl_retrieve(dovecot.port, 1)  # warm the server's caches
        samples = run_rounds(paths, args.rounds, lambda port, _: bc.curl_retrieve(port, 1),
                             message)
    finally:
        code = guard.stop()
        log = guard.log()
        guard.close()
        if other:
            other.close()
        floor.stop()
        relay.stop()
        dovecot.stop()
    if code != 0:
        raise SystemExit("pop3guard exited with %s:\n%s" % (code, log))
    mb = len(message) / 1e6
    print("throughput: %.1f MB message by curl, median of %d interleaved rounds (min .. max)"
          % (mb, args.rounds))
    for name, _, _ in paths:
        bc.row(name, samples.spread(name) + " s", "%.1f MB/s" % (mb / samples.median(name)))
    bc.row("ratio relay / direct", samples.ratio("relay", "direct"))
    bc.row("ratio floor / direct", samples.ratio("floor", "direct"))
    bc.row("ratio pop3guard / direct", samples.ratio("pop3guard", "direct"))
    bc.row("ratio pop3guard / floor", samples.ratio("pop3guard", "floor"), "(aim <= 1.05)")
    if other:
        bc.row("ratio other / floor", samples.ratio("other", "floor"), "(other: %s)" % args.compare)


if __name__ == "__main__":
    main()
