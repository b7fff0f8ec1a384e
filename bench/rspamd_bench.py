#!/usr/bin/env python3
"""rspamd: 2000 small messages retrieved through pop3guard with --rspamd
(POST /checkv2, one connection per message) against rspamd alone doing the
same POSTs (a client here, one connection per message, the same bytes as
pop3guard sends), and pop3guard with its built-in check only as the floor,
against one rspamd (started here with the e2e tests' configuration: the
test's rules, no DNS, no redis, one worker). Every message must arrive, and
with nothing changed but the X-Spam-* fields. Rounds are interleaved (each
starts with another path); each figure is the median of the rounds with
its spread (min .. max). Run by hand:

  python3 bench/rspamd_bench.py [--pop3guard build/default/app/pop3guard]
                                [--messages 2000] [--rounds 5] [--unix]
"""

import re
import socket
import time

import bench_common as bc
from harness import maildir
from harness.pop3client import RawPop3, expected_from_proxy
from harness.rspamd import Rspamd

SPAM_FIELD = re.compile(rb"^X-Spam-[A-Za-z-]+:.*\r\n(?:[ \t].*\r\n)*", re.M)


def post(address, message):
    """One /checkv2 POST as pop3guard makes it; the reply's body."""
    family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(60)
        s.connect(address)
        s.sendall(b"POST /checkv2 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                  b"Content-Length: %d\r\nUser: bench\r\nQueue-Id: pop3guard-1\r\n\r\n"
                  % len(message) + message)
        reply = b""
        while True:
            data = s.recv(65536)
            if not data:
                break
            reply += data
            head, sep, body = reply.partition(b"\r\n\r\n")
            m = re.search(rb"(?i)content-length: *(\d+)", head)
            if sep and m and len(body) >= int(m.group(1)):
                break
    if not reply.startswith(b"HTTP/1.1 200") or b'"action"' not in reply:
        raise RuntimeError("rspamd answered: %r" % reply[:200])
    return reply


def post_all(address, plain):
    start = time.monotonic()
    for message in plain:
        post(address, message)
    return time.monotonic() - start


def main():
    def extra(parser):
        parser.add_argument("--messages", type=int, default=2000)
        parser.add_argument("--rounds", type=int, default=5)
        parser.add_argument("--unix", action="store_true",
                            help="reach rspamd on its unix socket (default: loopback TCP)")
    args = bc.arguments(__doc__, extra)
    count = args.messages
    messages = [maildir.simple_message("bench %d" % n, [b"line %03d of a small message" % i
                                                        for i in range(25)])
                for n in range(count)]
    rspamd = Rspamd().start()
    dovecot = bc.mailbox(messages)
    try:
        print("rspamd ready after %.2f s" % rspamd.startup_seconds)
        expected = {}
        with RawPop3(dovecot.port, timeout=300) as c:
            c.login(bc.USER, bc.PASSWORD)
            for n in range(1, count + 1):
                expected[n] = expected_from_proxy(c.multiline("RETR %d" % n)[1])
            c.quit()
        # What pop3guard sends rspamd: the plain message (no dot-stuffing).
        plain = [expected[n] for n in range(1, count + 1)]
        url = rspamd.unix_url if args.unix else rspamd.url
        address = url[len("unix:"):] if args.unix else ("127.0.0.1", rspamd.port)

        def through(extra_args):
            def run():
                with bc.Pop3Guard(dovecot.port, binary=args.pop3guard, extra_args=extra_args,
                                  trace_level=0) as guard:
                    return bc.retrieve_all(guard.port, count, expected,
                                           lambda body: SPAM_FIELD.sub(b"", body))
            return run

        paths = [("--rspamd", through(["--rspamd", url])),
                 ("rspamd alone", lambda: post_all(address, plain)),
                 ("built-in only", through([]))]
        samples = bc.Samples()
        for r in range(args.rounds):
            for name, run in bc.rotate(paths, r):
                samples.add(name, count / run())
        print("%d messages of %d bytes, %d rounds, rspamd on %s; messages/s, median (min .. max):"
              % (count, len(plain[0]), args.rounds, "its unix socket" if args.unix else "TCP"))
        for name, _ in paths:
            print("  %-14s %s" % (name, samples.spread(name, "%.0f")))
        print("--rspamd / rspamd alone: %s" % samples.ratio("--rspamd", "rspamd alone"))
    finally:
        dovecot.stop()
        rspamd.stop()


if __name__ == "__main__":
    main()
