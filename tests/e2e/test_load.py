"""Load: 200 clients at once through pop3guard against Dovecot. Each one logs
in, retrieves the 20 messages of its mailbox (1 KB to 5 MB: most small, a
few large) and compares every one byte for byte with what was delivered
into the maildir, then quits. One message of each mailbox is held by the
scanner for longer than a keep-alive interval, so keep-alives run during
the load. Nothing may be lost, altered or stuck, and pop3guard must be back
at the threads and file descriptors it had before the clients came.

Soak mode: POP3_LOAD_SOAK_SECONDS=N repeats the load in rounds of fresh
clients against the same pop3guard until N seconds have passed, and checks
the thread and descriptor counts and the resident memory after every round
(POP3_LOAD_SOAK_RSS_SLACK_MB, default 64: how far the resident memory after a
round may lie above the one after the first round)."""

import os
import random
import re
import resource
import threading
import time
import unittest

from e2e_base import E2ETestCase
from harness.dovecot import Dovecot
from harness.pop3client import RawPop3, expected_from_proxy, strip_keepalive, stuff
from harness.relay import Relay

CLIENTS = 200
MAILBOXES = 4
PASSWORD = "load-pw"
KIB = 1024
MIB = 1024 * KIB
# Two large messages per mailbox (one of them 5 MB), two medium ones, one
# of 1 KB, and small ones for the rest of the 20.
LARGE_SIZES = ((5 * MIB, 1 * MIB), (4 * MIB, 2 * MIB), (3 * MIB, 1 * MIB), (2 * MIB, 2 * MIB))
MEDIUM_SIZES = (512 * KIB, 192 * KIB)
SMALLEST_SIZE = 1 * KIB
SMALL_RANGE = (1 * KIB, 24 * KIB)
MESSAGES_PER_MAILBOX = 20
# The scanner holds the message with this header line for SLOW_CHECK_S,
# longer than the 10 s keep-alive interval.
SLOW_HEADER = b"X-Load-Check: slow"
SLOW_CHECK_S = 15
SLOW_POSITION = 6  # message number of the slow one in every mailbox

CLIENT_SOCKET_TIMEOUT_S = 300  # a read that waits longer fails the client
LOAD_DEADLINE_S = 480  # every client must have finished by then
SETTLE_TIMEOUT_S = 60  # for pop3guard's threads and descriptors to come back
# A connection thread whose session ended waits this long for the next
# client before it ends (net/tcp_proxy.h): the counts are steady once they
# have not changed for longer.
PARKED_THREAD_IDLE_S = 5.0
SCANNER_TIMEOUT_S = 120

HERE = os.path.dirname(os.path.abspath(__file__))
SCANNER = os.path.join(HERE, "marker_delay_scanner.sh")


class Message:
    """One message as delivered into the maildir, and what the client must
    receive for it through pop3guard."""

    def __init__(self, data, slow):
        self.data = data
        self.slow = slow
        self.status = b"+OK %d octets\r\n" % len(data)
        wire = stuff(data)
        self.expected = expected_from_proxy(wire)


