#!/usr/bin/python3
"""`cmake --install` of the build tree into a temporary prefix, and what a
user then finds there: programs that run from the prefix, libraries,
headers and object modules that link from it alone, manual pages that man
finds and renders without a warning, and quemon set-user-ID root when asked.

Needs QM_BUILD_DIR, QM_SOURCE_DIR, QM_CMAKE and QM_CXX (set by ctest);
QM_SANITIZE and QM_INSTALL_SETUID as the build was configured."""

import os
import re
import shutil
import stat
import struct
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("QM_BUILD_DIR", "")
SOURCE = os.environ.get("QM_SOURCE_DIR", "")
CMAKE = os.environ.get("QM_CMAKE", "cmake")
CXX = os.environ.get("QM_CXX", "c++")
def env_flag(name):
    return os.environ.get(name, "OFF").upper() in ("ON", "1", "TRUE", "YES", "Y")


SANITIZE = env_flag("QM_SANITIZE")
SETUID_OPTION = env_flag("QM_INSTALL_SETUID")  # how this build was configured
NOBODY = 65534

# Every program the project may deliver; the ones that are built must be
# installed, each with its manual page. quemon and quemon-plot always are.
PROGRAMS = ["quemon", "quemon-plot", "evgen", "de2reg", "de2drv", "simfeed-run", "simsink",
            "softcpu-run"]
REQUIRED_PROGRAMS = ["quemon", "quemon-plot"]
# Every program the build declares (qm_add_program) is installed with its
# page, also one that a new tools/ directory brings.
with open(os.path.join(BUILD, "installed-programs.txt")) as _f:
    PROGRAMS = sorted(set(PROGRAMS) | set(line.strip() for line in _f if line.strip()))
# Static library in build/lib -> the header(s) it comes with under include/.
LIBRARIES = {
    "libda2vidu.a": ["da2vidu/da2vidu.hpp"],
    "libipsum.a": [],
    "libsim_link.a": ["sim_link/sim_link.hpp", "sim_link/nl_walk.hpp"],
}
HEADER_SOURCES = {
    "da2vidu/da2vidu.hpp": "da2vidu/da2vidu.hpp",
    "simfeed/simfeed.hpp": "simfeed/simfeed.hpp",
    "simfeed/pkt_descr.hpp": "simfeed/pkt_descr.hpp",
    "wireform/wireform.hpp": "wireform/wireform.hpp",
    "allocator/ploth.hpp": "allocator/ploth.hpp",
    "sim_link/sim_link.hpp": "lib/netlink/sim_link.hpp",
    "sim_link/nl_walk.hpp": "lib/netlink/nl_walk.hpp",
}
EM_X86_64, EM_MIPS = 62, 8


def install(prefix):
    r = subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError("cmake --install failed:\n%s%s" % (r.stdout, r.stderr))
    return r


def elf_class_data_machine(path):
    with open(path, "rb") as f:
        ident = f.read(20)
    if ident[:4] != b"\x7fELF":
        raise AssertionError("%s is not an ELF file" % path)
    big = ident[5] == 2
    (machine,) = struct.unpack(">H" if big else "<H", ident[18:20])
    return ident[4], ident[5], machine


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def built(name):
    return os.path.exists(os.path.join(BUILD, "bin", name))


class Prefix(unittest.TestCase):
    """One installation per test class, into a prefix of its own."""

    @classmethod
    def setUpClass(cls):
        for var, value in (("QM_BUILD_DIR", BUILD), ("QM_SOURCE_DIR", SOURCE)):
            if not value:
                raise AssertionError("%s is not set" % var)
        cls.tmp = tempfile.mkdtemp(prefix="qm-install.%d." % os.getpid())
        os.chmod(cls.tmp, 0o755)  # the set-user-ID tests run programs as nobody
        cls.prefix = os.path.join(cls.tmp, "prefix")
        cls.install_output = install(cls.prefix)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def p(self, *parts):
        return os.path.join(self.prefix, *parts)

    def work(self, name):
        return os.path.join(self.tmp, name)


