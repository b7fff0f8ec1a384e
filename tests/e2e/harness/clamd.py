"""Starts ClamAV's clamd with a configuration and a signature database of
its own (written by the caller: no freshclam, no download) on a unix socket
in a test folder, and on a loopback TCP port beside it."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from .daemon import read_logs, wait_until_ready
from .ports import free_port

CLAMD = shutil.which("clamd") or "/usr/sbin/clamd"

_CONFIG = """\
Foreground yes
LocalSocket {root}/clamd.sock
LocalSocketMode 666
TCPSocket {port}
TCPAddr 127.0.0.1
DatabaseDirectory {root}/db
TemporaryDirectory {root}/tmp
LogFile {root}/clamd.log
PidFile {root}/clamd.pid
SelfCheck 0
{extra}
"""


def available():
    return os.path.exists(CLAMD)


def ndb_line(name, pattern):
    """A body signature (.ndb): `pattern` (bytes) anywhere in any file."""
    return "%s:0:*:%s\n" % (name, pattern.hex())


class Clamd:
    """One clamd. `signatures` maps names to byte patterns; clamd reports
    them as NAME.UNOFFICIAL. `extra` is more configuration text."""

    def __init__(self, signatures, extra=""):
        self.root = tempfile.mkdtemp(prefix="e2e-clamd-")
        os.chmod(self.root, 0o755)
        for sub in ("db", "tmp"):
            os.makedirs(os.path.join(self.root, sub))
        with open(os.path.join(self.root, "db", "pop3e2e.ndb"), "w") as f:
            for name, pattern in signatures.items():
                f.write(ndb_line(name, pattern))
        self.port = free_port()
        self.socket_path = os.path.join(self.root, "clamd.sock")
        self.conf = os.path.join(self.root, "clamd.conf")
        with open(self.conf, "w") as f:
            f.write(_CONFIG.format(root=self.root, port=self.port, extra=extra))
        self.process = None
        self.startup_seconds = None

    @property
    def unix_address(self):
        return "unix:" + self.socket_path

    @property
    def tcp_address(self):
        return "tcp:127.0.0.1:%d" % self.port

    def ping(self):
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(5)
                s.connect(self.socket_path)
                s.sendall(b"zPING\0")
                return s.recv(16) == b"PONG\0"
        except OSError:
            return False

    def start(self, timeout=120):
        started = time.monotonic()
        self.process = subprocess.Popen(
            [CLAMD, "-c", self.conf], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.root, "stderr.log"), "wb"), start_new_session=True)
        wait_until_ready(self, self.ping, started, timeout, "clamd")
        return self

    def log(self):
        return read_logs(self.root, ("stderr.log", "clamd.log"))

    def kill(self):
        """Stops clamd, keeping its folder (the socket path stays named)."""
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.process = None

    def stop(self):
        self.kill()
        shutil.rmtree(self.root, ignore_errors=True)
