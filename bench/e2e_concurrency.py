#!/usr/bin/env python3
"""Concurrency: 200 simultaneous sessions each retrieve 20 small messages,
through a plain TCP relay and through pop3guard, in one run. Every message
must arrive intact (compared with what the server sends directly). Prints
sessions per second for both and their ratio."""

import threading
import time

import bench_common as bc
from harness import maildir
from harness.pop3client import RawPop3, expected_from_proxy, strip_keepalive


def run_sessions(port, sessions, count, expected):
    """Starts `sessions` sessions at once; answers (seconds, failures)."""
    failures = []
    lock = threading.Lock()
    barrier = threading.Barrier(sessions + 1)

    def session():
        barrier.wait()
        try:
            with RawPop3(port, timeout=300) as c:
                c.login(bc.USER, bc.PASSWORD)
                for n in range(1, count + 1):
                    status, body = c.multiline("RETR %d" % n)
                    _, body = strip_keepalive(body or b"")
                    if not status.startswith(b"+OK") or body != expected[n]:
                        raise RuntimeError("message %d differs" % n)
                c.quit()
        except Exception as e:
            with lock:
                failures.append(e)

    threads = [threading.Thread(target=session) for _ in range(sessions)]
    for t in threads:
        t.start()
    barrier.wait()
    start = time.monotonic()
    for t in threads:
        t.join()
    return time.monotonic() - start, failures


def main():
    args = bc.arguments(__doc__, lambda p: (
        p.add_argument("--sessions", type=int, default=200),
        p.add_argument("--messages", type=int, default=20),
        p.add_argument("--rounds", type=int, default=3)))
    msgs = [maildir.simple_message("small %d" % i,
                                   [b"line %d of message %d" % (j, i) for j in range(40)] +
                                   [b".dot line"])
            for i in range(args.messages)]
    dovecot = bc.mailbox(msgs)
    with RawPop3(dovecot.port) as c:
        c.login(bc.USER, bc.PASSWORD)
        direct = {n: c.multiline("RETR %d" % n)[1] for n in range(1, args.messages + 1)}
        c.quit()
    via_relay = direct
    via_guard = {n: expected_from_proxy(b) for n, b in direct.items()}
    relay = bc.plain_relay(dovecot.port).start()
    guard = bc.Pop3Guard(dovecot.port, binary=args.pop3guard).start()
    best = {}
    try:
        for _ in range(args.rounds):
            for name, port, expected in (("relay", relay.port, via_relay),
                                         ("pop3guard", guard.port, via_guard)):
                seconds, failures = run_sessions(port, args.sessions, args.messages, expected)
                if failures:
                    raise RuntimeError("%s: %d sessions failed, first: %r"
                                       % (name, len(failures), failures[0]))
                best[name] = min(best.get(name, seconds), seconds)
        peak_kb = bc.vm_status(guard.pid, "VmHWM")
    finally:
        code = guard.stop()
        log = guard.log()
        guard.close()
        relay.stop()
        dovecot.stop()
    if code != 0:
        raise SystemExit("pop3guard exited with %s:\n%s" % (code, log))
    print("concurrency: %d simultaneous sessions x %d messages, all intact, best of %d "
          "(relay: %s)" % (args.sessions, args.messages, args.rounds, type(relay).__name__))
    for name in ("relay", "pop3guard"):
        bc.row(name, "%.2f s" % best[name], "%.1f sessions/s" % (args.sessions / best[name]))
    bc.row("ratio pop3guard / relay", "%.2f (sessions/s)" % (best["relay"] / best["pop3guard"]))
    bc.row("pop3guard peak RSS", "%.1f MB" % (peak_kb / 1024))


if __name__ == "__main__":
    main()