def build_message(mailbox, number, size, slow, rng):
    """A message of about `size` bytes with CR LF line ends. The header
    varies between MIME-Version and Content-Type, Content-Type alone (which
    makes pop3guard add MIME-Version) and neither; the body holds numbered
    text lines, lines that begin with dots and lines that look like POP3
    replies."""
    headers = [
        b"From: Load Sender <sender%d@example.org>" % mailbox,
        b"To: Load Receiver <user%d@example.org>" % mailbox,
        b"Date: Mon, 01 Jan 2024 10:%02d:00 +0000" % number,
        b"Subject: load %d-%d" % (mailbox, number),
        b"Message-ID: <load.%d.%d@example.org>" % (mailbox, number),
    ]
    variant = number % 3
    if variant == 0:
        headers += [b"MIME-Version: 1.0", b"Content-Type: text/plain; charset=us-ascii"]
    elif variant == 1:
        headers += [b"Content-Type: text/plain; charset=us-ascii"]
    if slow:
        headers.append(SLOW_HEADER)
    head = b"\r\n".join(headers) + b"\r\n\r\n"
    specials = [b".", b"..", b".leading dot", b"+OK not a reply", b"-ERR not a reply",
                b"NOOP", b"X-Quarnivex: Checking "]
    alphabet = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:-"
    lines = []
    total = len(head)
    index = 0
    while total < size:
        if index % 97 == 0:
            line = specials[(index // 97) % len(specials)]
        else:
            width = rng.randrange(20, 78)
            start = rng.randrange(len(alphabet))
            text = (alphabet[start:] + alphabet)[:width]
            line = b"%07d %s" % (index, text)
        lines.append(line + b"\r\n")
        total += len(line) + 2
        index += 1
    return head + b"".join(lines)


def mailbox_messages(mailbox):
    rng = random.Random(1000 + mailbox)
    sizes = list(LARGE_SIZES[mailbox % len(LARGE_SIZES)]) + list(MEDIUM_SIZES) + [SMALLEST_SIZE]
    while len(sizes) < MESSAGES_PER_MAILBOX:
        sizes.append(rng.randrange(*SMALL_RANGE))
    # The slow message is the largest one in odd mailboxes, the smallest one
    # in even ones; the others lie in shuffled order.
    rng.shuffle(sizes)
    pick = max if mailbox % 2 else min
    slow = pick(range(len(sizes)), key=lambda i: sizes[i])
    sizes[slow], sizes[SLOW_POSITION - 1] = sizes[SLOW_POSITION - 1], sizes[slow]
    return [Message(build_message(mailbox, n, size, n == SLOW_POSITION, rng), n == SLOW_POSITION)
            for n, size in enumerate(sizes, 1)]


class ClientOutcome:
    """What one client saw; written by its thread, read after it ended."""

    def __init__(self, user):
        self.user = user
        self.messages = 0
        self.bytes = 0
        self.failures = []
        self.slow_keepalives = []  # keep-alive lines before each slow message
        self.quit_answered = False
        self.done = threading.Event()


def run_client(port, user, messages, outcome, start):
    try:
        start.wait()
        with RawPop3(port, timeout=CLIENT_SOCKET_TIMEOUT_S) as c:
            c.login(user, PASSWORD)
            for number, message in enumerate(messages, 1):
                status, body = c.multiline("RETR %d" % number)
                if status != message.status or body is None:
                    outcome.failures.append("%s RETR %d: status %r" % (user, number, status))
                    continue
                keepalives, received = strip_keepalive(body)
                if received != message.expected:
                    outcome.failures.append("%s RETR %d: %s" % (
                        user, number, difference(message.expected, received)))
                    continue
                if message.slow:
                    outcome.slow_keepalives.append(keepalives)
                outcome.messages += 1
                outcome.bytes += len(body)
            reply = c.quit()
            outcome.quit_answered = reply.startswith(b"+OK")
            if not outcome.quit_answered:
                outcome.failures.append("%s QUIT: %r" % (user, reply))
    except Exception as e:  # reported with the others, never lost
        outcome.failures.append("%s: %s: %s" % (user, type(e).__name__, e))
    finally:
        outcome.done.set()


def difference(expected, received):
    """Where two bodies part, for the failure message."""
    at = next((i for i, (a, b) in enumerate(zip(expected, received)) if a != b),
              min(len(expected), len(received)))
    return "%d bytes instead of %d, first difference at %d: %r instead of %r" % (
        len(received), len(expected), at, received[at:at + 40], expected[at:at + 40])


class RoundResult:
    """The figures of one round: the clients' outcomes, and what pop3guard
    and its upstream showed afterwards."""

    def __init__(self):
        self.outcomes = []
        self.wall = 0.0
        self.peak_threads = self.peak_fds = 0
        self.threads = self.fds = None  # after the round, once settled
        self.rss_kb = self.peak_rss_kb = 0
        self.noops = []  # NOOP commands that reached the server, per session

    def stuck(self):
        return [o for o in self.outcomes if not o.done.is_set()]

    def failures(self):
        return [f for o in self.outcomes for f in o.failures]

    def messages(self):
        return sum(o.messages for o in self.outcomes)

    def bytes(self):
        return sum(o.bytes for o in self.outcomes)

    def figures(self, base):
        text = ("%d sessions, %d of %d messages, %.1f MB, %d failures, %d stuck, %.1f s"
                % (len(self.outcomes), self.messages(), CLIENTS * MESSAGES_PER_MAILBOX,
                   self.bytes() / MIB, len(self.failures()), len(self.stuck()), self.wall))
        if self.threads is not None:
            text += ("; NOOP keep-alives to the server %d; pop3guard before/after/peak: "
                     "threads %d/%d/%d, descriptors %d/%d/%d; RSS %.1f MB, peak RSS %.1f MB"
                     % (sum(self.noops), base[0], self.threads, self.peak_threads, base[1],
                        self.fds, self.peak_fds, self.rss_kb / KIB, self.peak_rss_kb / KIB))
        return text


def take_upstream_noops(recorder):
    """The NOOP commands of each session that retrieved messages through
    `recorder` since the last call (the clients send none themselves);
    forgets those sessions."""
    with recorder.lock:
        sessions = [bytes(c["up"]) for c in recorder.connections]
        recorder.connections.clear()
    return [up.count(b"NOOP\r\n") for up in sessions if b"RETR" in up]


class ProcessCounts:
    """Threads, file descriptors and memory of a running process."""

    def __init__(self, pid):
        self.pid = pid

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.pid))

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def status_kb(self, field):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0


