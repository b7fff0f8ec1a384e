#!/usr/bin/env python3
"""What an idle session costs: N clients (2000 by default) log in through
pop3guard to a fast POP3 server of our own (fast_pop3_server.py) and stay
idle; the proxy's resident memory, threads and open descriptors are read
from /proc before and while they are connected, and divided by N. HAProxy
in tcp mode is measured the same way, and with --compare an earlier
pop3guard build ("before"). Medians of interleaved rounds (min .. max)."""

import socket
import time

import bench_common as bc
import fast_pop3_server
from e2e_messages import messages as sized_messages
from e2e_relay_concurrency import TcpHaproxy


def count_fds(pid):
    import os
    return len(os.listdir("/proc/%d/fd" % pid))


def read_lines(sock, count):
    data = b""
    while data.count(b"\r\n") < count:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("closed after %r" % data)
        data += chunk
    return data


def one_round(port, pid, sessions):
    before = (bc.vm_status(pid, "VmRSS"), bc.vm_status(pid, "Threads"), count_fds(pid))
    clients = []
    try:
        for _ in range(sessions):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            clients.append(s)
            read_lines(s, 1)
            s.sendall(("USER %s\r\nPASS %s\r\n" % (bc.USER, bc.PASSWORD)).encode())
            read_lines(s, 2)
        # Settled: whatever the proxy does at a login has been done.
        time.sleep(1)
        during = (bc.vm_status(pid, "VmRSS"), bc.vm_status(pid, "Threads"), count_fds(pid))
    finally:
        for s in clients:
            s.close()
    return [(d - b) / sessions for b, d in zip(before, during)]


def main():
    args = bc.arguments(__doc__, lambda p: (
        p.add_argument("--sessions", type=int, default=2000),
        p.add_argument("--rounds", type=int, default=3)))
    bc.raise_descriptor_limit()
    server, server_port = fast_pop3_server.start_in_process(bc.USER, sized_messages(1))
    limit = ["--max-sessions", str(args.sessions + 100)]
    # A fresh process per round: memory a round's sessions freed is kept by
    # the allocator and would hide the next round's.
    paths = [("haproxy", lambda: TcpHaproxy(server_port, args.sessions + 100).start()),
             ("pop3guard", lambda: bc.Pop3Guard(server_port, binary=args.pop3guard,
                                                extra_args=limit).start())]
    if args.compare:
        paths.append(("before", lambda: bc.Pop3Guard(server_port, binary=args.compare,
                                                     extra_args=limit).start()))
    samples = bc.Samples()
    try:
        for r in range(args.rounds):
            for name, start in bc.rotate(paths, r):
                proxy = start()
                try:
                    time.sleep(1)
                    kb, threads, fds = one_round(proxy.port, proxy.pid, args.sessions)
                except (OSError, RuntimeError) as e:
                    raise SystemExit("%s: %s" % (name, e))
                finally:
                    if isinstance(proxy, TcpHaproxy):
                        proxy.stop()
                    else:
                        proxy.stop(timeout=120)
                        proxy.close()
                samples.add(name + " kb", kb)
                samples.add(name + " threads", threads)
                samples.add(name + " fds", fds)
    finally:
        server.terminate()
        server.join()
    print("idle sessions: %d logged-in clients at once, per session, median of %d rounds "
          "(min .. max)" % (args.sessions, args.rounds))
    for name, _ in paths:
        bc.row(name, "RSS " + samples.spread(name + " kb", "%.1f") + " KB",
               "threads " + samples.spread(name + " threads", "%.3f"),
               "descriptors " + samples.spread(name + " fds", "%.2f"))


if __name__ == "__main__":
    main()
