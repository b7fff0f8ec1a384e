"""A client that stays idle longer than one keep-alive interval (10 s)
between commands still gets exactly the server's replies."""

import time
import unittest

from e2e_base import E2ETestCase
from harness import maildir
from harness.pop3client import expected_from_proxy

KEEPALIVE_INTERVAL_S = 10


class IdleClientTest(E2ETestCase):
    def messages(self):
        return maildir.sample_messages()

    def test_idle_between_commands(self):
        commands = ["STAT", "LIST 1", "UIDL 2"]
        with self.direct_session() as c:
            ref_single = {cmd: c.command(cmd) for cmd in commands}
            ref_retr = c.multiline("RETR 1")
            ref_list = c.multiline("LIST")
            c.quit()

        proxy = self.proxy()
        with self.proxied_session(proxy) as c:
            self.assertEqual(c.command("STAT"), ref_single["STAT"])
            # The idle time is what this test is about, not a wait for an event.
            time.sleep(KEEPALIVE_INTERVAL_S + 1.5)
            for cmd in commands:
                self.assertEqual(c.command(cmd), ref_single[cmd], cmd)
            status, body = c.multiline("RETR 1")
            self.assertEqual(status, ref_retr[0])
            self.assertEqual(body, expected_from_proxy(ref_retr[1]))
            time.sleep(KEEPALIVE_INTERVAL_S + 1.5)
            status, body = c.multiline("LIST")
            self.assertEqual(status, ref_list[0])
            self.assertEqual(body, expected_from_proxy(ref_list[1]))
            self.assertEqual(c.command("NOOP"), b"+OK\r\n")
            self.assertTrue(c.quit().startswith(b"+OK Logging out"))


if __name__ == "__main__":
    unittest.main()
