"""A scripted POP3 server on a loopback port, for hostile-server tests.

Every connection plays the same script, a list of steps run in order:

    Send(data)                 send bytes
    Expect(prefix, reply=None) read one client line; it must start with
                               `prefix` (else the connection records a
                               mismatch and closes); then send `reply`
    Answer({prefix: reply})    answer each client line by the first prefix
                               it starts with (b"" matches any line), until
                               the client closes; a reply of None sends
                               nothing, CLOSE as a reply closes
    NeverAnswer()              read and drop whatever comes, until the client
                               closes
    SendEndlessly(chunk)       send `chunk` again and again until the client
                               closes (or `limit` bytes are sent)
    Close()                    close the connection

The server keeps a record per connection (lines received, bytes sent, how
it ended) so that tests can judge what the proxy let through. Connections
on which no line came (such as pop3guard's start-up probe) are recorded
too, with `probe` set, and left out of sessions().
"""

import socket
import threading
import time

CLOSE = object()


class Send:
    def __init__(self, data):
        self.data = data


class Expect:
    def __init__(self, prefix, reply=None):
        self.prefix = prefix
        self.reply = reply


class Answer:
    def __init__(self, answers):
        self.answers = answers


class NeverAnswer:
    pass


class SendEndlessly:
    def __init__(self, chunk, limit=16 << 30):
        self.chunk = chunk
        self.limit = limit


class Close:
    pass


class _Ended(Exception):
    pass


class Connection:
    """What one connection saw."""

    def __init__(self):
        self.lines = []       # client lines, with CR LF
        self.sent = 0         # bytes sent to the client
        self.ended = None     # "client closed", "script done", "mismatch: ..."
        self.ended_at = None  # time.monotonic()
        self.done = threading.Event()

    @property
    def probe(self):
        return not self.lines and self.ended == "client closed"


class ScriptedServer:
    def __init__(self, script, host="127.0.0.1"):
        self.script = list(script)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.connections = []
        self.changed = threading.Condition(self.lock)
        self._threads = []
        self._sockets = []
        self._stopping = False
        self._acceptor = threading.Thread(target=self._accept, daemon=True)

    def start(self):
        self._acceptor.start()
        return self

    def stop(self):
        self._stopping = True
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        with self.lock:
            sockets = list(self._sockets)
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in self._threads:
            t.join(timeout=30)
        self._acceptor.join(timeout=30)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def sessions(self):
        """The connections on which the client sent at least one line (a
        probe that connects and leaves sends none)."""
        with self.lock:
            return [c for c in self.connections if c.lines]

    def wait_for_sessions(self, count, timeout=60):
        """Waits until `count` connections have sent a line; answers them."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                found = [c for c in self.connections if c.lines]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("%d sessions did not begin" % count)
                self.changed.wait(left)

    # -- serving

    def _accept(self):
        while not self._stopping:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            record = Connection()
            with self.lock:
                self.connections.append(record)
                self._sockets.append(sock)
                self.changed.notify_all()
            t = threading.Thread(target=self._serve, args=(sock, record), daemon=True)
            self._threads.append(t)
            t.start()

    def _serve(self, sock, record):
        buffer = bytearray()

        def send(data):
            try:
                sock.sendall(data)
            except OSError:
                raise _Ended("client closed")
            record.sent += len(data)

        def read_line():
            while b"\n" not in buffer:
                try:
                    data = sock.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    raise _Ended("client closed")
                buffer.extend(data)
            end = buffer.index(b"\n") + 1
            line = bytes(buffer[:end])
            del buffer[:end]
            with self.changed:
                record.lines.append(line)
                self.changed.notify_all()
            return line

        try:
            for step in self.script:
                if isinstance(step, Send):
                    send(step.data)
                elif isinstance(step, Expect):
                    line = read_line()
                    if not line.startswith(step.prefix):
                        raise _Ended("mismatch: expected %r, got %r" % (step.prefix, line[:80]))
                    if step.reply is not None:
                        send(step.reply)
                elif isinstance(step, Answer):
                    while True:
                        line = read_line()
                        reply = None
                        for prefix, answer in step.answers.items():
                            if line.upper().startswith(prefix.upper()):
                                reply = answer
                                break
                        if reply is CLOSE:
                            raise _Ended("script done")
                        if reply is not None:
                            send(reply)
                elif isinstance(step, NeverAnswer):
                    while True:
                        read_line()
                elif isinstance(step, SendEndlessly):
                    while record.sent < step.limit:
                        send(step.chunk)
                    raise _Ended("limit sent")
                elif isinstance(step, Close):
                    raise _Ended("script done")
            raise _Ended("script done")
        except _Ended as end:
            record.ended = str(end)
        finally:
            record.ended_at = time.monotonic()
            try:
                sock.close()
            except OSError:
                pass
            with self.changed:
                record.done.set()
                self.changed.notify_all()
