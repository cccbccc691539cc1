#!/usr/bin/python3
"""The install-time rules that let users capture live without sudo: the
checks made when the build is configured, and the script that gives an
installed quemon the file capabilities cap_net_raw,cap_net_admin (or, when
it cannot, says so and leaves an ordinary program behind).

Needs QM_BUILD_DIR, QM_SOURCE_DIR and QM_CMAKE (set by ctest);
QM_INSTALL_CAPS as the build was configured."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("QM_BUILD_DIR", "")
SOURCE = os.environ.get("QM_SOURCE_DIR", "")
CMAKE = os.environ.get("QM_CMAKE", "cmake")
CAPS_OPTION = os.environ.get("QM_INSTALL_CAPS", "OFF").upper() in ("ON", "1", "TRUE", "YES", "Y")
NOBODY = 65534
CAPS = "cap_net_admin,cap_net_raw=ep"  # as getcap prints them
NO_GROUP = "qm-no-such-group"


def one_line(text):
    return " ".join(text.split())


def as_nobody(argv):
    return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] + argv


class Scratch(unittest.TestCase):
    def setUp(self):
        for var, value in (("QM_BUILD_DIR", BUILD), ("QM_SOURCE_DIR", SOURCE)):
            if not value:
                raise AssertionError("%s is not set" % var)
        self.tmp = tempfile.mkdtemp(prefix="qm-rights.%d." % os.getpid())
        os.chmod(self.tmp, 0o755)  # programs here run as nobody
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def work(self, *parts):
        return os.path.join(self.tmp, *parts)


class ConfigureChecks(Scratch):
    """Choices that could not be installed fail when the build is configured."""

    def configure(self, *options):
        return subprocess.run([CMAKE, "-S", SOURCE, "-B", self.work("build")] + list(options),
                              capture_output=True, text=True)

    def test_refused_choices(self):
        cases = [
            ("group that does not exist, set-user-ID",
             ["-DQM_INSTALL_SETUID=ON", "-DQM_INSTALL_SETUID_GROUP=" + NO_GROUP],
             "QM_INSTALL_SETUID_GROUP: there is no group named '%s'" % NO_GROUP),
            ("group that does not exist, capabilities",
             ["-DQM_INSTALL_CAPS=ON", "-DQM_INSTALL_SETUID_GROUP=" + NO_GROUP],
             "QM_INSTALL_SETUID_GROUP: there is no group named '%s'" % NO_GROUP),
            ("both ways at once", ["-DQM_INSTALL_SETUID=ON", "-DQM_INSTALL_CAPS=ON"],
             "QM_INSTALL_SETUID and QM_INSTALL_CAPS are both ON: choose one."),
        ]
        for name, options, message in cases:
            with self.subTest(case=name):
                shutil.rmtree(self.work("build"), ignore_errors=True)
                r = self.configure(*options)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertIn(message, one_line(r.stderr))

    def test_existing_group_configures(self):
        r = self.configure("-DQM_INSTALL_SETUID=ON", "-DQM_INSTALL_SETUID_GROUP=nogroup")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.work("build", "cmake_install.cmake")) as f:
            rules = f.read()
        self.assertIn("qm_install_setuid.cmake", rules)
        self.assertIn('set(QM_SETUID_GROUP "nogroup")', rules)


@unittest.skipUnless(os.geteuid() == 0, "the capabilities tests need root (setcap, setpriv)")
class CapabilitiesScript(Scratch):
    """The script QM_INSTALL_CAPS runs at install time, on a copy of quemon."""

    def setUp(self):
        super().setUp()
        self.setcap = shutil.which("setcap") or "/usr/sbin/setcap"
        if not os.path.exists(self.setcap):
            self.skipTest("setcap (libcap2-bin) is not installed")
        self.script = os.path.join(BUILD, "cmake", "qm_install_caps.cmake")
        os.mkdir(self.work("bin"))
        self.quemon = self.work("bin", "quemon")
        shutil.copy(os.path.join(BUILD, "bin", "quemon"), self.quemon)
        os.chmod(self.quemon, 0o755)

    def run_script(self, *definitions, target=None, prefix=()):
        cmd = list(prefix) + [CMAKE, "-DQM_CAPS_FILE=%s" % (target or self.quemon)]
        cmd += ["-D%s" % d for d in definitions] + ["-P", self.script]
        return subprocess.run(cmd, capture_output=True, text=True, cwd=self.tmp)

    def caps_of(self, path):
        r = subprocess.run([shutil.which("getcap") or "/usr/sbin/getcap", path],
                           capture_output=True, text=True)
        return r.stdout.replace(path, "", 1).strip()

    def owner_group_mode(self, path):
        st = os.stat(path)
        return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)

    def run_quemon_as_nobody(self, *args):
        env = {"PATH": "/usr/bin:/bin", "ASAN_OPTIONS": "detect_leaks=0"}
        return subprocess.run(as_nobody([self.quemon] + list(args)), capture_output=True,
                              text=True, env=env, cwd="/", timeout=60)

    def test_gives_the_capture_capabilities(self):
        cases = [("everyone", [], (0, 0, 0o755)),
                 ("a group", ["QM_CAPS_GROUP=nogroup"], (0, NOBODY, 0o750))]
        for name, definitions, owner_group_mode in cases:
            with self.subTest(case=name):
                os.chown(self.quemon, 0, 0)
                os.chmod(self.quemon, 0o755)
                subprocess.run([self.setcap, "-r", self.quemon], capture_output=True)
                r = self.run_script(*definitions)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn("Warning", r.stderr)
                # The capabilities survive the chown that limits it to the group.
                self.assertEqual(self.caps_of(self.quemon), CAPS)
                self.assertEqual(self.owner_group_mode(self.quemon), owner_group_mode)

                # nobody (group nogroup) captures live, on an interface only.
                r = self.run_quemon_as_nobody("-i", "lo", "-r", "1")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("Pcap stats: ", r.stderr)
                r = self.run_quemon_as_nobody("-i", "any", "-r", "1")
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("pcap_open_live(): any: not a network interface\n", r.stderr)

    def attempt_without_setcap(self):
        r = self.run_script("QM_SETCAP=/nonexistent/setcap")
        return r, self.quemon, self.owner_group_mode(self.quemon), self.caps_of(self.quemon)

    def attempt_on_a_file_system_without_them(self):
        # ramfs keeps no extended attributes, so no capabilities; mounted in
        # a mount namespace of its own, gone when the shell ends. What the
        # script left is printed from inside: owner, group, mode, then getcap.
        ramfs = self.work("ramfs")
        os.mkdir(ramfs)
        target = os.path.join(ramfs, "quemon")
        shell = ('mount -t ramfs ramfs "$1" && cp "$2" "$1/quemon" || exit 99; '
                 '"$3" -DQM_CAPS_FILE="$1/quemon" -DQM_CAPS_GROUP=nogroup -P "$4"; rc=$?; '
                 'stat -c "%u %g %a" "$1/quemon"; getcap "$1/quemon"; exit $rc')
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", shell,
                            "sh", ramfs, self.quemon, CMAKE, self.script],
                           capture_output=True, text=True, cwd=self.tmp)
        lines = r.stdout.split("\n")
        fields = lines[0].split()
        left = (int(fields[0]), int(fields[1]), int(fields[2], 8)) if len(fields) == 3 else None
        return r, target, left, "\n".join(lines[1:]).strip()

    def attempt_as_nobody(self):
        os.chown(self.quemon, NOBODY, NOBODY)
        # The build tree may be out of nobody's reach (a clone under /root).
        script = shutil.copy(self.script, self.work("qm_install_caps.cmake"))
        os.chmod(script, 0o644)
        r = subprocess.run(as_nobody([CMAKE, "-DQM_CAPS_FILE=%s" % self.quemon, "-P", script]),
                           capture_output=True, text=True, cwd=self.tmp)
        return r, self.quemon, self.owner_group_mode(self.quemon), self.caps_of(self.quemon)

    def test_cannot_give_them_leaves_an_ordinary_program(self):
        # Each way the capabilities cannot be given: the script warns, ends
        # well (the rest of the installation goes on), and the file is left
        # as a plain installation has it, with no capabilities; a group asked
        # for does not stay behind either.
        cases = [
            ("setcap missing", self.attempt_without_setcap,
             "setcap not found (Debian package libcap2-bin)", (0, 0, 0o755)),
            ("file system refuses", self.attempt_on_a_file_system_without_them,
             "could not give {} its capabilities", (0, 0, 0o755)),
            ("not root", self.attempt_as_nobody,
             "not installing as root, so {} stays without capabilities", (NOBODY, NOBODY, 0o755)),
        ]
        for name, attempt, warning, owner_group_mode in cases:
            with self.subTest(case=name):
                r, target, left, caps = attempt()
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("CMake Warning", r.stderr)
                self.assertIn(warning.format(target), one_line(r.stderr))
                self.assertIn("setcap cap_net_raw,cap_net_admin=ep " + target, one_line(r.stderr))
                self.assertEqual(left, owner_group_mode)
                self.assertEqual(caps, "")

    @unittest.skipUnless(CAPS_OPTION, "this build was not configured with QM_INSTALL_CAPS=ON")
    def test_installed_with_capabilities_when_configured(self):
        prefix = self.work("prefix")
        r = subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix], capture_output=True,
                           text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        installed = os.path.join(prefix, "bin", "quemon")
        self.assertEqual(self.caps_of(installed), CAPS)
        st = os.stat(installed)
        self.assertFalse(st.st_mode & (stat.S_ISUID | stat.S_ISGID), oct(st.st_mode))


if __name__ == "__main__":
    unittest.main(verbosity=2)
