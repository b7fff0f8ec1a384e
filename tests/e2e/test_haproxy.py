"""Several pop3guard instances behind Debian's HAProxy, with the PROXY
protocol.

HAProxy on loopback balances round robin over two pop3guard instances
(`send-proxy-v2`, a health check that expects the POP3 greeting) in front of
one Dovecot. 100 sessions go through the balancer; every message must arrive
exactly as Dovecot holds it (the one with the antivirus test string replaced
by the notice), both instances must serve sessions, and their logs must name
each client by its own address and port (and process: the clients run in
this test) instead of the balancer's: each connection comes from an
address of its own in 127.0.0.0/8. Midway, one instance is stopped while
sessions on it are inside a mail check: those sessions end before the
message's end, their clients reconnect once and get every message from the
other instance, and every session after that goes to the other instance.

Beside it: without --proxy-protocol a client's own PROXY line is a POP3
command like any other (no address is taken from it); with it, a peer
outside --proxy-protocol-from, and a client that sends no header, are
closed without a session. And with a configuration file: one route takes
the balancer's headers (proxy-protocol = yes), another beside it serves
clients directly, and a reload turns the setting on for the second."""

import concurrent.futures
import os
import re
import shutil
import signal
import socket
import tempfile
import time
import unittest

from e2e_base import PASSWORD, USER, E2ETestCase, ProxyUnderTest, require_tools
from harness import haproxy as haproxy_mod
from harness import maildir
from harness.haproxy import Haproxy
from harness.pop3guard import binary_path
from harness.pop3guard_service import Pop3GuardService
from harness.ports import free_port
from harness.pop3client import ProtocolError, RawPop3, expected_from_proxy, strip_keepalive

HERE = os.path.dirname(os.path.abspath(__file__))
SCANNER = os.path.join(HERE, "gate_scanner.py")

SESSIONS = 100
BEFORE_STOP = 60   # sessions while both instances run
DURING_STOP = 10   # sessions held in a check when one instance is stopped
AFTER_STOP = SESSIONS - BEFORE_STOP - DURING_STOP
PARALLEL = 10
GATED = 2          # the message number the scanner holds while the gate is shut
INFECTED = 4       # the message with the antivirus test string
CLIENT_TIMEOUT_S = 120
WAIT_S = 120


def mailbox():
    plain, dots, big = maildir.sample_messages()
    gated = maildir.simple_message("gated", [b"held while the gate is shut"],
                                   extra_headers=[b"X-Gate: hold"])
    infected = maildir.simple_message(
        "with the test string", [b"before", maildir.antivirus_test_string(), b"after"])
    large = maildir.large_message(1024 * 1024, "one megabyte")
    messages = [plain, gated, dots, infected, big, large]
    assert messages.index(gated) + 1 == GATED and messages.index(infected) + 1 == INFECTED
    return messages


