"""A plain TCP relay on a free loopback port: every accepted connection is
joined to a new connection to the target, bytes are copied both ways. With
`record`, it keeps what each direction carried, per connection."""

import selectors
import socket
import threading

from .ports import free_port


class Relay:
    def __init__(self, target_port, target_host="127.0.0.1", record=False, block=256 * 1024):
        self.target = (target_host, target_port)
        self.port = free_port()
        self.record = record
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
                    if record is not None:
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
