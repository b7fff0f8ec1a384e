"""Shared parts of the end-to-end benchmarks: the harness of tests/e2e, the
pop3guard binary, curl timing and reporting."""

import argparse
import hashlib
import os
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness.dovecot import Dovecot  # noqa: E402
from harness.pop3guard import Pop3Guard  # noqa: E402
from harness.relay import plain_relay  # noqa: E402

USER = "bench"
PASSWORD = "bench-pw"


def arguments(description, extra=None):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--pop3guard", default=os.environ.get(
        "POP3GUARD", os.path.join(ROOT, "build", "default", "app", "pop3guard")))
    if extra:
        extra(parser)
    args = parser.parse_args()
    if not os.access(args.pop3guard, os.X_OK):
        sys.exit("pop3guard not found: %s (build it, or pass --pop3guard)" % args.pop3guard)
    return args


def mailbox(messages, **dovecot_options):
    """A started Dovecot whose user USER holds `messages`."""
    d = Dovecot(**dovecot_options)
    d.add_user(USER, PASSWORD)
    for m in messages:
        d.add_message(USER, m)
    return d.start()


def curl_retrieve(port, number, out_path=os.devnull, cafile=None):
    """Retrieves message `number` with curl; answers (seconds, bytes). With
    `cafile` over implicit TLS to localhost, trusting that certificate."""
    url = ("pop3s://localhost:%d/%d" if cafile else "pop3://127.0.0.1:%d/%d") % (port, number)
    tls = ["--cacert", cafile] if cafile else []
    start = time.monotonic()
    run = subprocess.run(
        ["curl", "--silent", "--show-error", "--max-time", "600", "--user",
         "%s:%s" % (USER, PASSWORD), "--output", out_path, "--write-out", "%{size_download}"]
        + tls + [url],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    elapsed = time.monotonic() - start
    if run.returncode != 0:
        raise RuntimeError("curl failed: " + run.stderr.decode(errors="replace"))
    return elapsed, int(run.stdout or b"0")


def raw_retrieve(port, number):
    """Retrieves message `number` with a bare client that only reads, as fast
    as the server sends; answers (seconds from RETR to the terminator, bytes
    of the response)."""
    with socket.create_connection(("127.0.0.1", port), timeout=600) as s:
        reader = s.makefile("rb")
        login = [None, b"USER %s\r\n" % USER.encode(), b"PASS %s\r\n" % PASSWORD.encode()]
        for command in login:
            if command:
                s.sendall(command)
            if not reader.readline().startswith(b"+OK"):
                raise RuntimeError("the server refused the login")
        start = time.monotonic()
        s.sendall(b"RETR %d\r\n" % number)
        # Everything from here on goes through the file object's buffer.
        tail = b""
        total = 0
        while not tail.endswith(b"\r\n.\r\n"):
            piece = reader.read1(1 << 20)
            if not piece:
                raise RuntimeError("the server closed the connection")
            total += len(piece)
            tail = (tail + piece[-5:])[-5:]
        return time.monotonic() - start, total


class MemoryMailbox:
    """A POP3 server on a free loopback port that serves one message from
    memory, as fast as the client takes it (login accepted as it comes)."""

    def __init__(self, message):
        wire = message.replace(b"\r\n.", b"\r\n..")
        if wire.startswith(b"."):
            wire = b"." + wire
        if not wire.endswith(b"\r\n"):
            wire += b"\r\n"
        self.response = b"+OK %d octets\r\n" % len(message) + wire + b".\r\n"
        self.size = len(message)
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with client:
                self._session(client)

    def _session(self, client):
        reader = client.makefile("rb")
        client.sendall(b"+OK ready\r\n")
        for line in reader:
            command = line.split(b" ", 1)[0].strip().upper()
            if command == b"RETR":
                client.sendall(self.response)
            elif command == b"CAPA":
                client.sendall(b"+OK\r\nUSER\r\n.\r\n")
            elif command == b"LIST":
                arg = line.split()[1:]
                client.sendall(b"+OK 1 %d\r\n" % self.size if arg
                               else b"+OK 1\r\n1 %d\r\n.\r\n" % self.size)
            elif command == b"QUIT":
                client.sendall(b"+OK bye\r\n")
                return
            else:
                client.sendall(b"+OK\r\n")

    def stop(self):
        self.listener.close()


def digest(data):
    return hashlib.sha256(data).hexdigest()


def vm_status(pid, field):
    """A field of /proc/PID/status in kB (VmHWM: peak resident memory)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def row(name, *values):
    print("%-28s %s" % (name, "  ".join(str(v) for v in values)))
