"""Starts SpamAssassin's spamd with its shipped rules (no sa-update, local
tests only, no Bayes) on a unix socket in a test folder and a loopback TCP
port beside it. As root, spamd's children run as "nobody"."""

import glob
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from .daemon import wait_until_ready
from .ports import free_port

SPAMD = shutil.which("spamd") or "/usr/sbin/spamd"

_LOCAL_CF = """\
use_bayes 0
bayes_auto_learn 0
"""


def available():
    return os.path.exists(SPAMD) and os.path.isdir("/usr/share/spamassassin")


def gtube():
    """SpamAssassin's test string for spam, put together from pieces so
    that no file of this project holds it whole."""
    return "".join(["XJS*C4JDBQADN1.NSBN3*2IDNEN*", "GTUBE-STANDARD-",
                    "ANTI-UBE-TEST-EMAIL*C.34X"]).encode("ascii")


class Spamd:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="e2e-spamd-")
        os.chmod(self.root, 0o755)
        self.site = os.path.join(self.root, "site")
        os.makedirs(self.site)
        # The site folder replaces /etc/spamassassin: the plug-in loaders
        # (*.pre) come along, the local settings are the test's.
        for pre in glob.glob("/etc/spamassassin/*.pre"):
            shutil.copy(pre, self.site)
        with open(os.path.join(self.site, "local.cf"), "w") as f:
            f.write(_LOCAL_CF)
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        os.chmod(self.home, 0o777)
        self.port = free_port()
        self.socket_path = os.path.join(self.root, "spamd.sock")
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
                s.sendall(b"PING SPAMC/1.5\r\n\r\n")
                return b" 0 PONG" in s.recv(64)
        except OSError:
            return False

    def start(self, timeout=180):
        args = [SPAMD, "--local", "--nouser-config", "--socketpath=" + self.socket_path,
                "--socketmode=0666", "--listen=127.0.0.1:%d" % self.port,
                "--max-children=2", "--min-children=1", "--syslog=stderr",
                "--pidfile=" + os.path.join(self.root, "spamd.pid"),
                "--siteconfigpath=" + self.site, "--helper-home-dir=" + self.home]
        if os.geteuid() == 0:
            args += ["--username=nobody"]
        started = time.monotonic()
        self.process = subprocess.Popen(
            args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.root, "stderr.log"), "wb"), start_new_session=True)
        wait_until_ready(self, self.ping, started, timeout, "spamd")
        return self

    def log(self):
        try:
            with open(os.path.join(self.root, "stderr.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def kill(self):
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