class Session:
    """One client session through the balancer, reconnecting once when its
    connection ends before everything arrived. Written by its thread, read
    after it ended."""

    def __init__(self, index, port, reference):
        self.index = index
        self.port = port
        self.reference = reference
        self.sources = []      # "ADDR:PORT" of each connection, in order
        self.failures = []
        self.ended_early = []  # why a connection ended before its end

    def run(self):
        for attempt in (1, 2):
            try:
                self.attempt(attempt)
                return self
            except (ProtocolError, ConnectionError, socket.timeout) as e:
                self.ended_early.append("%s: %s" % (type(e).__name__, e))
            except Exception as e:  # reported with the others, never lost
                self.failures.append("session %d: %s: %s" % (self.index, type(e).__name__, e))
                return self
        self.failures.append("session %d: ended early twice: %s" % (self.index, self.ended_early))
        return self

    def attempt(self, number):
        """One connection, from 127.0.NUMBER.(index + 1); every message that
        arrives whole is judged, also on a connection that ends before the
        rest."""
        source = "127.0.%d.%d" % (number, self.index + 1)
        with RawPop3(self.port, timeout=CLIENT_TIMEOUT_S, source=source) as c:
            self.sources.append("%s:%d" % c.sock.getsockname()[:2])
            if not c.greeting.startswith(b"+OK"):
                raise ProtocolError("greeting %r" % c.greeting)
            c.login(USER, PASSWORD)
            for number in sorted(self.reference):
                status, body = c.multiline("RETR %d" % number)
                self.judge(number, status, body)
            reply = c.quit()
        if not reply.startswith(b"+OK"):
            self.failures.append("session %d: QUIT answered %r" % (self.index, reply))

    def judge(self, number, status, body):
        ref_status, ref_body = self.reference[number]
        where = "session %d RETR %d" % (self.index, number)
        if status != ref_status or body is None:
            self.failures.append("%s: status %r" % (where, status))
            return
        _, body = strip_keepalive(body)
        if number == INFECTED:
            if (maildir.antivirus_test_string() in body
                    or b"X-Mail-Checker: infected\r\n" not in body
                    or b"Subject: with the test string\r\n" not in body
                    or b"Haproxy.TestString" not in body):
                self.failures.append("%s: not the notice: %r" % (where, body[:300]))
        elif body != expected_from_proxy(ref_body):
            self.failures.append("%s: %d bytes, not the %d Dovecot holds"
                                 % (where, len(body), len(ref_body)))


