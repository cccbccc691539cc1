#!/usr/bin/python3
"""Programs of one's own built against an installed prefix, the way a user
builds them: a C program with gcc and the installed pkg-config files, a C++
program that links the sender, and a CMake project with
find_package(quemon_platform). Also: a manual page installed with a libdir
other than lib/ names the real place.

Needs QM_BUILD_DIR, QM_SOURCE_DIR, QM_CMAKE, QM_CC and QM_CXX (set by
ctest); QM_SANITIZE as the build was configured."""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import test_install  # the installation into a temporary prefix

BUILD = os.environ.get("QM_BUILD_DIR", "")
SOURCE = os.environ.get("QM_SOURCE_DIR", "")
CMAKE = os.environ.get("QM_CMAKE", "cmake")
CC = os.environ.get("QM_CC", "gcc")
CXX = os.environ.get("QM_CXX", "g++")
SANITIZE = os.environ.get("QM_SANITIZE", "OFF").upper() in ("ON", "1", "TRUE", "YES", "Y")
# Instrumented objects need the sanitizer runtimes and the C++ runtime's
# type information, even in a C program.
SANITIZER_LINK = ["-fsanitize=address,undefined", "-lstdc++"] if SANITIZE else []

# A C program on build_packet, anl_plothpool and the register
# library, with our ip_checksum: the checksum must make the IPv4 header sum
# to 0xFFFF.
C_PROGRAM = r"""
#include <stdio.h>
#include <string.h>
#include "allocator/ploth.hpp"
#include "da2vidu/da2vidu.hpp"
#include "wireform/wireform.hpp"

int main(void) {
  pkt_descr d;
  memset(&d, 0, sizeof d);
  d.src_ip = 0x0A000001;
  d.dst_ip = 0x0A000002;
  d.payload_len = 100;
  uint8_t frame[kWireformHeaderBytes + 100];
  if (build_packet(&d, frame, sizeof frame) != kWireformHeaderBytes) return 10;
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (uint32_t)(frame[14 + i] << 8 | frame[15 + i]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  if (sum != 0xFFFF) return 11;
  uint32_t pool[8] = {7, 7};
  anl_plothpool(pool, sizeof pool);
  if (pool[0] != 0 || pool[1] != sizeof pool - 8) return 12;
  de2_handle h = {"no/such", -1, 0};
  if (check_iface(&h) != -1) return 13;
  printf("ident %u checksum ok pool %u\n", (unsigned)(frame[18] << 8 | frame[19]),
         (unsigned)pool[1]);
  return 0;
}
"""
C_PROGRAM_OUTPUT = "ident 1 checksum ok pool 24\n"

# A C program that supplies its own ip_checksum and so links wireform alone.
OWN_CHECKSUM_PROGRAM = r"""
#include <stdio.h>
#include <string.h>
#include "wireform/wireform.hpp"

uint16_t ip_checksum(const void *ip_header) {
  (void)ip_header;
  return 0xA1B2;
}

int main(void) {
  pkt_descr d;
  memset(&d, 0, sizeof d);
  uint8_t frame[64];
  if (build_packet(&d, frame, sizeof frame) != 42) return 10;
  uint16_t stored;
  memcpy(&stored, frame + 24, 2);
  printf("checksum %#x\n", (unsigned)stored);
  return 0;
}
"""

# The sender with our link library: constructed and initialised against a
# peer that does not exist (netlink sockets open without one).
SENDER_PROGRAM = r"""
#include <stdio.h>
#include "simfeed/simfeed.hpp"
int main() {
  Args a;
  a.nl_peer = 1;
  link_use_args(a);
  Simfeed feed(a);
  printf("init %d burst_id %d\n", static_cast<int>(feed.init()), burst_id);
  return 0;
}
"""

CMAKE_PROJECT = r"""
cmake_minimum_required(VERSION 3.16)
project(uses_quemon_platform C CXX)
find_package(quemon_platform 0.1 REQUIRED)
add_executable(uses_c uses.c)
target_link_libraries(uses_c PRIVATE quemon_platform::wireform quemon_platform::ipsum
                      quemon_platform::ploth quemon_platform::da2vidu)
add_executable(uses_sender sender.cpp)
target_compile_features(uses_sender PRIVATE cxx_std_20)
target_link_libraries(uses_sender PRIVATE quemon_platform::simfeed quemon_platform::sim_link)
"""


def run(cmd, **kwargs):
    return subprocess.run(cmd, capture_output=True, text=True, **kwargs)


