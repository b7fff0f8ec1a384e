"""Starts Debian's c-icap in the foreground on a loopback port, with a
configuration of its own in a test folder: its virus_scan service reaches
the tests' clamd through clamd_mod (so clamd must answer PING first, or
virus_scan loads without an engine)."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from .daemon import read_logs, wait_until_ready
from .ports import free_port

CICAP = shutil.which("c-icap") or "/usr/bin/c-icap"
MODULES = "/usr/lib/x86_64-linux-gnu/c_icap"

_CONFIG = """\
PidFile {root}/c-icap.pid
CommandsSocket {root}/c-icap.ctl
Port 127.0.0.1:{port}
TmpDir {root}/tmp
Timeout 60
KeepAliveTimeout 60
MaxKeepAliveRequests 0
StartServers 1
MaxServers 2
MinSpareThreads 2
MaxSpareThreads 20
ThreadsPerChild 20
MaxRequestsPerChild 0
ModulesDir {modules}
ServicesDir {modules}
TemplateDir /usr/share/c_icap/templates/
TemplateDefaultLanguage en
ServerLog {root}/server.log
AccessLog {root}/access.log
DebugLevel 1
Module common clamd_mod.so
clamd_mod.ClamdSocket {clamd_socket}
Service virus_scan virus_scan.so
virus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE GIF JPEG MSOFFICE
virus_scan.SendPercentData 0
virus_scan.Allow204Responces on
virus_scan.PassOnError off
virus_scan.MaxObjectSize 100M
virus_scan.DefaultEngine clamd
"""


def available():
    return os.path.exists(CICAP) and os.path.exists(os.path.join(MODULES, "virus_scan.so")) \
        and os.path.exists(os.path.join(MODULES, "clamd_mod.so"))


class CIcap:
    """One c-icap in front of the clamd at `clamd_socket` (a path)."""

    def __init__(self, clamd_socket):
        self.root = tempfile.mkdtemp(prefix="e2e-cicap-")
        os.makedirs(os.path.join(self.root, "tmp"))
        self.port = free_port()
        self.conf = os.path.join(self.root, "c-icap.conf")
        with open(self.conf, "w") as f:
            f.write(_CONFIG.format(root=self.root, port=self.port, modules=MODULES,
                                   clamd_socket=clamd_socket))
        self.process = None
        self.startup_seconds = None

    def url(self, service="virus_scan"):
        return "icap://127.0.0.1:%d/%s" % (self.port, service)

    def options(self):
        """The OPTIONS answer of virus_scan, or b"" while it does not come."""
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                s.sendall(b"OPTIONS %s ICAP/1.0\r\nHost: 127.0.0.1:%d\r\n"
                          b"Encapsulated: null-body=0\r\n\r\n"
                          % (self.url().encode(), self.port))
                reply = b""
                while b"\r\n\r\n" not in reply:
                    data = s.recv(4096)
                    if not data:
                        break
                    reply += data
                return reply
        except OSError:
            return b""

    def start(self, timeout=60):
        started = time.monotonic()
        self.process = subprocess.Popen(
            [CICAP, "-N", "-f", self.conf], stdin=subprocess.DEVNULL,
            stdout=open(os.path.join(self.root, "stdout.log"), "wb"),
            stderr=subprocess.STDOUT, start_new_session=True)
        wait_until_ready(self, lambda: b"RESPMOD" in self.options(), started, timeout, "c-icap")
        return self

    def log(self):
        return read_logs(self.root, ("stdout.log", "server.log"))

    def signal(self, number):
        """Sends `number` to c-icap's processes (its own process group)."""
        if self.process is not None and self.process.poll() is None:
            os.killpg(self.process.pid, number)

    def unread_request_bytes(self):
        """Bytes that came in on c-icap's connections and it has not read,
        from /proc/net/tcp (its side of each connection to its port)."""
        total = 0
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                local_port = int(fields[1].split(":")[1], 16)
                state = fields[3]
                rx_queue = int(fields[4].split(":")[1], 16)
                if local_port == self.port and state == "01":
                    total += rx_queue
        return total

    def kill(self):
        if self.process is not None:
            if self.process.poll() is None:
                os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self.process = None

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        self.kill()
        shutil.rmtree(self.root, ignore_errors=True)
