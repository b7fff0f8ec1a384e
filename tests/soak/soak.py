#!/usr/bin/env python3
"""Chaos soak: a Dovecot mailbox of a few hundred varied messages drained
through pop3guard by deleting fetchmail and poplib clients while faults
strike at random moments, then every original message accounted for.

    soak.py --pop3guard PATH [--long] [--seed N] [--sabotage delete|flip|both]

Rounds alternate the checker (built-in, a scanner command that may hang,
crash or be slow, clamd that may be killed, spamd's tags with clamd, either
of which may be killed); each round runs a few clients
at once against one pop3guard, whose upstream goes through a cutter (a TCP
relay that can cut its connections), and its temporary folder is a small
tmpfs that the soak can fill. Faults, drawn from a seeded generator (the
seed is printed): kill -9 of pop3guard (restarted), SIGTERM (restarted),
upstream cut, a client killed, scanner hang/crash/slow, clamd or spamd
killed (restarted), temporary folder full. A last round without faults drains
what is left.

At the end each original message must have been delivered intact (the
documented changes allowed: the notice for an infected one, keep-alive
lines, the MIME-Version line, the tagger's X-Spam fields) or still be on the server intact. The counts:
lost (neither; a fetchmail copy cut short, which fetchmail hands its
delivery agent when its connection breaks, counts as no delivery),
corrupted (a delivery or server copy that differs),
unchecked (the test string delivered), duplicates (delivered more than
once: allowed, as a DELE that no QUIT committed leaves the message on the
server), and what was left behind: processes whose command line names the
soak's folder (scanners, clients, pop3guard) and files in the temporary
folder. Exit 0 only when lost, corrupted, unchecked and left-overs are all 0.

--sabotage (or POP3_SOAK_SABOTAGE) makes the soak prove it can fail:
`delete` removes one message from the maildir before the first round,
behind the proxy's back; `flip` flips one byte of one delivered
copy; `both` does both. The counts must then show it, and the soak fails;
with --expect-sabotage it exits 0 only when that is so."""

import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from harness import clamd as clamd_mod  # noqa: E402
from harness import dovecot as dovecot_mod  # noqa: E402
from harness import maildir  # noqa: E402
from harness import spamd as spamd_mod  # noqa: E402
from harness.clamd import Clamd  # noqa: E402
from harness.dovecot import Dovecot  # noqa: E402
from harness.pop3client import (KEEPALIVE_LINE, RawPop3, expected_from_proxy,  # noqa: E402
                                unstuff)
from harness.pop3guard import Pop3Guard  # noqa: E402
from harness.relay import Relay  # noqa: E402
from harness.spamd import Spamd  # noqa: E402

import mailgen  # noqa: E402

USER, PASSWORD = "soak", "soak-pw"
TEST_STRING = maildir.antivirus_test_string()
NOTICE_MARK = b"X-Mail-Checker: infected"
# The tagger's fields, which it puts at the end of a message's header.
SPAM_FIELD = re.compile(rb"^X-Spam-[A-Za-z-]+:.*\r?\n(?:[ \t].*\r?\n)*", re.M)

PROFILES = {
    # messages, largest message, rounds, seconds per round, mean seconds
    # between faults, clients at once, seconds between client starts, most
    # messages a client takes in one session, seconds of the last round,
    # size of the temporary folder (MiB)
    "short": dict(messages=300, largest=3 * 1024 * 1024, rounds=6, round_seconds=7.0,
                  fault_gap=0.5, clients=2, client_gap=0.3, per_session=4,
                  drain_seconds=25.0, temp_mb=24),
    "long": dict(messages=1500, largest=20 * 1024 * 1024, rounds=40, round_seconds=20.0,
                 fault_gap=0.8, clients=2, client_gap=0.5, per_session=4,
                 drain_seconds=300.0, temp_mb=160),
}