class Prefix(test_install.Prefix):
    """An installation of its own, and where its pkg-config files are."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        pcs = glob.glob(os.path.join(cls.prefix, "**", "pkgconfig", "wireform.pc"), recursive=True)
        if len(pcs) != 1:
            raise AssertionError("wireform.pc installed %d times: %s" % (len(pcs), pcs))
        cls.pkgconfig_dir = os.path.dirname(pcs[0])

    def work(self, name, text=None):
        path = os.path.join(self.tmp, name)
        if text is not None:
            with open(path, "w") as f:
                f.write(text)
        return path

    def pkg_config(self, *args):
        env = dict(os.environ, PKG_CONFIG_PATH=self.pkgconfig_dir)
        r = run(["pkg-config"] + list(args), env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.split()

    def build_and_run(self, compiler, source, name, packages, extra=()):
        exe = self.work(name)
        cmd = ([compiler, source] + list(extra) + self.pkg_config("--cflags", "--libs", *packages)
               + SANITIZER_LINK + ["-o", exe])
        r = run(cmd, cwd=self.tmp)
        self.assertEqual(r.returncode, 0, "%s\n%s" % (" ".join(cmd), r.stderr))
        return run([exe], cwd=self.tmp)


class PkgConfig(Prefix):
    def test_files_name_the_installed_places(self):
        names = sorted(f[:-3] for f in os.listdir(self.pkgconfig_dir) if f.endswith(".pc"))
        for name in ("da2vidu", "ipsum", "ploth", "sim_link", "simfeed", "wireform"):
            self.assertIn(name, names)
        for name in names:
            with self.subTest(package=name):
                self.assertEqual(self.pkg_config("--variable=prefix", name), [self.prefix])
                for word in self.pkg_config("--cflags", "--libs", name):
                    path = word[2:] if word.startswith(("-I", "-L")) else word
                    if path.startswith("/"):
                        self.assertTrue(os.path.exists(path), "%s names %s" % (name, path))

    def test_c_program_with_gcc(self):
        source = self.work("uses.c", C_PROGRAM)
        r = self.build_and_run(CC, source, "uses_c", ["wireform", "ploth", "ipsum", "da2vidu"],
                               ["-std=c11", "-Wall", "-Wextra", "-Werror"])
        self.assertEqual((r.returncode, r.stdout), (0, C_PROGRAM_OUTPUT), r.stderr)
        self.assertIn("Can't find device: no/such", r.stderr)

    def test_own_checksum_without_ipsum(self):
        # wireform's flags bring no ip_checksum along: the program's own is
        # the one and only.
        self.assertNotIn("-lipsum", self.pkg_config("--libs", "wireform"))
        source = self.work("own_checksum.c", OWN_CHECKSUM_PROGRAM)
        r = self.build_and_run(CC, source, "own_checksum", ["wireform"], ["-Wall", "-Werror"])
        self.assertEqual((r.returncode, r.stdout), (0, "checksum 0xa1b2\n"), r.stderr)

    def test_sender_with_the_link_library(self):
        source = self.work("sender.cpp", SENDER_PROGRAM)
        r = self.build_and_run(CXX, source, "uses_sender", ["simfeed", "sim_link"],
                               ["-std=c++20", "-Wall", "-Werror"])
        self.assertEqual((r.returncode, r.stdout), (0, "init 0 burst_id 1\n"), r.stderr)


class CMakePackage(Prefix):
    def test_find_package_builds_and_runs(self):
        project = os.path.join(self.tmp, "project")
        os.makedirs(project)
        for name, text in (("CMakeLists.txt", CMAKE_PROJECT), ("uses.c", C_PROGRAM),
                           ("sender.cpp", SENDER_PROGRAM)):
            with open(os.path.join(project, name), "w") as f:
                f.write(text)
        build = os.path.join(self.tmp, "project-build")
        flags = " ".join(SANITIZER_LINK)
        r = run([CMAKE, "-S", project, "-B", build, "-DCMAKE_PREFIX_PATH=" + self.prefix,
                 "-DCMAKE_C_COMPILER=" + CC, "-DCMAKE_CXX_COMPILER=" + CXX,
                 "-DCMAKE_EXE_LINKER_FLAGS=" + flags])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = run([CMAKE, "--build", build])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = run([os.path.join(build, "uses_c")])
        self.assertEqual((r.returncode, r.stdout), (0, C_PROGRAM_OUTPUT), r.stderr)
        r = run([os.path.join(build, "uses_sender")])
        self.assertEqual((r.returncode, r.stdout), (0, "init 0 burst_id 1\n"), r.stderr)

    def test_package_is_not_found_without_the_prefix(self):
        # The package comes from the prefix, not from somewhere on this machine.
        project = os.path.join(self.tmp, "absent")
        os.makedirs(project)
        with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.16)\nproject(absent NONE)\n"
                    "find_package(quemon_platform REQUIRED)\n")
        r = run([CMAKE, "-S", project, "-B", os.path.join(self.tmp, "absent-build")])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("quemon_platform", r.stderr)


class ManPageLibdir(unittest.TestCase):
    """Configured as Debian packages are (--prefix /usr, so libdir
    lib/x86_64-linux-gnu), the pages' FILES sections name that libdir. Only
    the manual pages (component man) are installed: nothing is built."""

    def test_files_section_names_the_multiarch_libdir(self):
        tmp = tempfile.mkdtemp(prefix="qm-usr.%d." % os.getpid())
        self.addCleanup(shutil.rmtree, tmp, True)
        build = os.path.join(tmp, "build")
        r = run([CMAKE, "-S", SOURCE, "-B", build, "-DCMAKE_INSTALL_PREFIX=/usr"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            libdir = re.search(r"^CMAKE_INSTALL_LIBDIR:PATH=(.*)$", f.read(), re.M).group(1)
        if os.path.exists("/etc/debian_version"):
            self.assertRegex(libdir, r"^lib/[^/]+-linux-gnu$")
        r = run([CMAKE, "-DCMAKE_INSTALL_COMPONENT=man",
                 "-P", os.path.join(build, "cmake_install.cmake")],
                env=dict(os.environ, DESTDIR=os.path.join(tmp, "root")))
        pages = os.path.join(tmp, "root", "usr", "share", "man", "man1")
        page = os.path.join(pages, "simfeed-run.1")
        if not os.path.exists(page):
            self.fail("simfeed-run.1 was not installed:\n" + r.stdout + r.stderr)
        with open(page) as f:
            text = f.read()
        files = text[text.index(".SH FILES"):]
        files = files[:files.find("\n.SH ", 1)]
        files = files.replace("\\:", "").replace("\\%", "")  # break points, no hyphenation
        want = "/usr/%s/quemon-platform/simfeed.o" % libdir
        self.assertIn(want.replace("-", "\\-"), files)
        self.assertNotIn("/usr/local/", files)
        r = run(["man", "-l", page], env=dict(os.environ, MANWIDTH="200", LC_ALL="C.UTF-8"))
        self.assertIn(want, r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
