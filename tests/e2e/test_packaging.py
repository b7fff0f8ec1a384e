"""The Debian package: built with cpack from the build folder, unpacked into
a scratch root with dpkg -x (the machine itself is left alone), then: what
lintian says of it, its control data and maintainer scripts, the program and
plug-in where they belong, `pop3guard --version` and `check-config` on the
shipped example from the unpacked tree, a drop-in file of conf.d included,
`pop3guard config` read back by `check-config`, `systemd-analyze verify` on
the unit (and its sandboxing score), and the manual pages pop3guard(8) and
pop3guard.conf(5) rendered by `man -l`, which must tell every option of
--help-all and every key of the file.

Environment: POP3_BUILD_DIR (the build folder, with CPackConfig.cmake),
POP3_VERSION (the project's version), POP3_SOURCE_DIR."""

import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ.get("POP3_BUILD_DIR", "")
VERSION = os.environ.get("POP3_VERSION", "")
SOURCE = os.environ.get("POP3_SOURCE_DIR", "")
UNIT = "usr/lib/systemd/system/pop3guard.service"
PROGRAM = "usr/sbin/pop3guard"
PAGE_8 = "usr/share/man/man8/pop3guard.8.gz"
PAGE_5 = "usr/share/man/man5/pop3guard.conf.5.gz"
# lintian's warnings and errors the package may have, each with the reason
# it is kept (none today).
LINTIAN_ALLOWED = {
}
# The highest exposure `systemd-analyze security` may give the unit (its
# scale: 0 to 10; 1.4 when this was written).
MAX_EXPOSURE = "2.0"


def run(args, **kwargs):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, check=False, **kwargs)


def words(text):
    return " ".join(text.split())


class PackagingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("cpack", "dpkg-deb", "dpkg"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest("not installed: " + tool)
        if not os.path.exists(os.path.join(BUILD, "CPackConfig.cmake")):
            raise unittest.SkipTest("no CPackConfig.cmake in POP3_BUILD_DIR=%r" % BUILD)
        cls.folder = tempfile.mkdtemp(prefix="e2e-packaging-")
        out = run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                   "-B", cls.folder], cwd=BUILD)
        if out.returncode != 0:
            raise AssertionError("cpack failed:\n" + out.stdout + out.stderr)
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        cls.deb = os.path.join(cls.folder, "pop3guard_%s_%s.deb" % (VERSION, arch))
        cls.root = os.path.join(cls.folder, "root")
        if os.path.exists(cls.deb):
            subprocess.run(["dpkg", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def path(self, relative):
        return os.path.join(self.root, relative)

    def test_the_package_and_its_control_data(self):
        self.assertTrue(os.path.exists(self.deb), os.listdir(self.folder))
        control = run(["dpkg-deb", "--field", self.deb]).stdout
        fields = dict(re.findall(r"^(\S+): (.*)$", control, re.M))
        self.assertEqual(fields["Package"], "pop3guard")
        self.assertEqual(fields["Version"], VERSION)
        for needed in ("libc6", "libssl3", "libstdc++6", "adduser"):
            self.assertIn(needed, fields["Depends"])
        info = os.path.join(self.folder, "control")
        subprocess.run(["dpkg-deb", "--control", self.deb, info], check=True)
        with open(os.path.join(info, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/pop3guard/pop3guard.conf"])
        for script in ("postinst", "prerm", "postrm"):
            with self.subTest(script):
                path = os.path.join(info, script)
                self.assertTrue(os.access(path, os.X_OK))
                checked = run(["sh", "-n", path])
                self.assertEqual(checked.returncode, 0, checked.stderr)
        self.assertEqual(fields["Maintainer"], "pop3guard maintainers <pop3guard@example.org>")
        for relative in (PROGRAM, "usr/lib/pop3guard/libpop3protocoller.so", UNIT,
                         "usr/lib/sysusers.d/pop3guard.conf", "etc/pop3guard/pop3guard.conf",
                         PAGE_8, PAGE_5, "usr/share/doc/pop3guard/README.md",
                         "usr/share/doc/pop3guard/copyright",
                         "usr/share/doc/pop3guard/changelog.gz",
                         "usr/share/pop3guard/pop3guard-alerts.yml",
                         "usr/share/pop3guard/pop3guard-dashboard.json"):
            self.assertTrue(os.path.isfile(self.path(relative)), relative)
        self.assertTrue(os.access(self.path(PROGRAM), os.X_OK))
        self.assertTrue(os.path.isdir(self.path("etc/pop3guard/conf.d")))
        self.assertFalse(os.path.exists(self.path("usr/bin")))
        # The changelog's latest entry is this version.
        with gzip.open(self.path("usr/share/doc/pop3guard/changelog.gz"), "rt") as f:
            self.assertEqual(f.readline().split()[:2], ["pop3guard", "(%s)" % VERSION])
        # The maintainer scripts go through deb-systemd-helper and
        # deb-systemd-invoke; systemctl only reloads the manager.
        for script in ("postinst", "prerm", "postrm"):
            with open(os.path.join(info, script)) as f:
                for line in f:
                    if "systemctl" in line and not line.lstrip().startswith("#"):
                        self.assertIn("systemctl --system daemon-reload", line, script)

    def test_lintian_finds_no_error_nor_warning(self):
        if shutil.which("lintian") is None:
            raise AssertionError("lintian is not installed (Debian's lintian package)")
        out = run(["lintian", "--no-cfg", "--fail-on", "none", self.deb])
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        found = []
        for line in out.stdout.splitlines():
            # "W: pop3guard: tag-name detail"
            match = re.match(r"^([EW]): pop3guard(?: \(\w+\))?: (\S+)", line)
            if match and match.group(2) not in LINTIAN_ALLOWED:
                found.append(line)
        self.assertEqual(found, [], out.stdout)

    def test_the_program_from_the_package(self):
        version = run([self.path(PROGRAM), "--version"])
        self.assertEqual(version.returncode, 0, version.stdout + version.stderr)
        lines = version.stdout.splitlines()
        self.assertEqual(lines[0], "pop3guard " + VERSION)
        # The plug-in of the package, found from the program's folder.
        self.assertEqual(lines[1], "plug-in libpop3protocoller.so (%s)"
                         % self.path("usr/lib/pop3guard/libpop3protocoller.so"))
        self.assertIn("plug-in id 40025, task interface 23, version 1", lines[2])
        self.assertTrue(lines[3].endswith(": checked, it matches"), lines[3])

        example = self.path("etc/pop3guard/pop3guard.conf")
        checked = run([self.path(PROGRAM), "check-config", example])
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertTrue(checked.stdout.startswith("configuration OK: " + example + ", 1 route\n"),
                        checked.stdout)
        # The path the unit names.
        with open(self.path(UNIT)) as f:
            unit = f.read()
        self.assertIn("ExecStart=/usr/sbin/pop3guard serve --config /etc/pop3guard/pop3guard.conf",
                      unit)
        self.assertIn("Documentation=man:pop3guard(8) man:pop3guard.conf(5)", unit)

    def shipped_with_include(self, folder):
        """The shipped file with its include line taken in, naming the
        unpacked conf.d; written into `folder`."""
        with open(self.path("etc/pop3guard/pop3guard.conf")) as f:
            text = f.read()
        shipped = "#include = /etc/pop3guard/conf.d/*.conf\n"
        self.assertIn(shipped, text)
        path = os.path.join(folder, "pop3guard.conf")
        with open(path, "w") as f:
            f.write(text.replace(shipped, "include = %s/*.conf\n" % self.path(
                "etc/pop3guard/conf.d")))
        return path

    def test_a_drop_in_file_of_conf_d(self):
        folder = tempfile.mkdtemp(prefix="e2e-conf-d-", dir=self.folder)
        conf = self.shipped_with_include(folder)
        # The folder as shipped, empty: no error.
        checked = run([self.path(PROGRAM), "check-config", conf])
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertIn(", 1 route\n", checked.stdout)
        drop_in = self.path("etc/pop3guard/conf.d/50-work.conf")
        self.addCleanup(os.unlink, drop_in)
        with open(drop_in, "w") as f:
            f.write("# A second route.\n[route work]\nlisten = 127.0.0.1:1111\n"
                    "upstream = mail.example.net:110\nupstream-starttls = yes\n")
        checked = run([self.path(PROGRAM), "check-config", conf])
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertIn(", 2 routes\n", checked.stdout)
        self.assertIn("route work: 127.0.0.1:1111 -> mail.example.net:110 (STLS", checked.stdout)
        # An error in the drop-in file names it and its line.
        with open(drop_in, "a") as f:
            f.write("max-sessions = 5\n")
        checked = run([self.path(PROGRAM), "check-config", conf])
        self.assertEqual(checked.returncode, 1, checked.stdout + checked.stderr)
        self.assertEqual(checked.stderr, drop_in + ":6: 'max-sessions' is a global setting: put it "
                         "before the first [route] section\n")

    def test_config_prints_what_check_config_reads_back(self):
        folder = tempfile.mkdtemp(prefix="e2e-config-", dir=self.folder)
        conf = self.shipped_with_include(folder)
        drop_in = self.path("etc/pop3guard/conf.d/10-checker.conf")
        self.addCleanup(os.unlink, drop_in)
        with open(drop_in, "w") as f:
            f.write("max-sessions = 50\nupstream-tls = yes\n[route work]\n"
                    "listen = 127.0.0.1:1111\nupstream = mail.example.net:995\n")
        printed = run([self.path(PROGRAM), "config", conf])
        self.assertEqual(printed.returncode, 0, printed.stdout + printed.stderr)
        text = printed.stdout
        self.assertIn("# %s:1\nmax-sessions = 50\n" % drop_in, text)
        self.assertIn("# default\n#idle-timeout = 600\n", text)
        self.assertIn("# default: not set\n#clamd =\n", text)
        self.assertIn("[route example]\n", text)
        self.assertIn("# %s:2 (the global part)\n#upstream-tls = yes\n" % drop_in, text)
        again = os.path.join(folder, "printed.conf")
        with open(again, "w") as f:
            f.write(text)
        original = run([self.path(PROGRAM), "check-config", conf])
        reread = run([self.path(PROGRAM), "check-config", again])
        self.assertEqual(reread.returncode, 0, reread.stdout + reread.stderr)
        # The same routes, and printed again the same settings (their
        # origins are now the printed file's lines).
        self.assertEqual(reread.stdout.replace(again, conf), original.stdout)
        settings = lambda out: [line for line in out.splitlines() if not line.startswith("# ")]
        self.assertEqual(settings(run([self.path(PROGRAM), "config", again]).stdout),
                         settings(text))

    def scratch_root_for_systemd(self):
        """A root with the package and the machine's own units (the unit
        needs sysinit.target and the rest to be checked); None and why, when
        systemd-analyze cannot run here."""
        if shutil.which("systemd-analyze") is None:
            return None, "systemd-analyze is not installed (Debian's systemd package)"
        system = "/usr/lib/systemd/system"
        if not os.path.exists(os.path.join(system, "sysinit.target")):
            return None, "this machine has no systemd units in " + system
        root = os.path.join(self.folder, "systemd-root")
        if not os.path.exists(root):
            shutil.copytree(self.root, root, symlinks=True)
            target = os.path.join(root, "usr/lib/systemd/system")
            for name in os.listdir(system):
                if not os.path.lexists(os.path.join(target, name)):
                    source = os.path.join(system, name)
                    if os.path.isdir(source) and not os.path.islink(source):
                        shutil.copytree(source, os.path.join(target, name), symlinks=True)
                    else:
                        shutil.copy2(source, target, follow_symlinks=False)
        # The tool must work on a unit known to be good before it judges ours.
        probe = os.path.join(root, "usr/lib/systemd/system/pop3guard-probe.service")
        with open(probe, "w") as f:
            f.write("[Unit]\nDescription=probe\n[Service]\nType=oneshot\n"
                    "ExecStart=/usr/sbin/pop3guard --version\n")
        out = run(["systemd-analyze", "verify", "--man=no", "--root=" + root,
                   "pop3guard-probe.service"])
        os.unlink(probe)
        if out.returncode != 0 or out.stdout or out.stderr:
            return None, "systemd-analyze verify cannot run here: " + (out.stdout + out.stderr)
        return root, ""

    def test_systemd_analyze_verify(self):
        root, why = self.scratch_root_for_systemd()
        if root is None:
            self.skipTest(why)
        out = run(["systemd-analyze", "verify", "--man=no", "--root=" + root,
                   "pop3guard.service"])
        # Unknown keys and bad values are only warnings: any message fails.
        self.assertEqual((out.returncode, out.stdout + out.stderr), (0, ""))
        security = run(["systemd-analyze", "security", "--offline=yes", "--root=" + root,
                        "--threshold=" + str(int(float(MAX_EXPOSURE) * 10)), "pop3guard.service"])
        overall = [line for line in security.stdout.splitlines() if "Overall exposure" in line]
        sys.stderr.write("\n  systemd-analyze security: %s\n"
                         % (overall[0].strip() if overall else security.stderr.strip()))
        self.assertEqual(security.returncode, 0, security.stdout[-2000:] + security.stderr)
        with open(self.path(UNIT)) as f:
            unit = f.read()
        for line in ("Type=notify", "NoNewPrivileges=yes", "ProtectSystem=strict",
                     "PrivateTmp=yes", "CapabilityBoundingSet=\n", "Restart=on-failure",
                     "ExecReload=/bin/kill -HUP $MAINPID", "User=pop3guard"):
            self.assertIn(line, unit)

    def test_maintainer_scripts_make_and_take_the_state_folder(self):
        """postinst configure, then prerm and postrm remove and purge, run in
        a mount namespace of its own over a copy of /etc and an empty
        /var/lib, so that the user it makes and the folder stay out of the
        machine."""
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare (util-linux) for a mount namespace")
        info = os.path.join(self.folder, "control-postinst")
        subprocess.run(["dpkg-deb", "--control", self.deb, info], check=True)
        scratch = tempfile.mkdtemp(prefix="e2e-postinst-")
        self.addCleanup(shutil.rmtree, scratch, True)
        etc = os.path.join(scratch, "etc")
        var_lib = os.path.join(scratch, "var-lib")
        os.mkdir(var_lib)
        sysusers = self.path("usr/lib/sysusers.d/pop3guard.conf")
        script = """set -e
cp -a /etc '%(etc)s'
mkdir -p '%(etc)s/sysusers.d'
cp '%(sysusers)s' '%(etc)s/sysusers.d/pop3guard.conf'
mount --bind '%(etc)s' /etc
mount --bind '%(var_lib)s' /var/lib
sh '%(postinst)s' configure
stat -c '%%U %%G %%a' /var/lib/pop3guard
chmod 0700 /var/lib/pop3guard
sh '%(postinst)s' configure
stat -c '%%U %%G %%a' /var/lib/pop3guard
sh '%(prerm)s' remove
sh '%(postrm)s' remove
test -d /var/lib/pop3guard && echo kept after remove
sh '%(postrm)s' purge
test -d /var/lib/pop3guard || echo gone after purge
""" % {"etc": etc, "var_lib": var_lib, "sysusers": sysusers,
       "postinst": os.path.join(info, "postinst"), "prerm": os.path.join(info, "prerm"),
       "postrm": os.path.join(info, "postrm")}
        out = run(["unshare", "--mount", "--propagation", "private", "--fork", "sh", "-c",
                   script])
        if out.returncode != 0 and "unshare failed" in out.stderr:
            self.skipTest("no mount namespace here: " + out.stderr.strip())
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        # Made for the service user, 0750; a folder that exists is left
        # as it is (here, as the operator changed it). A removal keeps it,
        # a purge takes it when it is empty; every script exits 0.
        self.assertEqual(out.stdout.splitlines(), ["pop3guard pop3guard 750",
                                                   "pop3guard pop3guard 700",
                                                   "kept after remove", "gone after purge"])

    def render(self, relative):
        env = dict(os.environ, LC_ALL="C", MANWIDTH="100", MANPAGER="cat", PAGER="cat")
        rendered = run(["man", "-l", self.path(relative)], env=env)
        self.assertEqual(rendered.returncode, 0, rendered.stderr)
        self.assertEqual(rendered.stderr, "")
        with gzip.open(self.path(relative), "rt") as f:
            self.assertIn('"pop3guard %s"' % VERSION, f.read())
        return rendered.stdout

    def test_the_manual_pages_tell_every_option_and_key(self):
        if shutil.which("man") is None:
            raise AssertionError("man is not installed (Debian's man-db package)")
        page = self.render(PAGE_8)
        self.assertIn("POP3GUARD(8)", page)
        headings = [line for line in page.splitlines() if re.match(r"^[A-Z][A-Z ]+$", line)]
        for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "FILES",
                        "SIGNALS", "EXIT STATUS", "ENVIRONMENT", "EXAMPLES", "SEE ALSO"):
            self.assertIn(heading, headings)
        text = words(page)
        for needed in ("/etc/pop3guard/pop3guard.conf", "/etc/pop3guard/conf.d/*.conf",
                       "pop3guard.conf(5)", "NOTIFY_SOCKET", "SIGHUP"):
            self.assertIn(needed, text)

        sys.path.insert(0, os.path.join(SOURCE, "packaging"))
        import make_manpage
        help_all = run([self.path(PROGRAM), "--help-all"]).stdout
        blocks = make_manpage.parse_help(help_all)
        options = [b for b in blocks if b[0] == "entry" and b[1].startswith("-")]
        self.assertGreater(len(options), 45)
        # Every option of --help-all with its whole description.
        for _, term, description in options:
            self.assertIn(words(term + " " + description), text)
        # The short --help points at both.
        short = run([self.path(PROGRAM), "--help"]).stdout
        self.assertIn("--help-all", short)
        self.assertIn("pop3guard(8)", short)

        page = self.render(PAGE_5)
        self.assertIn("POP3GUARD.CONF(5)", page)
        text = words(page)
        settings = make_manpage.parse_settings(run([self.path(PROGRAM), "--help-man"]).stdout)
        keys = [s for s in settings if s["scope"] != "command-line"]
        self.assertGreater(len(keys), 30)
        for setting in keys:
            with self.subTest(setting["name"]):
                entry = "%s = %s" % (setting["name"], setting["argument"] or "yes|no")
                self.assertIn(entry, text)
                # Each key's entry ends with its default.
                after = text[text.index(entry):]
                default = after[after.index("Default: "):]
                self.assertTrue(default.startswith("Default: %s." % (setting["default"]
                                                                       or "not set")), default[:80])
        for needed in ("include = PATTERN", "/etc/pop3guard/conf.d/*.conf", "[route NAME]"):
            self.assertIn(needed, text)

if __name__ == "__main__":
    unittest.main()
