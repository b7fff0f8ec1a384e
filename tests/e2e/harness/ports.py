"""Free loopback ports and waiting for a listener."""

import socket
import time


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_listener(port, timeout=30.0, process=None, host="127.0.0.1"):
    """Waits until a connection to the port succeeds. Raises when the time
    runs out or when `process` (a Popen) has exited meanwhile."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.create_connection((host, port), timeout=1.0):
                return
        except OSError:
            pass
        if process is not None and process.poll() is not None:
            raise RuntimeError("process exited with code %d before listening on %d"
                               % (process.returncode, port))
        if time.monotonic() > deadline:
            raise TimeoutError("nothing listens on %s:%d" % (host, port))
        time.sleep(0.05)
