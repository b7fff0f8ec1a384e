"""`pop3guard intercept` as a gateway, in network namespaces the test makes:
a client, a gateway whose nftables rules redirect TCP ports 110, 995 and
2110 to pop3guard on port 1110, and a server running Dovecot on port 110
(and 995) at its own address. The clients (poplib, curl, fetchmail, raw
sockets) connect to the server's address as if nothing stood between them;
detection decides what is POP3.

Needs root to make the namespaces; without it (or without ip and nft) every
test is skipped with the reason."""

import os
import poplib
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

from e2e_base import PASSWORD, USER
from harness import dovecot as dovecot_mod
from harness import maildir, netns
from harness.dovecot import Dovecot
from harness.netns import Topology
from harness.pop3client import KEEPALIVE_LINE, expected_from_proxy, stuff, unstuff
from harness.pop3guard import Pop3Guard, binary_path
from harness.tls import make_self_signed
from test_poplib import expected_lines, lines_as_received

HERE = os.path.dirname(os.path.abspath(__file__))
LISTEN_PORT = 1110
REDIRECTED = "{ 110, 995, 2110 }"

RULES = """\
table ip p3g_nat {
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    tcp dport %(ports)s redirect to :%(listen)d
  }
}
table ip6 p3g_nat {
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    tcp dport %(ports)s redirect to :%(listen)d
  }
}
""" % {"ports": REDIRECTED, "listen": LISTEN_PORT}

# Also redirects the gateway's own connections to port 110: pop3guard's
# connection to the server then comes back to it.
LOOP_RULES = """\
table ip p3g_loop {
  chain output {
    type nat hook output priority -100; policy accept;
    tcp dport 110 redirect to :%d
  }
}
""" % LISTEN_PORT

NOT_POP3_REPLY = b"-ERR pop3guard: the server does not speak POP3\r\n"
NOT_REDIRECTED_REPLY = b"-ERR pop3guard takes only connections the firewall redirected to it\r\n"


def infected_message():
    return maildir.simple_message("infected", [maildir.antivirus_test_string()])


def mailbox():
    return maildir.sample_messages() + [infected_message(),
                                        maildir.large_message(1024 * 1024, "1MB")]


class NsPOP3(poplib.POP3):
    """poplib's client, its socket made inside a network namespace."""

    def __init__(self, topology, ns, host, port, timeout=60):
        self._topology, self._ns = topology, ns
        super().__init__(host, port, timeout=timeout)

    def _create_socket(self, timeout):
        return self._topology.connect(self._ns, self.host, self.port, timeout)


def read_to_end(sock):
    """Everything until the peer ends its stream."""
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def read_line(sock, pending):
    """One line from `sock` (`pending` is a bytearray of what was read past
    earlier lines): bytes through LF, or what came before the end."""
    while b"\n" not in pending:
        chunk = sock.recv(65536)
        if not chunk:
            line = bytes(pending)
            pending.clear()
            return line
        pending += chunk
    end = pending.index(b"\n") + 1
    line = bytes(pending[:end])
    del pending[:end]
    return line


class InterceptGuard(Pop3Guard):
    """`pop3guard intercept` in the gateway's namespace; ready once it logs
    that it listens."""

    def __init__(self, topology, listen, extra_args=()):
        super().__init__(0)
        self.args = topology.command(topology.gateway, [
            self.binary, "intercept", "--listen", listen] + list(extra_args))

    def start(self):
        self.process = subprocess.Popen(self.args, stdin=subprocess.DEVNULL,
                                        stdout=self.log_file, stderr=self.log_file)
        self.wait_for_log("listening on ", timeout=30)
        return self


class OneShotServer:
    """A server in the server's namespace that takes one connection, reads
    the client's request (through its blank line, or to its end), answers
    `response` when there was a request, and closes."""

    def __init__(self, topology, host, port, response):
        self.sock = topology.listen(topology.server, host, port)
        self.response = response
        self.request = None
        self.peer = None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.sock.settimeout(60)
        try:
            conn, self.peer = self.sock.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(60)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            self.request = data
            if data:
                conn.sendall(self.response)

    def join(self):
        self.thread.join(90)
        self.sock.close()
        return self.request


class InterceptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = netns.unavailable()
        if reason is not None:
            raise unittest.SkipTest(reason)
        if not dovecot_mod.available():
            raise unittest.SkipTest("dovecot is not installed")
        path = binary_path()
        if path in ("", "relay") or not os.access(path, os.X_OK):
            raise unittest.SkipTest("POP3GUARD names no pop3guard binary: %r" % path)
        cls.net = Topology().create()
        try:
            cls.net.nft(RULES)
            cls.folder = tempfile.mkdtemp(prefix="e2e-intercept-")
            os.chmod(cls.folder, 0o755)
            cls.cert, cls.key = make_self_signed(
                cls.folder, subject_alt_name="IP:%s,IP:%s" % (Topology.SERVER4, Topology.SERVER6))
        except Exception:
            cls.net.destroy()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.net.destroy()
        shutil.rmtree(cls.folder, ignore_errors=True)

    # Peers.

    def start_dovecot(self, tls=False, messages=None):
        net = self.net
        options = {"tls_cert": self.cert, "tls_key": self.key, "tls_port": 995} if tls else {}
        server = Dovecot(address="%s, %s" % (net.SERVER4, net.SERVER6), port=110,
                         wrapper=net.command(net.server, []),
                         wait_for=lambda port, timeout, process: net.wait_for_listener(
                             net.server, net.SERVER4, port, timeout, process),
                         **options)
        server.add_user(USER, PASSWORD)
        for m in (mailbox() if messages is None else messages):
            server.add_message(USER, m)
        server.start()
        self.addCleanup(server.stop)
        return server

    def start_guard(self, *args, listen="[::]:%d" % LISTEN_PORT):
        guard = InterceptGuard(self.net, listen, args).start()

        def stop():
            code = guard.stop()
            log = guard.log()
            guard.close()
            self.assertEqual(code, 0, "pop3guard exit code; log:\n" + log)

        self.addCleanup(stop)
        return guard

    def reference(self):
        """Every message as poplib gets it straight from Dovecot (from inside
        the server's namespace, where nothing is redirected)."""
        p = NsPOP3(self.net, self.net.server, self.net.SERVER4, 110)
        p.user(USER)
        p.pass_(PASSWORD)
        count = p.stat()[0]
        out = {n: p.retr(n)[1] for n in range(1, count + 1)}
        p.quit()
        return out

    def reference_plain(self):
        """Every message as Dovecot sends it, unstuffed, with CR LF."""
        return {n: b"".join(line + b"\r\n" for line in lines)
                for n, lines in self.reference().items()}

    def assert_checked(self, got, ref):
        """`got` (poplib's lines of every message through pop3guard) is the
        reference, but for the infected message (4), replaced by a notice."""
        self.assertEqual(sorted(got), sorted(ref))
        for n, lines in ref.items():
            received = lines_as_received(got[n])
            if n == 4:
                self.assertIn(b"X-Mail-Checker: infected", received)
                self.assertNotIn(maildir.antivirus_test_string(), b"\r\n".join(received))
                self.assertIn(b"Subject: infected", received)
            else:
                self.assertEqual(received, expected_lines(lines), "message %d" % n)

    def assert_server_saw_gateway(self, server, address):
        """Every login but the test's own from inside the server's namespace
        (the reference) came from the gateway's `address`, never from the
        client's."""
        own = ("rip=%s," % self.net.SERVER4, "rip=%s," % self.net.SERVER6)
        logins = [line for line in server.log().splitlines()
                  if "Login: user=<%s>" % USER in line and not any(o in line for o in own)]
        self.assertTrue(logins, server.log())
        for line in logins:
            self.assertIn("rip=%s," % address, line)

    def poplib_fetch(self, host):
        p = NsPOP3(self.net, self.net.client, host, 110)
        self.assertTrue(p.getwelcome().startswith(b"+OK"))
        p.user(USER)
        p.pass_(PASSWORD)
        count = p.stat()[0]
        got = {n: p.retr(n)[1] for n in range(1, count + 1)}
        self.assertTrue(p.quit().startswith(b"+OK"))
        return got

    # poplib, curl and fetchmail, as if nothing were between them.

    def test_poplib_close_mode(self):
        server = self.start_dovecot()
        ref = self.reference()
        guard = self.start_guard(listen="0.0.0.0:%d" % LISTEN_PORT)
        self.assert_checked(self.poplib_fetch(self.net.SERVER4), ref)
        self.assert_server_saw_gateway(server, self.net.GATEWAY_SERVER4)
        log = guard.wait_for_log("connected to %s:110" % self.net.SERVER4)
        self.assertIn("client %s:" % self.net.CLIENT4, log)
        self.assertIn("infected (antivirus test string), replaced by a notice", log)

    def test_poplib_relay_mode(self):
        server = self.start_dovecot()
        ref = self.reference()
        guard = self.start_guard("--unrecognised", "relay")
        self.assert_checked(self.poplib_fetch(self.net.SERVER4), ref)
        self.assert_server_saw_gateway(server, self.net.GATEWAY_SERVER4)
        guard.wait_for_log(": claimed by a protocol handler")

    def test_poplib_ipv6(self):
        server = self.start_dovecot()
        ref = self.reference()
        guard = self.start_guard()
        self.assert_checked(self.poplib_fetch(self.net.SERVER6), ref)
        self.assert_server_saw_gateway(server, self.net.GATEWAY_SERVER6)
        guard.wait_for_log("connected to [%s]:110" % self.net.SERVER6)

    def test_curl(self):
        self.start_dovecot()
        plain = self.reference_plain()
        self.start_guard()
        for n, message in plain.items():
            out = self.net.run(self.net.client, [
                "curl", "--silent", "--show-error", "--max-time", "120", "--user",
                "%s:%s" % (USER, PASSWORD), "pop3://%s/%d" % (self.net.SERVER4, n)])
            got = out.stdout
            while got.startswith(KEEPALIVE_LINE):
                got = got[len(KEEPALIVE_LINE):]
            if n == 4:
                self.assertNotIn(maildir.antivirus_test_string(), got)
                self.assertIn(b"X-Mail-Checker: infected", got)
            else:
                # curl prints the body unstuffed.
                self.assertEqual(got, unstuff(expected_from_proxy(stuff(message))),
                                 "message %d" % n)

    def test_fetchmail(self):
        server = self.start_dovecot()
        plain = self.reference_plain()
        self.start_guard()
        work = tempfile.mkdtemp(prefix="e2e-intercept-fetchmail-")
        self.addCleanup(shutil.rmtree, work, True)
        mbox_path = os.path.join(work, "mbox")
        copies = os.path.join(work, "delivered")
        mda = "%s %s %s %s" % (sys.executable, os.path.join(HERE, "mbox_mda.py"), mbox_path,
                               copies)
        rc = os.path.join(work, "fetchmailrc")
        with open(rc, "w") as f:
            f.write('poll %s service 110 protocol pop3 auth password timeout 120\n'
                    '  user "%s" password "%s" is "%s" here sslproto "" mda "%s"\n'
                    % (self.net.SERVER4, USER, PASSWORD, os.environ.get("USER", "root"), mda))
        os.chmod(rc, 0o600)
        run = self.net.run(self.net.client, [
            "env", "HOME=" + work, "fetchmail", "-f", rc, "--nodetach", "--nosyslog",
            "--invisible", "-v", "--idfile", os.path.join(work, "fetchids"), "--pidfile",
            os.path.join(work, "fetchmail.pid")], check=False, timeout=300,
            stderr=subprocess.STDOUT)
        self.assertEqual(run.returncode, 0, run.stdout.decode(errors="replace"))
        for n, message in plain.items():
            with open(os.path.join(copies, "%d.eml" % n), "rb") as f:
                got = f.read()
            while got.startswith(KEEPALIVE_LINE.replace(b"\r\n", b"\n")):
                got = got[len(KEEPALIVE_LINE) - 1:]
            if n == 4:
                self.assertNotIn(maildir.antivirus_test_string(), got)
                self.assertIn(b"X-Mail-Checker: infected", got)
            else:
                self.assertEqual(
                    got, unstuff(expected_from_proxy(stuff(message))).replace(b"\r\n", b"\n"),
                    "message %d" % n)
        # The poll deleted what it got on the server.
        p = NsPOP3(self.net, self.net.server, self.net.SERVER4, 110)
        p.user(USER)
        p.pass_(PASSWORD)
        self.assertEqual(p.stat(), (0, 0))
        p.quit()
        self.assert_server_saw_gateway(server, self.net.GATEWAY_SERVER4)

    # Detection decides.

    def http_response(self):
        body = maildir.antivirus_test_string() + b"\r\n" + b"".join(
            b"line %06d +OK RETR 1 .\r\n" % i for i in range(20000))
        return (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                b"Connection: close\r\n\r\n" % len(body)) + body

    def test_http_relay_mode_passes_byte_for_byte_and_is_never_claimed(self):
        guard = self.start_guard("--unrecognised", "relay")
        response = self.http_response()
        request = (b"GET /file HTTP/1.1\r\nHost: %s:110\r\nUser-Agent: raw\r\n"
                   b"Accept: */*\r\n\r\n" % self.net.SERVER4.encode())
        # A raw exchange: both directions compared byte for byte.
        server = OneShotServer(self.net, self.net.SERVER4, 110, response)
        sock = self.net.connect(self.net.client, self.net.SERVER4, 110)
        sock.sendall(request)
        got = read_to_end(sock)
        sock.close()
        self.assertEqual(server.join(), request)
        self.assertTrue(got == response, "%d bytes instead of %d" % (len(got), len(response)))
        self.assertEqual(server.peer[0], self.net.GATEWAY_SERVER4)
        # curl, a real HTTP client.
        server = OneShotServer(self.net, self.net.SERVER4, 110, response)
        out = self.net.run(self.net.client, [
            "curl", "--silent", "--show-error", "--max-time", "60", "--include", "--http1.1",
            "http://%s:110/file" % self.net.SERVER4])
        self.assertTrue(server.join().startswith(b"GET /file HTTP/1.1\r\n"))
        self.assertTrue(out.stdout == response, "%d bytes" % len(out.stdout))
        log = guard.wait_for_log("never claimed by a protocol handler, relayed as it came",
                                 count=2)
        self.assertNotIn(": claimed by a protocol handler", log)
        self.assertNotIn("check:", log)

    def test_http_close_mode_is_refused(self):
        guard = self.start_guard()
        server = OneShotServer(self.net, self.net.SERVER4, 110, self.http_response())
        out = self.net.run(self.net.client, [
            "curl", "--silent", "--show-error", "--max-time", "60", "--http1.1",
            "http://%s:110/file" % self.net.SERVER4], check=False)
        self.assertNotEqual(out.returncode, 0)
        self.assertEqual(out.stdout, b"")
        # The server had its connection, and nothing of the client's.
        self.assertEqual(server.join(), b"")
        log = guard.wait_for_log("no POP3 client (--unrecognised close)")
        self.assertNotIn("session ", log)

    def test_close_mode_refuses_a_server_that_is_no_pop3_server(self):
        guard = self.start_guard()
        banner = b"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"
        server = self.net.listen(self.net.server, self.net.SERVER4, 110)
        server.settimeout(60)
        self.addCleanup(server.close)

        def greet():
            conn, _ = server.accept()
            with conn:
                conn.sendall(banner)
                conn.settimeout(60)
                read_to_end(conn)

        thread = threading.Thread(target=greet, daemon=True)
        thread.start()
        sock = self.net.connect(self.net.client, self.net.SERVER4, 110)
        self.assertEqual(read_to_end(sock), NOT_POP3_REPLY)
        sock.close()
        thread.join(60)
        guard.wait_for_log("the server's first bytes are no POP3 status line")

    def test_user_and_pass_in_one_write_relay_mode(self):
        self.start_dovecot()
        guard = self.start_guard("--unrecognised", "relay")
        sock = self.net.connect(self.net.client, self.net.SERVER4, 110)
        pending = bytearray()
        self.assertTrue(read_line(sock, pending).startswith(b"+OK"))
        sock.sendall(b"USER %s\r\nPASS %s\r\n" % (USER.encode(), PASSWORD.encode()))
        self.assertTrue(read_line(sock, pending).startswith(b"+OK"))
        self.assertTrue(read_line(sock, pending).startswith(b"+OK"))
        sock.sendall(b"RETR 4\r\n")
        self.assertTrue(read_line(sock, pending).startswith(b"+OK"))
        body = b""
        while not body.endswith(b"\r\n.\r\n"):
            line = read_line(sock, pending)
            self.assertTrue(line, "the connection ended inside the message")
            body += line
        self.assertNotIn(maildir.antivirus_test_string(), body)
        self.assertIn(b"X-Mail-Checker: infected", body)
        sock.sendall(b"QUIT\r\n")
        self.assertTrue(read_line(sock, pending).startswith(b"+OK"))
        sock.close()
        guard.wait_for_log(": claimed by a protocol handler")

    # What is refused.

    def test_loops_are_refused(self):
        self.start_dovecot()
        guard = self.start_guard()
        # Straight to the listener: no redirection, its own address.
        sock = self.net.connect(self.net.client, self.net.GATEWAY_CLIENT4, LISTEN_PORT)
        self.assertEqual(read_to_end(sock), NOT_REDIRECTED_REPLY)
        sock.close()
        guard.wait_for_log("is pop3guard's own listener (a loop)")

        # A rule that also redirects the gateway's own connections sends
        # pop3guard's connection to the server back to it: refused once, and
        # the client is told its server does not speak POP3.
        self.net.nft(LOOP_RULES)
        try:
            sock = self.net.connect(self.net.client, self.net.SERVER4, 110)
            self.assertEqual(read_to_end(sock), NOT_POP3_REPLY)
            sock.close()
        finally:
            self.net.run(self.net.gateway, ["nft", "delete", "table", "ip", "p3g_loop"])
        log = guard.wait_for_log("redirected back to it (a loop")
        self.assertEqual(log.count("redirected back to it"), 1, log)
        # Nothing was cascaded: two sessions were never opened.
        self.assertNotIn("session ", log)

    def test_ports_not_served_are_refused(self):
        self.start_dovecot()
        guard = self.start_guard("--ports", "110")
        sock = self.net.connect(self.net.client, self.net.SERVER4, 2110)
        self.assertEqual(read_to_end(sock), b"")
        sock.close()
        guard.wait_for_log("original destination %s:2110: port 2110 is not served (--ports)"
                           % self.net.SERVER4)
        # Port 110 still is.
        self.assertTrue(self.poplib_fetch(self.net.SERVER4))

    def curl_pop3s(self, n):
        return self.net.run(self.net.client, [
            "curl", "--silent", "--show-error", "--max-time", "60", "--cacert", self.cert,
            "--user", "%s:%s" % (USER, PASSWORD), "pop3s://%s/%d" % (self.net.SERVER4, n)],
            check=False)

    def test_implicit_tls_is_refused_by_default(self):
        self.start_dovecot(tls=True)
        guard = self.start_guard()
        out = self.curl_pop3s(4)
        self.assertNotEqual(out.returncode, 0)
        self.assertEqual(out.stdout, b"")
        guard.wait_for_log("POP3 over implicit TLS, which pop3guard cannot read (--tls-ports "
                           "refuse)")

    def test_implicit_tls_is_relayed_unread_when_asked(self):
        self.start_dovecot(tls=True)
        guard = self.start_guard("--tls-ports", "relay")
        out = self.curl_pop3s(4)
        self.assertEqual(out.returncode, 0, out.stderr.decode(errors="replace"))
        # Untouched and unchecked: the infected message as the server has it.
        self.assertEqual(out.stdout, infected_message())
        log = guard.wait_for_log("relay to %s:995 ended" % self.net.SERVER4)
        self.assertIn("unread: implicit TLS, which pop3guard cannot check (--tls-ports relay)",
                      log)
        self.assertNotIn("check:", log)

    def test_stls_toward_the_original_destination(self):
        server = self.start_dovecot(tls=True)
        ref_guard = self.start_guard("--upstream-starttls", "--ca-file", self.cert)
        got = self.poplib_fetch(self.net.SERVER4)
        self.assertEqual(len(got), 5)
        self.assertNotIn(maildir.antivirus_test_string(), b"\r\n".join(got[4]))
        self.assertIn(b"X-Mail-Checker: infected", got[4])
        log = ref_guard.wait_for_log("certificate verified for %s" % self.net.SERVER4)
        self.assertIn("STLS, TLSv1.", log)
        self.assert_server_saw_gateway(server, self.net.GATEWAY_SERVER4)

    def test_stls_with_a_certificate_not_trusted_is_refused(self):
        self.start_dovecot(tls=True)
        guard = self.start_guard("--upstream-starttls")
        sock = self.net.connect(self.net.client, self.net.SERVER4, 110)
        self.assertEqual(read_to_end(sock),
                         b"-ERR pop3guard cannot make a secure connection to the mail server\r\n")
        sock.close()
        guard.wait_for_log("the certificate was not accepted")


if __name__ == "__main__":
    unittest.main()
