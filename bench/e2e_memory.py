#!/usr/bin/env python3
"""Memory: peak resident memory of pop3guard (VmHWM) while 20 clients each
retrieve a 50 MB message at once (aim: under 100 MB in all). Every client
must receive the whole message. Each round runs a fresh pop3guard; prints
the median peak with its spread (min .. max)."""

import os
import shutil
import tempfile
import threading

import bench_common as bc
from harness import maildir


def one_round(args, dovecot, message, work):
    guard = bc.Pop3Guard(dovecot.port, binary=args.pop3guard).start()
    idle_kb = bc.vm_status(guard.pid, "VmRSS")
    results = [None] * args.clients
    barrier = threading.Barrier(args.clients)

    def client(i):
        barrier.wait()
        try:
            results[i] = bc.curl_retrieve(guard.port, 1, os.path.join(work, "%d.eml" % i))
        except Exception as e:  # reported below
            results[i] = e

    threads = [threading.Thread(target=client, args=(i,)) for i in range(args.clients)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        peak_kb = bc.vm_status(guard.pid, "VmHWM")
        sizes = [os.path.getsize(os.path.join(work, "%d.eml" % i))
                 if not isinstance(results[i], Exception) else -1 for i in range(args.clients)]
    finally:
        code = guard.stop()
        log = guard.log()
        guard.close()
    failures = [r for r in results if isinstance(r, Exception)]
    short = [s for s in sizes if s < 0.99 * len(message)]
    if failures or short or code != 0:
        raise SystemExit("failed: %s; short: %d; exit %s\n%s"
                         % (failures[:3], len(short), code, log[-3000:]))
    return idle_kb, peak_kb, max(r[0] for r in results)


def main():
    args = bc.arguments(__doc__, lambda p: (
        p.add_argument("--size-mb", type=int, default=50),
        p.add_argument("--clients", type=int, default=20),
        p.add_argument("--rounds", type=int, default=3)))
    message = maildir.large_message(args.size_mb * 1024 * 1024, "memory")
    dovecot = bc.mailbox([message])
    work = tempfile.mkdtemp(prefix="bench-memory-")
    samples = bc.Samples()
    try:
        for _ in range(args.rounds):
            idle_kb, peak_kb, slowest = one_round(args, dovecot, message, work)
            samples.add("idle", idle_kb / 1024)
            samples.add("peak", peak_kb / 1024)
            samples.add("slowest", slowest)
    finally:
        dovecot.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("memory: %d clients x %.1f MB message at once through pop3guard (built-in checker), "
          "median of %d rounds (min .. max)" % (args.clients, len(message) / 1e6, args.rounds))
    bc.row("pop3guard RSS before", samples.spread("idle", "%.1f") + " MB")
    bc.row("pop3guard peak RSS", samples.spread("peak", "%.1f") + " MB", "(aim < 100 MB)")
    bc.row("slowest client", samples.spread("slowest", "%.2f") + " s")
    bc.row("clients complete", "%d of %d in every round" % (args.clients, args.clients))


if __name__ == "__main__":
    main()