class Cutter(Relay):
    """The relay between pop3guard and Dovecot, which can cut connections."""

    def __init__(self, target_port):
        super().__init__(target_port)
        self.live = set()

    def _pump(self, client, server, record):
        with self.lock:
            self.live.add((client, server))
        try:
            super()._pump(client, server, record)
        finally:
            with self.lock:
                self.live.discard((client, server))

    def cut(self, rng):
        """Cuts every connection, or one at random: answers how many."""
        with self.lock:
            pairs = sorted(self.live, key=lambda p: p[0].fileno())
        if pairs and rng.random() < 0.5:
            pairs = [rng.choice(pairs)]
        for pair in pairs:
            for sock in pair:
                try:
                    sock.shutdown(2)
                except OSError:
                    pass
        return len(pairs)

    def threads_left(self):
        with self.lock:
            workers = list(self._workers)
        return sum(1 for w in workers if w.is_alive())


class TempFolder:
    """pop3guard's temporary folder: a small tmpfs when mounting is allowed,
    else a plain folder (then "full" cannot be made and the fault is not
    drawn)."""

    def __init__(self, path, size_mb):
        self.path = path
        os.makedirs(path)
        self.mounted = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=%dm,mode=0700" % size_mb, "soak-tmp", path],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE).returncode == 0
        self.filler = os.path.join(path, "filler")

    def fill(self):
        with open(self.filler, "wb") as f:
            block = b"\0" * (1 << 20)
            try:
                while True:
                    f.write(block)
                    f.flush()
            except OSError:
                pass

    def empty(self):
        try:
            os.unlink(self.filler)
        except FileNotFoundError:
            pass

    def left(self):
        """Files in the folder and bytes the file system still holds."""
        names = sorted(os.listdir(self.path))
        st = os.statvfs(self.path)
        used = (st.f_blocks - st.f_bfree) * st.f_frsize if self.mounted else 0
        return names, used

    def remove(self):
        if self.mounted:
            subprocess.run(["umount", self.path], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.path, ignore_errors=True)