class PeakSampler:
    """Samples a process's thread and descriptor counts on a thread of its
    own until stop(); keeps the highest ones (0 without a process)."""

    def __init__(self, counts, period=0.1):
        self.threads = self.fds = 0
        self._counts = counts
        self._period = period
        self._stopped = threading.Event()
        self._thread = None
        if counts is not None:
            self._thread = threading.Thread(target=self._run, daemon=True)
            self._thread.start()

    def _run(self):
        while not self._stopped.wait(self._period):
            try:
                self.threads = max(self.threads, self._counts.threads())
                self.fds = max(self.fds, self._counts.fds())
            except OSError:  # a task or descriptor went while it was listed
                pass

    def stop(self):
        self._stopped.set()
        if self._thread is not None:
            self._thread.join()


def wait_until(condition, timeout):
    """Polls `condition` until it holds or the time runs out; answers its
    last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


def raise_fd_limit(wanted):
    """200 sessions need more descriptors than the usual soft limit of 1024
    (two sockets each in pop3guard and Dovecot, and the scanner's pipes)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))


class LoadTest(E2ETestCase):
    """Several users with a mailbox each; the clients are spread over them."""

    def setUp(self):
        raise_fd_limit(16384)
        self.dovecot = Dovecot()
        self.mailboxes = {}
        for m in range(MAILBOXES):
            user = "load%d" % m
            self.dovecot.add_user(user, PASSWORD)
            self.mailboxes[user] = mailbox_messages(m)
            for message in self.mailboxes[user]:
                self.dovecot.add_message(user, message.data)
        self.dovecot.start()
        self.addCleanup(self.dovecot.stop)

    def run_round(self, port, counts):
        """CLIENTS clients at once, each on a thread of its own; answers the
        round's figures once every client ended or the deadline passed."""
        users = sorted(self.mailboxes)
        start = threading.Event()
        result = RoundResult()
        for i in range(CLIENTS):
            user = users[i % len(users)]
            outcome = ClientOutcome(user)
            result.outcomes.append(outcome)
            threading.Thread(target=run_client, daemon=True,
                             args=(port, user, self.mailboxes[user], outcome, start)).start()
        peaks = PeakSampler(counts)
        began = time.monotonic()
        start.set()
        deadline = began + LOAD_DEADLINE_S
        for outcome in result.outcomes:
            outcome.done.wait(max(0.0, deadline - time.monotonic()))
        result.wall = time.monotonic() - began
        peaks.stop()
        result.peak_threads, result.peak_fds = peaks.threads, peaks.fds
        return result

    def steady(self, counts):
        """Waits until pop3guard's (threads, descriptors) have not changed
        for longer than a parked connection thread waits for a client;
        answers them."""
        seen = {"counts": None, "since": time.monotonic()}

        def still():
            now = (counts.threads(), counts.fds())
            if now != seen["counts"]:
                seen["counts"], seen["since"] = now, time.monotonic()
            return time.monotonic() - seen["since"] > PARKED_THREAD_IDLE_S + 1.0

        self.assertTrue(wait_until(still, SETTLE_TIMEOUT_S), "pop3guard's counts never settled")
        return seen["counts"]

    def settled(self, counts, threads, fds):
        """Waits for pop3guard to come back to `threads` and `fds`; answers
        the counts it ended at."""
        now = {}

        def back():
            now["threads"], now["fds"] = counts.threads(), counts.fds()
            return now["threads"] == threads and now["fds"] == fds

        wait_until(back, SETTLE_TIMEOUT_S)
        return now["threads"], now["fds"]

    def check_clients(self, result):
        stuck = result.stuck()
        if stuck:
            self.fail("%d clients never finished (users %s)" % (
                len(stuck), ", ".join(sorted({o.user for o in stuck}))))
        failures = result.failures()
        if failures:
            self.fail("%d failures, the first ones:\n%s" % (
                len(failures), "\n".join(failures[:20])))
        self.assertEqual(result.messages(), CLIENTS * MESSAGES_PER_MAILBOX)
        self.assertEqual(len([o for o in result.outcomes if not o.quit_answered]), 0,
                         "QUIT went unanswered")

    def check_keepalives(self, result):
        slow = [k for o in result.outcomes for k in o.slow_keepalives]
        self.assertEqual(len(slow), CLIENTS)
        self.assertNotIn(0, slow, "a slow check went without client keep-alive")
        self.assertEqual(len(result.noops), CLIENTS)
        self.assertNotIn(0, result.noops, "a slow check went without NOOP to the server")

    def test_200_clients(self):
        soak_seconds = float(os.environ.get("POP3_LOAD_SOAK_SECONDS", "0"))
        rss_slack_kb = float(os.environ.get("POP3_LOAD_SOAK_RSS_SLACK_MB", "64")) * KIB
        # Between pop3guard and Dovecot a relay keeps the commands each
        # session sent upstream, to count pop3guard's NOOP keep-alives.
        recorder = Relay(self.dovecot.port, record=True, record_directions=("up",)).start()
        self.addCleanup(recorder.stop)
        proxy = self.proxy(upstream_port=recorder.port,
                           scanner="/bin/sh '%s' %d" % (SCANNER, SLOW_CHECK_S),
                           scanner_timeout=SCANNER_TIMEOUT_S, on_scanner_error="reject")
        counts = None if proxy.is_relay else ProcessCounts(proxy.impl.pid)
        base = None  # pop3guard's (threads, descriptors) before the load
        # One session before the load: pop3guard answers, and the counts
        # below are taken once it and the harness's start-up probe are over.
        with RawPop3(proxy.port) as c:
            c.login(sorted(self.mailboxes)[0], PASSWORD)
            self.assertTrue(c.quit().startswith(b"+OK"))
        if counts is not None:
            self.assertTrue(wait_until(lambda: self.all_sessions_ended(proxy), SETTLE_TIMEOUT_S),
                            "the sessions before the load did not end:\n" + proxy.log())
            base = self.steady(counts)
        take_upstream_noops(recorder)

        began = time.monotonic()
        results = []
        first_rss_kb = None
        while True:
            result = self.run_round(proxy.port, counts)
            results.append(result)
            if counts is not None:
                result.threads, result.fds = self.settled(counts, *base)
                result.rss_kb = counts.status_kb("VmRSS")
                result.peak_rss_kb = counts.status_kb("VmHWM")
                result.noops = take_upstream_noops(recorder)
            print("load round %d: %s" % (len(results), result.figures(base)), flush=True)

            self.check_clients(result)
            if counts is not None:
                self.check_keepalives(result)
                self.assertEqual((result.threads, result.fds), base,
                                 "pop3guard kept threads or descriptors (threads, fds)")
                if first_rss_kb is None:
                    first_rss_kb = result.rss_kb
                self.assertLessEqual(result.rss_kb, first_rss_kb + rss_slack_kb,
                                     "pop3guard's resident memory grows from round to round")
            if time.monotonic() - began >= soak_seconds:
                break
        if len(results) > 1:
            print("load: %d rounds in %.0f s, %d sessions, %d messages, %.1f MB, no failures"
                  % (len(results), time.monotonic() - began, len(results) * CLIENTS,
                     sum(r.messages() for r in results), sum(r.bytes() for r in results) / MIB))

    @staticmethod
    def all_sessions_ended(proxy):
        """pop3guard's log shows sessions, and every one of them ended."""
        log = proxy.log()
        opened = set(re.findall(r"session (\d+): client .* connected to", log))
        ended = set(re.findall(r"session (\d+): ended \(", log))
        return len(opened) > 0 and opened <= ended


if __name__ == "__main__":
    unittest.main()
