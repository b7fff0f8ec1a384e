#!/usr/bin/env python3
"""Concurrency at the cost of a relay: N sessions start at once (2000 by
default), each logs in, retrieves 5 messages of 2 to 100 KB and quits,
against a fast single-threaded epoll POP3 server of our own
(fast_pop3_server.py) straight, through HAProxy in tcp mode, through the
thread-per-connection hold-back floor (holdback_relay floor) and through
pop3guard, in interleaved rounds. With --compare an earlier pop3guard build
runs as one more path ("before"), so that before and after are measured in
the same run.

Dovecot, a process per session, is too slow a server for this: its own cost
hides a proxy's (see e2e_concurrency.py for that comparison).

Prints per path the median time until the last session ended with its
spread (min .. max), the ratio to direct and to HAProxy per round, and the
CPU seconds (user + system, from /proc) of each proxy process per round."""

import hashlib
import os
import shutil
import signal
import subprocess
import tempfile

import bench_common as bc
import fast_pop3_server
from e2e_concurrency import run_sessions
from e2e_messages import messages as sized_messages
from harness.pop3client import RawPop3
from harness.ports import free_port, wait_for_listener

HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"

_HAPROXY_CONFIG = """\
global
  maxconn {maxconn}

defaults
  mode tcp
  timeout connect 5s
  timeout client 300s
  timeout server 300s

frontend pop3
  bind 127.0.0.1:{port}
  maxconn {maxconn}
  default_backend server

backend server
  server direct 127.0.0.1:{upstream} maxconn {maxconn}
"""


class TcpHaproxy:
    """HAProxy in tcp mode as a plain relay in front of one server."""

    def __init__(self, upstream_port, maxconn):
        self.root = tempfile.mkdtemp(prefix="bench-haproxy-")
        self.port = free_port()
        self.config = os.path.join(self.root, "haproxy.cfg")
        with open(self.config, "w") as f:
            f.write(_HAPROXY_CONFIG.format(port=self.port, upstream=upstream_port,
                                           maxconn=maxconn))
        self.process = None

    def start(self):
        self.process = subprocess.Popen([HAPROXY, "-db", "-f", self.config],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        wait_for_listener(self.port, timeout=30, process=self.process)
        return self

    @property
    def pid(self):
        return self.process.pid

    def stop(self):
        if self.process is not None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=30)
            self.process = None
        shutil.rmtree(self.root, ignore_errors=True)


def main():
    args = bc.arguments(__doc__, lambda p: (
        p.add_argument("--sessions", type=int, nargs="+", default=[2000]),
        p.add_argument("--messages", type=int, default=5),
        p.add_argument("--rounds", type=int, default=5),
        p.add_argument("--client-processes", type=int, default=8),
        p.add_argument("--no-floor", action="store_true")))
    bc.raise_descriptor_limit()
    most = max(args.sessions)
    msgs = sized_messages(args.messages)
    server, server_port = fast_pop3_server.start_in_process(bc.USER, msgs)
    with RawPop3(server_port) as c:
        c.login(bc.USER, bc.PASSWORD)
        expected = {n: hashlib.sha256(c.multiline("RETR %d" % n)[1]).hexdigest()
                    for n in range(1, args.messages + 1)}
        c.quit()
    haproxy = TcpHaproxy(server_port, most + 100).start()
    floor = None if args.no_floor else bc.HoldbackRelay(args.holdback_relay, "floor",
                                                        server_port).start()
    limit = ["--max-sessions", str(most)]
    guard = bc.Pop3Guard(server_port, binary=args.pop3guard, extra_args=limit).start()
    before = (bc.Pop3Guard(server_port, binary=args.compare, extra_args=limit).start()
              if args.compare else None)
    paths = [("direct", server_port, None), ("haproxy", haproxy.port, haproxy.pid)]
    if floor:
        paths.append(("floor", floor.port, floor.pid))
    paths.append(("pop3guard", guard.port, guard.pid))
    if before:
        paths.append(("before", before.port, before.pid))
    results = {}
    try:
        run_sessions(server_port, 100, args.messages, expected, args.client_processes)
        for sessions in args.sessions:
            samples = bc.Samples()
            failed = {name: [] for name, _, _ in paths}
            for r in range(args.rounds):
                for name, port, pid in bc.rotate(paths, r):
                    cpu = bc.cpu_seconds(pid) if pid else 0.0
                    seconds, failures = run_sessions(port, sessions, args.messages, expected,
                                                     args.client_processes)
                    samples.add(name, seconds)
                    samples.add(name + " complete", sessions - len(failures))
                    failed[name].extend(failures)
                    if pid:
                        samples.add(name + " cpu", bc.cpu_seconds(pid) - cpu)
            results[sessions] = (samples, failed)
    finally:
        codes = [guard.stop(timeout=300)]
        guard.close()
        if before:
            codes.append(before.stop(timeout=300))
            before.close()
        if floor:
            floor.stop()
        haproxy.stop()
        server.terminate()
        server.join()
    if any(code != 0 for code in codes):
        raise SystemExit("a pop3guard exited with %s" % codes)
    sizes = [len(m) for m in msgs]
    for sessions, (samples, failed) in results.items():
        print("relay concurrency: %d sessions at once x %d messages (%s KB) from a fast "
              "server, median of %d interleaved rounds (min .. max)"
              % (sessions, args.messages, ", ".join("%.1f" % (s / 1024) for s in sizes),
                 args.rounds))
        for name, _, pid in paths:
            done = samples.values[name + " complete"]
            cpu = ("  CPU " + samples.spread(name + " cpu", "%.2f") + " s") if pid else ""
            bc.row(name, samples.spread(name, "%.2f") + " s" + cpu,
                   "complete %d of %d (worst round %d)" % (sorted(done)[len(done) // 2],
                                                           sessions, min(done)))
        for name, _, _ in paths[1:]:
            bc.row("ratio %s / direct" % name, samples.ratio(name, "direct"))
        for name, _, _ in paths[2:]:
            bc.row("ratio %s / haproxy" % name, samples.ratio(name, "haproxy"))
            bc.row("CPU ratio %s / haproxy" % name, samples.ratio(name + " cpu", "haproxy cpu"))
        for name, reasons in failed.items():
            if reasons:
                kinds = {}
                for why in reasons:
                    kinds[why] = kinds.get(why, 0) + 1
                bc.row("failures " + name, "; ".join(
                    "%d x %s" % (n, why)
                    for why, n in sorted(kinds.items(), key=lambda k: -k[1])[:3]))


if __name__ == "__main__":
    main()