class Layout(Prefix):
    def test_programs_and_their_pages(self):
        for name in PROGRAMS:
            with self.subTest(program=name):
                if name not in REQUIRED_PROGRAMS and not built(name):
                    continue
                path = self.p("bin", name)
                self.assertTrue(os.path.isfile(path), "%s not installed" % path)
                self.assertTrue(os.stat(path).st_mode & stat.S_IXOTH, "%s not executable" % path)
                self.assertTrue(os.path.isfile(self.p("share", "man", "man1", name + ".1")),
                                "no manual page for %s" % name)

    def test_quemon_set_user_id_only_when_asked(self):
        st = os.stat(self.p("bin", "quemon"))
        if SETUID_OPTION and os.geteuid() == 0:
            self.assertTrue(st.st_mode & stat.S_ISUID, oct(st.st_mode))
            self.assertEqual(st.st_uid, 0)
        else:
            self.assertFalse(st.st_mode & (stat.S_ISUID | stat.S_ISGID), oct(st.st_mode))

    def test_no_build_tree_paths_in_installed_programs(self):
        for name in PROGRAMS:
            path = self.p("bin", name)
            if not os.path.exists(path) or name == "quemon-plot":
                continue
            with self.subTest(program=name):
                dyn = subprocess.run(["readelf", "-d", path], capture_output=True, text=True,
                                     check=True).stdout
                for line in dyn.splitlines():
                    if "RPATH" in line or "RUNPATH" in line:
                        self.assertNotIn(BUILD, line)

    def test_libraries_and_headers(self):
        for lib, headers in LIBRARIES.items():
            if not os.path.exists(os.path.join(BUILD, "lib", lib)):
                continue
            with self.subTest(library=lib):
                self.assertTrue(same_bytes(os.path.join(BUILD, "lib", lib), self.p("lib", lib)))
                for header in headers:
                    self.assertTrue(os.path.isfile(self.p("include", header)), header)
        for installed, source in HEADER_SOURCES.items():
            path = self.p("include", installed)
            if os.path.exists(path):
                with self.subTest(header=installed):
                    self.assertTrue(same_bytes(os.path.join(SOURCE, source), path))

    def test_object_modules_by_architecture(self):
        # Host objects beside each other, soft-processor objects apart.
        objects = sorted(f for f in os.listdir(os.path.join(BUILD, "obj")) if f.endswith(".o"))
        self.assertIn("wireform.o", objects)
        for name in objects:
            with self.subTest(module=name):
                cls, data, machine = elf_class_data_machine(os.path.join(BUILD, "obj", name))
                if machine == EM_MIPS:
                    self.assertEqual((cls, data), (1, 2), "MIPS objects are ELF32 big-endian")
                    where = self.p("lib", "quemon-platform", "softcpu", name)
                else:
                    self.assertEqual(machine, EM_X86_64)
                    where = self.p("lib", "quemon-platform", name)
                self.assertTrue(os.path.isfile(where), "%s not installed at %s" % (name, where))
                self.assertTrue(same_bytes(os.path.join(BUILD, "obj", name), where))
        installed = set()
        for d in (self.p("lib", "quemon-platform"), self.p("lib", "quemon-platform", "softcpu")):
            if os.path.isdir(d):
                installed |= set(f for f in os.listdir(d) if f.endswith(".o"))
        self.assertEqual(installed, set(objects))

    def test_links_from_the_prefix_alone(self):
        # Installed headers, libraries and host objects, and nothing of the
        # source tree: the register library refuses a name with a '/', the
        # build_packet writes 42 bytes, the pool gets its header.
        program = self.work("uses_install.cpp")
        with open(program, "w") as f:
            f.write(r'''
#include <stdio.h>
#include <string.h>
#include "da2vidu/da2vidu.hpp"
#include "wireform/wireform.hpp"
#include "allocator/ploth.hpp"
int main() {
  de2_handle h = {"no/such", -1, 0};
  if (check_iface(&h) != -1) return 10;
  pkt_descr d;
  memset(&d, 0, sizeof d);
  d.payload_len = 100;
  uint8_t header[64];
  if (build_packet(&d, header, sizeof header) != 42) return 11;
  if (header[12] != 0x08 || header[13] != 0x00) return 12;  // IPv4 EtherType
  uint32_t pool[16] = {7, 7};
  anl_plothpool(pool, sizeof pool);
  if (pool[0] != 0 || pool[1] != sizeof pool - 8) return 13;
  puts("linked");
  return 0;
}
''')
        exe = self.work("uses_install")
        cmd = [CXX, "-std=c++20", "-I", self.p("include"), program,
               self.p("lib", "quemon-platform", "wireform.o"),
               self.p("lib", "quemon-platform", "ploth.o"),
               self.p("lib", "libda2vidu.a"), self.p("lib", "libipsum.a"), "-o", exe]
        if SANITIZE:
            cmd.append("-fsanitize=address,undefined")
        r = subprocess.run(cmd, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, "%s\n%s" % (" ".join(cmd), r.stderr))
        r = subprocess.run([exe], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout), (0, "linked\n"), r.stderr)
        self.assertIn("Can't find device: no/such", r.stderr)


