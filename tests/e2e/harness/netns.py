"""Three network namespaces for the interception tests, joined by veth
pairs, with IPv4 and IPv6 addresses that exist only inside them:

    client 10.231.1.2 fd31:1::2 --- 10.231.1.1 fd31:1::1 gateway
    gateway 10.231.2.1 fd31:2::1 --- 10.231.2.2 fd31:2::2 server

The client and the server route everything through the gateway, which
forwards. Programs run inside a namespace with `ip netns exec`; the test
itself makes sockets inside one from a thread that entered it (setns), and
those sockets stay there whichever thread uses them. Everything is removed
by destroy(): the namespaces, and with them their links and rules.

Making namespaces needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN);
unavailable() says why they cannot be made."""

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import threading
import time

CLONE_NEWNET = 0x40000000
NETNS_DIR = "/run/netns"

_libc = ctypes.CDLL(None, use_errno=True)


def _ip(*args, check=True):
    return subprocess.run(["ip"] + list(args), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=check,
                          timeout=30)


def unavailable():
    """Why namespaces cannot be used here (a reason for skipping), or None."""
    missing = [t for t in ("ip", "nft") if shutil.which(t) is None]
    if missing:
        return "not installed: " + ", ".join(missing) + " (iproute2, nftables)"
    if os.geteuid() != 0:
        return "making network namespaces needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN)"
    probe = "p3g-probe-%d" % os.getpid()
    made = _ip("netns", "add", probe, check=False)
    if made.returncode != 0:
        return "cannot make a network namespace: " + made.stderr.decode(errors="replace").strip()
    _ip("netns", "del", probe, check=False)
    return None


