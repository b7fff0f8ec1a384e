#!/usr/bin/env python3
"""Concurrency: 2000 sessions start at once, each logs in, retrieves 5
messages of 2 to 100 KB and quits, straight to Dovecot, through a plain
relay (TCP_NODELAY) and through pop3guard, in interleaved rounds. Every
message is compared with what Dovecot sends directly; every session must
complete (aim: all of them, in at most 1.05 x the direct time).

Prints per path the sessions that completed, the median time until the
last one ended with its spread (min .. max), the ratio to direct per round,
and the CPU time of pop3guard beside the relay's.

The clients are asyncio sessions spread over a few processes, released
together. The run raises its open-file limit to the hard one (Dovecot,
pop3guard and the clients inherit it) and Dovecot's process and connection
limits to the number of sessions."""

import asyncio
import hashlib
import multiprocessing
import os
import time

import bench_common as bc
from e2e_messages import messages as sized_messages
from harness.pop3client import RawPop3, strip_keepalive

SESSION_TIMEOUT = 120.0


async def one_session(port, count, expected):
    """Answers None when the session completed, else why not."""
    writer = None
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 22)

        async def line():
            got = await reader.readline()
            if not got:
                raise RuntimeError("connection closed")
            return got

        async def command(text):
            writer.write(text.encode() + b"\r\n")
            await writer.drain()
            return await line()

        if not (await line()).startswith(b"+OK"):
            return "no greeting"
        await command("USER %s" % bc.USER)
        if not (await command("PASS %s" % bc.PASSWORD)).startswith(b"+OK"):
            return "login refused"
        for n in range(1, count + 1):
            if not (await command("RETR %d" % n)).startswith(b"+OK"):
                return "RETR %d refused" % n
            # Without the terminating dot line, as RawPop3 answers it.
            body = (await reader.readuntil(b"\r\n.\r\n"))[:-3]
            _, body = strip_keepalive(body)
            if hashlib.sha256(body).hexdigest() != expected[n]:
                return "message %d differs" % n
        await command("QUIT")
        return None
    except Exception as e:  # noqa: BLE001 - any failure ends the session
        return "%s: %s" % (type(e).__name__, e)
    finally:
        if writer is not None:
            writer.close()


def client_process(port, sessions, count, expected, ready, go, results):
    async def run_all():
        async def timed():
            try:
                why = await asyncio.wait_for(one_session(port, count, expected),
                                             SESSION_TIMEOUT)
            except asyncio.TimeoutError:
                why = "timed out"
            return why, time.monotonic()
        return await asyncio.gather(*(timed() for _ in range(sessions)))

    ready.wait()
    go.wait()
    results.put(asyncio.run(run_all()))


def run_sessions(port, sessions, count, expected, processes):
    """Starts `sessions` sessions at once; answers (seconds until the last
    ended, failures as a list of reasons)."""
    ready = multiprocessing.Barrier(processes + 1)
    go = multiprocessing.Event()
    results = multiprocessing.Queue()
    shares = [sessions // processes + (1 if i < sessions % processes else 0)
              for i in range(processes)]
    workers = [multiprocessing.Process(target=client_process,
                                       args=(port, n, count, expected, ready, go, results))
               for n in shares]
    for w in workers:
        w.start()
    ready.wait()
    start = time.monotonic()
    go.set()
    outcomes = []
    for _ in workers:
        outcomes.extend(results.get(timeout=SESSION_TIMEOUT * 3))
    for w in workers:
        w.join()
    failures = [why for why, _ in outcomes if why is not None]
    return max(end for _, end in outcomes) - start, failures


def main():
    args = bc.arguments(__doc__, lambda p: (
        p.add_argument("--sessions", type=int, default=2000),
        p.add_argument("--messages", type=int, default=5),
        p.add_argument("--rounds", type=int, default=5),
        p.add_argument("--client-processes", type=int, default=8)))
    bc.raise_descriptor_limit()
    msgs = sized_messages(args.messages)
    dovecot = bc.mailbox(msgs, max_connections=args.sessions)
    with RawPop3(dovecot.port) as c:
        c.login(bc.USER, bc.PASSWORD)
        expected = {n: hashlib.sha256(c.multiline("RETR %d" % n)[1]).hexdigest()
                    for n in range(1, args.messages + 1)}
        c.quit()
    relay = bc.HoldbackRelay(args.holdback_relay, "relay", dovecot.port).start()
    # Every session at once: above pop3guard's default of 1000.
    limit = ["--max-sessions", str(args.sessions)]
    guard = bc.Pop3Guard(dovecot.port, binary=args.pop3guard, extra_args=limit).start()
    other = (bc.Pop3Guard(dovecot.port, binary=args.compare, extra_args=limit).start()
             if args.compare else None)
    paths = [("direct", dovecot.port, None), ("relay", relay.port, relay.pid),
             ("pop3guard", guard.port, guard.pid)]
    if other:
        paths.append(("other", other.port, other.pid))
    samples = bc.Samples()
    failed = {name: [] for name, _, _ in paths}
    try:
        run_sessions(dovecot.port, min(args.sessions, 100), args.messages, expected,
                     args.client_processes)  # warms the server's caches
        for r in range(args.rounds):
            for name, port, pid in bc.rotate(paths, r):
                cpu = bc.cpu_seconds(pid) if pid else 0.0
                seconds, failures = run_sessions(port, args.sessions, args.messages, expected,
                                                 args.client_processes)
                samples.add(name, seconds)
                samples.add(name + " complete", args.sessions - len(failures))
                failed[name].extend(failures)
                if pid:
                    samples.add(name + " cpu", bc.cpu_seconds(pid) - cpu)
        peak_kb = bc.vm_status(guard.pid, "VmHWM")
    finally:
        code = guard.stop(timeout=300)
        log = guard.log()
        guard.close()
        if other:
            other.close()
        relay.stop()
        dovecot.stop()
    if code != 0:
        raise SystemExit("pop3guard exited with %s:\n%s" % (code, log[-3000:]))
    sizes = [len(m) for m in msgs]
    print("concurrency: %d sessions at once x %d messages (%s KB), median of %d interleaved "
          "rounds (min .. max)" % (args.sessions, args.messages,
                                   ", ".join("%.1f" % (s / 1024) for s in sizes), args.rounds))
    for name, _, _ in paths:
        done = samples.values[name + " complete"]
        bc.row(name, samples.spread(name, "%.2f") + " s",
               "complete %d of %d (worst round %d)" % (sorted(done)[len(done) // 2],
                                                       args.sessions, min(done)))
    bc.row("ratio relay / direct", samples.ratio("relay", "direct"))
    bc.row("ratio pop3guard / direct", samples.ratio("pop3guard", "direct"), "(aim <= 1.05)")
    if other:
        bc.row("ratio other / direct", samples.ratio("other", "direct"),
               "(other: %s)" % args.compare)
    bc.row("CPU relay", samples.spread("relay cpu", "%.2f") + " s")
    bc.row("CPU pop3guard", samples.spread("pop3guard cpu", "%.2f") + " s")
    if other:
        bc.row("CPU other", samples.spread("other cpu", "%.2f") + " s")
    bc.row("pop3guard peak RSS", "%.1f MB" % (peak_kb / 1024))
    for name, reasons in failed.items():
        if reasons:
            kinds = {}
            for why in reasons:
                kinds[why] = kinds.get(why, 0) + 1
            bc.row("failures " + name, "; ".join("%d x %s" % (n, why) for why, n in
                                                 sorted(kinds.items(), key=lambda k: -k[1])[:3]))


if __name__ == "__main__":
    main()
