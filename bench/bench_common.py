"""Shared parts of the end-to-end benchmarks: the harness of tests/e2e, the
pop3guard binary, curl timing and reporting."""

import argparse
import hashlib
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness.dovecot import Dovecot  # noqa: E402
from harness.pop3guard import Pop3Guard  # noqa: E402
from harness.relay import plain_relay  # noqa: E402

USER = "bench"
PASSWORD = "bench-pw"


def arguments(description, extra=None):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--pop3guard", default=os.environ.get(
        "POP3GUARD", os.path.join(ROOT, "build", "default", "app", "pop3guard")))
    if extra:
        extra(parser)
    args = parser.parse_args()
    if not os.access(args.pop3guard, os.X_OK):
        sys.exit("pop3guard not found: %s (build it, or pass --pop3guard)" % args.pop3guard)
    return args


def mailbox(messages):
    """A started Dovecot whose user USER holds `messages`."""
    d = Dovecot()
    d.add_user(USER, PASSWORD)
    for m in messages:
        d.add_message(USER, m)
    return d.start()


def curl_retrieve(port, number, out_path=os.devnull):
    """Retrieves message `number` with curl; answers (seconds, bytes)."""
    start = time.monotonic()
    run = subprocess.run(
        ["curl", "--silent", "--show-error", "--max-time", "600", "--user",
         "%s:%s" % (USER, PASSWORD), "--output", out_path, "--write-out", "%{size_download}",
         "pop3://127.0.0.1:%d/%d" % (port, number)],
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
    print("%-28s %s" % (name, "  ".join(str(v) for v in values)))
