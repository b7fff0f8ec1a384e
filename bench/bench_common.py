"""Shared parts of the end-to-end benchmarks: the harness of tests/e2e, the
pop3guard binary, the plain relay and the hold-back floor (holdback_relay),
curl timing, CPU and memory of a process, and reporting: every figure is the
median of interleaved rounds, printed with its spread (min..max)."""

import argparse
import hashlib
import os
import resource
import signal
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness.dovecot import Dovecot  # noqa: E402
from harness.ports import free_port, wait_for_listener  # noqa: E402
from harness.pop3client import RawPop3, strip_keepalive  # noqa: E402
from harness.pop3guard import Pop3Guard  # noqa: E402

USER = "bench"
PASSWORD = "bench-pw"


def arguments(description, extra=None):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--pop3guard", default=os.environ.get(
        "POP3GUARD", os.path.join(ROOT, "build", "default", "app", "pop3guard")))
    parser.add_argument("--compare", metavar="POP3GUARD", default=None,
                        help="another pop3guard binary run as one more path, \"other\" "
                             "(an earlier build, for before and after in one run)")
    parser.add_argument("--holdback-relay", default=os.path.join(
        ROOT, "build", "default", "bench", "holdback_relay"),
        help="the relay and floor program (built with the benchmarks)")
    if extra:
        extra(parser)
    args = parser.parse_args()
    for what, path in (("pop3guard", args.pop3guard), ("holdback_relay", args.holdback_relay)):
        if not os.access(path, os.X_OK):
            sys.exit("%s not found: %s (build it, or pass --%s)"
                     % (what, path, what.replace("_", "-")))
    return args


def raise_descriptor_limit():
    """Soft open-file limit up to the hard one, for this process and what
    it starts (Dovecot, the relays, the clients)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


class HoldbackRelay:
    """holdback_relay in `mode` ("relay": a plain relay with TCP_NODELAY;
    "floor": answers to RETR and TOP held whole, then sent) on a free port
    in front of `upstream_port`."""

    def __init__(self, binary, mode, upstream_port):
        self.args = [binary, mode, None, str(upstream_port)]
        self.mode = mode
        self.port = None
        self.process = None

    def start(self):
        self.port = free_port()
        self.args[2] = str(self.port)
        self.process = subprocess.Popen(self.args, stdin=subprocess.DEVNULL)
        wait_for_listener(self.port, timeout=30, process=self.process)
        return self

    @property
    def pid(self):
        return self.process.pid

    def stop(self):
        if self.process is not None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=30)
            self.process = None


def cpu_seconds(pid):
    """User plus system CPU time of a process (all its threads) so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Samples:
    """Values per path over the rounds of a run."""

    def __init__(self):
        self.values = {}

    def add(self, name, value):
        self.values.setdefault(name, []).append(value)

    def median(self, name):
        return statistics.median(self.values[name])

    def spread(self, name, fmt="%.3f"):
        v = self.values[name]
        return (fmt + " (" + fmt + " .. " + fmt + ")") % (statistics.median(v), min(v), max(v))

    def ratio(self, a, b):
        """Median of the per-round ratios a/b, with their spread."""
        ratios = [x / y for x, y in zip(self.values[a], self.values[b])]
        return "%.2f (%.2f .. %.2f)" % (statistics.median(ratios), min(ratios), max(ratios))


def rotate(paths, round_number):
    """The paths in the order of one round: each round starts one further,
    so that no path always runs first or right after another."""
    k = round_number % len(paths)
    return paths[k:] + paths[:k]


def mailbox(messages, **dovecot_options):
    """A started Dovecot whose user USER holds `messages`."""
    d = Dovecot(**dovecot_options)
    d.add_user(USER, PASSWORD)
    for m in messages:
        d.add_message(USER, m)
    return d.start()


def curl_retrieve(port, number, out_path=os.devnull, cafile=None):
    """Retrieves message `number` with curl; answers (seconds, bytes). With
    `cafile` over implicit TLS to localhost, trusting that certificate."""
    url = ("pop3s://localhost:%d/%d" if cafile else "pop3://127.0.0.1:%d/%d") % (port, number)
    tls = ["--cacert", cafile] if cafile else []
    start = time.monotonic()
    run = subprocess.run(
        ["curl", "--silent", "--show-error", "--max-time", "600", "--user",
         "%s:%s" % (USER, PASSWORD), "--output", out_path, "--write-out", "%{size_download}"]
        + tls + [url],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    elapsed = time.monotonic() - start
    if run.returncode != 0:
        raise RuntimeError("curl failed: " + run.stderr.decode(errors="replace"))
    return elapsed, int(run.stdout or b"0")


def digest(data):
    return hashlib.sha256(data).hexdigest()


def vm_status(pid, field):
    """A field of /proc/PID/status in kB (VmHWM: peak resident memory)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def row(name, *values):
    print("%-30s %s" % (name, "  ".join(str(v) for v in values)))
    sys.stdout.flush()


def retrieve_all(port, count, expected, normalise=lambda body: body):
    """Retrieves messages 1..count in one session and holds each, keep-alive
    lines stripped and `normalise`d, against expected[n]: the seconds it
    took."""
    start = time.monotonic()
    with RawPop3(port, timeout=300) as c:
        c.login(USER, PASSWORD)
        for n in range(1, count + 1):
            status, body = c.multiline("RETR %d" % n)
            _, body = strip_keepalive(body or b"")
            if not status.startswith(b"+OK") or normalise(body) != expected[n]:
                raise RuntimeError("message %d differs" % n)
        c.quit()
    return time.monotonic() - start
