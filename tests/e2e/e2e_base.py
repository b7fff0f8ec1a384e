"""Shared set-up of the end-to-end tests: Dovecot with a user and a mailbox,
pop3guard in front of it, and the reference answers read straight from
Dovecot."""

import os
import shutil
import unittest

from harness import dovecot as dovecot_mod
from harness.dovecot import Dovecot
from harness.pop3client import RawPop3
from harness.pop3guard import Pop3Guard, binary_path
from harness.relay import Relay

USER = "alice"
PASSWORD = "s3cret-pw"


def require_tools(*tools):
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        raise unittest.SkipTest("not installed: " + ", ".join(missing))


class ProxyUnderTest:
    """pop3guard in front of `upstream_port`; with POP3GUARD=relay a plain
    TCP relay stands in, to check the harness itself against Dovecot."""

    def __init__(self, upstream_port, **options):
        if binary_path() == "relay":
            self.impl = Relay(upstream_port)
            self.is_relay = True
        else:
            self.impl = Pop3Guard(upstream_port, **options)
            self.is_relay = False

    @property
    def port(self):
        return self.impl.port

    def start(self):
        self.impl.start()
        return self

    def stop(self):
        """Stops it; answers pop3guard's exit code (0 for the relay)."""
        if self.is_relay:
            self.impl.stop()
            return 0
        return self.impl.stop()

    def log(self):
        return "" if self.is_relay else self.impl.log()

    def discard_log(self):
        if not self.is_relay:
            self.impl.close()


class E2ETestCase(unittest.TestCase):
    """Each test gets its own Dovecot (self.dovecot) with USER's mailbox
    filled from self.messages(); self.proxy(...) starts pop3guard in front
    of it, stopped again at the end of the test (which checks exit code 0)."""

    @classmethod
    def setUpClass(cls):
        if not dovecot_mod.available():
            raise unittest.SkipTest("dovecot is not installed")
        path = binary_path()
        if path == "":
            raise unittest.SkipTest("POP3GUARD names no pop3guard binary")
        if path != "relay" and not os.access(path, os.X_OK):
            raise unittest.SkipTest("pop3guard not built: " + path)

    def messages(self):
        return []

    def dovecot_options(self):
        """Keyword arguments for this test's Dovecot."""
        return {}

    def setUp(self):
        self.dovecot = Dovecot(**self.dovecot_options())
        self.dovecot.add_user(USER, PASSWORD)
        for m in self.messages():
            self.dovecot.add_message(USER, m)
        self.dovecot.start()
        self.addCleanup(self.dovecot.stop)

    def proxy(self, upstream_port=None, **options):
        proxy = ProxyUnderTest(upstream_port or self.dovecot.port, **options).start()

        def stop():
            code = proxy.stop()
            log = proxy.log()
            proxy.discard_log()
            self.assertEqual(code, 0, "pop3guard exit code; log:\n" + log)

        self.addCleanup(stop)
        return proxy

    def direct_session(self):
        client = RawPop3(self.dovecot.port)
        client.login(USER, PASSWORD)
        return client

    def proxied_session(self, proxy):
        client = RawPop3(proxy.port)
        client.login(USER, PASSWORD)
        return client

    def reference(self, commands):
        """The bodies Dovecot itself sends for multi-line commands."""
        with self.direct_session() as c:
            out = {cmd: c.multiline(cmd) for cmd in commands}
            c.quit()
        return out
