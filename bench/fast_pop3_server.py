#!/usr/bin/env python3
"""A fast POP3 server for the concurrency benchmarks: one thread, one epoll
loop, every session served from the same fixed mailbox (read-only; DELE
marks a message for the session alone), so that the direct path costs what
a server costs at its least and a proxy's own cost shows.

Answers USER, PASS (any password for the one user), STAT, LIST, UIDL, RETR,
DELE, NOOP, RSET, CAPA and QUIT; the answers to RETR are built once. Usage:

    fast_pop3_server.py PORT USER MAILDIR_FILES...

or, as a module, FastPop3Server(user, messages).start() in a process of its
own (see start_in_process)."""

import errno
import multiprocessing
import os
import selectors
import signal
import socket
import sys

GREETING = b"+OK fast POP3 server ready\r\n"


def dot_stuffed(message):
    """The wire form of `message` (bytes with CRLF lines) as a RETR answer
    body with its terminator."""
    if not message.endswith(b"\r\n"):
        message += b"\r\n"
    lines = message.split(b"\r\n")[:-1]
    return b"".join((b"." + line if line.startswith(b".") else line) + b"\r\n"
                    for line in lines) + b".\r\n"


class Mailbox:
    def __init__(self, messages):
        self.sizes = [len(m) for m in messages]
        self.retr = [b"+OK %d octets\r\n" % len(m) + dot_stuffed(m) for m in messages]
        self.uidl = [b"%d msg-%d" % (n, n) for n in range(1, len(messages) + 1)]


class Session:
    __slots__ = ("sock", "inbuf", "out", "user", "logged_in", "deleted", "closing")

    def __init__(self, sock):
        self.sock = sock
        self.inbuf = b""
        self.out = []  # memoryviews still to send, in order
        self.user = None
        self.logged_in = False
        self.deleted = set()
        self.closing = False


class FastPop3Server:
    def __init__(self, user, messages):
        self.user = user.encode()
        self.box = Mailbox(messages)

    def answer(self, s, line):
        word, _, arg = line.partition(b" ")
        word = word.upper()
        box = self.box
        if word == b"QUIT":
            s.closing = True
            return b"+OK bye\r\n"
        if word == b"CAPA":
            return b"+OK\r\nUSER\r\nUIDL\r\nTOP\r\n.\r\n"
        if word == b"NOOP":
            return b"+OK\r\n"
        if not s.logged_in:
            if word == b"USER":
                s.user = arg
                return b"+OK\r\n"
            if word == b"PASS" and s.user == self.user:
                s.logged_in = True
                return b"+OK logged in\r\n"
            return b"-ERR log in first\r\n"
        count = len(box.sizes)

        def number():
            try:
                n = int(arg)
            except ValueError:
                return None
            return n if 1 <= n <= count and n not in s.deleted else None

        if word == b"STAT":
            live = [n for n in range(1, count + 1) if n not in s.deleted]
            return b"+OK %d %d\r\n" % (len(live), sum(box.sizes[n - 1] for n in live))
        if word in (b"LIST", b"UIDL"):
            values = box.sizes if word == b"LIST" else None
            if arg:
                n = number()
                if n is None:
                    return b"-ERR no such message\r\n"
                return b"+OK " + (b"%d %d" % (n, values[n - 1]) if values else box.uidl[n - 1]) \
                    + b"\r\n"
            rows = [(b"%d %d" % (n, values[n - 1]) if values else box.uidl[n - 1]) + b"\r\n"
                    for n in range(1, count + 1) if n not in s.deleted]
            return b"+OK\r\n" + b"".join(rows) + b".\r\n"
        if word == b"RETR":
            n = number()
            return box.retr[n - 1] if n is not None else b"-ERR no such message\r\n"
        if word == b"DELE":
            n = number()
            if n is None:
                return b"-ERR no such message\r\n"
            s.deleted.add(n)
            return b"+OK deleted\r\n"
        if word == b"RSET":
            s.deleted.clear()
            return b"+OK\r\n"
        return b"-ERR unknown command\r\n"

    def serve(self, listener):
        sel = selectors.EpollSelector()
        listener.setblocking(False)
        sel.register(listener, selectors.EVENT_READ, None)
        while True:
            for key, mask in sel.select():
                if key.data is None:
                    self.accept_all(sel, listener)
                    continue
                s = key.data
                if mask & selectors.EVENT_READ and not self.read(s):
                    self.close(sel, s)
                    continue
                if not self.flush(sel, s):
                    self.close(sel, s)

    def accept_all(self, sel, listener):
        while True:
            try:
                sock, _ = listener.accept()
            except BlockingIOError:
                return
            except OSError as e:
                if e.errno in (errno.EMFILE, errno.ENFILE, errno.ECONNABORTED):
                    return
                raise
            sock.setblocking(False)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s = Session(sock)
            s.out.append(memoryview(GREETING))
            sel.register(sock, selectors.EVENT_READ, s)
            self.flush(sel, s)

    def read(self, s):
        try:
            data = s.sock.recv(65536)
        except BlockingIOError:
            return True
        except OSError:
            return False
        if not data:
            return False
        s.inbuf += data
        while not s.closing:
            end = s.inbuf.find(b"\n")
            if end < 0:
                break
            line = s.inbuf[:end].rstrip(b"\r")
            s.inbuf = s.inbuf[end + 1:]
            s.out.append(memoryview(self.answer(s, line)))
        return True

    def flush(self, sel, s):
        while s.out:
            try:
                sent = s.sock.send(s.out[0])
            except BlockingIOError:
                break
            except OSError:
                return False
            if sent == len(s.out[0]):
                s.out.pop(0)
            else:
                s.out[0] = s.out[0][sent:]
                break
        if not s.out and s.closing:
            return False
        events = selectors.EVENT_READ | (selectors.EVENT_WRITE if s.out else 0)
        if sel.get_key(s.sock).events != events:
            sel.modify(s.sock, events, s)
        return True

    @staticmethod
    def close(sel, s):
        sel.unregister(s.sock)
        s.sock.close()


def _serve_in_child(listener, user, messages):
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    FastPop3Server(user, messages).serve(listener)


def start_in_process(user, messages, port=0, backlog=8192):
    """Listens on 127.0.0.1:`port` and serves from a process of its own;
    answers (process, port). The caller terminates the process."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(backlog)
    process = multiprocessing.get_context("fork").Process(
        target=_serve_in_child, args=(listener, user, messages), daemon=True)
    process.start()
    bound = listener.getsockname()[1]
    listener.close()
    return process, bound


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    messages = []
    for path in sys.argv[3:]:
        with open(path, "rb") as f:
            messages.append(f.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(sys.argv[1])))
    listener.listen(8192)
    FastPop3Server(sys.argv[2], messages).serve(listener)


if __name__ == "__main__":
    os.environ.setdefault("PYTHONDONTWRITEBYTECODE", "1")
    main()
