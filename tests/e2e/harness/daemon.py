"""What the harness's scanner daemons (clamd, spamd, rspamd, c-icap) share:
waiting for one to answer after its start, and reading its logs."""

import os
import time


def wait_until_ready(daemon, ready, started, timeout, name):
    """Polls `ready()` until it is true; a daemon that exits first or is
    not ready within `timeout` seconds of `started` is stopped, and the
    error carries its log. Sets daemon.startup_seconds."""
    deadline = started + timeout
    while not ready():
        if daemon.process.poll() is not None or time.monotonic() > deadline:
            log = daemon.log()
            daemon.stop()
            raise RuntimeError(name + " did not start:\n" + log)
        time.sleep(0.05)  # polling for readiness, bounded by the deadline
    daemon.startup_seconds = time.monotonic() - started


def read_logs(root, names):
    """The text of the files `names` in `root`, one after another; a file
    that cannot be read adds nothing."""
    text = ""
    for name in names:
        try:
            with open(os.path.join(root, name), errors="replace") as f:
                text += f.read()
        except OSError:
            pass
    return text
