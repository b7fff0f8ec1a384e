"""pop3guard against hostile servers and clients: every bound ends what it
bounds, names its option in the log, and lets no message reach the client
unchecked; the sessions it does not end go on.

One table row per case. Each row starts a scripted server (harness/
scripted_server.py) and a pop3guard with the row's options in front of it,
plays the row's client and judges what the client, the server and
pop3guard's log saw."""

import os
import re
import shutil
import signal
import socket
import tempfile
import threading
import time
import unittest

from harness import maildir
from harness.pop3client import RawPop3, stuff
from harness.pop3guard import Pop3Guard, binary_path
from harness.scripted_server import (Answer, Expect, NeverAnswer, ScriptedServer, Send,
                                     SendEndlessly)

MIB = 1 << 20
TEST_STRING = maildir.antivirus_test_string()
GREETING = b"+OK scripted server ready\r\n"
LOGIN = [Send(GREETING), Expect(b"USER", b"+OK\r\n"), Expect(b"PASS", b"+OK logged in\r\n")]
# Answers a client's NOOP and QUIT to the end of the session.
TO_THE_END = Answer({b"NOOP": b"+OK\r\n", b"QUIT": b"+OK bye\r\n"})


def wire(message):
    return stuff(message) + b".\r\n"


def retr_answer(message, status=None):
    return (status or b"+OK %d octets" % len(message)) + b"\r\n" + wire(message)


def honest_message():
    return maildir.simple_message("honest", [b"Hello,", b".a dot line", b"bye"])


def infected_message():
    return maildir.simple_message("infected", [b"look:", TEST_STRING])


def read_to_end(sock, limit=256 * MIB):
    """Everything the peer sends until it closes (at most `limit` bytes)."""
    data = bytearray()
    while len(data) < limit:
        try:
            chunk = sock.recv(256 * 1024)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        data += chunk
    return bytes(data)


def end_lines(log):
    return [line for line in log.splitlines() if ": ended (" in line]


def played_session_end(guard):
    """The end line of the one session a play opens. The connection that saw
    pop3guard listen ended before the play began (run_row waits for it), so
    the play's session ends second."""
    return end_lines(guard.wait_for_log(": ended (", count=2))[1]


def spill_files(pid, folder):
    """Descriptors of pop3guard open on (removed) files in `folder`."""
    found = []
    fd_dir = "/proc/%d/fd" % pid
    for name in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, name))
        except OSError:
            continue
        if target.startswith(folder.rstrip("/") + "/"):
            found.append(target)
    return found


class Row:
    """One case: the server's script, pop3guard's options, and `play`, which
    gets (test, guard, server) and judges what happened; pop3guard is then
    stopped with SIGTERM (unless the play ended it) and must exit with
    `exit_code`."""

    def __init__(self, name, script, args, play, scanner=None, exit_code=0):
        self.name = name
        self.exit_code = exit_code  # pop3guard's, once stopped
        self.script = script
        self.args = args
        self.play = play
        self.scanner = scanner


class BoundsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        path = binary_path()
        if path in ("", "relay"):
            raise unittest.SkipTest("these cases need pop3guard itself")
        if not os.access(path, os.X_OK):
            raise unittest.SkipTest("pop3guard not built: " + path)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="e2e-bounds-")
        self.addCleanup(shutil.rmtree, self.work, True)
        os.chmod(self.work, 0o755)
        # A held check lets go at the end of the test at the latest.
        self.addCleanup(self.release)

    def release(self):
        with open(os.path.join(self.work, "release"), "w"):
            pass

    def scanner_path(self, kind):
        """A test scanner. "slow": every check takes 12 s (longer than the
        10 s keep-alive interval). "hung": never ends, with a child of its
        own; both write their pids (scanner.pid, child.pid) before `held`.
        "fail": every check fails (a scanner error). "hold": a message whose header has
        "X-Hold: yes" is held until the file `release` appears in the work
        folder (at most 120 s), after the file `held` marks its start; every
        message passes."""
        path = os.path.join(self.work, kind + "-scanner")
        if kind == "slow":
            text = "#!/bin/sh\nsleep 12\ncat >/dev/null\nexit 0\n"
        elif kind == "hung":
            # Never answers; what it started (a child in its process group)
            # must end with it.
            text = """#!/bin/sh
echo $$ > '%(dir)s/scanner.pid'
sleep 1000 &
echo $! > '%(dir)s/child.pid'
touch '%(dir)s/held'
wait
""" % {"dir": self.work}
        elif kind == "fail":
            text = "#!/bin/sh\ncat >/dev/null\nexit 2\n"
        else:
            text = """#!/bin/sh
cr=$(printf '\\r')
hold=no
while IFS= read -r line; do
  case $line in
    "X-Hold: yes$cr") hold=yes ;;
    "$cr" | "") break ;;
  esac
done
cat >/dev/null
if [ $hold = yes ]; then
  touch '%(dir)s/held'
  i=0
  while [ ! -e '%(dir)s/release' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done
fi
exit 0
""" % {"dir": self.work}
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
        return path

    def assert_scanner_gone(self, timeout=60):
        """The hung scanner and its child no longer run (a zombie left to
        the machine's init counts as gone)."""
        for name in ("scanner.pid", "child.pid"):
            with open(os.path.join(self.work, name)) as f:
                pid = int(f.read())
            deadline = time.monotonic() + timeout
            while True:
                try:
                    with open("/proc/%d/stat" % pid) as f:
                        state = f.read().rsplit(")", 1)[1].split()[0]
                except OSError:
                    break
                if state in ("Z", "X"):
                    break
                self.assertLess(time.monotonic(), deadline,
                                "%s %d still runs after pop3guard exited" % (name, pid))
                time.sleep(0.05)

    def wait_for_file(self, name, timeout=60):
        path = os.path.join(self.work, name)
        deadline = time.monotonic() + timeout
        while not os.path.exists(path):
            self.assertLess(time.monotonic(), deadline, "no %s within %d s" % (name, timeout))
            time.sleep(0.05)

    def run_row(self, row):
        server = ScriptedServer(row.script).start()
        self.addCleanup(server.stop)
        args = [a.replace("{work}", self.work) for a in row.args]
        scanner = self.scanner_path(row.scanner) if row.scanner else None
        guard = Pop3Guard(server.port, scanner=scanner, scanner_timeout=180 if scanner else None,
                          extra_args=args)
        guard.start()
        # The connection that saw pop3guard listen is a session too: it ends
        # first, so that each play's own sessions are the later ones.
        guard.wait_for_log(": ended (")

        def stop():
            code = guard.stop()
            log = guard.log()
            guard.close()
            self.assertEqual(code, row.exit_code, "pop3guard's exit status; log:\n" + log)

        self.addCleanup(stop)
        try:
            row.play(self, guard, server)
        except Exception:
            print("pop3guard's log:\n" + guard.log())
            raise

    def client(self, guard, timeout=120):
        sock = socket.create_connection(("127.0.0.1", guard.port), timeout=timeout)
        self.addCleanup(sock.close)
        return sock

    def login(self, sock):
        """Reads the greeting, sends USER and PASS one by one; answers what
        came back for the three."""
        got = b""
        reader = sock.makefile("rb")
        got += reader.readline()
        for command in (b"USER alice\r\n", b"PASS secret\r\n"):
            sock.sendall(command)
            got += reader.readline()
        return got


# ---------------------------------------------------------------------------
# The plays.