class BalancedInstancesTest(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        require_tools("haproxy")
        if not haproxy_mod.available():
            raise unittest.SkipTest("haproxy is not installed")

    def messages(self):
        return mailbox()

    def start_guards(self):
        work = tempfile.mkdtemp(prefix="e2e-balanced-")
        self.addCleanup(shutil.rmtree, work, True)
        self.gate = os.path.join(work, "gate")
        self.held = os.path.join(work, "held")
        os.mkdir(self.held)
        scanner = "python3 %s %s %s" % (SCANNER, self.gate, self.held)
        args = ["--proxy-protocol", "--stop-timeout", "1s"]
        guards = []
        for _ in range(2):
            guard = ProxyUnderTest(self.dovecot.port, scanner=scanner, scanner_timeout=120,
                                   extra_args=args)
            if guard.is_relay:
                self.skipTest("the plain relay speaks no PROXY protocol")
            guards.append(guard.start())
            self.addCleanup(guard.discard_log)
        return guards

    def run_sessions(self, pool, first, count, reference, port):
        return [pool.submit(Session(i, port, reference).run) for i in range(first, first + count)]

    def test_sessions_through_the_balancer_with_an_instance_stopped(self):
        numbers = range(1, len(mailbox()) + 1)
        reference = self.reference(["RETR %d" % n for n in numbers])
        reference = {n: reference["RETR %d" % n] for n in numbers}
        first, second = self.start_guards()
        balancer = Haproxy([("g1", first.port), ("g2", second.port)])
        balancer.start()
        self.addCleanup(balancer.stop)
        balancer.wait_states({"g1": "UP", "g2": "UP"}, timeout=WAIT_S)

        sessions = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=PARALLEL) as pool:
            # Both instances serve.
            before = self.run_sessions(pool, 0, BEFORE_STOP, reference, balancer.port)
            sessions += [f.result(timeout=WAIT_S * 3) for f in before]
        with concurrent.futures.ThreadPoolExecutor(max_workers=DURING_STOP) as pool:
            # Every one of these sessions is held in the check of the gated
            # message, on either instance; then the first instance stops.
            open(self.gate, "w").close()
            during = self.run_sessions(pool, BEFORE_STOP, DURING_STOP, reference, balancer.port)
            self.wait_held(DURING_STOP, (first, second))
            first.impl.process.send_signal(signal.SIGTERM)
            # Cut off at --stop-timeout while its checks still run: exit 3.
            self.assertEqual(first.impl.wait_exit(WAIT_S), 3, first.log())
            os.unlink(self.gate)
            sessions += [f.result(timeout=WAIT_S * 3) for f in during]
        balancer.wait_states({"g1": "DOWN", "g2": "UP"}, timeout=WAIT_S)
        with concurrent.futures.ThreadPoolExecutor(max_workers=PARALLEL) as pool:
            after = self.run_sessions(pool, BEFORE_STOP + DURING_STOP, AFTER_STOP, reference,
                                      balancer.port)
            sessions += [f.result(timeout=WAIT_S * 3) for f in after]

        failures = [f for s in sessions for f in s.failures]
        self.assertEqual(failures, [], "\n".join(failures[:20]))
        self.assertEqual(len(sessions), SESSIONS)
        logs = (first.log(), second.log())
        self.check_logs(sessions, logs)
        code = second.stop()
        self.assertEqual(code, 0, second.log())

        retried = [s for s in sessions if len(s.sources) == 2]
        print("\n%d sessions through the balancer, %d of them reconnected once after the "
              "stop" % (len(sessions), len(retried)))

    def wait_held(self, count, guards):
        """Waits until `count` checks are held at the gate."""
        deadline = time.monotonic() + WAIT_S
        while len(os.listdir(self.held)) < count:
            if time.monotonic() > deadline:
                raise TimeoutError("only %d of %d checks were held; the instances' logs end:\n%s"
                                   % (len(os.listdir(self.held)), count,
                                      "\n".join(g.log()[-3000:] for g in guards)))
            time.sleep(0.05)

    def check_logs(self, sessions, logs):
        """Each connection of each session in exactly one instance's log,
        under the client's own address and port; every check names the
        client's process (this test's, not the balancer's); who served
        what."""
        served = []  # per session, per connection: 0 or 1, the instance
        for s in sessions:
            where = []
            for source in s.sources:
                line = re.compile(r"session \d+: client %s via 127\.0\.0\.1:\d+ connected to"
                                  % re.escape(source))
                found = [i for i, log in enumerate(logs) for _ in line.finditer(log)]
                self.assertEqual(len(found), 1, "client %s in %d log lines" % (
                    source, len(found)))
                where.append(found[0])
            served.append(where)
        # Every session the balancer passed on is one of these.
        # (The harness's probe for the balancer's port, from 127.0.0.1, is
        # passed on too.)
        known = {source for s in sessions for source in s.sources}
        unknown = [line for log in logs
                   for line in re.findall(r"session \d+: client (\S+) via .*", log)
                   if line not in known and not line.startswith("127.0.0.1:")]
        self.assertEqual(unknown, [], "sessions of no client of this test")
        for log in logs:
            processes = re.findall(r"check: \d+ bytes from process (\d+):", log)
            self.assertTrue(processes)
            self.assertEqual(set(processes), {str(os.getpid())}, "the client's process")
        before = served[:BEFORE_STOP]
        during = served[BEFORE_STOP:BEFORE_STOP + DURING_STOP]
        after = served[BEFORE_STOP + DURING_STOP:]
        # Before the stop: one connection each, on both instances.
        self.assertTrue(all(len(w) == 1 for w in before), before)
        self.assertEqual({w[0] for w in before}, {0, 1}, "both instances served")
        # The stopped instance's sessions reconnected once, to the other one;
        # the other's went through in one.
        self.assertIn([0, 1], during, "some held sessions were on the stopped instance")
        for w in during:
            self.assertIn(w, ([0, 1], [1]), during)
        # After it: the other instance only.
        self.assertTrue(all(w == [1] for w in after), after)
        # The stopped instance cut off the sessions it held, which it could
        # not wait for (their checks still ran).
        cut = re.search(r"stop: (\d+) sessions still open after 1 s \(--stop-timeout\); "
                        r"cutting them off", logs[0])
        self.assertIsNotNone(cut, logs[0][-3000:])
        self.assertEqual(int(cut.group(1)), during.count([0, 1]))
        # The balancer's health checks come with a LOCAL header: its own address.
        self.assertRegex(logs[1], r"client 127\.0\.0\.1:\d+ \(v2 LOCAL\)")
        for log in logs:
            self.assertNotIn(maildir.antivirus_test_string().decode(), log)


