#!/usr/bin/env python3
"""Many small messages: 2000 messages of 2 to 100 KB (a log-normal spread,
the same every run) retrieved in one session by a poplib loop and by a
fetchmail poll (batch SMTP to /dev/null, messages kept), straight from
Dovecot, through a plain relay (TCP_NODELAY), through the hold-back floor
and through pop3guard, in interleaved rounds.

Prints the median time of each path with its spread (min .. max), the ratio
pop3guard / floor per round (aim: at most 1.10), the time pop3guard adds per
message over the floor, and the CPU time per message of pop3guard and of
the floor. With --count-threads, one more poplib pass through pop3guard
runs under strace and the threads it starts (clone calls) are counted."""

import os
import poplib
import random
import shutil
import subprocess
import tempfile
import time

import bench_common as bc
from harness import maildir


def message_sizes(count, seed=20240101):
    """Log-normal sizes with a median of about 12 KB, held to 2 .. 100 KB."""
    rng = random.Random(seed)
    return [int(min(100 * 1024, max(2 * 1024, rng.lognormvariate(9.4, 0.85))))
            for _ in range(count)]


def messages(count):
    return [maildir.large_message(size, "message %d" % i)
            for i, size in enumerate(message_sizes(count))]


def poplib_pass(port, count):
    """Retrieves every message in one session; answers (seconds, lines of
    all messages, for the first comparison)."""
    start = time.monotonic()
    p = poplib.POP3("127.0.0.1", port, timeout=300)
    p.user(bc.USER)
    p.pass_(bc.PASSWORD)
    total = 0
    for n in range(1, count + 1):
        total += sum(len(line) + 2 for line in p.retr(n)[1])
    p.quit()
    return time.monotonic() - start, total


def fetchmail_pass(port, count, work):
    """A full fetchmail poll that keeps the messages; answers seconds."""
    home = tempfile.mkdtemp(prefix="fetchmail-", dir=work)
    rc = os.path.join(home, "fetchmailrc")
    with open(rc, "w") as f:
        f.write('poll 127.0.0.1 service %d protocol pop3 auth password timeout 300\n'
                '  user "%s" password "%s" is "%s" here sslproto "" keep fetchall\n'
                % (port, bc.USER, bc.PASSWORD, os.environ.get("USER", "root")))
    os.chmod(rc, 0o600)
    env = dict(os.environ, HOME=home)
    start = time.monotonic()
    run = subprocess.run(
        ["fetchmail", "-f", rc, "--nodetach", "--nosyslog", "--invisible", "--bsmtp",
         os.devnull, "--idfile", os.path.join(home, "ids"), "--pidfile",
         os.path.join(home, "pid")],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=900)
    seconds = time.monotonic() - start
    out = run.stdout.decode(errors="replace")
    if run.returncode != 0:
        raise RuntimeError("fetchmail failed (%d):\n%s" % (run.returncode, out[-2000:]))
    shutil.rmtree(home, ignore_errors=True)
    return seconds


def count_clones(guard_pid, port, count):
    """Clone calls of pop3guard during one poplib pass, under strace."""
    out = tempfile.NamedTemporaryFile(prefix="strace-", suffix=".txt", delete=False)
    out.close()
    tracer = subprocess.Popen(["strace", "-f", "-c", "-e", "trace=clone,clone3", "-o", out.name,
                               "-p", str(guard_pid)], stderr=subprocess.DEVNULL)
    time.sleep(1.0)  # strace attaches to every thread before the pass starts
    poplib_pass(port, count)
    tracer.terminate()
    tracer.wait(timeout=60)
    with open(out.name) as f:
        text = f.read()
    os.unlink(out.name)
    calls = 0
    for line in text.splitlines():
        fields = line.split()
        if fields and fields[-1] in ("clone", "clone3"):
            calls += int(fields[3])  # % time, seconds, usecs/call, calls
    return calls


