"""pop3guard's log lines as an operator filters them: each event of the
table (a scanner down, an upstream certificate refused, a limit reached, a
spill file that cannot be written, a check) is logged with the priority
that "journalctl -p warning" keeps or drops, and every line of a check
names its session, the route's user and no process that was not found.

pop3guard runs with --log journal, so that each line carries its syslog
priority ("<4>") on standard error, as the journal reads it."""

import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest

from harness import maildir
from harness.pop3client import RawPop3
from harness.pop3guard import Pop3Guard, binary_path
from harness.ports import free_port
from harness.scripted_server import Answer, Expect, NeverAnswer, ScriptedServer, Send
from harness.tls import make_self_signed

MIB = 1 << 20
GREETING = b"+OK scripted server ready\r\n"
LOGIN = [Send(GREETING), Expect(b"USER", b"+OK\r\n"), Expect(b"PASS", b"+OK logged in\r\n")]
TO_THE_END = Answer({b"NOOP": b"+OK\r\n", b"QUIT": b"+OK bye\r\n"})
ERROR, WARNING, INFO, DEBUG = 3, 4, 6, 7


def retr_answer(message):
    body = message.replace(b"\r\n.", b"\r\n..")
    return b"+OK %d octets\r\n" % len(message) + body + b".\r\n"


HONEST = maildir.simple_message("honest", [b"nothing to see here"])
BIG = maildir.large_message(2 * MIB, "big")


def leveled(log):
    """(priority, text) of every line; a line without a priority is (None,
    line)."""
    lines = []
    for line in log.splitlines():
        match = re.match(r"<(\d)>(.*)", line)
        lines.append((int(match.group(1)), match.group(2)) if match else (None, line))
    return lines


def retrieve(t, guard, command="RETR 1"):
    with RawPop3(guard.port, timeout=120) as c:
        c.login("alice", "secret")
        c.send(command)
        try:
            while c.read_line() not in (b".\r\n", b""):
                pass
        except (OSError, Exception):
            pass


def play_check(t, guard, server):
    retrieve(t, guard)
    guard.wait_for_log(": check: ")


def play_scanner_down(t, guard, server):
    retrieve(t, guard)
    guard.wait_for_log(": check: ")


def play_max_sessions(t, guard, server):
    first = RawPop3(guard.port, timeout=60)
    t.addCleanup(first.close)
    while not first.greeting.startswith(b"+OK"):
        # The slot of the probe's session is given back just after its end.
        first.close()
        first = RawPop3(guard.port, timeout=60)
    first.login("alice", "secret")
    refused = socket.create_connection(("127.0.0.1", guard.port), timeout=60)
    t.addCleanup(refused.close)
    refused.recv(1024)
    guard.wait_for_log("already serving the most sessions allowed")


def play_over_the_size(t, guard, server):
    retrieve(t, guard)
    guard.wait_for_log("(--max-message-size)")


def play_spill_fails(t, guard, server):
    retrieve(t, guard)
    guard.wait_for_log("cannot write a spill file")


def play_refused_certificate(t, guard, server):
    # The connection that saw pop3guard listen: no session opens.
    guard.wait_for_log("certificate was not accepted")


class Row:
    def __init__(self, name, script, args, play, expected, unexpected=(), probe_ends=True):
        """`expected`: (priority, regex) that some line must match;
        `unexpected`: regexes no line may match."""
        self.name = name
        self.script = script
        self.args = args
        self.play = play
        self.expected = expected
        self.unexpected = unexpected
        # The connection that saw pop3guard listen is a session that ends
        # (and its end line is written) before the play.
        self.probe_ends = probe_ends


SESSION_CHECK = r"session \d+ \(route default, user alice\): check: \d+ bytes"