def play_noop_never_answered(t, guard, server):
    with RawPop3(guard.port, timeout=120) as c:
        c.login("alice", "secret")
        c.send("RETR 1")
        started = time.monotonic()
        c.sock.settimeout(120)
        rest = c.buffer + read_to_end(c.sock)
        elapsed = time.monotonic() - started
    guard.wait_for_log("the server sent no answer for 3 s (--server-reply-timeout)")
    # The check (12 s) does not count; the time-out runs after it.
    t.assertGreaterEqual(elapsed, 12 - 1, "ended before the check was done")
    t.assertLess(elapsed, 12 + 3 + 20, "the client was left waiting")
    t.assertTrue(rest.startswith(b"+OK"), rest[:80])
    sessions = server.sessions()
    t.assertTrue(any(b"NOOP\r\n" in c.lines for c in sessions), "no keep-alive NOOP was sent")
    t.assertIn("temporary space now 0 bytes", played_session_end(guard))


def play_command_never_answered(t, guard, server):
    sock = t.client(guard)
    t.login(sock)
    sock.sendall(b"STAT\r\n")
    started = time.monotonic()
    rest = read_to_end(sock)
    elapsed = time.monotonic() - started
    t.assertEqual(rest, b"")
    t.assertGreaterEqual(elapsed, 1 - 0.1)
    t.assertLess(elapsed, 1 + 20)
    guard.wait_for_log("the server sent no answer for 1 s (--server-reply-timeout)")


def play_body_stalls_half_way(t, guard, server):
    sock = t.client(guard)
    t.login(sock)
    sock.sendall(b"RETR 1\r\n")
    started = time.monotonic()
    rest = read_to_end(sock)
    elapsed = time.monotonic() - started
    # The status line reaches the client, no byte of the body does.
    t.assertTrue(rest.startswith(b"+OK"), rest[:80])
    t.assertNotIn(b"half of the body", rest)
    t.assertNotIn(b"\r\n.\r\n", rest)
    # Bound by --server-reply-timeout (1 s), not --idle-timeout (600 s).
    t.assertLess(elapsed, 1 + 20)
    end = played_session_end(guard)
    t.assertIn("the server sent nothing for 1 s in the middle of an answer "
               "(--server-reply-timeout)", end)


def play_idle(t, guard, server):
    sock = t.client(guard)
    t.login(sock)
    started = time.monotonic()
    t.assertEqual(read_to_end(sock), b"")
    elapsed = time.monotonic() - started
    t.assertGreaterEqual(elapsed, 1 - 0.1)
    t.assertLess(elapsed, 1 + 20)
    guard.wait_for_log("neither side sent anything for 1 s (--idle-timeout)")


def play_endless_status_line(t, guard, server):
    sock = t.client(guard)
    t.assertEqual(t.login(sock), GREETING + b"+OK\r\n+OK logged in\r\n")
    sock.sendall(b"STAT\r\n")
    rest = read_to_end(sock)
    # Nothing of the line that never ends reaches the client: the plug-in
    # ends the session once 1024 bytes have come without a line end.
    t.assertNotIn(b"+OK 999", rest)
    guard.wait_for_log("A status line longer than 1024 bytes; the session ends")
    (session,) = server.sessions()
    session.done.wait(60)
    t.assertLess(session.sent, 64 * MIB, "the server could stream on")
    t.assertIn("temporary space now 0 bytes", played_session_end(guard))


def play_endless_body(t, guard, server):
    sock = t.client(guard)
    t.login(sock)
    sock.sendall(b"RETR 1\r\n")
    rest = read_to_end(sock)
    t.assertNotIn(b"\r\n.\r\n", rest)
    t.assertNotIn(b"xxxxxxxx", rest)
    guard.wait_for_log("1 MiB (--max-message-size)")
    (session,) = server.sessions()
    session.done.wait(60)
    t.assertLess(session.sent, 64 * MIB, "the server could stream on")
    t.assertIn("temporary space now 0 bytes", played_session_end(guard))


OVER_LIMIT = maildir.large_message(2 * MIB + 64 * 1024, "over the limit")
UNDER_LIMIT = maildir.large_message(2 * MIB - 256 * 1024, "under the limit")