def main():
    args = bc.arguments(__doc__, lambda p: (
        p.add_argument("--messages", type=int, default=2000),
        p.add_argument("--rounds", type=int, default=5),
        p.add_argument("--no-fetchmail", action="store_true"),
        p.add_argument("--count-threads", action="store_true",
                       help="count pop3guard's clone calls over one pass (strace)")))
    count = args.messages
    msgs = messages(count)
    dovecot = bc.mailbox(msgs)
    relay = bc.HoldbackRelay(args.holdback_relay, "relay", dovecot.port).start()
    floor = bc.HoldbackRelay(args.holdback_relay, "floor", dovecot.port).start()
    guard = bc.Pop3Guard(dovecot.port, binary=args.pop3guard).start()
    other = bc.Pop3Guard(dovecot.port, binary=args.compare).start() if args.compare else None
    work = tempfile.mkdtemp(prefix="bench-messages-")
    paths = [("direct", dovecot.port, None), ("relay", relay.port, relay.pid),
             ("floor", floor.port, floor.pid), ("pop3guard", guard.port, guard.pid)]
    if other:
        paths.append(("other", other.port, other.pid))
    clients = ["poplib"] + ([] if args.no_fetchmail or shutil.which("fetchmail") is None
                            else ["fetchmail"])
    samples = bc.Samples()
    clones = None
    try:
        _, expected_total = poplib_pass(dovecot.port, count)  # warms the server's caches
        for r in range(args.rounds):
            for client in clients:
                for name, port, pid in bc.rotate(paths, r):
                    cpu = bc.cpu_seconds(pid) if pid else 0.0
                    if client == "poplib":
                        seconds, total = poplib_pass(port, count)
                        if total != expected_total:
                            raise RuntimeError("%s: %d bytes, expected %d"
                                               % (name, total, expected_total))
                    else:
                        seconds = fetchmail_pass(port, count, work)
                    samples.add(client + " " + name, seconds)
                    if pid:
                        samples.add(client + " cpu " + name, bc.cpu_seconds(pid) - cpu)
        if args.count_threads and shutil.which("strace"):
            clones = [(name, count_clones(pid, port, count)) for name, port, pid in paths
                      if name in ("pop3guard", "other")]
    finally:
        code = guard.stop()
        log = guard.log()
        guard.close()
        if other:
            other.close()
        floor.stop()
        relay.stop()
        dovecot.stop()
        shutil.rmtree(work, ignore_errors=True)
    if code != 0:
        raise SystemExit("pop3guard exited with %s:\n%s" % (code, log[-3000:]))
    sizes = message_sizes(count)
    print("messages: %d messages of %.1f to %.1f KB (median %.1f KB, %.1f MB in all), "
          "median of %d interleaved rounds (min .. max)"
          % (count, min(sizes) / 1024, max(sizes) / 1024,
             sorted(sizes)[len(sizes) // 2] / 1024, sum(sizes) / 1e6, args.rounds))
    for client in clients:
        for name, _, _ in paths:
            bc.row("%s %s" % (client, name), samples.spread(client + " " + name) + " s")
        bc.row("%s ratio floor / direct" % client,
               samples.ratio(client + " floor", client + " direct"))
        guards = ["pop3guard"] + (["other"] if other else [])
        for g in guards:
            bc.row("%s ratio %s / floor" % (client, g),
                   samples.ratio(client + " " + g, client + " floor"),
                   "(aim <= 1.10)" if g == "pop3guard" else "(other: %s)" % args.compare)
            extra = [(a - f) / count * 1000 for a, f in
                     zip(samples.values[client + " " + g], samples.values[client + " floor"])]
            bc.row("%s %s extra / message" % (client, g),
                   "%.3f ms (%.3f .. %.3f)" % (sorted(extra)[len(extra) // 2], min(extra),
                                               max(extra)))
        for name in ["relay", "floor"] + guards:
            key = client + " cpu " + name
            per = [v / count * 1000 for v in samples.values[key]]
            bc.row("%s CPU / message %s" % (client, name),
                   "%.3f ms (%.3f .. %.3f)" % (sorted(per)[len(per) // 2], min(per), max(per)))
    for name, calls in clones or []:
        bc.row("%s clone calls" % name, "%d for %d messages (one poplib pass)" % (calls, count))


if __name__ == "__main__":
    main()