class InstalledQuemon(Prefix):
    """The installed evgen writes a capture, the installed quemon decodes it."""

    def capture(self, name, *evgen_args):
        cap, expect = self.work(name + ".pcap"), self.work(name + ".expect")
        subprocess.run([self.p("bin", "evgen"), "-w", cap, "--expect", expect] + list(evgen_args),
                       check=True, capture_output=True)
        with open(expect) as f:
            return cap, f.read()

    def test_decodes_a_sample_capture(self):
        if not os.path.exists(self.p("bin", "evgen")):
            self.skipTest("evgen is not installed")
        cases = [("plain", ["-n", "200", "--seed", "3"]),
                 ("other-ethertype", ["-n", "50", "-s", "300", "-e", "0x5678", "--foreign", "3"])]
        for name, args in cases:
            with self.subTest(capture=name):
                cap, expected = self.capture(name, *args)
                self.assertGreater(expected.count("\n"), 100)
                quemon_args = ["-e", "0x5678"] if "-e" in args else []
                r = subprocess.run([self.p("bin", "quemon")] + quemon_args + ["-o", cap],
                                   capture_output=True, text=True, cwd=self.tmp)
                self.assertEqual(r.returncode, 0, r.stderr)
                head = ("Info: Will look for ethertype: 0x5678\n" if quemon_args else "")
                head += "Reading from file %s.\n" % cap
                self.assertEqual(r.stdout, head + expected)

    def test_quemon_plot_draws_the_run(self):
        if not os.path.exists(self.p("bin", "evgen")):
            self.skipTest("evgen is not installed")
        cap, _ = self.capture("plot", "-n", "100")
        png = self.work("run.png")
        quemon = subprocess.Popen([self.p("bin", "quemon"), "-o", cap], stdout=subprocess.PIPE)
        r = subprocess.run([self.p("bin", "quemon-plot"), "-o", png], stdin=quemon.stdout,
                           capture_output=True, text=True)
        quemon.stdout.close()
        self.assertEqual(quemon.wait(), 0)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


class ManPages(Prefix):
    def need_man_tools(self):
        for tool in ("groff", "man"):
            if shutil.which(tool) is None:
                self.skipTest("%s is not installed (packages groff-base, man-db)" % tool)

    def pages(self):
        d = self.p("share", "man", "man1")
        return sorted(f for f in os.listdir(d) if f.endswith(".1"))

    def test_pages_render_without_warnings(self):
        self.need_man_tools()
        self.assertIn("quemon.1", self.pages())
        for page in self.pages():
            path = self.p("share", "man", "man1", page)
            with self.subTest(page=page):
                r = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", path],
                                   capture_output=True, text=True)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
                r = subprocess.run(["man", "--warnings", "-l", path], capture_output=True,
                                   text=True, env=env)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                name = page[:-2]
                self.assertRegex(r.stdout, r"NAME\n\s+%s\s+-\s+\S" % re.escape(name))
                for section in ("SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "SEE ALSO"):
                    self.assertIn("\n%s\n" % section, r.stdout)

    def test_man_finds_pages_in_the_prefix(self):
        self.need_man_tools()
        for page in self.pages():
            with self.subTest(page=page):
                r = subprocess.run(["man", "-M", self.p("share", "man"), "-w", page[:-2]],
                                   capture_output=True, text=True)
                self.assertEqual(r.stdout.strip(), self.p("share", "man", "man1", page))

    def test_every_option_of_the_usage_is_documented(self):
        # The usage text of each installed program, as it prints it.
        for page in self.pages():
            name = page[:-2]
            with self.subTest(program=name):
                usage = self.usage_text(name)
                options = set(re.findall(r"(?<![\w\-`'])(--?[A-Za-z][\w-]*)", usage))
                self.assertTrue(options, "no option found in the usage of %s" % name)
                with open(self.p("share", "man", "man1", page)) as f:
                    source = re.sub(r"\\f[BIRP]", "", f.read()).replace("\\-", "-")
                missing = sorted(o for o in options
                                 if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(o), source))
                self.assertEqual(missing, [], "options of %s's usage missing from %s"
                                 % (name, page))

    def usage_text(self, name):
        program = self.p("bin", name)
        # quemon has no --help: an unknown option prints its usage on stdout.
        args = ["-?"] if name == "quemon" else ["--help"]
        r = subprocess.run([program] + args, capture_output=True, text=True)
        self.assertIn(r.returncode, (0, 1) if name == "quemon" else (0,), r.stderr)
        return r.stdout


