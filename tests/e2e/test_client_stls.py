"""STLS toward the client: with --client-tls-cert and --client-tls-key,
pop3guard offers STLS in CAPA, answers a client's STLS "+OK" and makes the
TLS handshake on the same connection; without them the STLS is answered
"-ERR". fetchmail with its default settings (it sends STLS whatever CAPA
says), openssl s_client -starttls pop3 and a raw client in front of a
plain Dovecot."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from e2e_base import PASSWORD, USER, E2ETestCase, require_tools
from harness import maildir
from harness.pop3client import RawPop3, expected_from_proxy, with_mime_version
from harness.tls import make_self_signed

HERE = os.path.dirname(os.path.abspath(__file__))
REFUSAL = b"-ERR STLS is not available through pop3guard"


def with_mime_version_lf(delivered):
    """A message as fetchmail delivers it (LF line ends) from the server,
    with pop3guard's MIME-Version fix-up (harness.pop3client.with_mime_version)."""
    return with_mime_version(delivered.replace(b"\n", b"\r\n")).replace(b"\r\n", b"\n")


def capability_names(body):
    return [line.split(b" ")[0].upper() for line in body.split(b"\r\n") if line]


class ClientStlsTest(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        require_tools("fetchmail", "openssl")
        cls.folder = tempfile.mkdtemp(prefix="e2e-client-stls-")
        cls.cert, cls.key = make_self_signed(cls.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)
        super().tearDownClass()

    def messages(self):
        return maildir.sample_messages() + [
            maildir.simple_message("from line", [b"From the start of a line", b"x"]),
            maildir.large_message(1024 * 1024, "1MB")]

    def stls_proxy(self):
        return self.proxy(extra_args=["--client-tls-cert", self.cert,
                                      "--client-tls-key", self.key])

    def fetchmail(self, port, options, keep):
        """One fetchmail poll of 127.0.0.1:PORT with `options` on its user
        line; answers (exit code, its output, {n: delivered bytes})."""
        work = tempfile.mkdtemp(prefix="e2e-fetchmail-")
        self.addCleanup(shutil.rmtree, work, True)
        copies = os.path.join(work, "delivered")
        mda = "%s %s %s %s" % (sys.executable, os.path.join(HERE, "mbox_mda.py"),
                               os.path.join(work, "mbox"), copies)
        rc = os.path.join(work, "fetchmailrc")
        with open(rc, "w") as f:
            # The certificate is for localhost: the poll names it, and goes
            # to 127.0.0.1 where pop3guard listens.
            f.write('poll localhost via 127.0.0.1 service %d protocol pop3 auth password '
                    'timeout 120\n'
                    '  user "%s" password "%s" is "%s" here %s fetchall %s mda "%s"\n'
                    % (port, USER, PASSWORD, os.environ.get("USER", "root"), options,
                       "keep" if keep else "", mda))
        os.chmod(rc, 0o600)
        run = subprocess.run(
            ["fetchmail", "-f", rc, "--nodetach", "--nosyslog", "--invisible", "-v",
             "--idfile", os.path.join(work, "fetchids"), "--pidfile",
             os.path.join(work, "fetchmail.pid")],
            env=dict(os.environ, HOME=work), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            timeout=300)
        delivered = {}
        if os.path.isdir(copies):
            for name in os.listdir(copies):
                with open(os.path.join(copies, name), "rb") as f:
                    delivered[int(name.split(".")[0])] = f.read()
        return run.returncode, run.stdout.decode(errors="replace"), delivered

    def test_default_fetchmail_polls_through_stls(self):
        # The references: fetchmail straight from Dovecot (which offers no
        # STLS here, so it is told not to ask), and through pop3guard in
        # plain.
        code, out, direct = self.fetchmail(self.dovecot.port, "sslproto ''", keep=True)
        self.assertEqual(code, 0, out)
        self.assertEqual(len(direct), len(self.messages()), out)
        proxy = self.stls_proxy()
        code, out, plain = self.fetchmail(proxy.port, "sslproto ''", keep=True)
        self.assertEqual(code, 0, out + proxy.log())

        code, out, got = self.fetchmail(
            proxy.port, "sslcertfile %s sslcommonname localhost" % self.cert, keep=False)
        self.assertEqual(code, 0, out + proxy.log())
        self.assertIn("POP3> STLS", out)
        for n, body in direct.items():
            self.assertEqual(got.get(n), plain.get(n), "message %d" % n)
            self.assertEqual(got.get(n), with_mime_version_lf(body), "message %d" % n)
        log = proxy.log()
        self.assertIn("the client asked for STLS, answered +OK", log)
        self.assertRegex(log, r"STLS with the client: TLSv1\.[23], cipher ")
        # The poll deleted what it delivered, through TLS.
        with self.direct_session() as c:
            self.assertTrue(c.command("STAT").startswith(b"+OK 0 0"))
            c.quit()

    def test_default_fetchmail_without_a_certificate_gets_the_refusal(self):
        proxy = self.proxy()
        code, out, got = self.fetchmail(proxy.port, "", keep=True)
        self.assertNotEqual(code, 0, out)
        self.assertIn(REFUSAL.decode(), out)
        self.assertEqual(got, {})
        self.assertIn("the client asked for STLS, answered -ERR", proxy.log())

    def test_capa_offers_stls_only_with_a_certificate_and_before_tls(self):
        for name, with_cert in (("with a certificate", True), ("without", False)):
            with self.subTest(name):
                proxy = self.stls_proxy() if with_cert else self.proxy()
                with RawPop3(proxy.port) as c:
                    self.assertTrue(c.command("CAPA").startswith(b"+OK"))
                    names = capability_names(c.read_body())
                    self.assertEqual(names.count(b"STLS"), 1 if with_cert else 0, names)
                    self.assertNotIn(b"PIPELINING", names)
                    self.assertIn(b"USER", names)
                    # After USER it is neither offered nor taken, and the
                    # session goes on in plain.
                    self.assertTrue(c.command("USER " + USER).startswith(b"+OK"))
                    self.assertTrue(c.command("STLS").startswith(b"-ERR"))
                    self.assertTrue(c.command("CAPA").startswith(b"+OK"))
                    self.assertNotIn(b"STLS", capability_names(c.read_body()))
                    self.assertTrue(c.command("PASS " + PASSWORD).startswith(b"+OK"))
                    self.assertTrue(c.command("STAT").startswith(b"+OK"))
                    c.quit()

    def test_a_client_pipelining_behind_stls_is_ended(self):
        proxy = self.stls_proxy()
        with RawPop3(proxy.port) as c:
            c.sock.sendall(b"STLS\r\nUSER %s\r\n" % USER.encode())
            c.sock.settimeout(60)
            rest = b""
            while True:
                data = c.sock.recv(4096)
                if not data:
                    break
                rest += data
            self.assertEqual(rest, b"")  # not even the +OK
        # Logged as the session ends, once its sockets are closed.
        proxy.impl.wait_for_log("the client sent commands behind its STLS, before TLS began")

    def test_openssl_starttls_retrieves_a_message(self):
        ref = self.reference(["RETR 1", "RETR 4"])
        proxy = self.stls_proxy()
        run = subprocess.run(
            ["openssl", "s_client", "-starttls", "pop3", "-connect", "127.0.0.1:%d" % proxy.port,
             "-CAfile", self.cert, "-verify_hostname", "localhost", "-verify_return_error",
             "-crlf", "-quiet", "-ign_eof"],
            input=("CAPA\nUSER %s\nPASS %s\nRETR 1\nRETR 4\nSTLS\nQUIT\n"
                   % (USER, PASSWORD)).encode(),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        out = run.stdout
        for cmd in ("RETR 1", "RETR 4"):
            status, body = ref[cmd]
            self.assertIn(b"\r\n" + expected_from_proxy(body) + b".\r\n", out, cmd)
        # Inside TLS the listing offers no STLS, and a second STLS is refused.
        capa = out.split(b"\r\n.\r\n", 1)[0]
        self.assertNotIn(b"\r\nSTLS\r\n", capa)
        self.assertIn(b"-ERR STLS is not available now\r\n", out)
        self.assertTrue(out.rstrip().endswith(b"+OK Logging out."), out[-200:])
        self.assertRegex(proxy.log(), r"STLS with the client: TLSv1\.[23]")


if __name__ == "__main__":
    unittest.main()
