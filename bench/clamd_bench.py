#!/usr/bin/env python3
"""clamd through pop3guard against clamd alone: 2000 small messages
retrieved (RETR, one POP3 session) through pop3guard with --clamd on a unix
socket, against a client of clamd's own that sends the same messages with
the same zINSTREAM loop, once with a connection per message and once in one
session (zIDSESSION), against pop3guard with its built-in check (the
proxy's own cost), and against the POP3 server retrieved directly, with no
check. One clamd (started here, with a signature database written here)
serves every path. Every message must arrive intact and every verdict be
clean. Interleaved rounds; each figure is the median with its spread
(min..max), the ratios are the medians of the per-round ratios. With
--compare, an earlier pop3guard build runs as one more path; with
--clamdscan, --scanner 'clamdscan -' (a process per message) too. Run by
hand:

  python3 bench/clamd_bench.py [--pop3guard build/default/app/pop3guard] [--messages 2000]
      [--rounds 5] [--compare OTHER_POP3GUARD] [--clamdscan]
"""

import shutil
import socket
import struct
import sys
import time

import bench_common as bc
from harness import maildir
from harness.clamd import Clamd
from harness.pop3client import RawPop3, expected_from_proxy

CHUNK = 64 * 1024


def read_reply(s):
    reply = b""
    while not reply.endswith(b"\0"):
        got = s.recv(4096)
        if not got:
            raise RuntimeError("clamd closed the connection: %r" % reply)
        reply += got
    return reply[:-1]


def instream(s, message, prefix=b""):
    chunks = [struct.pack(">I", len(message[i:i + CHUNK])) + message[i:i + CHUNK]
              for i in range(0, len(message), CHUNK)]
    s.sendall(prefix + b"zINSTREAM\0" + b"".join(chunks) + b"\0\0\0\0")
    return read_reply(s)


def clamd_alone(path, bodies, session):
    """The messages through clamd with zINSTREAM: a connection each, or
    all in one zIDSESSION."""
    start = time.monotonic()
    if session:
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(path)
            for n, body in enumerate(bodies, 1):
                reply = instream(s, body, b"zIDSESSION\0" if n == 1 else b"")
                if reply != b"%d: stream: OK" % n:
                    raise RuntimeError("clamd answered %r" % reply)
            s.sendall(b"zEND\0")
    else:
        for body in bodies:
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(path)
                reply = instream(s, body)
                if reply != b"stream: OK":
                    raise RuntimeError("clamd answered %r" % reply)
    return time.monotonic() - start


def main():
    def extra(p):
        p.add_argument("--messages", type=int, default=2000)
        p.add_argument("--rounds", type=int, default=5)
        p.add_argument("--clamdscan", action="store_true",
                       help="--scanner 'clamdscan -' as one more path (slow)")
    args = bc.arguments(__doc__, extra)
    if args.clamdscan and shutil.which("clamdscan") is None:
        sys.exit("clamdscan is not installed (Debian: clamdscan)")
    count = args.messages
    messages = [maildir.simple_message("bench %d" % n, [b"line %03d of a small message" % i
                                                        for i in range(25)])
                for n in range(count)]
    clamd = Clamd({"Bench.TestString": maildir.antivirus_test_string()}).start()
    dovecot = bc.mailbox(messages)
    guards = []
    try:
        print("clamd ready after %.2f s" % clamd.startup_seconds)
        expected = {}
        with RawPop3(dovecot.port, timeout=300) as c:
            c.login(bc.USER, bc.PASSWORD)
            for n in range(1, count + 1):
                expected[n] = expected_from_proxy(c.multiline("RETR %d" % n)[1])
            c.quit()
        bodies = [expected[n] for n in range(1, count + 1)]
        guard_paths = [("--clamd", args.pop3guard, ["--clamd", clamd.unix_address]),
                       ("built-in check (no clamd)", args.pop3guard, [])]
        if args.compare:
            guard_paths.append(("--clamd (other)", args.compare, ["--clamd", clamd.unix_address]))
        if args.clamdscan:
            guard_paths.append(("--scanner 'clamdscan -'", args.pop3guard, [
                "--scanner", "clamdscan --config-file=%s --no-summary -" % clamd.conf]))
        paths = {
            "direct (no check)": lambda: bc.retrieve_all(dovecot.port, count, expected),
            "clamd alone, connections": lambda: clamd_alone(clamd.socket_path, bodies, False),
            "clamd alone, one session": lambda: clamd_alone(clamd.socket_path, bodies, True),
        }
        for name, binary, extra_args in guard_paths:
            guard = bc.Pop3Guard(dovecot.port, binary=binary, extra_args=extra_args,
                                 trace_level=0).__enter__()
            guards.append(guard)
            paths[name] = (lambda port: lambda: bc.retrieve_all(port, count, expected))(guard.port)
        samples = bc.Samples()
        names = list(paths)
        for round_number in range(args.rounds):
            for name in bc.rotate(names, round_number):
                samples.add(name, paths[name]())
        print("%d messages, %d rounds: seconds, median (min .. max)" % (count, args.rounds))
        for name in names:
            bc.row(name, samples.spread(name), "%8.1f messages/s" % (count / samples.median(name)))
        for name, _, extra_args in guard_paths:
            if "--clamd" not in extra_args:
                continue
            for base in ("clamd alone, connections", "clamd alone, one session"):
                bc.row("%s / %s" % (name, base), samples.ratio(name, base))
        # What pop3guard adds to clamd's own time, and what it costs without
        # clamd: the difference is the proxy's share, not the scanner's.
        sums = [d + c for d, c in zip(samples.values["built-in check (no clamd)"],
                                      samples.values["clamd alone, one session"])]
        samples.values["built-in check + clamd alone, one session"] = sums
        bc.row("--clamd / (built-in check + clamd alone, one session)",
               samples.ratio("--clamd", "built-in check + clamd alone, one session"))
    finally:
        for guard in guards:
            guard.__exit__(None, None, None)
        dovecot.stop()
        clamd.stop()


if __name__ == "__main__":
    main()
