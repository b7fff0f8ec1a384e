"""The Debian package: built with cpack from the build folder, unpacked into
a scratch root with dpkg -x (the machine itself is left alone), then: its
control data and maintainer scripts, the program and plug-in where they
belong, `pop3guard --version` and `check-config` on the shipped example
from the unpacked tree, `systemd-analyze verify` on the unit (and its
sandboxing score), and the manual page rendered by `man -l`, which must
tell what --help tells.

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
        for relative in ("usr/bin/pop3guard", "usr/lib/pop3guard/libpop3protocoller.so", UNIT,
                         "usr/lib/sysusers.d/pop3guard.conf", "etc/pop3guard/pop3guard.conf",
                         "usr/share/man/man1/pop3guard.1.gz", "usr/share/doc/pop3guard/README.md"):
            self.assertTrue(os.path.isfile(self.path(relative)), relative)
        self.assertTrue(os.access(self.path("usr/bin/pop3guard"), os.X_OK))

    def test_the_program_from_the_package(self):
        version = run([self.path("usr/bin/pop3guard"), "--version"])
        self.assertEqual(version.returncode, 0, version.stdout + version.stderr)
        lines = version.stdout.splitlines()
        self.assertEqual(lines[0], "pop3guard " + VERSION)
        # The plug-in of the package, found from the program's folder.
        self.assertEqual(lines[1], "plug-in libpop3protocoller.so (%s)"
                         % self.path("usr/lib/pop3guard/libpop3protocoller.so"))
        self.assertIn("plug-in id 40025, task interface 23, version 1", lines[2])
        self.assertTrue(lines[3].endswith(": checked, it matches"), lines[3])

        example = self.path("etc/pop3guard/pop3guard.conf")
        checked = run([self.path("usr/bin/pop3guard"), "check-config", example])
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertTrue(checked.stdout.startswith("configuration OK: " + example + ", 1 route\n"),
                        checked.stdout)
        # The path the unit names.
        with open(self.path(UNIT)) as f:
            unit = f.read()
        self.assertIn("ExecStart=/usr/bin/pop3guard serve --config /etc/pop3guard/pop3guard.conf",
                      unit)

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
                    "ExecStart=/usr/bin/pop3guard --version\n")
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

    def test_postinst_makes_the_state_folder(self):
        """postinst configure, run in a mount namespace of its own over a
        copy of /etc and an empty /var/lib, so that the user it makes and
        the folder stay out of the machine."""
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
""" % {"etc": etc, "var_lib": var_lib, "sysusers": sysusers,
       "postinst": os.path.join(info, "postinst")}
        out = run(["unshare", "--mount", "--propagation", "private", "--fork", "sh", "-c",
                   script])
        if out.returncode != 0 and "unshare failed" in out.stderr:
            self.skipTest("no mount namespace here: " + out.stderr.strip())
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        # Made for the service user, 0750; a folder that exists is left
        # as it is (here, as the operator changed it).
        self.assertEqual(out.stdout.splitlines(), ["pop3guard pop3guard 750",
                                                   "pop3guard pop3guard 700"])

    def test_the_manual_page_tells_what_help_tells(self):
        if shutil.which("man") is None:
            self.skipTest("man is not installed (Debian's man-db package)")
        page = self.path("usr/share/man/man1/pop3guard.1.gz")
        env = dict(os.environ, LC_ALL="C", MANWIDTH="100", MANPAGER="cat", PAGER="cat")
        rendered = run(["man", "-l", page], env=env)
        self.assertEqual(rendered.returncode, 0, rendered.stderr)
        self.assertEqual(rendered.stderr, "")
        self.assertIn("POP3GUARD(1)", rendered.stdout)
        text = words(rendered.stdout)
        with gzip.open(page, "rt") as f:
            self.assertIn('"pop3guard %s"' % VERSION, f.readline())
        help_text = run([self.path("usr/bin/pop3guard"), "--help"]).stdout
        sys.path.insert(0, os.path.join(SOURCE, "packaging"))
        import make_manpage
        blocks = make_manpage.parse_help(help_text)
        self.assertGreater(len(blocks), 60)
        # Every block of --help, in its order.
        at = 0
        for block in blocks:
            if block[0] == "name":
                wanted = "%s - %s" % (block[1], block[2])
            elif block[0] == "synopsis":
                wanted = " ".join(block[1])
            elif block[0] == "section":
                wanted = make_manpage.section_title(block[1])
            elif block[0] == "entry":
                wanted = block[1] + " " + block[2] if block[2] else block[1]
            else:
                wanted = block[1]
            wanted = words(wanted)
            found = text.find(wanted, at)
            self.assertGreaterEqual(found, 0, "the page lacks, after its %d first characters: %r"
                                    % (at, wanted))
            at = found + len(wanted)


if __name__ == "__main__":
    unittest.main()