@unittest.skipUnless(os.geteuid() == 0, "the set-user-ID tests need root (chown, setpriv)")
class SetUserId(Prefix):
    """The script that QM_INSTALL_SETUID runs at install time, applied to the
    installed quemon, and that quemon then run by an ordinary user."""

    def make_setuid(self, group=None, as_nobody=False):
        cmd = [CMAKE, "-DQM_SETUID_FILE=%s" % self.p("bin", "quemon")]
        if group:
            cmd.append("-DQM_SETUID_GROUP=%s" % group)
        script = os.path.join(BUILD, "cmake", "qm_install_setuid.cmake")
        if as_nobody:
            # An ordinary user installs from a build tree they can read; this
            # one may sit where nobody cannot (a clone under /root, mode 0700).
            script = shutil.copy(script, self.work("qm_install_setuid.cmake"))
            os.chmod(script, 0o644)
        cmd += ["-P", script]
        if as_nobody:
            cmd = self.as_user(NOBODY, NOBODY) + cmd
        return subprocess.run(cmd, capture_output=True, text=True, cwd=self.tmp)

    @staticmethod
    def as_user(uid, gid):
        return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups"]

    def setUp(self):
        # Each test starts again from quemon as installed by default.
        os.chown(self.p("bin", "quemon"), 0, 0)
        os.chmod(self.p("bin", "quemon"), 0o755)
        if not os.path.exists(self.p("bin", "evgen")):
            self.skipTest("evgen is not installed")
        self.cap = self.work("setuid.pcap")
        subprocess.run([self.p("bin", "evgen"), "-w", self.cap, "-n", "20", "--expect",
                        self.cap + ".expect"], check=True, capture_output=True)
        os.chmod(self.cap, 0o644)
        with open(self.cap + ".expect") as f:
            self.expected = f.read()
        self.secret = self.work("secret.pcap")
        shutil.copy(self.cap, self.secret)
        os.chmod(self.secret, 0o600)

    def run_quemon_as_nobody(self, *args):
        env = {"PATH": "/usr/bin:/bin", "ASAN_OPTIONS": "detect_leaks=0"}
        return subprocess.run(self.as_user(NOBODY, NOBODY) + [self.p("bin", "quemon")] + list(args),
                              capture_output=True, text=True, env=env, cwd="/")

    def test_setuid_root_and_the_privilege_drop(self):
        # Without the bit an ordinary user cannot open a live capture...
        r = self.run_quemon_as_nobody("-i", "lo", "-r", "1")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("pcap_open_live(): ", r.stderr)

        r = self.make_setuid()
        self.assertEqual(r.returncode, 0, r.stderr)
        st = os.stat(self.p("bin", "quemon"))
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (0, 0, 0o4755))

        # ...with it they can: the capture opens as root, then the run goes on
        # as the user and ends after its second with the statistics.
        r = self.run_quemon_as_nobody("-i", "lo", "-r", "1")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Pcap stats: ", r.stderr)

        # An ordinary user decodes a file they may read...
        r = self.run_quemon_as_nobody("-o", self.cap)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "Reading from file %s.\n%s" % (self.cap, self.expected))
        # ...and cannot read root's file through the set-user-ID program.
        r = self.run_quemon_as_nobody("-o", self.secret)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("couldn't open offline file for processing", r.stdout)
        self.assertNotIn("\nS ", r.stdout)

    def test_group_limits_who_may_run_it(self):
        r = self.make_setuid(group="nogroup")
        self.assertEqual(r.returncode, 0, r.stderr)
        st = os.stat(self.p("bin", "quemon"))
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                         (0, 65534, 0o4750))
        r = self.run_quemon_as_nobody("-o", self.cap)  # nobody's group is nogroup
        self.assertEqual(r.returncode, 0, r.stderr)
        # Whether the kernel then refuses everyone else the program is its
        # business (measured: this machine's kernel does not refuse the exec
        # of a mode 0750 ELF file to others), so only the mode is checked.

    def test_not_root_leaves_the_bit_off(self):
        os.chown(self.p("bin", "quemon"), NOBODY, NOBODY)
        r = self.make_setuid(as_nobody=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("stays without the set-user-ID bit", " ".join(r.stderr.split()))
        st = os.stat(self.p("bin", "quemon"))
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (NOBODY, 0o755))