def play_body_over_the_limit(t, guard, server):
    with RawPop3(guard.port, timeout=120) as c:
        c.login("alice", "secret")
        c.send("RETR 1")
        rest = c.buffer + read_to_end(c.sock)
    # The session ends before the dot line: the message stays on the server.
    t.assertNotIn(b"\r\n.\r\n", rest)
    t.assertNotIn(b"over the limit", rest)
    guard.wait_for_log("2 MiB (--max-message-size)")
    last = played_session_end(guard)
    t.assertIn("temporary space now 0 bytes", last)
    # It was held in a file in --temp-dir (past the 1 MiB spill threshold),
    # and that file is gone with the session.
    peak = int(re.search(r"peak (\d+)", last).group(1))
    t.assertGreater(peak, MIB)
    t.assertEqual(spill_files(guard.pid, t.work), [])


def play_body_under_the_limit(t, guard, server):
    with RawPop3(guard.port, timeout=120) as c:
        c.login("alice", "secret")
        status, body = c.multiline("RETR 1")
        t.assertTrue(status.startswith(b"+OK"))
        t.assertEqual(body + b".\r\n", wire(UNDER_LIMIT))
        t.assertTrue(c.quit().startswith(b"+OK"))


HELD = maildir.simple_message("held", [b"%06d held line of text" % i for i in range(80000)],
                              extra_headers=[b"X-Hold: yes"])
CROWDING = maildir.simple_message("crowding", [b"%06d other line of text" % i
                                               for i in range(80000)])


def play_temp_space_two_sessions(t, guard, server):
    first = RawPop3(guard.port, timeout=120)
    t.addCleanup(first.close)
    first.login("alice", "secret")
    first.send("RETR 1")
    # The first session's message is held in its check from here on.
    t.wait_for_file("held")
    second = RawPop3(guard.port, timeout=120)
    t.addCleanup(second.close)
    second.login("alice", "secret")
    second.send("RETR 2")
    rest = second.buffer + read_to_end(second.sock)
    t.assertNotIn(b"\r\n.\r\n", rest)
    t.assertNotIn(b"other line", rest)
    guard.wait_for_log("3 MiB (--max-temp-space)")
    # The first goes on: released, its message arrives whole.
    t.release()
    status = first.read_line()
    t.assertTrue(status.startswith(b"+OK"), status)
    body = first.read_body()
    t.assertEqual(body + b".\r\n", wire(HELD))
    t.assertTrue(first.quit().startswith(b"+OK"))
    # The connection that saw pop3guard listen, then the first session.
    log = guard.wait_for_log("temporary space now 0 bytes", count=2)
    t.assertEqual(len([l for l in end_lines(log) if "--max-temp-space" in l]), 1)


def served_client(t, guard):
    """A client that pop3guard serves, logged in. The slot of a session that
    ended is given back just after its end line is logged, so a client that
    came in between is turned away: it tries again."""
    deadline = time.monotonic() + 60
    while True:
        client = RawPop3(guard.port, timeout=60)
        if client.greeting.startswith(b"+OK"):
            client.login("alice", "secret")
            return client
        client.close()
        t.assertLess(time.monotonic(), deadline, "turned away for 60 s: %r" % client.greeting)
        time.sleep(0.05)


def play_max_sessions(t, guard, server):
    with served_client(t, guard) as first:
        turned_away = guard.log().count("already serving the most sessions allowed")
        refused = t.client(guard)
        got = read_to_end(refused)
        # A temporary failure (RFC 2449): the client may try again later.
        t.assertEqual(got, b"-ERR [SYS/TEMP] pop3guard is serving as many sessions as it may, "
                           b"try again later\r\n")
        guard.wait_for_log("already serving the most sessions allowed, 1 (--max-sessions)",
                           count=turned_away + 1)
        # The session being served is not disturbed.
        t.assertEqual(first.command("NOOP"), b"+OK\r\n")
        t.assertTrue(first.quit().startswith(b"+OK"))


BIG = maildir.large_message(32 * MIB, "big")


