"""Starts Debian's HAProxy on a free loopback port as a TCP balancer in front
of a list of servers: round robin, the PROXY protocol v2 toward each server
(its health checks too), a health check that expects a POP3 greeting, and
redispatch of a connection whose server cannot be reached. Its admin socket
tells each server's state. Everything lives in one folder, removed at
stop()."""

import csv
import io
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from .ports import free_port, wait_for_listener

HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"

_CONFIG = """\
global
  maxconn 4000
  stats socket {root}/admin.sock mode 600 level admin
  log stdout format raw local0 info

defaults
  mode tcp
  log global
  option tcplog
  timeout connect 2s
  timeout client 300s
  timeout server 300s
  timeout check 2s

frontend pop3
  bind 127.0.0.1:{port}
  default_backend guards

backend guards
  balance roundrobin
  # A server that refuses the connection (stopped) is left for another.
  retries 3
  option redispatch 1
  # Healthy is what greets like a POP3 server; the check says QUIT after it.
  # Its connection is the server's own, with a PROXY header (LOCAL).
  option tcp-check
  tcp-check expect string +OK
  tcp-check send QUIT\\r\\n
  tcp-check expect string +OK
  default-server inter {interval}ms fall 2 rise 1 send-proxy-v2 check check-send-proxy
{servers}"""


def available():
    return os.access(HAPROXY, os.X_OK)


class Haproxy:
    def __init__(self, servers, check_interval_ms=500):
        """`servers`: (name, port) pairs on 127.0.0.1."""
        self.servers = list(servers)
        self.check_interval_ms = check_interval_ms
        self.port = None
        self.root = tempfile.mkdtemp(prefix="e2e-haproxy-")
        self.config = os.path.join(self.root, "haproxy.cfg")
        self.log_path = os.path.join(self.root, "haproxy.log")
        self.process = None

    def _write_config(self):
        self.port = free_port()
        lines = "".join("  server %s 127.0.0.1:%d\n" % (name, port)
                        for name, port in self.servers)
        with open(self.config, "w") as f:
            f.write(_CONFIG.format(root=self.root, port=self.port,
                                   interval=self.check_interval_ms, servers=lines))

    def _wait_ready(self, timeout=30):
        """Until both the front end and the admin socket take connections
        from this haproxy (not from another process on a port it lost)."""
        wait_for_listener(self.port, timeout=timeout, process=self.process)
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.admin("show info")
                return
            except OSError:
                pass
            if self.process.poll() is not None:
                raise RuntimeError("haproxy exited with %d" % self.process.returncode)
            if time.monotonic() > deadline:
                raise TimeoutError("haproxy's admin socket does not answer")
            time.sleep(0.05)

    def start(self):
        """Starts haproxy; a port taken by another process between choosing
        and binding it is chosen again (other tests bind ports meanwhile)."""
        for attempt in range(3):
            self._write_config()
            check = subprocess.run([HAPROXY, "-c", "-q", "-f", self.config],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if check.returncode != 0:
                raise RuntimeError("haproxy refuses its configuration:\n" +
                                   check.stdout.decode(errors="replace"))
            with open(self.log_path, "wb") as log:
                self.process = subprocess.Popen([HAPROXY, "-db", "-f", self.config],
                                                stdin=subprocess.DEVNULL, stdout=log,
                                                stderr=subprocess.STDOUT)
            try:
                self._wait_ready()
                return self
            except Exception:
                log = self.log()
                self._halt()
                if attempt == 2 or "cannot bind" not in log:
                    self.stop()
                    raise RuntimeError("haproxy did not start:\n" + log)

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def admin(self, command):
        """One command on the admin socket; answers its reply."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(os.path.join(self.root, "admin.sock"))
            s.sendall(command.encode("ascii") + b"\n")
            reply = b""
            while True:
                data = s.recv(65536)
                if not data:
                    return reply.decode(errors="replace")
                reply += data

    def server_states(self):
        """{server name: "UP", "DOWN", ...} of the backend."""
        text = self.admin("show stat").lstrip("# ")
        states = {}
        for row in csv.DictReader(io.StringIO(text)):
            if row.get("pxname") == "guards" and row.get("svname") not in ("BACKEND", None):
                states[row["svname"]] = row["status"].split()[0]
        return states

    def wait_states(self, wanted, timeout=60):
        """Waits until every server named in `wanted` has its state there
        ({"g1": "UP", ...}); raises with the states seen when the time runs
        out."""
        deadline = time.monotonic() + timeout
        while True:
            states = self.server_states()
            if all(states.get(name) == state for name, state in wanted.items()):
                return states
            if time.monotonic() > deadline:
                raise TimeoutError("haproxy's servers are %r, not %r:\n%s"
                                   % (states, wanted, self.log()[-4000:]))
            time.sleep(0.05)

    def stop(self):
        self._halt()
        shutil.rmtree(self.root, ignore_errors=True)

    def _halt(self):
        if self.process is not None:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGTERM)
                try:
                    self.process.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
            self.process = None
