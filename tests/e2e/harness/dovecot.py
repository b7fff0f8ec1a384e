"""Starts Dovecot's POP3 server with a configuration of its own on a free
loopback port: passwd-file login, maildirs filled by the caller, plaintext
login without SSL (or, given a certificate and key, SSL required: STLS on
the plain port and an implicit-TLS port beside it), and limits raised for
load tests.

Dovecot runs its login processes as its own unprivileged users (dovenull,
dovecot) and refuses root for mail access, so when started as root the mail
processes run as the unprivileged user "nobody" and the mail folders are
handed to that user. Everything lives in one folder that other users can
enter; it is removed at stop()."""

import grp
import os
import pwd
import shutil
import signal
import subprocess
import tempfile

from . import maildir as maildir_mod
from .ports import free_port, wait_for_listener

DOVECOT = shutil.which("dovecot") or "/usr/sbin/dovecot"

_CONFIG = """\
protocols = pop3
listen = {address}
base_dir = {root}/run
state_dir = {root}/state
log_path = {root}/dovecot.log
{ssl}
disable_plaintext_auth = no
auth_mechanisms = plain login
default_login_user = {login_user}
default_internal_user = {internal_user}
first_valid_uid = 1
first_valid_gid = 1
mail_location = maildir:{root}/mail/%u
default_process_limit = {process_limit}
default_client_limit = {client_limit}
default_vsz_limit = 0
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {root}/passwd
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={root}/home/%u
}}
service pop3-login {{
  inet_listener pop3 {{
    address = {address}
    port = {port}
  }}
{tls_listener}{login_service}}}
service anvil {{
  client_limit = {client_limit}
}}
service auth {{
  client_limit = {client_limit}
}}
protocol pop3 {{
  mail_max_userip_connections = {userip_limit}
  pop3_uidl_format = %08Xu%08Xv
}}
"""


_SSL_REQUIRED = """\
ssl = required
ssl_cert = <{cert}
ssl_key = <{key}
ssl_min_protocol = TLSv1.2"""

_TLS_LISTENER = """\
  inet_listener pop3s {{
    address = {address}
    port = {port}
    ssl = yes
  }}
"""


def available():
    return os.path.exists(DOVECOT)


class Dovecot:
    """One Dovecot instance. Use as a context manager, or call start() and
    stop(). Users are added with add_user() before or after start()."""

    def __init__(self, tls_cert=None, tls_key=None, max_connections=None, address="127.0.0.1",
                 port=None, tls_port=None, wrapper=(), wait_for=None):
        """With `tls_cert` and `tls_key` (PEM files), SSL is required:
        self.port offers STLS and self.tls_port serves implicit TLS. With
        `max_connections`, the limits allow that many sessions at once (of
        one user from one address), and logins are served by a few
        long-lived processes rather than one process per connection.
        `address` (Dovecot's syntax: "10.0.0.2, fd00::2") and the ports
        default to free loopback ports; `wrapper` is a command that runs
        Dovecot's command line (such as ["ip", "netns", "exec", NS]), and
        `wait_for(port, timeout, process)` waits for its listener where the
        test cannot reach 127.0.0.1."""
        self.max_connections = max_connections
        self.root = tempfile.mkdtemp(prefix="e2e-dovecot-")
        os.chmod(self.root, 0o755)
        self.address = address
        self.port = port or free_port()
        self.tls_cert, self.tls_key = tls_cert, tls_key
        self.tls_port = (tls_port or free_port()) if tls_cert else None
        self.wrapper = list(wrapper)
        self.wait_for = wait_for or (lambda port, timeout, process:
                                     wait_for_listener(port, timeout=timeout, process=process))
        self.process = None
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            self.uid, self.gid = nobody.pw_uid, nobody.pw_gid
            try:
                self.gid = grp.getgrnam("nogroup").gr_gid
            except KeyError:
                pass
            self.login_user, self.internal_user = "dovenull", "dovecot"
        else:
            me = pwd.getpwuid(os.geteuid())
            self.uid, self.gid = me.pw_uid, me.pw_gid
            self.login_user = self.internal_user = me.pw_name
        self.users = {}
        for sub in ("run", "state", "mail", "home"):
            os.makedirs(os.path.join(self.root, sub))
        os.chmod(os.path.join(self.root, "mail"), 0o755)
        os.chmod(os.path.join(self.root, "home"), 0o755)
        self._write_passwd()

    # Users and mail.

    def add_user(self, user, password):
        self.users[user] = password
        self._write_passwd()
        for top in ("mail", "home"):
            path = os.path.join(self.root, top, user)
            os.makedirs(path, exist_ok=True)
        maildir_mod.make_maildir(self.maildir(user))
        self._hand_over(user)

    def maildir(self, user):
        return os.path.join(self.root, "mail", user)

    def add_message(self, user, message):
        """Adds a message (bytes, any line ends) to the user's mailbox."""
        name = maildir_mod.add_message(self.maildir(user), message)
        self._hand_over(user)
        return name

    def _hand_over(self, user):
        if os.geteuid() != 0:
            return
        for top in ("mail", "home"):
            base = os.path.join(self.root, top, user)
            for dirpath, _dirs, files in os.walk(base):
                os.chown(dirpath, self.uid, self.gid)
                for f in files:
                    os.chown(os.path.join(dirpath, f), self.uid, self.gid)

    def _write_passwd(self):
        path = os.path.join(self.root, "passwd")
        with open(path, "w") as f:
            for user, password in self.users.items():
                f.write("%s:{PLAIN}%s::::::\n" % (user, password))
        os.chmod(path, 0o644)

    # Process.

    def start(self):
        conf = os.path.join(self.root, "dovecot.conf")
        with open(conf, "w") as f:
            if self.tls_cert:
                ssl = _SSL_REQUIRED.format(cert=self.tls_cert, key=self.tls_key)
                tls_listener = _TLS_LISTENER.format(port=self.tls_port, address=self.address)
            else:
                ssl, tls_listener = "ssl = no", ""
            n = self.max_connections
            limits = {"process_limit": 1000, "client_limit": 4000, "userip_limit": 1000,
                      "login_service": ""}
            if n:
                limits = {"process_limit": max(1000, n + 100),
                          "client_limit": max(4000, 2 * n + 100),
                          "userip_limit": max(1000, n + 100),
                          "login_service": "  service_count = 0\n  process_min_avail = 4\n"}
            f.write(_CONFIG.format(root=self.root, address=self.address, port=self.port,
                                   uid=self.uid,
                                   gid=self.gid, login_user=self.login_user,
                                   internal_user=self.internal_user, ssl=ssl,
                                   tls_listener=tls_listener, **limits))
        self.process = subprocess.Popen(
            self.wrapper + [DOVECOT, "-F", "-c", conf], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.root, "stderr.log"), "wb"),
            start_new_session=True)
        try:
            self.wait_for(self.port, 30, self.process)
            if self.tls_port:
                self.wait_for(self.tls_port, 30, self.process)
        except Exception:
            log = self.log()
            self.stop()
            raise RuntimeError("dovecot did not start:\n" + log)
        return self

    def log(self):
        text = ""
        for name in ("stderr.log", "dovecot.log"):
            try:
                with open(os.path.join(self.root, name), errors="replace") as f:
                    text += f.read()
            except OSError:
                pass
        return text

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.process = None
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
