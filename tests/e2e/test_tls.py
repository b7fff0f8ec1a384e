"""TLS through pop3guard: Dovecot requires SSL (implicit TLS on one port,
STLS on the plain one) with a self-signed certificate for localhost made by
the test; pop3guard terminates TLS toward the server (and, with
--listen-tls, toward the client) and checks the server's certificate."""

import poplib
import shutil
import ssl
import subprocess
import tempfile
import unittest

from e2e_base import PASSWORD, USER, E2ETestCase, require_tools
from harness import maildir
from harness.pop3client import RawPop3
from harness.tls import make_self_signed
from test_curl import as_proxy_delivers, without_keepalive
from test_poplib import expected_lines, lines_as_received

MODES = (("implicit TLS", "--upstream-tls"), ("STLS", "--upstream-starttls"))
REMOVED = {b"STLS", b"PIPELINING"}


def capability_names(body):
    return {line.split(b" ")[0].upper() for line in body.split(b"\r\n") if line}


class TlsTest(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        require_tools("openssl", "curl")
        cls.folder = tempfile.mkdtemp(prefix="e2e-tls-")
        subprocess.run(["chmod", "755", cls.folder], check=True)
        cls.cert, cls.key = make_self_signed(cls.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)
        super().tearDownClass()

    def dovecot_options(self):
        return {"tls_cert": self.cert, "tls_key": self.key}

    def messages(self):
        return maildir.sample_messages() + [maildir.large_message(1024 * 1024, "1MB")]

    def client_context(self):
        context = ssl.create_default_context(cafile=self.cert)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        return context

    def port_for(self, flag):
        return self.dovecot.tls_port if flag == "--upstream-tls" else self.dovecot.port

    def tls_proxy(self, flag, *args, host="localhost"):
        return self.proxy(upstream_port=self.port_for(flag), upstream_host=host,
                          extra_args=[flag] + list(args))

    def curl(self, url, *extra):
        out = subprocess.run(
            ["curl", "--silent", "--show-error", "--max-time", "120", "--user",
             "%s:%s" % (USER, PASSWORD)] + list(extra) + [url],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        if out.returncode != 0:
            raise AssertionError("curl %s failed (%d): %s"
                                 % (url, out.returncode, out.stderr.decode()))
        return out.stdout

    def direct_retrievals(self):
        """poplib's lines of every message, straight from Dovecot over TLS."""
        p = poplib.POP3_SSL("localhost", self.dovecot.tls_port, timeout=60,
                            context=self.client_context())
        p.user(USER)
        p.pass_(PASSWORD)
        count = p.stat()[0]
        out = {n: p.retr(n)[1] for n in range(1, count + 1)}
        p.quit()
        return out

    def direct_curl(self):
        return {n: self.curl("pop3s://localhost:%d/%d" % (self.dovecot.tls_port, n),
                             "--cacert", self.cert)
                for n in range(1, len(self.messages()) + 1)}

    def test_poplib_retrieves_every_message(self):
        reference = self.direct_retrievals()
        self.assertEqual(len(reference), len(self.messages()))
        for name, flag in MODES:
            with self.subTest(name):
                proxy = self.tls_proxy(flag, "--ca-file", self.cert)
                p = poplib.POP3("127.0.0.1", proxy.port, timeout=60)
                self.assertTrue(p.getwelcome().startswith(b"+OK"))
                p.user(USER)
                p.pass_(PASSWORD)
                for n, lines in reference.items():
                    self.assertEqual(lines_as_received(p.retr(n)[1]), expected_lines(lines),
                                     "message %d" % n)
                self.assertTrue(p.quit().startswith(b"+OK"))
                log = proxy.log()
                self.assertIn("certificate verified for localhost", log)
                self.assertRegex(log, r"TLSv1\.[23], cipher ")

    def test_curl_retrieves_every_message(self):
        direct = self.direct_curl()
        for name, flag in MODES:
            with self.subTest(name):
                proxy = self.tls_proxy(flag, "--ca-file", self.cert)
                for n, body in direct.items():
                    got = self.curl("pop3://127.0.0.1:%d/%d" % (proxy.port, n))
                    self.assertEqual(without_keepalive(got), as_proxy_delivers(body),
                                     "message %d" % n)

    def test_certificate_not_accepted_is_refused(self):
        cases = [
            # (what, upstream host, options, the verification error logged)
            ("no trust anchor for the self-signed certificate", "localhost", [],
             "self-signed certificate"),
            ("the certificate is not for the address", "127.0.0.1",
             ["--ca-file", self.cert], "IP address mismatch"),
        ]
        for what, host, args, logged in cases:
            for name, flag in MODES:
                with self.subTest(what=what, mode=name):
                    proxy = self.tls_proxy(flag, *args, host=host)
                    client = RawPop3(proxy.port)
                    self.assertTrue(client.greeting.startswith(b"-ERR "), client.greeting)
                    client.close()
                    log = proxy.log()
                    self.assertIn("the certificate was not accepted: " + logged, log)
                    self.assertIn("verification error", log)
                    self.assertNotIn("certificate verified for", log)
                    self.assertNotIn(" connected to ", log)  # no session was opened

    def test_insecure_upstream_works_and_warns(self):
        reference = self.direct_retrievals()
        for name, flag in MODES:
            with self.subTest(name):
                proxy = self.tls_proxy(flag, "--insecure-upstream")
                p = poplib.POP3("127.0.0.1", proxy.port, timeout=60)
                p.user(USER)
                p.pass_(PASSWORD)
                self.assertEqual(lines_as_received(p.retr(1)[1]), expected_lines(reference[1]))
                p.quit()
                log = proxy.log()
                self.assertIn("warning: --insecure-upstream", log)
                warnings = [line for line in log.splitlines()
                            if "warning: client " in line and "certificate NOT verified" in line]
                # One for every upstream connection (the harness's probe of the
                # listener makes one more).
                self.assertGreaterEqual(len(warnings), 1, log)

    def test_capa_hides_stls_and_pipelining_and_stls_is_answered(self):
        with RawPop3(self.dovecot.port) as plain:
            status, offered_plain = plain.multiline("CAPA")
        with RawPop3(self.dovecot.tls_port, host="localhost", tls_context=self.client_context(),
                     server_hostname="localhost") as secured:
            status, offered_tls = secured.multiline("CAPA")
        # What Dovecot offers, so that the test shows the removal.
        self.assertIn(b"STLS", capability_names(offered_plain))
        self.assertIn(b"PIPELINING", capability_names(offered_tls))
        for name, flag in MODES:
            with self.subTest(name):
                proxy = self.tls_proxy(flag, "--ca-file", self.cert)
                client = RawPop3(proxy.port)
                status, listing = client.multiline("CAPA")
                self.assertTrue(status.startswith(b"+OK"), status)
                self.assertEqual(capability_names(listing),
                                 capability_names(offered_tls) - REMOVED)
                refusal = client.command("STLS")
                self.assertTrue(refusal.startswith(b"-ERR "), refusal)
                # The dialogue goes on: login, CAPA again, STAT.
                client.login(USER, PASSWORD)
                status, listing = client.multiline("CAPA")
                self.assertFalse(capability_names(listing) & REMOVED, listing)
                self.assertTrue(client.command("STAT").startswith(b"+OK %d " % len(self.messages())))
                client.quit()
                self.assertIn("the client asked for STLS, answered -ERR", proxy.log())

    def test_listen_tls_serves_curl(self):
        direct = self.direct_curl()
        proxy = self.tls_proxy("--upstream-tls", "--ca-file", self.cert, "--listen-tls",
                               self.cert, self.key)
        for n, body in direct.items():
            got = self.curl("pop3s://localhost:%d/%d" % (proxy.port, n), "--cacert", self.cert)
            self.assertEqual(without_keepalive(got), as_proxy_delivers(body), "message %d" % n)
        self.assertIn("TLS with the client: TLSv1.", proxy.log())


if __name__ == "__main__":
    unittest.main()
