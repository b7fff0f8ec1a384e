#!/usr/bin/env python3
"""clamd two ways: 2000 small messages retrieved through pop3guard with
--clamd (the zINSTREAM protocol, one connection per message) and with
--scanner 'clamdscan -' (a process per message), against the same clamd
(started here, with a signature database written here), in one run. Every
message must arrive intact. Prints seconds and messages per second for
both and their ratio. Run by hand:

  python3 bench/clamd_bench.py [--pop3guard build/default/app/pop3guard] [--messages 2000]
"""

import shutil
import sys
import time

import bench_common as bc
from harness import maildir
from harness.clamd import Clamd
from harness.pop3client import RawPop3, expected_from_proxy, strip_keepalive


def retrieve_all(port, count, expected):
    start = time.monotonic()
    with RawPop3(port, timeout=300) as c:
        c.login(bc.USER, bc.PASSWORD)
        for n in range(1, count + 1):
            status, body = c.multiline("RETR %d" % n)
            _, body = strip_keepalive(body or b"")
            if not status.startswith(b"+OK") or body != expected[n]:
                raise RuntimeError("message %d differs" % n)
        c.quit()
    return time.monotonic() - start


def main():
    args = bc.arguments(__doc__, lambda p: p.add_argument("--messages", type=int, default=2000))
    if shutil.which("clamdscan") is None:
        sys.exit("clamdscan is not installed (Debian: clamdscan)")
    count = args.messages
    messages = [maildir.simple_message("bench %d" % n, [b"line %03d of a small message" % i
                                                        for i in range(25)])
                for n in range(count)]
    clamd = Clamd({"Bench.TestString": maildir.antivirus_test_string()}).start()
    dovecot = bc.mailbox(messages)
    try:
        print("clamd ready after %.2f s" % clamd.startup_seconds)
        expected = {}
        with RawPop3(dovecot.port, timeout=300) as c:
            c.login(bc.USER, bc.PASSWORD)
            for n in range(1, count + 1):
                expected[n] = expected_from_proxy(c.multiline("RETR %d" % n)[1])
            c.quit()
        modes = [
            ("--clamd", ["--clamd", clamd.unix_address]),
            ("--scanner 'clamdscan -'", ["--scanner", "clamdscan --config-file=%s --no-summary -"
                                         % clamd.conf]),
        ]
        seconds = {}
        for name, extra in modes:
            with bc.Pop3Guard(dovecot.port, binary=args.pop3guard, extra_args=extra,
                              trace_level=0) as guard:
                seconds[name] = retrieve_all(guard.port, count, expected)
            print("%-26s %d messages in %7.2f s, %8.1f messages/s"
                  % (name, count, seconds[name], count / seconds[name]))
        print("ratio: --clamd is %.1f times as fast as --scanner 'clamdscan -'"
              % (seconds["--scanner 'clamdscan -'"] / seconds["--clamd"]))
    finally:
        dovecot.stop()
        clamd.stop()


if __name__ == "__main__":
    main()
