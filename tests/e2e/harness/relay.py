"""A plain TCP relay on a free loopback port: every accepted connection is
joined to a new connection to the target, bytes are copied both ways. With
`record`, it keeps what each direction carried, per connection; the
directions kept are `record_directions` ("up" toward the target, "down"
back)."""

import selectors
import socket
import threading

from .ports import free_port


class Relay:
    def __init__(self, target_port, target_host="127.0.0.1", record=False, block=256 * 1024,
                 record_directions=("up", "down")):
        self.target = (target_host, target_port)
        self.port = free_port()
        self.record = record
        self.record_directions = frozenset(record_directions)
        self.block = block
        self.lock = threading.Lock()
        self.connections = []  # [{"up": bytearray, "down": bytearray}] when recording
        self._listener = None
        self._thread = None
        self._stopping = False
        self._workers = []

    def start(self):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", self.port))
        self._listener.listen(512)
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()
        return self

    def _accept_loop(self):
        while not self._stopping:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(self.target, timeout=30)
                server.settimeout(None)
            except OSError:
                client.close()
                continue
            record = None
            if self.record:
                record = {"up": bytearray(), "down": bytearray()}
                with self.lock:
                    self.connections.append(record)
            worker = threading.Thread(target=self._pump, args=(client, server, record),
                                      daemon=True)
            worker.start()
            with self.lock:
                self._workers.append(worker)

    def _pump(self, client, server, record):
        # One thread per connection, both directions through one selector.
        sel = selectors.DefaultSelector()
        sel.register(client, selectors.EVENT_READ, (server, "up"))
        sel.register(server, selectors.EVENT_READ, (client, "down"))
        open_sides = 2
        try:
            while open_sides > 0:
                for key, _ in sel.select():
                    source = key.fileobj
                    sink, direction = key.data
                    try:
                        data = source.recv(self.block)
                    except OSError:
                        data = b""
                    if not data:
                        sel.unregister(source)
                        open_sides -= 1
                        try:
                            sink.shutdown(socket.SHUT_WR)
                        except OSError:
                            pass
                        continue
                    if record is not None and direction in self.record_directions:
                        record[direction] += data
                    sink.sendall(data)
        except OSError:
            pass
        finally:
            sel.close()
            client.close()
            server.close()

    def stop(self):
        self._stopping = True
        if self._listener is not None:
            try:
                self._listener.shutdown(socket.SHUT_RDWR)  # wakes accept()
            except OSError:
                pass
            self._listener.close()
        if self._thread is not None:
            self._thread.join(timeout=5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class SocatRelay:
    """The same plain relay done by socat (one process per connection), when
    it is installed: a baseline that costs no Python time."""

    def __init__(self, target_port, target_host="127.0.0.1"):
        import shutil
        self.binary = shutil.which("socat")
        self.target = (target_host, target_port)
        self.port = free_port()
        self.process = None

    @staticmethod
    def available():
        import shutil
        return shutil.which("socat") is not None

    def start(self):
        import subprocess
        from .ports import wait_for_listener
        self.process = subprocess.Popen(
            [self.binary, "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork,backlog=512" % self.port,
             "TCP:%s:%d" % self.target], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        wait_for_listener(self.port, timeout=30, process=self.process)
        return self

    def stop(self):
        import os
        import signal
        if self.process is not None:
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            self.process.wait(timeout=30)
            self.process = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def plain_relay(target_port):
    """socat when installed, else the Python relay."""
    return SocatRelay(target_port) if SocatRelay.available() else Relay(target_port)
