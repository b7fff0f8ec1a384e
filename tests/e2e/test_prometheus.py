"""The shipped alert rules and dashboard (packaging/monitoring/) against a
real Prometheus: promtool accepts the rules; a Prometheus of the test's own
(loopback port, its own storage, scraping every second) scrapes a
pop3guard in front of Dovecot while messages go through it (clean ones, a
listing, one infected, one deferred by a scanner error) with a second
route whose server is down; then every dashboard expression and every rule
expression (without its threshold) must return data, and the rules for
the route down and the deferred message must be pending or firing."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

from e2e_base import PASSWORD, USER, require_tools
from harness import dovecot as dovecot_mod
from harness import maildir
from harness.dovecot import Dovecot
from harness.pop3client import ProtocolError, RawPop3
from harness.pop3guard import binary_path
from harness.pop3guard_service import Pop3GuardService
from harness.ports import free_port, wait_for_listener

HERE = os.path.dirname(os.path.abspath(__file__))
MONITORING = os.path.join(HERE, "..", "..", "packaging", "monitoring")
RULES = os.path.join(MONITORING, "pop3guard-alerts.yml")
DASHBOARD = os.path.join(MONITORING, "pop3guard-dashboard.json")
# What the dashboard's variables stand for here.
VARIABLES = {"$__rate_interval": "1m", "$route": ".*"}
# A scanner of the test's own: a message with "X-Fail: yes" in its header
# cannot be scanned (exit 2: deferred, as on-scanner-error says by
# default); the antivirus test string is found.
SCANNER = r'''import sys
message = sys.stdin.buffer.read()
if b"\r\nX-Fail: yes\r\n" in message.split(b"\r\n\r\n", 1)[0] + b"\r\n":
    sys.exit(2)
if %r in message:
    print("stdin: Test.String FOUND")
    sys.exit(1)
''' % maildir.antivirus_test_string()
THRESHOLD = re.compile(r"\s*(>|<|==|!=|>=|<=)\s*-?[0-9.]+\s*$")


def rule_expressions():
    """(alert, expression) of every rule, read without a YAML library: each
    `expr:` is one line, or a block (|) of the lines indented below it."""
    rules = []
    with open(RULES) as f:
        lines = f.read().splitlines()
    alert = None
    i = 0
    while i < len(lines):
        line = lines[i]
        named = re.match(r"\s*- alert: (\S+)$", line)
        if named:
            alert = named.group(1)
        expr = re.match(r"(\s*)expr: (.*)$", line)
        if expr:
            if expr.group(2).strip() == "|":
                indent = len(expr.group(1))
                block = []
                i += 1
                while i < len(lines) and (not lines[i].strip()
                                          or len(lines[i]) - len(lines[i].lstrip()) > indent):
                    block.append(lines[i].strip())
                    i += 1
                rules.append((alert, " ".join(block)))
                continue
            rules.append((alert, expr.group(2).strip()))
        i += 1
    return rules


def dashboard_expressions():
    with open(DASHBOARD) as f:
        dashboard = json.load(f)
    found = []
    for panel in dashboard["panels"]:
        for target in panel["targets"]:
            expr = target["expr"]
            for name, value in VARIABLES.items():
                expr = expr.replace(name, value)
            found.append((panel["title"], expr))
    return dashboard, found


class PrometheusTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not dovecot_mod.available():
            raise unittest.SkipTest("dovecot is not installed")
        if not os.access(binary_path(), os.X_OK):
            raise unittest.SkipTest("pop3guard not built: " + binary_path())
        require_tools("prometheus", "promtool")

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="e2e-prometheus-")
        os.chmod(self.folder, 0o755)
        self.addCleanup(shutil.rmtree, self.folder, True)

    def query(self, expr):
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (
            self.prometheus_port, urllib.parse.urlencode({"query": expr}))
        with urllib.request.urlopen(url, timeout=30) as answer:
            body = json.load(answer)
        self.assertEqual(body["status"], "success", (expr, body))
        return body["data"]["result"]

    def api(self, path):
        url = "http://127.0.0.1:%d/api/v1/%s" % (self.prometheus_port, path)
        with urllib.request.urlopen(url, timeout=30) as answer:
            return json.load(answer)["data"]

    def wait_for(self, what, predicate, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for " + what)
            time.sleep(0.2)

    def start_pop3guard(self):
        self.dovecot = Dovecot()
        self.dovecot.add_user(USER, PASSWORD)
        for message in (maildir.simple_message("clean", [b"Hello"]),
                        maildir.simple_message("infected", [maildir.antivirus_test_string()]),
                        maildir.simple_message("fails", [b"x"], extra_headers=[b"X-Fail: yes"])):
            self.dovecot.add_message(USER, message)
        self.dovecot.start()
        self.addCleanup(self.dovecot.stop)
        scanner = os.path.join(self.folder, "scanner.py")
        with open(scanner, "w") as f:
            f.write(SCANNER)
        self.metrics_port = free_port()
        self.main_port = free_port()
        config = ("metrics = 127.0.0.1:%d\ntrace-level = 0\nscanner = '%s' '%s'\n"
                  "[route main]\nlisten = 127.0.0.1:%d\nupstream = 127.0.0.1:%d\n"
                  "[route gone]\nlisten = 127.0.0.1:%d\nupstream = 127.0.0.1:%d\n"
                  % (self.metrics_port, sys.executable, scanner, self.main_port,
                     self.dovecot.port, free_port(), free_port()))
        guard = Pop3GuardService(config)
        guard.start()

        def stop():
            code = guard.stop()
            self.assertEqual(code, 0, "pop3guard exit code; log:\n" + guard.log())
        self.addCleanup(stop)
        return guard

    def start_prometheus(self):
        self.prometheus_port = free_port()
        config = os.path.join(self.folder, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "rule_files:\n  - %s\n"
                    "scrape_configs:\n  - job_name: pop3guard\n"
                    "    static_configs:\n      - targets: ['127.0.0.1:%d']\n"
                    % (os.path.abspath(RULES), self.metrics_port))
        log = open(os.path.join(self.folder, "prometheus.log"), "wb")
        self.addCleanup(log.close)
        process = subprocess.Popen(
            ["prometheus", "--config.file=" + config,
             "--storage.tsdb.path=" + os.path.join(self.folder, "data"),
             "--web.listen-address=127.0.0.1:%d" % self.prometheus_port,
             "--log.level=warn"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)

        def stop():
            process.terminate()
            try:
                process.wait(30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.addCleanup(stop)
        wait_for_listener(self.prometheus_port, 30, process)

        def ready():
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/-/ready" % self.prometheus_port,
                                            timeout=5) as answer:
                    return answer.status == 200
            except OSError:
                return False
        self.wait_for("Prometheus to be ready", ready)

    def traffic(self):
        """One session: LIST, the clean message, the infected one, then the
        one the scanner fails on (the session ends before its end)."""
        with RawPop3(self.main_port) as client:
            client.login(USER, PASSWORD)
            self.assertTrue(client.command("LIST").startswith(b"+OK"))
            client.read_body()
            for number in (1, 2):
                self.assertTrue(client.command("RETR %d" % number).startswith(b"+OK"))
                client.read_body()
            try:
                status = client.command("RETR 3")
                self.assertFalse(status.startswith(b"+OK") and client.read_body().endswith(b"x"))
            except ProtocolError:
                pass  # ended before the message's end: it stays on the server

    def test_rules_and_dashboard_against_prometheus(self):
        checked = subprocess.run(["promtool", "check", "rules", RULES], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, check=False, timeout=60)
        self.assertEqual(checked.returncode, 0, checked.stdout)
        rules = rule_expressions()
        self.assertIn("SUCCESS: %d rules found" % len(rules), checked.stdout.decode())
        self.assertEqual({alert for alert, _ in rules} >= {
            "Pop3guardScannerDown", "Pop3guardDefersRising", "Pop3guardRouteDown",
            "Pop3guardSessionsNearLimit"}, True, rules)

        self.start_pop3guard()
        self.start_prometheus()
        # Scraped before the traffic, so that the counters are seen rising.
        self.wait_for("the first scrapes", lambda: len(self.query(
            'count_over_time(up{job="pop3guard"}[1m]) >= 2')) == 1)
        self.traffic()
        self.wait_for("the deferred message to be scraped", lambda: self.query(
            'increase(pop3guard_messages_checked_total{route="main",verdict="deferred"}[1m]) > 0'))
        self.wait_for("the listing to be scraped", lambda: self.query(
            'pop3guard_messages_checked_total{route="main",kind="listing",verdict="clean"} == 1'))

        dashboard, panels = dashboard_expressions()
        self.assertGreaterEqual(len(panels), 10)
        for title, expr in panels:
            with self.subTest(panel=title, expr=expr):
                self.assertTrue(self.query(expr), "no data")
        for variable in dashboard["templating"]["list"]:
            if variable["type"] == "query":
                metric, label = re.match(r"label_values\((\w+), (\w+)\)$",
                                         variable["definition"]).groups()
                values = self.api("label/%s/values?match[]=%s" % (label, metric))
                self.assertEqual(sorted(values), ["gone", "main"])
        for alert, expr in rules:
            bare = THRESHOLD.sub("", expr)
            with self.subTest(rule=alert, expr=bare):
                self.assertNotEqual(bare, expr, "a threshold to take off")
                self.assertTrue(self.query(bare), "no data")

        # Where the data is there for it, the rule holds (pending while its
        # `for` runs).
        def alerts():
            return {a["labels"]["alertname"]: a for a in self.api("alerts")["alerts"]
                    if a["state"] in ("pending", "firing")}
        held = self.wait_for("the alerts", lambda: (
            lambda found: found if {"Pop3guardRouteDown", "Pop3guardDefersRising"} <= set(found)
            else None)(alerts()))
        self.assertEqual(held["Pop3guardRouteDown"]["labels"]["route"], "gone")
        self.assertEqual(held["Pop3guardDefersRising"]["labels"]["route"], "main")
        self.assertNotIn("Pop3guardDown", held)
        self.assertNotIn("Pop3guardSessionsNearLimit", held)


if __name__ == "__main__":
    unittest.main()