class HeaderWithoutTheOptionTest(E2ETestCase):
    """Without --proxy-protocol a client's PROXY line is a POP3 command: the
    server answers it like any unknown command, the session goes on, and
    the log names the client's own address, not the one claimed."""

    def messages(self):
        return maildir.sample_messages()

    def test_a_proxy_line_is_an_ordinary_command(self):
        ref = self.reference(["RETR 1"])
        proxy = self.proxy()
        header = b"PROXY TCP4 203.0.113.9 192.0.2.1 40000 110\r\n"
        with RawPop3(proxy.port, preamble=header) as c:
            own_port = c.sock.getsockname()[1]
            self.assertTrue(c.greeting.startswith(b"+OK"), c.greeting)
            answer = c.read_line()
            self.assertTrue(answer.startswith(b"-ERR"), answer)  # the PROXY "command"
            c.login(USER, PASSWORD)
            status, body = c.multiline("RETR 1")
            self.assertEqual(status, ref["RETR 1"][0])
            self.assertEqual(strip_keepalive(body)[1], expected_from_proxy(ref["RETR 1"][1]))
            self.assertTrue(c.command("QUIT").startswith(b"+OK"))
        if proxy.is_relay:
            return
        log = proxy.impl.wait_for_log(": client 127.0.0.1:%d connected to" % own_port)
        log = proxy.impl.wait_for_log("bytes from process %d:" % os.getpid())
        self.assertNotIn("203.0.113.9", log)


class RefusedHeaderTest(E2ETestCase):
    """With --proxy-protocol: a peer outside --proxy-protocol-from is closed
    at once, whatever its header claims; a client without a header is
    closed; neither gets a session or a byte from the server."""

    def test_refusals(self):
        cases = [
            # (pop3guard's options, what the peer sends, the log line)
            (["--proxy-protocol", "--proxy-protocol-from", "10.0.0.0/8,::1"],
             b"PROXY TCP4 10.1.2.3 192.0.2.1 40000 110\r\n",
             "refused, PROXY protocol headers are taken only from 10.0.0.0/8,::1/128 "
             "(--proxy-protocol-from)"),
            (["--proxy-protocol"], b"CAPA\r\n",
             "no valid PROXY protocol header (not a PROXY protocol header); closed"),
        ]
        for options, sent, logged in cases:
            with self.subTest(logged=logged):
                proxy = self.proxy(extra_args=options)
                if proxy.is_relay:
                    self.skipTest("the plain relay speaks no PROXY protocol")
                with socket.create_connection(("127.0.0.1", proxy.port), timeout=60) as sock:
                    sock.sendall(sent)
                    own_port = sock.getsockname()[1]
                    received = b""
                    while True:
                        try:
                            data = sock.recv(4096)
                        except ConnectionResetError:
                            break  # closed with the header's rest unread
                        if not data:
                            break
                        received += data
                self.assertEqual(received, b"", "not a byte reaches the peer")
                log = proxy.impl.wait_for_log("peer 127.0.0.1:%d: %s" % (own_port, logged))
                self.assertNotIn(" connected to ", log)
                self.assertNotIn("10.1.2.3", log)


