"""Starts Debian's rspamd in the foreground with a configuration of the
test's own in a temporary folder: a normal worker on a loopback port and a
unix socket, a controller with a password, no modules but the rules of the
test (no DNS, no redis, no network lookups), and actions at fixed scores:

  add header       6   POP3GUARD_TEST (8) on "pop3guard-test-symbol"
  rewrite subject 10   SUBJ_TEST (5) on "pop3guard-test-subject", with the
                       above: 13
  reject          15   GTUBE (rspamd's own), or CLAM_VIRUS (20) on
                       "pop3guard-test-virus", named as the antivirus
                       module names its finding

A message with "pop3guard-test-slow" makes the (single) worker write a
file and busy-wait, so that a test can kill rspamd in the middle of a
check."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from .daemon import read_logs, wait_until_ready
from .ports import free_port

RSPAMD = shutil.which("rspamd") or "/usr/bin/rspamd"
PASSWORD = "rspamd-test-pw"

_RULES = r"""
local function has(task, marker)
  return tostring(task:get_content()):find(marker, 1, true) ~= nil
end
rspamd_config.POP3GUARD_TEST = {
  callback = function(task)
    if has(task, 'pop3guard-test-symbol') then
      task:set_milter_reply({add_headers = {
        ['X-Test-Added'] = 'from the test rule',
        ['Content-Type'] = 'text/html',
        ['X-Test-Multi'] = {{value = 'one', order = 0}, {value = 'two', order = 1}},
      }, remove_headers = {['X-Test-Remove'] = 0}})
      return true, 'marker'
    end
    return false
  end,
  score = 8.0,
  description = 'the test marker',
}
rspamd_config.SUBJ_TEST = {
  callback = function(task)
    return has(task, 'pop3guard-test-subject')
  end,
  score = 5.0,
}
rspamd_config.CLAM_VIRUS = {
  callback = function(task)
    if has(task, 'pop3guard-test-virus') then
      return true, 'Pop3guard.Test.Virus'
    end
    return false
  end,
  score = 20.0,
}
rspamd_config.SLOW_TEST = {
  callback = function(task)
    if has(task, 'pop3guard-test-slow') then
      local f = io.open('%(root)s/slow-seen', 'w')
      f:write('seen')
      f:close()
      local t = os.time()
      while os.time() - t < 20 do end
    end
    return false
  end,
  score = 0.0,
}
"""

_CONF = """
options {
  pidfile = "%(root)s/rspamd.pid";
  dbdir = "%(root)s/db";
  rundir = "%(root)s";
  tempdir = "%(root)s";
  hs_cache_dir = "%(root)s/db";
  url_tld = "%(root)s/tld.dat";
  filters = "";
  allow_raw_input = true;
  task_timeout = 30s;
  dns { nameserver = ["127.0.0.1:9"]; timeout = 1s; retransmits = 1; }
}
logging {
  type = "file";
  filename = "%(root)s/rspamd.log";
  level = "info";
}
actions {
  reject = 15;
  add_header = 6;
  rewrite_subject = 10;
  subject = "[SPAM] %%s";
}
worker "normal" {
  bind_socket = "127.0.0.1:%(port)d";
  bind_socket = "%(root)s/normal.sock mode=0666";
  count = 1;
  task_timeout = 30s;
}
worker "controller" {
  bind_socket = "127.0.0.1:%(controller)d";
  count = 1;
  password = "%(password)s";
  enable_password = "%(password)s";
}
lua = "%(root)s/rules.lua";
"""


def available():
    return os.path.exists(RSPAMD)


class Rspamd:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="e2e-rspamd-")
        os.makedirs(os.path.join(self.root, "db"))
        self.port = free_port()
        self.controller_port = free_port()
        values = {"root": self.root, "port": self.port, "controller": self.controller_port,
                  "password": PASSWORD}
        with open(os.path.join(self.root, "rules.lua"), "w") as f:
            f.write(_RULES % values)
        with open(os.path.join(self.root, "rspamd.conf"), "w") as f:
            f.write(_CONF % values)
        # A list of a few top-level domains: the full one takes seconds to
        # compile at every start.
        with open(os.path.join(self.root, "tld.dat"), "w") as f:
            f.write("com\norg\nnet\n")
        self.process = None
        self.startup_seconds = None

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    @property
    def unix_url(self):
        return "unix:" + os.path.join(self.root, "normal.sock")

    @property
    def controller_url(self):
        return "http://127.0.0.1:%d" % self.controller_port

    def slow_seen(self):
        return os.path.exists(os.path.join(self.root, "slow-seen"))

    def ping(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                s.sendall(b"GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n")
                return b"pong" in s.recv(4096)
        except OSError:
            return False

    def start(self, timeout=120):
        args = [RSPAMD, "-f", "-c", os.path.join(self.root, "rspamd.conf"), "--insecure"]
        if os.geteuid() == 0:
            args += ["-u", "root", "-g", "root"]
        started = time.monotonic()
        self.process = subprocess.Popen(
            args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.root, "stderr.log"), "wb"), start_new_session=True)
        wait_until_ready(
            self, lambda: self.ping() and os.path.exists(os.path.join(self.root, "normal.sock")),
            started, timeout, "rspamd")
        return self

    def log(self):
        return read_logs(self.root, ("stderr.log", "rspamd.log"))

    def kill(self):
        """Kills rspamd and its workers at once (SIGKILL to the group)."""
        if self.process is not None and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self.process = None

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
        self.kill()
        shutil.rmtree(self.root, ignore_errors=True)
