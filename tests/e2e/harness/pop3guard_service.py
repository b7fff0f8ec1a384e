"""Starts `pop3guard serve --config FILE` with a configuration file written
by the test and waits until it tells it is ready the way it tells systemd
(READY=1 on $NOTIFY_SOCKET, sent once every listener is up: nothing is
connected to before, so no probe counts as a session); reloads it with
SIGHUP (waiting for the log line that says how the reload went), and stops
it with SIGTERM (it must then exit 0)."""

import os
import select
import signal
import socket
import subprocess
import tempfile
import time

from .pop3guard import binary_path

RELOADED = "reloaded "
REFUSED = "reload refused: the old settings stay"


class Pop3GuardService:
    def __init__(self, config, extra_args=(), binary=None):
        """`config`: the file's text."""
        self.binary = binary or binary_path()
        self.folder = tempfile.mkdtemp(prefix="e2e-service-")
        os.chmod(self.folder, 0o755)
        self.config_path = os.path.join(self.folder, "pop3guard.conf")
        self.write(config)
        self.args = [self.binary, "serve", "--config", self.config_path] + list(extra_args)
        self.log_path = os.path.join(self.folder, "pop3guard.log")
        self.notify_path = os.path.join(self.folder, "notify")
        self.notifications = []
        self.process = None

    def write(self, config):
        with open(self.config_path, "w") as f:
            f.write(config)

    def start(self):
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(self.notify_path)
        env = dict(os.environ, NOTIFY_SOCKET=self.notify_path)
        self.log_file = open(self.log_path, "wb")
        self.process = subprocess.Popen(self.args, stdin=subprocess.DEVNULL,
                                        stdout=self.log_file, stderr=self.log_file, env=env)
        try:
            self.wait_for_notification("READY=1")
        except Exception:
            self.stop()
            raise RuntimeError("pop3guard did not start:\n" + self.log())
        return self

    def wait_for_notification(self, state, timeout=30):
        """Waits for a notification holding `state`; answers it."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no %s within %d s" % (state, timeout))
            ready, _, _ = select.select([self.notify], [], [], min(left, 0.5))
            if ready:
                message = self.notify.recv(4096).decode()
                self.notifications.append(message)
                if state in message.split("\n"):
                    return message
            elif self.process.poll() is not None:
                raise RuntimeError("pop3guard exited with %d" % self.process.returncode)

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_for_log(self, text, count=1, timeout=60):
        """Waits until the log holds `text` `count` times; answers the log."""
        deadline = time.monotonic() + timeout
        while True:
            log = self.log()
            if log.count(text) >= count:
                return log
            if self.process.poll() is not None:
                raise RuntimeError("pop3guard exited before logging %r:\n%s" % (text, log))
            if time.monotonic() > deadline:
                raise TimeoutError("pop3guard did not log %r:\n%s" % (text, log))
            time.sleep(0.05)

    def outcomes(self):
        """The log lines that end a reload, in order."""
        return [line for line in self.log().splitlines() if RELOADED in line or REFUSED in line]

    def reload(self, config):
        """Writes `config`, sends SIGHUP and waits for the outcome; answers
        True when it was put in place, False when it was refused."""
        before = len(self.outcomes())
        self.write(config)
        self.process.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 60
        while True:
            outcomes = self.outcomes()
            if len(outcomes) > before:
                return REFUSED not in outcomes[before]
            if self.process.poll() is not None:
                raise RuntimeError("pop3guard exited during a reload:\n" + self.log())
            if time.monotonic() > deadline:
                raise TimeoutError("the reload did not end:\n" + self.log())
            time.sleep(0.05)

    def stop(self, timeout=60):
        """SIGTERM, then waits; answers the exit code."""
        code = None
        if self.process is not None:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGTERM)
                try:
                    self.process.wait(timeout=timeout)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
            code = self.process.returncode
            self.process = None
            self.log_file.close()
            self.notify.close()
        return code