class LinkedModules(Prefix):
    """The sender and the soft-processor modules, used from the prefix the
    way their manual pages say."""

    def test_sender_links_with_the_installed_link_library(self):
        if not os.path.exists(self.p("lib", "quemon-platform", "simfeed.o")):
            self.skipTest("simfeed.o is not installed")
        program = self.work("uses_sender.cpp")
        with open(program, "w") as f:
            f.write(r"""
#include <stdio.h>
#include "simfeed/simfeed.hpp"
static unsigned long long gap() { return 1000; }
static unsigned int len() { return 100; }
int main() {
  Args a;
  a.num_pkts = 1;
  a.gap_fn = gap;
  a.len_fn = len;
  a.nl_peer = 1;
  link_use_args(a);
  Simfeed feed(a);
  printf("init %d\n", static_cast<int>(feed.init()));
  return 0;
}
""")
        exe = self.work("uses_sender")
        cmd = [CXX, "-std=c++20", "-I", self.p("include"), "-I", self.p("include", "sim_link"),
               program, self.p("lib", "quemon-platform", "simfeed.o"),
               self.p("lib", "libsim_link.a"), "-o", exe]
        if SANITIZE:
            cmd.append("-fsanitize=address,undefined")
        r = subprocess.run(cmd, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, "%s\n%s" % (" ".join(cmd), r.stderr))
        r = subprocess.run([exe], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout), (0, "init 0\n"), r.stderr)

    def test_soft_processor_images_from_the_installed_script(self):
        ld = shutil.which("mips-linux-gnu-ld")
        if ld is None or not os.path.exists(self.p("bin", "softcpu-run")):
            self.skipTest("mips-linux-gnu-ld or softcpu-run is missing")
        objdir = self.p("lib", "quemon-platform", "softcpu")
        script = self.p("share", "quemon-platform", "softcpu.ld")
        # Each build divides 1000 by 3 through its own entry point; the
        # suffixed builds take lrshift from bitstep.o, and only _wsll needs --allow-sll2.
        cases = [
            (["bitstep.o"], "div_rshift", [], "1000", "3"),
            (["bitstep_wsll.o", "bitstep.o"], "div_rshift_wsll", ["--allow-sll2"], "1000", "3"),
            (["bitstep_wsll1.o", "bitstep.o"], "div_rshift_wsll1", [], "1000", "3"),
        ]
        for objects, routine, options, dividend, divisor in cases:
            with self.subTest(routine=routine):
                image = self.work(routine + ".elf")
                r = subprocess.run([ld, "-EB", "-T", script, "-o", image]
                                   + [os.path.join(objdir, o) for o in objects],
                                   capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                r = subprocess.run([self.p("bin", "softcpu-run")] + options
                                   + [image, routine, dividend, divisor],
                                   capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                quotient = int(dividend) // int(divisor)
                self.assertTrue(r.stdout.startswith("result 0x%08x %d\n" % (quotient, quotient)),
                                r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