class RoutesWithAndWithoutHeadersTest(E2ETestCase):
    """serve --config with two routes in front of one Dovecot: `balanced`
    behind HAProxy (proxy-protocol = yes), `direct` without. Each listener
    follows its own route's setting, and a reload changes it."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        require_tools("haproxy")
        if not haproxy_mod.available():
            raise unittest.SkipTest("haproxy is not installed")
        if binary_path() == "relay":
            raise unittest.SkipTest("the plain relay speaks no PROXY protocol")

    def messages(self):
        return maildir.sample_messages()

    def config(self, balanced, direct, direct_header):
        return ("[route balanced]\nlisten = 127.0.0.1:%d\nupstream = 127.0.0.1:%d\n"
                "proxy-protocol = yes\n\n"
                "[route direct]\nlisten = 127.0.0.1:%d\nupstream = 127.0.0.1:%d\n"
                "proxy-protocol = %s\n"
                % (balanced, self.dovecot.port, direct, self.dovecot.port,
                   "yes" if direct_header else "no"))

    def retrieve(self, port, ref, **options):
        """RETR 1 through `port`; answers the local address and port."""
        with RawPop3(port, **options) as c:
            own = "%s:%d" % c.sock.getsockname()[:2]
            self.assertTrue(c.greeting.startswith(b"+OK"), c.greeting)
            if options.get("preamble"):
                answer = c.read_line()
                self.assertTrue(answer.startswith(b"-ERR"), answer)
            c.login(USER, PASSWORD)
            status, body = c.multiline("RETR 1")
            self.assertEqual(status, ref["RETR 1"][0])
            self.assertEqual(strip_keepalive(body)[1], expected_from_proxy(ref["RETR 1"][1]))
            self.assertTrue(c.command("QUIT").startswith(b"+OK"))
        return own

    def test_each_route_its_own_setting(self):
        ref = self.reference(["RETR 1"])
        balanced, direct = free_port(), free_port()
        service = Pop3GuardService(self.config(balanced, direct, False))
        self.addCleanup(shutil.rmtree, service.folder, True)
        service.start()
        stopped = []

        def stop():
            if not stopped:
                self.assertEqual(service.stop(), 0, service.log())

        self.addCleanup(stop)
        log = service.wait_for_log("route balanced: every connection must begin with a PROXY "
                                   "protocol header (v1 or v2), taken from 127.0.0.0/8,::1/128 "
                                   "only (proxy-protocol-from)")
        self.assertNotIn("route direct: every connection", log)
        balancer = Haproxy([("g1", balanced)])
        balancer.start()
        self.addCleanup(balancer.stop)
        balancer.wait_states({"g1": "UP"}, timeout=WAIT_S)

        # Through the balancer: the client's own address, from the header.
        source = self.retrieve(balancer.port, ref, source="127.0.5.9")
        service.wait_for_log("(route balanced): client %s via 127.0.0.1:" % source)
        # Straight to the other route: a PROXY line is a POP3 command there.
        header = b"PROXY TCP4 203.0.113.9 192.0.2.1 40000 110\r\n"
        own = self.retrieve(direct, ref, preamble=header)
        log = service.wait_for_log("(route direct): client %s connected to" % own)
        self.assertNotIn("203.0.113.9", log)

        # Reloaded with headers on the second route too: a client there that
        # sends none is closed without a session.
        self.assertTrue(service.reload(self.config(balanced, direct, True)), service.log())
        service.wait_for_log("route direct: every connection must begin with a PROXY")
        with socket.create_connection(("127.0.0.1", direct), timeout=60) as sock:
            sock.sendall(b"CAPA\r\n")
            own_port = sock.getsockname()[1]
            received = b""
            while True:
                try:
                    data = sock.recv(4096)
                except ConnectionResetError:
                    break
                if not data:
                    break
                received += data
        self.assertEqual(received, b"")
        service.wait_for_log("peer 127.0.0.1:%d: no valid PROXY protocol header" % own_port)
        # The balanced route still serves through the balancer.
        source = self.retrieve(balancer.port, ref, source="127.0.5.10")
        service.wait_for_log("(route balanced): client %s via 127.0.0.1:" % source)
        balancer.stop()
        stopped.append(True)
        self.assertEqual(service.stop(), 0, service.log())


if __name__ == "__main__":
    unittest.main()
