#!/usr/bin/env python3
"""ICAP: 2000 small messages retrieved through pop3guard with --icap (c-icap's
virus_scan in front of clamd, both started here), against c-icap alone doing
the same RESPMOD loop from here (one kept connection, OPTIONS once, each
message with its preview and "ieof", as pop3guard sends it), and against
pop3guard with its built-in check (the proxy's own floor). Every message
must arrive intact and every RESPMOD answer 204. The paths run in
interleaved rounds; each figure is the median with its spread (min..max).
Run by hand:

  python3 bench/icap_bench.py [--pop3guard build/default/app/pop3guard] [--messages 2000]
                              [--rounds 5]
"""

import re
import socket
import time

import bench_common as bc
from harness import maildir
from harness.cicap import CIcap
from harness.clamd import Clamd
from harness.pop3client import RawPop3, expected_from_proxy


class IcapClient:
    """One kept connection to an ICAP service, asked as pop3guard asks."""

    def __init__(self, port, service="virus_scan"):
        self.host = "127.0.0.1:%d" % port
        self.uri = "icap://%s/%s" % (self.host, service)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.buffer = b""
        head = self.request(b"OPTIONS %s ICAP/1.0\r\nHost: %s\r\nEncapsulated: null-body=0\r\n\r\n"
                            % (self.uri.encode(), self.host.encode()))
        m = re.search(rb"\r\nPreview: (\d+)\r\n", head)
        self.preview = int(m.group(1)) if m else None

    def read_until(self, marker):
        while marker not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                raise RuntimeError("c-icap closed the connection")
            self.buffer += data
        at = self.buffer.index(marker) + len(marker)
        out, self.buffer = self.buffer[:at], self.buffer[at:]
        return out

    def request(self, data):
        self.sock.sendall(data)
        head = self.read_until(b"\r\n\r\n")
        m = re.search(rb"\r\nEncapsulated: ([^\r]*)\r\n", head)
        if m and b"-body=" in m.group(1) and b"null-body" not in m.group(1):
            self.read_until(b"\r\n0\r\n\r\n")
        return head

    def respmod(self, message):
        http = (b"HTTP/1.1 200 OK\r\nContent-Type: message/rfc822\r\nContent-Length: %d\r\n\r\n"
                % len(message))
        fits = self.preview is not None and len(message) <= self.preview
        preview = b"Preview: %d\r\n" % len(message) if fits else b""
        head = (b"RESPMOD %s ICAP/1.0\r\nHost: %s\r\nAllow: 204\r\n%sEncapsulated: res-hdr=0, "
                b"res-body=%d\r\n\r\n" % (self.uri.encode(), self.host.encode(), preview,
                                          len(http)))
        end = b"0; ieof\r\n\r\n" if fits else b"0\r\n\r\n"
        reply = self.request(head + http + b"%x\r\n" % len(message) + message + b"\r\n" + end)
        if not reply.startswith(b"ICAP/1.0 204"):
            raise RuntimeError("c-icap answered " + reply.split(b"\r\n")[0].decode())

    def close(self):
        self.sock.close()


def respmod_all(port, messages):
    start = time.monotonic()
    client = IcapClient(port)
    try:
        for m in messages:
            client.respmod(m)
    finally:
        client.close()
    return time.monotonic() - start


def main():
    def extra(p):
        p.add_argument("--messages", type=int, default=2000)
        p.add_argument("--rounds", type=int, default=5)
    args = bc.arguments(__doc__, extra)
    count = args.messages
    messages = [maildir.simple_message("bench %d" % n, [b"line %03d of a small message" % i
                                                        for i in range(25)])
                for n in range(count)]
    clamd = Clamd({"Bench.TestString": maildir.antivirus_test_string()}).start()
    cicap = CIcap(clamd.socket_path).start()
    dovecot = bc.mailbox(messages)
    try:
        print("clamd ready after %.2f s, c-icap after %.2f s"
              % (clamd.startup_seconds, cicap.startup_seconds))
        expected = {}
        with RawPop3(dovecot.port, timeout=300) as c:
            c.login(bc.USER, bc.PASSWORD)
            for n in range(1, count + 1):
                expected[n] = expected_from_proxy(c.multiline("RETR %d" % n)[1])
            c.quit()
        # What the server sends is what RESPMOD gets (unstuffed, CR LF).
        bodies = [expected[n] for n in range(1, count + 1)]

        def through(extra_args):
            def run():
                with bc.Pop3Guard(dovecot.port, binary=args.pop3guard, extra_args=extra_args,
                                  trace_level=0) as guard:
                    return bc.retrieve_all(guard.port, count, expected)
            return run

        paths = [
            ("pop3guard --icap", through(["--icap", cicap.url()])),
            ("c-icap alone", lambda: respmod_all(cicap.port, bodies)),
            ("pop3guard built-in", through([])),
        ]
        samples = bc.Samples()
        for r in range(args.rounds):
            for name, run in bc.rotate(paths, r):
                samples.add(name, count / run())
        for name, _ in paths:
            print("%-20s %s messages/s" % (name, samples.spread(name, "%.0f")))
        print("--icap against c-icap alone: %s of its rate"
              % samples.ratio("pop3guard --icap", "c-icap alone"))
    finally:
        dovecot.stop()
        cicap.stop()
        clamd.stop()


if __name__ == "__main__":
    main()
