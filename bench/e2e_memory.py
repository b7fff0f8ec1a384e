#!/usr/bin/env python3
"""Memory: peak resident memory of pop3guard (VmHWM) while 20 clients each
retrieve a 50 MB message at once (aim: under 100 MB in all). Every client
must receive the whole message."""

import os
import shutil
import tempfile
import threading

import bench_common as bc
from harness import maildir


def main():
    args = bc.arguments(__doc__, lambda p: (
        p.add_argument("--size-mb", type=int, default=50),
        p.add_argument("--clients", type=int, default=20)))
    message = maildir.large_message(args.size_mb * 1024 * 1024, "memory")
    dovecot = bc.mailbox([message])
    guard = bc.Pop3Guard(dovecot.port, binary=args.pop3guard).start()
    work = tempfile.mkdtemp(prefix="bench-memory-")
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
        dovecot.stop()
        shutil.rmtree(work, ignore_errors=True)
    failures = [r for r in results if isinstance(r, Exception)]
    short = [s for s in sizes if s < len(message)]
    print("memory: %d clients x %.1f MB message through pop3guard (built-in checker)"
          % (args.clients, len(message) / 1e6))
    bc.row("pop3guard RSS before", "%.1f MB" % (idle_kb / 1024))
    bc.row("pop3guard peak RSS", "%.1f MB" % (peak_kb / 1024), "(aim < 100 MB)")
    bc.row("ratio peak / message size", "%.2f" % (peak_kb * 1024 / len(message)))
    bc.row("slowest client", "%.2f s" % max(r[0] for r in results
                                             if not isinstance(r, Exception)))
    bc.row("clients complete", "%d of %d" % (args.clients - len(failures) - len(short),
                                               args.clients))
    if failures or short or code != 0:
        raise SystemExit("failed: %s; short: %d; exit %s\n%s"
                         % (failures[:3], len(short), code, log[-3000:]))


if __name__ == "__main__":
    main()