def slow_reader(guard, t):
    """A client that retrieves BIG and reads 4 KiB a second; answers the
    socket and a function that stops the reader."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(120)
    sock.connect(("127.0.0.1", guard.port))
    t.addCleanup(sock.close)
    reader = sock.makefile("rb")
    reader.readline()
    for command in (b"USER alice\r\n", b"PASS secret\r\n"):
        sock.sendall(command)
        reader.readline()
    sock.sendall(b"RETR 1\r\n")
    t.assertTrue(reader.readline().startswith(b"+OK"))
    first = reader.read(4096)  # the message is being delivered
    t.assertEqual(len(first), 4096)
    stop = threading.Event()

    def read_slowly():
        try:
            while not stop.wait(1.0):
                if not sock.recv(4096):
                    return
        except OSError:
            return

    thread = threading.Thread(target=read_slowly, daemon=True)
    thread.start()

    def done():
        stop.set()
        thread.join(30)

    t.addCleanup(done)
    return sock


def play_sigterm_slow_reader(t, guard, server):
    slow_reader(guard, t)
    started = time.monotonic()
    guard.process.send_signal(signal.SIGTERM)
    code = guard.wait_exit(2 + 30)
    elapsed = time.monotonic() - started
    t.assertIsNotNone(code, "pop3guard did not stop")
    t.assertEqual(code, 3, "exit status for sessions cut off at the stop time-out")
    t.assertLess(elapsed, 2 + 20, "far past the stop time-out")
    log = guard.log()
    t.assertIn("(--stop-timeout); cutting them off", log)
    t.assertIn("cut off at the stop time-out (--stop-timeout)", log)


def play_sigterm_during_a_check(t, guard, server):
    with RawPop3(guard.port, timeout=120) as c:
        c.login("alice", "secret")
        c.send("RETR 1")
        t.wait_for_file("held")
        started = time.monotonic()
        guard.process.send_signal(signal.SIGTERM)
        code = guard.wait_exit(1 + 30)
        elapsed = time.monotonic() - started
        rest = c.buffer + read_to_end(c.sock)
    # The scanner never answers: the stop cuts the session off and kills
    # the scanner's group, so it ends without waiting for the check, and
    # the message never reached the client.
    t.assertEqual(code, 3)
    t.assertLess(elapsed, 1 + 5, "not before the stop time-out and the grace after it")
    t.assertNotIn(b"held line", rest)
    t.assertNotIn(b"\r\n.\r\n", rest)
    log = guard.log()
    t.assertIn("stop: killed 1 scanner still running; their messages are deferred", log)
    t.assertIn("the scanner was killed: pop3guard is stopping", log)
    t.assertIn("stopped; sessions were cut off at the stop time-out", log)
    t.assertNotIn("exiting without waiting for them", log)
    t.assert_scanner_gone()


def play_second_signal_during_a_check(t, guard, server):
    with RawPop3(guard.port, timeout=120) as c:
        c.login("alice", "secret")
        c.send("RETR 1")
        t.wait_for_file("held")
        guard.process.send_signal(signal.SIGTERM)
        guard.wait_for_log("got SIGTERM, stopping")
        guard.process.send_signal(signal.SIGINT)
        t.assertEqual(guard.wait_exit(30), 4)
        rest = c.buffer + read_to_end(c.sock)
    t.assertNotIn(b"\r\n.\r\n", rest)
    t.assert_scanner_gone()


def play_sigterm_idle_client(t, guard, server):
    with RawPop3(guard.port, timeout=60) as c:
        c.login("alice", "secret")
        guard.process.send_signal(signal.SIGTERM)
        t.assertEqual(guard.wait_exit(30), 0)
        # No status line is due: a line now would be taken for the answer
        # to the client's next command.
        t.assertEqual(c.buffer + read_to_end(c.sock), b"")
    t.assertIn("stopped", guard.log().splitlines()[-1])


def wait_for_line(server, line, timeout=60):
    """Waits until the server has received `line` on some connection."""
    deadline = time.monotonic() + timeout
    with server.changed:
        while not any(line in c.lines for c in server.connections):
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("the server never got %r" % line)
            server.changed.wait(left)


def play_sigterm_with_a_command_unanswered(t, guard, server):
    with RawPop3(guard.port, timeout=60) as c:
        c.login("alice", "secret")
        c.send("STAT")
        wait_for_line(server, b"STAT\r\n")
        guard.process.send_signal(signal.SIGTERM)
        t.assertEqual(guard.wait_exit(30), 0)
        # The client waits for a status line: it is told why none comes.
        t.assertEqual(c.buffer + read_to_end(c.sock), b"-ERR [SYS/TEMP] pop3guard is stopping\r\n")


UNCHECKED = b"-ERR [SYS/TEMP] the message could not be checked; it stays on the server\r\n"


def play_deferred_after_its_ok(t, guard, server):
    with RawPop3(guard.port, timeout=60) as c:
        c.login("alice", "secret")
        # NOOP behind it: its answer is not due before the message's end.
        c.sock.sendall(b"RETR 1\r\nNOOP\r\n")
        rest = c.buffer + read_to_end(c.sock)
    # The +OK was sent: no byte of the body and nothing after it, the
    # session just ends before the message's end.
    t.assertEqual(rest, b"+OK %d octets\r\n" % len(honest_message()))
    guard.wait_for_log("the protocol handler reported a failure")
    t.assertIn("deferred", guard.log())


def play_deferred_with_a_status_line_due(t, guard, server):
    with RawPop3(guard.port, timeout=60) as c:
        c.login("alice", "secret")
        c.send("RETR 1")
        rest = c.buffer + read_to_end(c.sock)
    # Nothing of the answer reached the client, which waits for a status
    # line: it is told that the message stays on the server.
    t.assertEqual(rest, UNCHECKED)
    guard.wait_for_log("the protocol handler reported a failure")


def play_second_signal(t, guard, server):
    slow_reader(guard, t)
    guard.process.send_signal(signal.SIGTERM)
    guard.wait_for_log("got SIGTERM, stopping")
    started = time.monotonic()
    guard.process.send_signal(signal.SIGINT)
    code = guard.wait_exit(30)
    t.assertEqual(code, 4)
    t.assertLess(time.monotonic() - started, 20)
    t.assertIn("got SIGINT while stopping: exiting at once", guard.log())


def play_sighup(t, guard, server):
    guard.process.send_signal(signal.SIGHUP)
    guard.wait_for_log("got SIGHUP")
    t.assertIsNone(guard.process.poll())
    with RawPop3(guard.port, timeout=60) as c:
        c.login("alice", "secret")
        status, body = c.multiline("RETR 1")
        t.assertEqual(body + b".\r\n", wire(honest_message()))
        t.assertTrue(c.quit().startswith(b"+OK"))
    # Once more, then it stops as usual.
    guard.process.send_signal(signal.SIGHUP)
    guard.wait_for_log("got SIGHUP", count=2)
    t.assertIsNone(guard.process.poll())


def unclaimed_play(client_steps, pipelined=False, status=None):
    """A dialogue whose start detection cannot confirm: `client_steps` are
    (bytes to send, number of lines to read back) up to the logged-in state;
    then RETR 1 (infected) and RETR 2 (honest) and QUIT, answered with
    `status` lines (default "+OK n octets"). A pipelined client sends
    everything at once and then reads to the end."""

    def play(t, guard, server):
        sock = t.client(guard, timeout=60)
        reader = sock.makefile("rb")
        reader.readline()  # the greeting
        if pipelined:
            sock.sendall(b"".join(data for data, _ in client_steps) +
                         b"RETR 1\r\nRETR 2\r\nQUIT\r\n")
            received = b""
            while b"+OK bye\r\n" not in received:
                line = reader.readline()
                t.assertTrue(line, "the session ended early: %r" % received[-200:])
                received += line
        else:
            for data, lines in client_steps:
                sock.sendall(data)
                for _ in range(lines):
                    reader.readline()
            received = b""
            for number in (1, 2):
                sock.sendall(b"RETR %d\r\n" % number)
                answer = reader.readline()
                received += answer
                t.assertTrue(answer.startswith(b"+"), answer)
                while True:
                    line = reader.readline()
                    t.assertTrue(line, "the session ended inside a message")
                    received += line
                    if line == b".\r\n":
                        break
            sock.sendall(b"QUIT\r\n")
            received += reader.readline()
        t.assertNotIn(TEST_STRING, received)
        t.assertIn(b"X-Mail-Checker: infected", received)
        t.assertIn(retr_answer(honest_message(), status) + b"+OK bye\r\n", received)

    return play


def refused_play(client_steps, received_before, reasons):
    """A dialogue the plug-in cannot place: the client sends `client_steps`
    and RETR 1 (infected) and RETR 2 and QUIT at once; the session ends with
    the client holding `received_before` and nothing more, and the log names
    one of `reasons` (which one depends on whether the client's commands
    reach pop3guard before the server's bytes)."""

    def play(t, guard, server):
        sock = t.client(guard, timeout=60)
        sock.sendall(b"".join(client_steps) + b"RETR 1\r\nRETR 2\r\nQUIT\r\n")
        received = read_to_end(sock)
        t.assertNotIn(TEST_STRING, received)
        t.assertEqual(received, received_before)
        log = guard.wait_for_log("; the session ends")
        t.assertTrue(any(reason + "; the session ends" in log for reason in reasons), log)

    return play


def messages(status=None):
    """The server's side of unclaimed_play after the login."""
    return [Expect(b"RETR 1", retr_answer(infected_message(), status)),
            Expect(b"RETR 2", retr_answer(honest_message(), status)), TO_THE_END]


MESSAGES = messages()

ROWS = [
    Row("noop_never_answered",
        LOGIN + [Expect(b"RETR", retr_answer(honest_message())), NeverAnswer()],
        ["--server-reply-timeout", "3"], play_noop_never_answered, scanner="slow"),
    Row("command_never_answered", LOGIN + [NeverAnswer()], ["--server-reply-timeout", "1"],
        play_command_never_answered),
    Row("body_stalls_half_way",
        LOGIN + [Expect(b"RETR", b"+OK 400 octets\r\nSubject: half\r\n\r\nhalf of the body\r\n"),
                 NeverAnswer()],
        ["--server-reply-timeout", "1"], play_body_stalls_half_way),
    Row("idle_session", LOGIN + [TO_THE_END], ["--idle-timeout", "1"], play_idle),
    Row("endless_status_line",
        LOGIN + [Expect(b"STAT"), SendEndlessly(b"+OK " + b"9" * 65532)],
        ["--max-message-size", "1M"], play_endless_status_line),
    Row("endless_body",
        LOGIN + [Expect(b"RETR", b"+OK\r\n"), SendEndlessly(b"x" * 998 + b"\r\n")],
        ["--max-message-size", "1M"], play_endless_body),
    Row("body_just_over_the_message_size",
        LOGIN + [Expect(b"RETR", retr_answer(OVER_LIMIT)), NeverAnswer()],
        ["--max-message-size", "2M", "--temp-dir", "{work}"], play_body_over_the_limit),
    Row("body_just_under_the_message_size",
        LOGIN + [Expect(b"RETR", retr_answer(UNDER_LIMIT)), TO_THE_END],
        ["--max-message-size", "2M", "--temp-dir", "{work}"], play_body_under_the_limit),
    Row("temp_space_of_two_sessions",
        LOGIN + [Answer({b"RETR 1": retr_answer(HELD), b"RETR 2": retr_answer(CROWDING),
                         b"NOOP": b"+OK\r\n", b"QUIT": b"+OK bye\r\n"})],
        ["--max-temp-space", "3M", "--temp-dir", "{work}"], play_temp_space_two_sessions,
        scanner="hold"),
    Row("max_sessions", LOGIN + [TO_THE_END], ["--max-sessions", "1"], play_max_sessions),
    Row("sigterm_with_a_slow_reader",
        LOGIN + [Expect(b"RETR", retr_answer(BIG)), NeverAnswer()],
        ["--stop-timeout", "2"], play_sigterm_slow_reader, exit_code=3),
    Row("sigterm_during_a_check",
        LOGIN + [Expect(b"RETR", retr_answer(HELD)), TO_THE_END],
        ["--stop-timeout", "1"], play_sigterm_during_a_check, scanner="hung", exit_code=3),
    Row("second_signal_during_a_check",
        LOGIN + [Expect(b"RETR", retr_answer(HELD)), TO_THE_END],
        ["--stop-timeout", "60"], play_second_signal_during_a_check, scanner="hung",
        exit_code=4),
    Row("sigterm_with_an_idle_client", LOGIN + [TO_THE_END], ["--stop-timeout", "20"],
        play_sigterm_idle_client),
    Row("sigterm_with_a_command_unanswered", LOGIN + [NeverAnswer()], ["--stop-timeout", "20"],
        play_sigterm_with_a_command_unanswered),
    Row("deferred_after_its_ok",
        LOGIN + [Expect(b"RETR", retr_answer(honest_message())), TO_THE_END], [],
        play_deferred_after_its_ok, scanner="fail"),
    Row("deferred_with_a_status_line_due",
        LOGIN + [Expect(b"RETR", retr_answer(honest_message(), b"+OK " + b"9" * 2000)),
                 TO_THE_END], [],
        play_deferred_with_a_status_line_due),
    Row("second_signal_ends_at_once",
        LOGIN + [Expect(b"RETR", retr_answer(BIG)), NeverAnswer()],
        ["--stop-timeout", "60"], play_second_signal, exit_code=4),
    Row("sighup_is_logged_and_serving_goes_on",
        LOGIN + [Expect(b"RETR", retr_answer(honest_message())), TO_THE_END], [], play_sighup),
    Row("unclaimed_user_and_pass_in_one_write",
        [Send(GREETING), Expect(b"USER", b"+OK\r\n"), Expect(b"PASS", b"+OK logged in\r\n")]
        + MESSAGES, [], unclaimed_play([(b"USER alice\r\nPASS secret\r\n", 2)])),
    Row("unclaimed_plus_space_answers",
        [Send(b"+ scripted server ready\r\n"), Expect(b"USER", b"+ go on\r\n"),
         Expect(b"PASS", b"+ welcome\r\n")] + messages(b"+ "), [],
        refused_play([b"USER alice\r\n", b"PASS secret\r\n"], b"",
                     ["An SASL continuation outside an SASL exchange"])),
    Row("unclaimed_capa_before_login",
        [Send(GREETING), Expect(b"CAPA", b"+OK\r\nUSER\r\nUIDL\r\nTOP\r\n.\r\n")] + LOGIN[1:]
        + MESSAGES, [],
        unclaimed_play([(b"CAPA\r\n", 5), (b"USER alice\r\n", 1), (b"PASS secret\r\n", 1)])),
    Row("unclaimed_data_right_after_the_greeting",
        [Send(GREETING + b"X-Extra: more than a greeting\r\n")] + LOGIN[1:] + MESSAGES, [],
        refused_play([b"USER alice\r\n", b"PASS secret\r\n"], GREETING,
                     ["Server data that answers no command",
                      "Server data that does not begin like the status line due"])),
]


def _make_test(row):
    def test(self):
        self.run_row(row)

    test.__doc__ = row.name.replace("_", " ")
    return test


for _row in ROWS:
    setattr(BoundsTest, "test_" + _row.name, _make_test(_row))


if __name__ == "__main__":
    unittest.main()