ROWS = [
    Row("a check that passed", LOGIN + [Expect(b"RETR", retr_answer(HONEST)), TO_THE_END], [],
        play_check,
        [(INFO, SESSION_CHECK + r"( from process \d+)?: clean, passed$")],
        [r"process 0\b", r"secret"]),
    Row("the scanner is down, the message deferred",
        LOGIN + [Expect(b"RETR", retr_answer(HONEST)), NeverAnswer()],
        ["--clamd", "tcp:127.0.0.1:{closed}", "--on-scanner-error", "defer"], play_scanner_down,
        [(WARNING, SESSION_CHECK + r".*: not checked \(scanner error\), deferred: .*"
                   r"(refused|cannot connect)")]),
    Row("the most sessions allowed", LOGIN + [TO_THE_END], ["--max-sessions", "1"],
        play_max_sessions,
        [(WARNING, r"client 127\.0\.0\.1:\d+: turned away, already serving the most sessions "
                   r"allowed, 1 \(--max-sessions\)")]),
    Row("a message over the size", LOGIN + [Expect(b"RETR", retr_answer(BIG)), NeverAnswer()],
        ["--max-message-size", "1M"], play_over_the_size,
        [(WARNING, r"session \d+: ended \(.*1 MiB \(--max-message-size\)\)")]),
    Row("a full temporary folder", LOGIN + [Expect(b"RETR", retr_answer(BIG)), NeverAnswer()],
        ["--temp-dir", "{tmpfs}"], play_spill_fails,
        [(WARNING, r"session \d+: ended \(.*cannot write a spill file in {tmpfs} "
                   r"\(--temp-dir\): No space left on device\)")]),
    Row("an upstream certificate refused", [], ["--upstream-tls"], play_refused_certificate,
        [(WARNING, r"client 127\.0\.0\.1:\d+: upstream .*: the certificate was not accepted: "
                   r"self-signed certificate")], probe_ends=False),
    Row("trace lines past the errors are debug lines, written with --trace-level 400",
        LOGIN + [Expect(b"RETR", retr_answer(HONEST)), TO_THE_END], ["--trace-level", "400"],
        play_check, [(DEBUG, r"^trace 400: ")]),
    Row("warning and above only", LOGIN + [TO_THE_END],
        ["--max-sessions", "1", "--log-level", "warning", "--trace-level", "500"],
        play_max_sessions,
        [(WARNING, r"turned away, already serving the most sessions allowed")],
        [r"^<6>", r"^<7>"], probe_ends=False),
]


class TlsRefusingServer:
    """Accepts TLS with a self-signed certificate that no system store
    trusts, then closes."""

    def __init__(self, folder):
        cert, key = make_self_signed(folder)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.settimeout(30)
            try:
                with self.context.wrap_socket(conn, server_side=True):
                    pass
            except (OSError, ssl.SSLError):
                pass
            finally:
                conn.close()

    def stop(self):
        self.sock.close()


class LogLevelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        path = binary_path()
        if path in ("", "relay"):
            raise unittest.SkipTest("these cases need pop3guard itself")

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="e2e-levels-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def tiny_tmpfs(self):
        folder = os.path.join(self.work, "tiny")
        os.mkdir(folder)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", folder],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        self.addCleanup(subprocess.run, ["umount", "-l", folder])
        return folder

    def run_row(self, row):
        if "--upstream-tls" in row.args:
            server = TlsRefusingServer(self.work).start()
        else:
            server = ScriptedServer(row.script).start()
        self.addCleanup(server.stop)
        fields = {"closed": str(free_port()), "tmpfs": ""}
        if any("{tmpfs}" in a for a in row.args):
            fields["tmpfs"] = self.tiny_tmpfs()
        args = [a.format(**fields) for a in row.args]
        guard = Pop3Guard(server.port, extra_args=["--log", "journal"] + args)
        guard.start()
        self.addCleanup(guard.close)
        self.addCleanup(guard.stop)
        if row.probe_ends:
            guard.wait_for_log(": ended (")
        row.play(self, guard, server)
        lines = leveled(guard.log())
        for priority, pattern in row.expected:
            pattern = pattern.format(**{k: re.escape(v) for k, v in fields.items()})
            found = [p for p, text in lines if re.search(pattern, text)]
            self.assertTrue(found, "no line matches %r:\n%s" % (pattern, guard.log()))
            self.assertEqual(set(found), {priority}, pattern)
        for pattern in row.unexpected:
            for priority, text in lines:
                shown = "<%s>%s" % (priority, text)
                self.assertIsNone(re.search(pattern, shown if pattern.startswith("^<") else text),
                                  shown)
        # Every line has a priority, and every session line names its session.
        self.assertEqual([text for p, text in lines if p is None], [])
        for priority, text in lines:
            if ": check: " in text:
                self.assertRegex(text, r"^session \d+ ")

    def test_rows(self):
        for row in ROWS:
            with self.subTest(row.name):
                self.run_row(row)


if __name__ == "__main__":
    unittest.main()
