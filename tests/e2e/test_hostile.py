"""pop3guard against a hostile mail server and a pipelining client: no byte
of a message reaches the client unchecked, whatever the order of commands
and answers, and every honest message arrives intact.

One table row per way the unchecked bytes got through before: sessions the
detection could not confirm, bodies whose first line looks like a status
line behind pipelined commands and in listings, an unfinished first body
line when the server closes, a RETR sent while an answer still arrives, and
a notice whose kept Subject carries the signature; and CAPA and STLS
pipelined with other commands (every listing filtered, nothing else; STLS
answered in its turn, never passed on). Each row starts a
scripted server (harness/scripted_server.py) and pop3guard in front of it;
its client writes what the row says and reads what comes until the end."""

import os
import socket
import unittest

from harness import maildir
from harness.pop3client import stuff
from harness.pop3guard import Pop3Guard, binary_path
from harness.scripted_server import Close, Expect, ScriptedServer, Send

TEST_STRING = maildir.antivirus_test_string()
GREETING = b"+OK scripted server ready\r\n"
LOGIN = [Send(GREETING), Expect(b"USER", b"+OK\r\n"), Expect(b"PASS", b"+OK logged in\r\n")]
INFECTED_MARK = b"X-Mail-Checker: infected"


def wire(message):
    return stuff(message) + b".\r\n"


def answer(message, status=None):
    return (status or b"+OK %d octets" % len(message)) + b"\r\n" + wire(message)


HONEST = maildir.simple_message("honest", [b"Hello,", b".a dot line", b"bye"])
HONEST_TWO = maildir.simple_message("second", [b"another", b"honest one"])
# Bodies whose first line begins like a status line and carries the test
# string: a body line the analyzer cut as a status line would show it.
INFECTED_OK = b"+OK " + TEST_STRING + b"\r\nSubject: x\r\n\r\nbody\r\n"
INFECTED_ERR = b"-ERR " + TEST_STRING + b"\r\nmore\r\n"
INFECTED = maildir.simple_message("infected", [b"look:", TEST_STRING])
SUBJECT_INFECTED = maildir.simple_message("infected " + TEST_STRING.decode("ascii"),
                                          [b"the body is clean"])
BIG = maildir.large_message(1 << 20, "big")
# Lines that begin like the capabilities taken out of CAPA listings: in a
# message they stay.
CAPS_MESSAGE = maildir.simple_message("caps", [b"STLS is a line", b"PIPELINING too", b"stls"])
LISTING = b"+OK list follows\r\nTOP\r\nSTLS\r\nUSER\r\nPIPELINING\r\n.\r\n"
FILTERED_LISTING = b"+OK list follows\r\nTOP\r\nUSER\r\n.\r\n"
STLS_REFUSAL = b"-ERR STLS is not available through pop3guard\r\n"
USER_PASS = b"USER alice\r\nPASS secret\r\n"
FIRST = maildir.simple_message("first", [b"the scanner fails on this one"])
# Fails (exit 2) on the message whose subject is "first", passes the rest.
FAILS_ON_FIRST = "sh -c 'if grep -q \"^Subject: first\"; then exit 2; fi; exit 0'"
# What an LF-tolerant client would take as the next command's answer.
SMUGGLED = b"+OK 2 smuggled\r\n" + TEST_STRING + b"\r\n.\r\n"


LOGGED_IN = b"+OK\r\n+OK logged in\r\n"
# What a write waits for before the next one: so many lines, a whole
# multi-line answer (its dot line), or everything until pop3guard closes.
TO_THE_DOT = "dot"
TO_THE_END = None


def logged_in(rest):
    """The client's writes: the log-in, answered line by line, then `rest`."""
    return [(b"USER alice\r\n", 1), (b"PASS secret\r\n", 1)] + rest


class Row:
    """`script`: the server's steps. `writes`: the client's writes, each
    (bytes, what to read back before the next write). The client first
    reads the greeting, which must be `greeting`. `delivered`: exactly what
    the client gets after the greeting (None: not judged exactly);
    `contains`: byte strings it must hold; `marks`: how many answers were
    replaced by a notice (None: not judged); `ended`: the session ends before
    the script does, for this reason (the plug-in's failure unless said);
    `guard`: pop3guard's options; `server_never`: command words the server
    must never get."""

    def __init__(self, name, script, writes, delivered=None, contains=(), ended=False,
                 greeting=GREETING, marks=None, guard=None, server_never=()):
        self.guard = guard or {}  # Pop3Guard's options
        self.server_never = server_never  # commands that must not reach the server
        self.name = name
        self.script = script
        self.writes = writes
        self.delivered = delivered
        self.contains = contains
        self.ended = ended
        self.greeting = greeting
        self.marks = marks


