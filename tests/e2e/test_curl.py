"""curl through pop3guard in front of Dovecot: it logs in with AUTH PLAIN
(the server offers it), lists and retrieves."""

import subprocess
import unittest

from e2e_base import PASSWORD, USER, E2ETestCase, require_tools
from harness import maildir
from harness.pop3client import KEEPALIVE_LINE, expected_from_proxy, stuff, unstuff
from harness.relay import Relay


def curl(port, path=""):
    out = subprocess.run(
        ["curl", "--silent", "--show-error", "--max-time", "120", "--user",
         "%s:%s" % (USER, PASSWORD), "pop3://127.0.0.1:%d/%s" % (port, path)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if out.returncode != 0:
        raise AssertionError("curl failed (%d): %s" % (out.returncode, out.stderr.decode()))
    return out.stdout


def as_proxy_delivers(direct):
    """What curl must print through the proxy for what it printed straight
    from the server (curl prints the body with the dots unstuffed)."""
    return unstuff(expected_from_proxy(stuff(direct)))


def without_keepalive(data):
    while data.startswith(KEEPALIVE_LINE):
        data = data[len(KEEPALIVE_LINE):]
    return data


class CurlTest(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        require_tools("curl")

    def messages(self):
        return maildir.sample_messages() + [maildir.large_message(2 * 1024 * 1024, "2MB")]

    def test_list_and_retrieve(self):
        direct_list = curl(self.dovecot.port)
        direct = {n: curl(self.dovecot.port, str(n)) for n in range(1, 5)}

        # A recording relay between pop3guard and Dovecot shows the login.
        recorder = Relay(self.dovecot.port, record=True).start()
        self.addCleanup(recorder.stop)
        proxy = self.proxy(upstream_port=recorder.port)

        listing = without_keepalive(curl(proxy.port))
        self.assertEqual(listing, as_proxy_delivers(direct_list))
        self.assertEqual(len(listing.splitlines()), 4)
        for n, body in direct.items():
            self.assertEqual(without_keepalive(curl(proxy.port, str(n))),
                             as_proxy_delivers(body), "message %d" % n)

        with recorder.lock:
            # pop3guard's start-up probe of the upstream sends nothing.
            sent = [bytes(c["up"]) for c in recorder.connections if c["up"]]
        self.assertTrue(sent)
        for upstream in sent:
            self.assertIn(b"AUTH PLAIN", upstream)
            self.assertNotIn(b"USER ", upstream)


if __name__ == "__main__":
    unittest.main()
