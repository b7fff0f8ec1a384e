"""Starts `pop3guard serve` on a free loopback port in front of an upstream
POP3 server, and stops it with SIGTERM (it must then exit 0)."""

import os
import signal
import subprocess
import tempfile
import time

from .ports import free_port, wait_for_listener


def binary_path():
    """The pop3guard binary named by the environment (POP3GUARD), as CTest
    passes it."""
    return os.environ.get("POP3GUARD", "")


class Pop3Guard:
    def __init__(self, upstream_port, binary=None, scanner=None, scanner_timeout=None,
                 on_scanner_error=None, trace_level=None, extra_args=(),
                 upstream_host="127.0.0.1", wrapper=()):
        """`wrapper`: a command that runs pop3guard's command line (its
        words come first)."""
        self.binary = binary or binary_path()
        self.port = free_port()
        self.args = list(wrapper) + [self.binary, "serve", "--listen", "127.0.0.1:%d" % self.port,
                     "--upstream", "%s:%d" % (upstream_host, upstream_port)]
        if scanner is not None:
            self.args += ["--scanner", scanner]
        if scanner_timeout is not None:
            self.args += ["--scanner-timeout", str(scanner_timeout)]
        if on_scanner_error is not None:
            self.args += ["--on-scanner-error", on_scanner_error]
        if trace_level is not None:
            self.args += ["--trace-level", str(trace_level)]
        self.args += list(extra_args)
        self.log_file = tempfile.NamedTemporaryFile(prefix="e2e-pop3guard-", suffix=".log",
                                                    delete=False)
        self.process = None
        self.exit_code = None

    def start(self):
        self.process = subprocess.Popen(self.args, stdin=subprocess.DEVNULL,
                                        stdout=self.log_file, stderr=self.log_file)
        try:
            wait_for_listener(self.port, timeout=30, process=self.process)
        except Exception:
            self.stop()
            raise RuntimeError("pop3guard did not start:\n" + self.log())
        return self

    @property
    def pid(self):
        return self.process.pid

    def log(self):
        try:
            with open(self.log_file.name, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_for_log(self, text, timeout=60, count=1):
        """Waits until the log holds `text` `count` times; answers the log.
        Raises when the time runs out or pop3guard exits first."""
        deadline = time.monotonic() + timeout
        while True:
            log = self.log()
            if log.count(text) >= count:
                return log
            if self.process is None or self.process.poll() is not None:
                log = self.log()
                if log.count(text) >= count:
                    return log
                raise RuntimeError("pop3guard exited before logging %r:\n%s" % (text, log))
            if time.monotonic() > deadline:
                raise TimeoutError("pop3guard did not log %r:\n%s" % (text, log))
            time.sleep(0.05)

    def wait_exit(self, timeout):
        """Waits for pop3guard to exit by itself; answers its exit code, or
        None when it still runs after `timeout` seconds."""
        try:
            self.exit_code = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        self.process = None
        return self.exit_code

    def stop(self, timeout=60):
        """SIGTERM, then waits; answers the exit code."""
        if self.process is not None:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGTERM)
                try:
                    self.process.wait(timeout=timeout)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
            self.exit_code = self.process.returncode
            self.process = None
        return self.exit_code

    def close(self):
        self.stop()
        try:
            os.unlink(self.log_file.name)
        except OSError:
            pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
