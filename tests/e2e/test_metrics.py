"""The metrics endpoint of `pop3guard serve --metrics`, scraped with curl
during and after an end-to-end run in front of Dovecot over TLS: every
scrape parses strictly as the Prometheus text format; sessions, checks by
route, kind and verdict (a LIST listing is no message), the duration
histogram, bytes and TLS failures by side and reason match what happened;
labels hold no user name or address; only GET and HEAD /metrics are
served."""

import os
import poplib
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import unittest

import prometheus_text
from e2e_base import require_tools
from harness import dovecot as dovecot_mod
from harness import maildir
from harness.dovecot import Dovecot
from harness.pop3client import RawPop3
from harness.pop3guard import binary_path
from harness.pop3guard_service import Pop3GuardService
from harness.ports import free_port
from harness.tls import make_self_signed

USER = "alice"
PASSWORD = "s3cret-pw"
# A route name the text format must escape.
MAIN = 'work "mail" \\ 1'


def curl(url, *extra):
    """(status, headers, body) of one request."""
    out = subprocess.run(["curl", "--silent", "--show-error", "--max-time", "60",
                          "--dump-header", "-"] + list(extra) + [url],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if out.returncode != 0:
        raise AssertionError("curl %s failed (%d): %s" % (url, out.returncode, out.stderr))
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
    return status, headers, body


class PrometheusReaderTest(unittest.TestCase):
    """The strict reader finds the faults it is there for."""

    GOOD = ("# HELP a_total A.\n# TYPE a_total counter\na_total{r=\"x\\\"y\"} 1\n"
            "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\n"
            "h_sum 0.5\nh_count 2\n")

    def test_good_text(self):
        families = prometheus_text.parse(self.GOOD)
        self.assertEqual(prometheus_text.value(families, "a_total", r='x"y'), 1)

    def test_bad_texts(self):
        bad = [
            ("no final line feed", self.GOOD[:-1]),
            ("an empty line", self.GOOD + "\n"),
            ("a sample before TYPE", "a_total 1\n"),
            ("a bad escape", '# HELP a_total A.\n# TYPE a_total counter\na_total{r="\\x"} 1\n'),
            ("a raw quote", '# HELP a_total A.\n# TYPE a_total counter\na_total{r="a"b"} 1\n'),
            ("a label twice", '# HELP a_total A.\n# TYPE a_total counter\na_total{r="a",r="b"} 1\n'),
            ("a series twice", "# HELP a_total A.\n# TYPE a_total counter\na_total 1\na_total 2\n"),
            ("a counter not *_total", "# HELP a A.\n# TYPE a counter\na 1\n"),
            ("a negative counter", "# HELP a_total A.\n# TYPE a_total counter\na_total -1\n"),
            ("not a number", "# HELP g G.\n# TYPE g gauge\ng one\n"),
            ("a sample of another family", "# HELP g G.\n# TYPE g gauge\nx 1\n"),
            ("a family split", "# HELP g G.\n# TYPE g gauge\ng 1\n# HELP f F.\n# TYPE f gauge\n"
                               "f 1\n# HELP g G.\n"),
            ("no HELP", "# TYPE g gauge\ng 1\n"),
            ("buckets not cumulative", "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"1\"} 3\n"
                                       "h_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 2\n"),
            ("count not +Inf", "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\n"
                               "h_sum 1\nh_count 3\n"),
            ("no +Inf bucket", "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"1\"} 2\n"
                               "h_sum 1\nh_count 2\n"),
        ]
        for name, text in bad:
            with self.subTest(name):
                with self.assertRaises(prometheus_text.FormatError):
                    prometheus_text.parse(text)


class MetricsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not dovecot_mod.available():
            raise unittest.SkipTest("dovecot is not installed")
        if not os.access(binary_path(), os.X_OK):
            raise unittest.SkipTest("pop3guard not built: " + binary_path())
        require_tools("curl", "openssl")
        cls.folder = tempfile.mkdtemp(prefix="e2e-metrics-")
        os.chmod(cls.folder, 0o755)
        cls.cert, cls.key = make_self_signed(cls.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.dovecot = Dovecot(tls_cert=self.cert, tls_key=self.key)
        self.dovecot.add_user(USER, PASSWORD)
        self.messages = maildir.sample_messages() + [
            maildir.simple_message("infected", [maildir.antivirus_test_string()])]
        for m in self.messages:
            self.dovecot.add_message(USER, m)
        self.dovecot.start()
        self.addCleanup(self.dovecot.stop)
        self.ports = {name: free_port() for name in ("main", "badcert", "nottls", "tlsclients")}
        self.metrics_port = free_port()
        config = (
            "metrics = 127.0.0.1:%d\ntrace-level = 0\n" % self.metrics_port
            + "upstream-tls = yes\n"  # the default of every route
            + "[route %s]\nlisten = 127.0.0.1:%d\nupstream = localhost:%d\nca-file = %s\n"
            % (MAIN, self.ports["main"], self.dovecot.tls_port, self.cert)
            # Its certificate is not trusted here.
            + "[route badcert]\nlisten = 127.0.0.1:%d\nupstream = localhost:%d\n"
            % (self.ports["badcert"], self.dovecot.tls_port)
            # The plain port: the greeting is no TLS handshake.
            + "[route nottls]\nlisten = 127.0.0.1:%d\nupstream = localhost:%d\n"
            % (self.ports["nottls"], self.dovecot.port)
            + "[route tlsclients]\nlisten = 127.0.0.1:%d\nupstream = localhost:%d\nca-file = %s\n"
            "listen-tls = %s %s\n"
            % (self.ports["tlsclients"], self.dovecot.tls_port, self.cert, self.cert, self.key))
        self.guard = Pop3GuardService(config)
        self.guard.start()

        def stop():
            code = self.guard.stop()
            self.assertEqual(code, 0, "pop3guard exit code; log:\n" + self.guard.log())

        self.addCleanup(stop)
        self.url = "http://127.0.0.1:%d/metrics" % self.metrics_port

    def scrape(self):
        status, headers, body = curl(self.url)
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/plain; version=0.0.4; charset=utf-8")
        self.assertEqual(int(headers["content-length"]), len(body))
        text = body.decode("utf-8")
        for secret in (USER, PASSWORD, "127.0.0.1", "localhost"):
            self.assertNotIn(secret, text)
        return prometheus_text.parse(text)

    def checks_logged(self):
        return len(re.findall(r" pop3guard: session \d+[^:]*: check: ", self.guard.log()))

    ROUTES = (MAIN, "badcert", "nottls", "tlsclients")

    def checked(self, families, verdict, kind="message", route=MAIN):
        return prometheus_text.value(families, "pop3guard_messages_checked_total", route=route,
                                     kind=kind, verdict=verdict)

    def assert_checks_match_the_log(self, families):
        verdicts = ("clean", "tagged", "infected", "scanner_error", "deferred")
        total = sum(self.checked(families, v, kind, route) for v in verdicts
                    for kind in ("message", "listing") for route in self.ROUTES)
        self.assertEqual(total, self.checks_logged())
        self.assertEqual(
            sum(prometheus_text.value(families, "pop3guard_check_duration_seconds_count",
                                      route=route) for route in self.ROUTES), total)
        return total

    def test_scrapes_during_and_after_a_run(self):
        families = self.scrape()
        for name in self.ports:
            route = MAIN if name == "main" else name
            self.assertEqual(
                prometheus_text.value(families, "pop3guard_sessions_total", route=route), 0)
        self.assertEqual(prometheus_text.value(families, "pop3guard_routes"), 4)
        self.assertEqual(self.assert_checks_match_the_log(families), 0)

        # During: a session open, two of its messages checked.
        context = ssl.create_default_context(cafile=self.cert)
        p = poplib.POP3("127.0.0.1", self.ports["main"], timeout=60)
        p.user(USER)
        p.pass_(PASSWORD)
        p.list()
        sizes = [len(b"\r\n".join(p.retr(n)[1])) for n in (1, 2)]
        families = self.scrape()
        self.assertEqual(prometheus_text.value(families, "pop3guard_sessions_open", route=MAIN), 1)
        self.assertEqual(prometheus_text.value(families, "pop3guard_sessions_total", route=MAIN), 1)
        self.assertEqual(self.assert_checks_match_the_log(families), 3)  # LIST and two RETR
        self.assertEqual(self.checked(families, "clean"), 2)
        self.assertEqual(self.checked(families, "clean", kind="listing"), 1)
        self.assertGreater(prometheus_text.value(families, "pop3guard_bytes_total", route=MAIN,
                                                 direction="to_client"), sum(sizes))

        for n in range(3, len(self.messages) + 1):
            p.retr(n)
        p.quit()
        p.close()
        # The failures: a certificate not trusted, a server that speaks no
        # TLS, a client that speaks no TLS to a TLS port.
        for name in ("badcert", "nottls"):
            with RawPop3(self.ports[name]) as refused:
                self.assertTrue(refused.greeting.startswith(b"-ERR "), refused.greeting)
        plain = socket.create_connection(("127.0.0.1", self.ports["tlsclients"]), timeout=60)
        plain.sendall(b"USER alice\r\n")
        try:
            while plain.recv(1024):  # a TLS alert at most, then the end
                pass
        except ConnectionResetError:
            pass
        plain.close()
        # And a TLS client that succeeds.
        tls = poplib.POP3_SSL("localhost", self.ports["tlsclients"], timeout=60, context=context)
        tls.user(USER)
        tls.pass_(PASSWORD)
        self.assertEqual(tls.stat()[0], len(self.messages))
        tls.quit()
        self.guard.wait_for_log("TLS with the client failed")

        families = self.scrape()
        total = self.assert_checks_match_the_log(families)
        self.assertEqual(total, 1 + len(self.messages))
        self.assertEqual(self.checked(families, "infected"), 1)
        self.assertEqual(self.checked(families, "clean"), len(self.messages) - 1)
        self.assertEqual(self.checked(families, "clean", kind="listing"), 1)
        self.assertEqual(self.checked(families, "deferred"), 0)
        for route in self.ROUTES[1:]:
            self.assertEqual(self.checked(families, "clean", route=route), 0)
        self.assertEqual(prometheus_text.value(families, "pop3guard_sessions_open", route=MAIN), 0)
        self.assertEqual(prometheus_text.value(families, "pop3guard_scanner_errors_total",
                                               route=MAIN, scanner="virus"), 0)
        expected_failures = {
            ("badcert", "upstream", "certificate"): 1,
            ("nottls", "upstream", "handshake"): 1,
            ("tlsclients", "client", "handshake"): 1,
        }
        for name in self.ports:
            route = MAIN if name == "main" else name
            for side, reasons in (("client", ("handshake", "timeout")),
                                  ("upstream", ("handshake", "certificate", "timeout", "stls"))):
                for reason in reasons:
                    with self.subTest(route=route, side=side, reason=reason):
                        self.assertEqual(
                            prometheus_text.value(families, "pop3guard_tls_failures_total",
                                                  route=route, side=side, reason=reason),
                            expected_failures.get((name, side, reason), 0))
        sessions = {name: prometheus_text.value(families, "pop3guard_sessions_total",
                                                route=MAIN if name == "main" else name)
                    for name in self.ports}
        self.assertEqual(sessions, {"main": 1, "badcert": 0, "nottls": 0, "tlsclients": 1})
        self.assertGreater(prometheus_text.value(families, "pop3guard_bytes_total", route=MAIN,
                                                 direction="to_server"), 0)
        self.assertGreaterEqual(
            prometheus_text.value(families, "pop3guard_check_duration_seconds_sum", route=MAIN), 0)

    def test_only_get_and_head_metrics_are_served(self):
        cases = [
            ((), self.url, 200),
            (("--request", "POST", "--data", "x"), self.url, 405),
            (("--head",), self.url, 200),
            (("--head",), "http://127.0.0.1:%d/" % self.metrics_port, 404),
            ((), "http://127.0.0.1:%d/" % self.metrics_port, 404),
            ((), "http://127.0.0.1:%d/metrics?format=x" % self.metrics_port, 200),
            (("--http1.0",), self.url, 200),
            (("--header", "X-Big: " + "a" * 9000), self.url, 431),
        ]
        for extra, url, status in cases:
            with self.subTest(extra=extra[:2], url=url):
                self.assertEqual(curl(url, *extra)[0], status)
        # HEAD: the GET's headers, its length included, and no body (read
        # to the end of the connection, which the answer closes).
        with socket.create_connection(("127.0.0.1", self.metrics_port), timeout=60) as head:
            head.sendall(b"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            answer = b""
            while True:
                part = head.recv(65536)
                if not part:
                    break
                answer += part
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
        self.assertTrue(answer.endswith(b"\r\n\r\n"), answer)
        self.assertEqual(answer.count(b"\r\n\r\n"), 1, answer)
        self.assertIn(b"\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n", answer)
        self.assertGreater(int(re.search(rb"\r\nContent-Length: (\d+)\r\n", answer).group(1)),
                           1000)
        self.assertEqual(curl(self.url, "--request", "PUT")[1]["allow"], "GET, HEAD")
        # A reload counts, refused or accepted, and leaves the endpoint as it is.
        self.assertFalse(self.guard.reload("bogus\n"))
        families = self.scrape()
        self.assertEqual(prometheus_text.value(families, "pop3guard_config_reloads_total",
                                               result="refused"), 1)
        self.assertEqual(
            prometheus_text.value(families, "pop3guard_config_last_reload_successful"), 0)


if __name__ == "__main__":
    unittest.main()