class Topology:
    CLIENT4, GATEWAY_CLIENT4 = "10.231.1.2", "10.231.1.1"
    GATEWAY_SERVER4, SERVER4 = "10.231.2.1", "10.231.2.2"
    CLIENT6, GATEWAY_CLIENT6 = "fd31:1::2", "fd31:1::1"
    GATEWAY_SERVER6, SERVER6 = "fd31:2::1", "fd31:2::2"

    def __init__(self):
        tag = "%d" % os.getpid()
        self.client = "p3g-%s-client" % tag
        self.gateway = "p3g-%s-gw" % tag
        self.server = "p3g-%s-server" % tag
        # Interface names have at most 15 characters.
        self._links = ("p3c%s" % tag[-7:], "p3g%s" % tag[-7:], "p3s%s" % tag[-7:],
                       "p3h%s" % tag[-7:])
        self.made = []

    # Set-up and removal.

    @staticmethod
    def remove_stale():
        """Removes the names of namespaces left behind by a run of these
        tests that did not get to destroy() (its process is gone)."""
        listed = _ip("netns", "list", check=False).stdout.decode(errors="replace")
        for line in listed.splitlines():
            name = line.split(" ")[0]
            parts = name.split("-")
            if len(parts) == 3 and parts[0] == "p3g" and parts[1].isdigit():
                if not os.path.exists("/proc/%s" % parts[1]):
                    _ip("netns", "del", name, check=False)

    def create(self):
        self.remove_stale()
        try:
            self._create()
        except Exception:
            self.destroy()
            raise
        return self

    def _create(self):
        for ns in (self.client, self.gateway, self.server):
            _ip("netns", "add", ns)
            self.made.append(ns)
        c, gc, s, gs = self._links
        _ip("link", "add", c, "netns", self.client, "type", "veth", "peer", "name", gc, "netns",
            self.gateway)
        _ip("link", "add", s, "netns", self.server, "type", "veth", "peer", "name", gs, "netns",
            self.gateway)
        # nodad: an IPv6 address is usable at once, not after duplicate detection.
        for ns, link, v4, v6 in ((self.client, c, self.CLIENT4, self.CLIENT6),
                                 (self.gateway, gc, self.GATEWAY_CLIENT4, self.GATEWAY_CLIENT6),
                                 (self.gateway, gs, self.GATEWAY_SERVER4, self.GATEWAY_SERVER6),
                                 (self.server, s, self.SERVER4, self.SERVER6)):
            _ip("-n", ns, "addr", "add", v4 + "/24", "dev", link)
            _ip("-n", ns, "-6", "addr", "add", v6 + "/64", "dev", link, "nodad")
            _ip("-n", ns, "link", "set", link, "up")
        for ns in (self.client, self.gateway, self.server):
            _ip("-n", ns, "link", "set", "lo", "up")
        _ip("-n", self.client, "route", "add", "default", "via", self.GATEWAY_CLIENT4)
        _ip("-n", self.client, "-6", "route", "add", "default", "via", self.GATEWAY_CLIENT6)
        _ip("-n", self.server, "route", "add", "default", "via", self.GATEWAY_SERVER4)
        _ip("-n", self.server, "-6", "route", "add", "default", "via", self.GATEWAY_SERVER6)
        self.run(self.gateway, ["sysctl", "-qw", "net.ipv4.ip_forward=1",
                                "net.ipv6.conf.all.forwarding=1"])

    def destroy(self):
        """Ends what still runs in the namespaces (only this test's
        processes live there) and removes them."""
        for ns in self.made:
            pids = _ip("netns", "pids", ns, check=False).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (OSError, ValueError):
                    pass
        for ns in reversed(self.made):
            for _ in range(50):
                if _ip("netns", "del", ns, check=False).returncode == 0:
                    break
                time.sleep(0.1)
        self.made = []

    # Programs and rules.

    def command(self, ns, argv):
        return ["ip", "netns", "exec", ns] + list(argv)

    def run(self, ns, argv, check=True, timeout=120, **kwargs):
        if "input" not in kwargs:
            kwargs.setdefault("stdin", subprocess.DEVNULL)
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        done = subprocess.run(self.command(ns, argv), timeout=timeout, **kwargs)
        if check and done.returncode != 0:
            raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), done.returncode,
                                                       (done.stderr or b"").decode(errors="replace")))
        return done

    def nft(self, ruleset):
        """Loads an nftables ruleset (text) into the gateway."""
        self.run(self.gateway, ["nft", "-f", "-"], input=ruleset.encode())

    # Sockets inside a namespace.

    def inside(self, ns, function):
        """Runs `function` on a thread that entered the network namespace
        `ns`; answers what it answered (or raises what it raised)."""
        outcome = {}

        def enter_and_run():
            try:
                fd = os.open(os.path.join(NETNS_DIR, ns), os.O_RDONLY)
                try:
                    if _libc.setns(fd, CLONE_NEWNET) != 0:
                        code = ctypes.get_errno()
                        raise OSError(code, "setns: " + os.strerror(code))
                finally:
                    os.close(fd)
                outcome["value"] = function()
            except BaseException as e:  # handed to the caller's thread
                outcome["error"] = e

        thread = threading.Thread(target=enter_and_run)
        thread.start()
        thread.join()
        if "error" in outcome:
            raise outcome["error"]
        return outcome["value"]

    def connect(self, ns, host, port, timeout=60.0):
        """A TCP connection from inside `ns`."""
        return self.inside(ns, lambda: socket.create_connection((host, port), timeout=timeout))

    def listen(self, ns, host, port):
        """A listening TCP socket inside `ns`."""
        def make():
            family = socket.AF_INET6 if ":" in host else socket.AF_INET
            s = socket.socket(family, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((host, port))
            s.listen(16)
            return s
        return self.inside(ns, make)

    def wait_for_listener(self, ns, host, port, timeout=30.0, process=None):
        """Waits until a connection to host:port from inside `ns` succeeds."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.connect(ns, host, port, timeout=1.0).close()
                return
            except OSError:
                pass
            if process is not None and process.poll() is not None:
                raise RuntimeError("process exited with code %d before listening on %s:%d"
                                   % (process.returncode, host, port))
            if time.monotonic() > deadline:
                raise TimeoutError("nothing listens on %s:%d in %s" % (host, port, ns))
            time.sleep(0.05)

    def __enter__(self):
        return self.create()

    def __exit__(self, *exc):
        self.destroy()