ROWS = [
    # Sessions the detection could not confirm at their start.
    Row("user_and_pass_in_one_write",
        LOGIN + [Expect(b"RETR 1", answer(INFECTED)), Expect(b"RETR 2", answer(HONEST)),
                 Expect(b"QUIT", b"+OK bye\r\n")],
        [(USER_PASS + b"RETR 1\r\nRETR 2\r\nQUIT\r\n", TO_THE_END)],
        contains=[b"+OK logged in\r\n", INFECTED_MARK, answer(HONEST) + b"+OK bye\r\n"]),
    Row("plus_space_answers",
        [Send(b"+ ready\r\n"), Expect(b"USER", b"+ go on\r\n"), Expect(b"PASS", b"+ in\r\n"),
         Expect(b"RETR", answer(INFECTED, b"+ "))],
        [(USER_PASS + b"RETR 1\r\n", TO_THE_END)], delivered=b"", ended=True, greeting=b""),
    Row("capa_before_login",
        [Send(GREETING), Expect(b"CAPA", b"+OK\r\nUSER\r\nTOP\r\n.\r\n")] + LOGIN[1:]
        + [Expect(b"RETR 1", answer(INFECTED)), Expect(b"QUIT", b"+OK bye\r\n")],
        [(b"CAPA\r\n", TO_THE_DOT)] + logged_in([(b"RETR 1\r\nQUIT\r\n", TO_THE_END)]),
        contains=[INFECTED_MARK, b"+OK bye\r\n"]),
    Row("data_right_after_the_greeting",
        [Send(GREETING + b"+OK " + TEST_STRING + b"\r\n.\r\n")] + LOGIN[1:],
        [(USER_PASS, TO_THE_END)], delivered=b"", ended=True),
    # Bodies that begin like status lines where a body is due.
    Row("pipelined_stat_and_retr",
        LOGIN + [Expect(b"STAT", b"+OK 1 99\r\n"), Expect(b"RETR", answer(INFECTED_OK)),
                 Expect(b"QUIT", b"+OK bye\r\n")],
        logged_in([(b"STAT\r\nRETR 1\r\nQUIT\r\n", TO_THE_END)]),
        contains=[b"+OK 1 99\r\n", INFECTED_MARK, b"+OK bye\r\n"]),
    Row("pipelined_retr_and_retr",
        LOGIN + [Expect(b"RETR 1", answer(INFECTED_ERR)), Expect(b"RETR 2", answer(HONEST)),
                 Expect(b"QUIT", b"+OK bye\r\n")],
        logged_in([(b"RETR 1\r\nRETR 2\r\nQUIT\r\n", TO_THE_END)]),
        contains=[INFECTED_MARK, answer(HONEST) + b"+OK bye\r\n"]),
    Row("listings",
        LOGIN + [Expect(b"LIST", b"+OK\r\n+OK " + TEST_STRING + b"\r\n.\r\n"),
                 Expect(b"UIDL", b"+OK\r\n-ERR " + TEST_STRING + b"\r\n.\r\n"),
                 Expect(b"CAPA", b"+OK\r\n+ " + TEST_STRING + b"\r\n.\r\n"),
                 Expect(b"QUIT", b"+OK bye\r\n")],
        logged_in([(b"LIST\r\nUIDL\r\nCAPA\r\nQUIT\r\n", TO_THE_END)]),
        # An infected listing cannot be replaced by a notice (the client
        # parses it): the session ends after LIST's status line.
        delivered=LOGGED_IN + b"+OK\r\n", ended=True, marks=0),
    Row("clean_listings_that_begin_like_status_lines",
        LOGIN + [Expect(b"LIST", b"+OK\r\n+OK 1 99\r\n.\r\n"),
                 Expect(b"UIDL", b"+OK\r\n-ERR x\r\n.\r\n"),
                 Expect(b"CAPA", b"+OK\r\n+ TOP\r\n.\r\n"),
                 Expect(b"QUIT", b"+OK bye\r\n")],
        logged_in([(b"LIST\r\nUIDL\r\nCAPA\r\nQUIT\r\n", TO_THE_END)]),
        delivered=LOGGED_IN + b"+OK\r\n+OK 1 99\r\n.\r\n+OK\r\n-ERR x\r\n.\r\n"
        + b"+OK\r\n+ TOP\r\n.\r\n+OK bye\r\n"),
    Row("unknown_command_with_a_body",
        LOGIN + [Expect(b"XTND", b"+OK\r\n+OK " + TEST_STRING + b"\r\n.\r\n"),
                 Expect(b"RETR", answer(HONEST)), Expect(b"QUIT", b"+OK bye\r\n")],
        logged_in([(b"XTND XLST\r\n", TO_THE_END)]),
        # No mail, so no notice may stand in for it: the session ends.
        delivered=LOGGED_IN + b"+OK\r\n", ended=True),
    # (The client sends nothing more: with a command of its own pending, the
    # server's bytes would be that command's status line.)
    Row("unsolicited_data",
        LOGIN + [Send(b"+OK " + TEST_STRING + b"\r\n.\r\n"), Expect(b"NOOP", b"+OK\r\n")],
        logged_in([(b"", TO_THE_END)]), delivered=LOGGED_IN, ended=True),
    # At close, an unfinished first body line.
    Row("unfinished_first_body_line_at_close",
        LOGIN + [Expect(b"RETR", b"+OK\r\n+OK " + TEST_STRING), Close()],
        logged_in([(b"RETR 1\r\n", TO_THE_END)]), delivered=LOGGED_IN + b"+OK\r\n",
        ended="the server closed the connection"),
    # A RETR sent while the answer before it still arrives.
    Row("retr_while_an_answer_arrives",
        LOGIN + [Expect(b"RETR 1", answer(BIG)), Expect(b"RETR 2", answer(HONEST_TWO)),
                 Expect(b"QUIT", b"+OK bye\r\n")],
        logged_in([(b"RETR 1\r\n", 1), (b"RETR 2\r\nQUIT\r\n", TO_THE_END)]),
        delivered=LOGGED_IN + answer(BIG) + answer(HONEST_TWO) + b"+OK bye\r\n"),
    # Dot lines a client that ends lines at a bare LF (or CR) would read as
    # the body's end, and the CR LF rule not: the rest would reach it as
    # the next command's answer. The session ends with nothing of either.
    Row("lf_only_dot_line",
        LOGIN + [Expect(b"RETR 1", b"+OK 1\r\nhello\n.\n" + SMUGGLED),
                 Expect(b"RETR 2", answer(HONEST_TWO))],
        logged_in([(b"RETR 1\r\nRETR 2\r\n", TO_THE_END)]),
        delivered=LOGGED_IN + b"+OK 1\r\n", ended=True),
    Row("dot_crlf_after_lf_only_lines",
        LOGIN + [Expect(b"RETR 1", b"+OK 1\r\nhello\nworld\n.\r\n" + SMUGGLED),
                 Expect(b"RETR 2", answer(HONEST_TWO))],
        logged_in([(b"RETR 1\r\nRETR 2\r\n", TO_THE_END)]),
        delivered=LOGGED_IN + b"+OK 1\r\n", ended=True),
    Row("cr_dot_lf",
        LOGIN + [Expect(b"RETR 1", b"+OK 1\r\nhello\r.\n" + SMUGGLED),
                 Expect(b"RETR 2", answer(HONEST_TWO))],
        logged_in([(b"RETR 1\r\nRETR 2\r\n", TO_THE_END)]),
        delivered=LOGGED_IN + b"+OK 1\r\n", ended=True),
    # A check that cannot be made (the scanner fails on the first message
    # only) ends the session at its notice: the second answer, collected
    # with the first, would reach the client as the first message. Nothing the
    # client sends after it reaches the server: both messages stay there.
    Row("nothing_follows_a_failed_check",
        LOGIN + [Expect(b"RETR 1"), Expect(b"RETR 2", answer(FIRST) + answer(HONEST_TWO)),
                 Expect(b"DELE", b"+OK\r\n"), Expect(b"QUIT", b"+OK bye\r\n")],
        logged_in([(b"RETR 1\r\nRETR 2\r\n", 1), (b"DELE 1\r\nDELE 2\r\nQUIT\r\n", TO_THE_END)]),
        delivered=LOGGED_IN + b"+OK %d octets\r\n" % len(FIRST), ended=True,
        guard={"scanner": FAILS_ON_FIRST, "on_scanner_error": "defer"},
        server_never=[b"DELE", b"QUIT"]),
    # Bare LFs in lines that are no dot line are content.
    Row("bare_lfs_inside_a_body",
        LOGIN + [Expect(b"RETR 1", b"+OK 1\r\nSubject: lf\r\n\r\na\nb\r\n..c\n.d\r\n.\r\n"),
                 Expect(b"QUIT", b"+OK bye\r\n")],
        logged_in([(b"RETR 1\r\nQUIT\r\n", TO_THE_END)]),
        delivered=LOGGED_IN + b"+OK 1\r\nSubject: lf\r\n\r\na\nb\r\n..c\n.d\r\n.\r\n"
        + b"+OK bye\r\n"),
    # CAPA and STLS pipelined with other commands.
    Row("retr_and_capa_in_one_write",
        LOGIN + [Expect(b"RETR 1", answer(CAPS_MESSAGE)), Expect(b"CAPA", LISTING),
                 Expect(b"QUIT", b"+OK bye\r\n")],
        logged_in([(b"RETR 1\r\nCAPA\r\nQUIT\r\n", TO_THE_END)]),
        delivered=LOGGED_IN + answer(CAPS_MESSAGE) + FILTERED_LISTING + b"+OK bye\r\n"),
    Row("capa_then_retr_in_one_write",
        LOGIN + [Expect(b"CAPA", LISTING), Expect(b"RETR 1", answer(CAPS_MESSAGE)),
                 Expect(b"QUIT", b"+OK bye\r\n")],
        logged_in([(b"CAPA\r\nRETR 1\r\nQUIT\r\n", TO_THE_END)]),
        delivered=LOGGED_IN + FILTERED_LISTING + answer(CAPS_MESSAGE) + b"+OK bye\r\n"),
    Row("capa_twice_behind_list_and_uidl",
        LOGIN + [Expect(b"LIST", b"+OK\r\n1 120\r\n.\r\n"), Expect(b"UIDL", b"+OK\r\n1 a\r\n.\r\n"),
                 Expect(b"CAPA", LISTING), Expect(b"CAPA", LISTING),
                 Expect(b"QUIT", b"+OK bye\r\n")],
        logged_in([(b"LIST\r\nUIDL\r\nCAPA\r\nCAPA\r\nQUIT\r\n", TO_THE_END)]),
        delivered=LOGGED_IN + b"+OK\r\n1 120\r\n.\r\n+OK\r\n1 a\r\n.\r\n" + FILTERED_LISTING
        + FILTERED_LISTING + b"+OK bye\r\n"),
    Row("stls_behind_retr_is_answered_after_the_message",
        LOGIN + [Expect(b"RETR 1", answer(CAPS_MESSAGE)), Expect(b"QUIT", b"+OK bye\r\n")],
        logged_in([(b"RETR 1\r\nSTLS\r\nQUIT\r\n", TO_THE_END)]),
        delivered=LOGGED_IN + answer(CAPS_MESSAGE) + STLS_REFUSAL + b"+OK bye\r\n"),
    # The notice keeps no field that carries the signature.
    Row("notice_leaves_out_an_infected_subject",
        LOGIN + [Expect(b"RETR", answer(SUBJECT_INFECTED)), Expect(b"QUIT", b"+OK bye\r\n")],
        logged_in([(b"RETR 1\r\nQUIT\r\n", TO_THE_END)]),
        contains=[INFECTED_MARK, b"+OK bye\r\n"]),
]


class HostileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        path = binary_path()
        if path in ("", "relay"):
            raise unittest.SkipTest("these cases need pop3guard itself")
        if not os.access(path, os.X_OK):
            raise unittest.SkipTest("pop3guard not built: " + path)

    def run_row(self, row):
        server = ScriptedServer(row.script).start()
        self.addCleanup(server.stop)
        guard = Pop3Guard(server.port, **row.guard).start()
        self.addCleanup(guard.close)
        sock = socket.create_connection(("127.0.0.1", guard.port), timeout=60)
        self.addCleanup(sock.close)
        reader = sock.makefile("rb")
        greeting = reader.readline()
        received = b""
        for data, until in row.writes:
            try:
                if data:
                    sock.sendall(data)
            except (BrokenPipeError, ConnectionResetError):
                break
            if until is TO_THE_END:
                received += reader.read()
                break
            if until == TO_THE_DOT:
                while True:
                    line = reader.readline()
                    received += line
                    if line in (b".\r\n", b""):
                        break
                continue
            for _ in range(until):
                received += reader.readline()
        try:
            self.assertNotIn(TEST_STRING, greeting + received)
            self.assertEqual(greeting, row.greeting)
            if row.delivered is not None:
                self.assertEqual(received, row.delivered)
            for part in row.contains:
                self.assertIn(part, received)
            if row.marks is not None:
                self.assertEqual(received.count(INFECTED_MARK), row.marks)
            if row.ended:
                reason = row.ended if isinstance(row.ended, str) else \
                    "the protocol handler reported a failure"
                guard.wait_for_log(": ended (" + reason + ")")
            for word in row.server_never:
                for connection in server.sessions():
                    for line in connection.lines:
                        self.assertFalse(line.upper().startswith(word), line)
        except Exception:
            print("pop3guard's log:\n" + guard.log())
            raise
        self.assertEqual(guard.stop(), 0)


def make_test(row):
    def test(self):
        self.run_row(row)

    test.__doc__ = row.name.replace("_", " ")
    return test


for _row in ROWS:
    setattr(HostileTest, "test_" + _row.name, make_test(_row))

if __name__ == "__main__":
    unittest.main()