class Soak:
    def __init__(self, args):
        self.args = args
        self.profile = dict(PROFILES["long" if args.long else "short"])
        if args.messages:
            self.profile["messages"] = args.messages
        if args.rounds is not None:
            self.profile["rounds"] = args.rounds
        self.seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 31)
        self.rng = random.Random(self.seed)
        self.root = tempfile.mkdtemp(prefix="pop3guard-soak-")
        self.deliveries = os.path.join(self.root, "delivered")
        os.makedirs(self.deliveries)
        os.makedirs(os.path.join(self.root, "logs"))
        self.control = os.path.join(self.root, "scanner-control")
        self.set_scanner_mode("ok")
        self.faults = {}
        self.problems = []  # what went wrong that is no message count
        self.clients_started = {"fetchmail": 0, "poplib": 0}
        self.client_exits = {}
        self.running = []  # [(Popen, kind)]
        self.guard = None
        self.clamd = None
        self.spamd = None
        self.dovecot = None
        self.cutter = None
        self.temp = None
        self.sabotaged = []  # what the sabotage did
        self.lock = threading.Lock()
        self.counts = {}
        self.tagged_copies = 0  # copies that carry the tagger's fields
        self.failed = True  # until the count says otherwise
        self.draining = False
        self.started = time.monotonic()

    # Set-up.

    def log(self, text):
        sys.stdout.write("[soak %6.1fs] %s\n" % (time.monotonic() - self.started, text))
        sys.stdout.flush()

    def set_scanner_mode(self, mode):
        tmp = self.control + ".tmp"
        with open(tmp, "w") as f:
            f.write(mode + "\n")
        os.rename(tmp, self.control)

    def count_fault(self, kind):
        with self.lock:
            self.faults[kind] = self.faults.get(kind, 0) + 1

    def setup(self):
        p = self.profile
        self.originals = mailgen.make_mailbox(self.seed, p["messages"], p["largest"])
        self.dovecot = Dovecot()
        self.dovecot.add_user(USER, PASSWORD)
        for number in sorted(self.originals):
            self.dovecot.add_message(USER, self.originals[number])
        self.dovecot.start()
        # What Dovecot itself sends for each message (wire form), the
        # reference every copy is held against.
        self.reference = {}
        with RawPop3(self.dovecot.port) as c:
            c.login(USER, PASSWORD)
            for n in range(1, len(self.originals) + 1):
                status, body = c.multiline("RETR %d" % n)
                if not status.startswith(b"+OK"):
                    raise RuntimeError("RETR %d from Dovecot: %r" % (n, status))
                self.reference[self.identify(body)] = body
            c.quit()
        if sorted(self.reference) != sorted(self.originals):
            raise RuntimeError("Dovecot does not hold every message")
        self.infected = {n for n, body in self.reference.items() if TEST_STRING in body}
        self.cutter = Cutter(self.dovecot.port).start()
        self.temp = TempFolder(os.path.join(self.root, "tmp"), self.profile["temp_mb"])
        self.kinds = ["builtin", "command"]
        if clamd_mod.available():
            self.clamd = Clamd({"Soak.TestString": TEST_STRING}).start()
            self.kinds.append("clamd")
        else:
            self.problems.append("clamd is not installed: no clamd rounds (a failure)")
        if spamd_mod.available() and self.clamd is not None:
            self.spamd = Spamd().start()
            self.kinds.append("tagged")
        else:
            self.problems.append("spamd is not installed: no tagged rounds (a failure)")

    @staticmethod
    def identify(data):
        """The message number a copy names (Message-ID or X-Soak-Id), or None."""
        for mark in (b"Message-ID: <soak-", b"X-Soak-Id: "):
            at = data.find(mark)
            if at >= 0:
                at += len(mark)
                end = at
                while end < len(data) and data[end:end + 1].isdigit():
                    end += 1
                if end > at:
                    return int(data[at:end])
        return None

    # pop3guard.

    def start_guard(self, kind):
        extra = ["--temp-dir", self.temp.path, "--stop-timeout", "5s",
                 "--max-sessions", "50"]
        if kind == "command":
            extra += ["--scanner", "%s %s" % (os.path.join(HERE, "scanner.sh"), self.control),
                      "--scanner-timeout", "3"]
        elif kind == "clamd":
            extra += ["--clamd", self.clamd.unix_address, "--scanner-timeout", "5"]
        elif kind == "tagged":
            # spamd tags, clamd checks the tagged message.
            extra += ["--clamd", self.clamd.unix_address, "--scanner-timeout", "5",
                      "--spamd", self.spamd.unix_address, "--spamd-timeout", "5"]
        port = self.guard.port if self.guard is not None else None
        if self.guard is not None:
            self.keep_guard_log()
        self.guard = Pop3Guard(self.cutter.port, binary=self.args.pop3guard, extra_args=extra)
        if port is not None:
            # The same port all along: the clients' configuration stays.
            self.guard.args[self.guard.args.index("--listen") + 1] = "127.0.0.1:%d" % port
            self.guard.port = port
        self.guard.start()

    def keep_guard_log(self):
        """Moves the finished pop3guard's log into the soak's folder."""
        self.guard_logs = getattr(self, "guard_logs", 0) + 1
        shutil.move(self.guard.log_file.name,
                    os.path.join(self.root, "logs", "pop3guard-%d.log" % self.guard_logs))
        self.guard.log_file.close()

    def restart_guard(self):
        self.guard.process = None
        self.guard.start()

    def check_guard_alive(self):
        code = self.guard.process.poll() if self.guard.process is not None else None
        if code is not None:
            self.problems.append("pop3guard exited by itself with %d:\n%s"
                                 % (code, self.guard.log()[-3000:]))
            self.restart_guard()

    def stop_guard(self, expect=(0, 3)):
        process = self.guard.process
        process.send_signal(signal.SIGTERM)
        try:
            code = process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            code = process.wait()
            self.problems.append("pop3guard did not stop within 60 s of SIGTERM")
        if code not in expect:
            self.problems.append("pop3guard exited with %d after SIGTERM:\n%s"
                                 % (code, self.guard.log()[-3000:]))
        self.guard.process = None
        return code

    # Clients.

    def start_client(self):
        kind = "fetchmail" if self.rng.random() < 0.5 else "poplib"
        # Sessions of a few messages: many sessions, each a chance for a
        # fault to strike between RETR and QUIT.
        most = self.rng.randint(1, self.profile["per_session"]) if self.draining is False \
            else 1000
        self.clients_started[kind] += 1
        if kind == "poplib":
            args = [sys.executable, os.path.join(HERE, "pop_client.py"), str(self.guard.port),
                    USER, PASSWORD, self.deliveries, str(self.rng.randrange(1 << 30)),
                    str(most)]
            env = os.environ
        else:
            work = tempfile.mkdtemp(prefix="fm-", dir=self.root)
            rc = os.path.join(work, "fetchmailrc")
            with open(rc, "w") as f:
                f.write('poll 127.0.0.1 service %d protocol pop3 auth password timeout 30\n'
                        '  user "%s" password "%s" is "%s" here sslproto "" fetchlimit %d\n'
                        '  mda "%s %s %s"\n'
                        % (self.guard.port, USER, PASSWORD, os.environ.get("USER", "root"),
                           most, sys.executable, os.path.join(HERE, "deliver.py"),
                           self.deliveries))
            os.chmod(rc, 0o600)
            args = ["fetchmail", "-f", rc, "--nodetach", "--nosyslog", "--invisible",
                    "--idfile", os.path.join(work, "fetchids"),
                    "--pidfile", os.path.join(work, "fetchmail.pid")]
            env = dict(os.environ, HOME=work)
        output = open(os.path.join(self.root, "logs", "%s-%d.log"
                                   % (kind, self.clients_started[kind])), "wb")
        if kind == "fetchmail":
            args.append("-v")
        try:
            process = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL,
                                       stdout=output, stderr=subprocess.STDOUT)
        finally:
            output.close()
        with self.lock:
            self.running.append((process, kind, time.monotonic()))

    def reap_clients(self, kill_after=None):
        with self.lock:
            still = []
            for process, kind, started in self.running:
                code = process.poll()
                if code is None and kill_after is not None and \
                        time.monotonic() - started > kill_after:
                    process.kill()
                    code = process.wait()
                    self.problems.append("a %s client ran longer than %d s" % (kind, kill_after))
                if code is None:
                    still.append((process, kind, started))
                else:
                    key = "%s exit %d" % (kind, code)
                    self.client_exits[key] = self.client_exits.get(key, 0) + 1
            self.running = still
            return len(still)

    def server_holds(self):
        """Messages in the maildir (a cheap look, not through POP3)."""
        base = self.dovecot.maildir(USER)
        return sum(len(os.listdir(os.path.join(base, sub))) for sub in ("new", "cur"))

    # Faults.

    def fault_kinds(self, kind):
        kinds = ["kill9", "sigterm", "upstream_cut", "upstream_cut", "client_kill",
                 "client_kill"]
        if self.temp.mounted:
            kinds.append("temp_full")
        if kind == "command":
            kinds += ["scanner_hang", "scanner_crash", "scanner_slow"]
        if kind in ("clamd", "tagged"):
            kinds += ["clamd_kill"]
        if kind == "tagged":
            kinds += ["spamd_kill"]
        return kinds

    def strike(self, fault):
        rng = self.rng
        if fault == "kill9":
            self.guard.process.kill()
            self.guard.process.wait()
            self.restart_guard()
        elif fault == "sigterm":
            self.stop_guard(expect=(0, 3))
            self.restart_guard()
        elif fault == "upstream_cut":
            if self.cutter.cut(rng) == 0:
                return False
        elif fault == "client_kill":
            with self.lock:
                alive = [p for p, _k, _s in self.running if p.poll() is None]
            if not alive:
                return False
            rng.choice(alive).kill()
        elif fault.startswith("scanner_"):
            self.set_scanner_mode(fault[len("scanner_"):])
            time.sleep(rng.uniform(0.5, 2.5))
            self.set_scanner_mode("ok")
        elif fault == "clamd_kill":
            os.kill(self.clamd.process.pid, signal.SIGKILL)
            self.clamd.process.wait()
            time.sleep(rng.uniform(0.2, 1.5))
            self.clamd.start()
        elif fault == "spamd_kill":
            os.killpg(self.spamd.process.pid, signal.SIGKILL)
            self.spamd.process.wait()
            time.sleep(rng.uniform(0.2, 1.5))
            self.spamd.start()
        elif fault == "temp_full":
            self.temp.fill()
            time.sleep(rng.uniform(0.5, 2.5))
            self.temp.empty()
        return True

    def fault_loop(self, kind, stop):
        kinds = self.fault_kinds(kind)
        while not stop.wait(self.rng.expovariate(1.0 / self.profile["fault_gap"])):
            fault = self.rng.choice(kinds)
            try:
                if self.strike(fault):
                    self.count_fault(fault)
            except Exception as e:  # a fault that could not be made is a soak failure
                self.problems.append("fault %s: %r" % (fault, e))

    # Rounds.

    def round(self, kind, seconds, faults):
        self.start_guard(kind)
        stop = threading.Event()
        injector = None
        if faults:
            injector = threading.Thread(target=self.fault_loop, args=(kind, stop))
            injector.start()
        deadline = time.monotonic() + seconds
        self.draining = not faults
        while time.monotonic() < deadline:
            if self.reap_clients() < self.profile["clients"]:
                if self.server_holds() == 0:
                    break
                self.start_client()
            time.sleep(self.profile["client_gap"])
        stop.set()
        if injector is not None:
            injector.join()
        self.check_guard_alive()
        limit = time.monotonic() + 120
        while self.reap_clients(kill_after=180) and time.monotonic() < limit:
            time.sleep(0.05)
        self.reap_clients(kill_after=0)
        self.set_scanner_mode("ok")
        self.stop_guard()

    def sabotage(self, what):
        """Does `what` if asked for ("delete" or "flip"; "both" asks for both)."""
        if self.args.sabotage not in (what, "both"):
            return
        done = self.sabotage_one(what)
        if done:
            self.sabotaged.append(done)
            self.log("sabotage: %s" % done)
        else:
            self.problems.append("sabotage %s found nothing to act on" % what)

    def sabotage_one(self, what):
        """Answers what it did, or None when there was nothing to act on."""
        if what == "delete":
            base = self.dovecot.maildir(USER)
            delivered = set()
            for name in os.listdir(self.deliveries):
                if name.endswith(".eml"):
                    with open(os.path.join(self.deliveries, name), "rb") as f:
                        delivered.add(self.identify(f.read()))
            candidates = []
            for sub in ("new", "cur"):
                for name in sorted(os.listdir(os.path.join(base, sub))):
                    path = os.path.join(base, sub, name)
                    with open(path, "rb") as f:
                        number = self.identify(f.read())
                    if number not in delivered:
                        candidates.append((number, path))
            if not candidates:
                return None
            number, victim = self.rng.choice(candidates)
            os.unlink(victim)
            return "message %d deleted from the maildir" % number
        elif what == "flip":
            names = sorted(n for n in os.listdir(self.deliveries) if n.endswith(".eml"))
            for name in names:
                path = os.path.join(self.deliveries, name)
                with open(path, "rb") as f:
                    data = bytearray(f.read())
                number = self.identify(bytes(data))
                if number is None or NOTICE_MARK in data:
                    continue
                at = len(data) // 2
                data[at] ^= 0x01
                with open(path, "wb") as f:
                    f.write(data)
                return "a byte of a delivered copy of message %d flipped" % number
        return None

    def run(self):
        self.started = time.monotonic()
        print("soak: seed %d (repeat with --seed %d)" % (self.seed, self.seed))
        self.setup()
        self.log("%d messages, %d bytes, %d with the test string; checkers: %s; temporary "
                 "folder: %s" % (len(self.originals), sum(map(len, self.originals.values())),
                                 len(self.infected), ", ".join(self.kinds),
                                 "tmpfs" if self.temp.mounted else
                                 "a plain folder (mounting a tmpfs was refused)"))
        if not self.temp.mounted:
            self.problems.append("no tmpfs could be mounted: temp_full not drawn")
        rounds = self.profile["rounds"]
        # A message taken away before any client could retrieve it: it can
        # only be lost.
        self.sabotage("delete")
        for r in range(rounds):
            kind = self.kinds[r % len(self.kinds)]
            self.round(kind, self.profile["round_seconds"], faults=True)
            self.log("round %d (%s): %d messages left on the server, faults so far %s"
                     % (r + 1, kind, self.server_holds(), self.faults))
            if r == 0:
                self.sabotage("flip")
            if self.server_holds() == 0:
                break
        self.round("builtin", self.profile["drain_seconds"], faults=False)
        self.log("drained: %d messages left on the server" % self.server_holds())
        return self.account()

    # The count.

    def expected(self, number, name):
        ref = self.reference[number]
        if name.startswith("fm-"):
            return unstuff(expected_from_proxy(ref)).replace(b"\r\n", b"\n")
        return unstuff(expected_from_proxy(ref))

    @staticmethod
    def without_keepalives(name, data):
        keepalive = KEEPALIVE_LINE.replace(b"\r\n", b"\n") if name.startswith("fm-") \
            else KEEPALIVE_LINE
        while data.startswith(keepalive):
            data = data[len(keepalive):]
        return data

    def judge(self, number, name, data):
        """"ok", "partial", "corrupted" or "unchecked" for one delivered copy.
        A fetchmail copy that is a strict beginning of the message is
        partial: when its connection breaks in the middle of a message,
        fetchmail hands its delivery agent what it has (its agent cannot
        tell). It counts as no delivery, so a message whose only copies are
        partial and that is gone from the server is lost."""
        if TEST_STRING in data:
            return "unchecked"
        data = self.without_keepalives(name, data)
        # A tagged copy: the tagger's fields at the end of the header, the
        # rest as it was. The header is taken with its last line's end.
        newline = b"\n" if name.startswith("fm-") else b"\r\n"
        end = data.find(newline + newline)
        if end >= 0:
            header = data[:end + len(newline)]
            untagged = SPAM_FIELD.sub(b"", header)
            if untagged != header:
                self.tagged_copies += 1
                data = untagged + data[end + len(newline):]
        if number in self.infected:
            ok = NOTICE_MARK in data and mailgen.message_id(number) in data
            return "ok" if ok else "corrupted"
        expected = self.expected(number, name)
        if data == expected:
            return "ok"
        if name.startswith("fm-") and len(data) < len(expected) and expected.startswith(data):
            return "partial"
        return "corrupted"

    def partial_of_any(self, name, data):
        """A fetchmail copy too short to name its message: partial when it
        begins some message."""
        data = self.without_keepalives(name, data)
        return name.startswith("fm-") and any(
            self.expected(n, name).startswith(data) for n in self.reference)

    def processes_left(self):
        """Processes whose command line names the soak's folder."""
        mark = self.root.encode()
        out = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) == os.getpid():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmdline = f.read()
            except OSError:
                continue
            if mark in cmdline:
                out.append("%s %s" % (pid, cmdline.replace(b"\0", b" ").decode(errors="replace")))
        return out

    def account(self):
        delivered = {}  # number -> [verdict]
        corrupted, unchecked, partial = [], [], 0
        for name in sorted(os.listdir(self.deliveries)):
            if not name.endswith(".eml"):
                continue
            with open(os.path.join(self.deliveries, name), "rb") as f:
                data = f.read()
            number = self.identify(data)
            if number not in self.reference:
                if self.partial_of_any(name, data):
                    partial += 1
                    continue
                corrupted.append("%s: names no message: %r" % (name, data[:200]))
                continue
            verdict = self.judge(number, name, data)
            if verdict == "partial":
                partial += 1
                continue
            delivered.setdefault(number, []).append(verdict)
            if verdict == "corrupted":
                corrupted.append("%s: message %d differs" % (name, number))
            elif verdict == "unchecked":
                unchecked.append("%s: message %d" % (name, number))
        on_server = {}
        with RawPop3(self.dovecot.port) as c:
            c.login(USER, PASSWORD)
            count = int(c.command("STAT").split()[1])
            for n in range(1, count + 1):
                _status, body = c.multiline("RETR %d" % n)
                number = self.identify(body)
                on_server[number] = on_server.get(number, 0) + 1
                if number not in self.reference or body != self.reference[number]:
                    corrupted.append("server message %d differs" % n)
            c.quit()
        lost = sorted(n for n in self.originals if n not in delivered and n not in on_server)
        duplicates = sum(len(v) - 1 for v in delivered.values() if len(v) > 1)
        delivered_and_kept = sum(1 for n in delivered if n in on_server)

        # Nothing may be left behind.
        deadline = time.monotonic() + 10
        while self.processes_left() and time.monotonic() < deadline:
            time.sleep(0.1)
        procs = self.processes_left()
        names, used = self.temp.left()
        cutter_threads = self.cutter.threads_left()

        elapsed = time.monotonic() - self.started
        lines = [
            "seed: %d" % self.seed,
            "messages: %d (%d bytes, %d with the test string)"
            % (len(self.originals), sum(map(len, self.originals.values())), len(self.infected)),
            "faults: %d (%s)" % (sum(self.faults.values()),
                                 ", ".join("%s %d" % kv for kv in sorted(self.faults.items()))),
            "clients: %s; exits: %s" % (
                ", ".join("%s %d" % kv for kv in sorted(self.clients_started.items())),
                ", ".join("%s %d" % kv for kv in sorted(self.client_exits.items()))),
            "delivered: %d messages (%d copies), on the server: %d (%d of them delivered too)"
            % (len(delivered), sum(map(len, delivered.values())), len(on_server),
               delivered_and_kept),
            "lost: %d" % len(lost),
            "corrupted: %d" % len(corrupted),
            "unchecked: %d" % len(unchecked),
            "duplicates: %d" % duplicates,
            "partial fetchmail copies (its connection broken mid-message): %d" % partial,
            "copies tagged by spamd: %d" % self.tagged_copies,
            "processes left: %d" % len(procs),
            "temporary files left: %d (%d bytes held)" % (len(names), used),
            "cutter threads left: %d" % cutter_threads,
            "time: %.1f s" % elapsed,
        ]
        if self.sabotaged:
            lines.append("sabotage: %s" % "; ".join(self.sabotaged))
        for line in lines:
            print("soak: " + line)
        for detail in (["lost message %d" % n for n in lost[:20]] + corrupted[:20] +
                       unchecked[:20] + procs[:20] + names[:20]):
            print("soak:   " + detail)
        for problem in self.problems:
            print("soak: note: " + problem)
        failed = (lost or corrupted or unchecked or procs or names or used or cutter_threads or
                  any(not p.startswith(("no tmpfs", "sabotage")) for p in self.problems))
        self.counts = {"lost": len(lost), "corrupted": len(corrupted)}
        self.failed = bool(failed)
        print("soak: %s" % ("FAILED" if failed else "passed"))
        return 1 if failed else 0

    def cleanup(self):
        with self.lock:
            for process, _kind, _started in self.running:
                if process.poll() is None:
                    process.kill()
                    process.wait()
        if self.guard is not None:
            if self.guard.process is not None and self.guard.process.poll() is None:
                self.guard.process.kill()
                self.guard.process.wait()
            self.guard.process = None
            self.keep_guard_log()
        if self.clamd is not None:
            self.clamd.stop()
        if self.spamd is not None:
            self.spamd.stop()
        if self.cutter is not None:
            self.cutter.stop()
        if self.dovecot is not None:
            self.dovecot.stop()
        if self.temp is not None:
            self.temp.remove()
        if self.failed and not self.args.expect_sabotage:
            # What the count found stays for a look: deliveries, the logs
            # of every pop3guard and client.
            print("soak: kept %s" % self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pop3guard", required=True, help="the pop3guard binary")
    parser.add_argument("--long", action="store_true",
                        help="the long run: 1500 messages up to 20 MB, up to 40 rounds of 20 s")
    parser.add_argument("--seed", type=int, help="the seed (default: a random one, printed)")
    parser.add_argument("--messages", type=int, help="messages in the mailbox")
    parser.add_argument("--rounds", type=int, help="rounds with faults")
    parser.add_argument("--sabotage", choices=["delete", "flip", "both"],
                        default=os.environ.get("POP3_SOAK_SABOTAGE") or None,
                        help="break the count on purpose (also POP3_SOAK_SABOTAGE)")
    parser.add_argument("--expect-sabotage", action="store_true",  # for the CTest entry
                        help="exit 0 only when the soak failed and its count shows the sabotage")
    args = parser.parse_args()
    if not dovecot_mod.available():
        print("soak: dovecot is not installed")
        return 1
    if shutil.which("fetchmail") is None:
        print("soak: fetchmail is not installed")
        return 1
    soak = Soak(args)
    try:
        code = soak.run()
    finally:
        soak.cleanup()
    if args.expect_sabotage:
        # The soak must have failed, and for the reason it was given.
        wanted = {"delete": ["lost"], "flip": ["corrupted"], "both": ["lost", "corrupted"]}
        shown = len(soak.sabotaged) == len(wanted[args.sabotage]) and all(
            soak.counts.get(count, 0) >= 1 for count in wanted[args.sabotage])
        print("soak: the sabotage was %s" % ("reported" if code != 0 and shown else "MISSED"))
        return 0 if code != 0 and shown else 1
    return code


if __name__ == "__main__":
    sys.exit(main())
