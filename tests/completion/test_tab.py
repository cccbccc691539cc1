#!/usr/bin/python3
"""The bash completions of the build, as a user meets them: an interactive
bash on a pty with bash-completion loaded and the build's completions
sourced, a line typed and Tab pressed. After each Tab a key bound with
`bind -x` prints the line as readline holds it, so both a completion put
into the line and a list of offers can be read back.

Needs QM_BUILD_DIR (set by ctest); QM_COMPLETION_DIR may point elsewhere
than QM_BUILD_DIR/completions."""

import os
import pty
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BUILD = os.path.abspath(os.environ.get("QM_BUILD_DIR", ""))
COMPLETIONS = os.path.abspath(os.environ.get("QM_COMPLETION_DIR") or
                              os.path.join(BUILD, "completions"))
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
PROMPT = "qm-prompt> "

# One offer a line, never a question, no pager, no bell, no colours.
INPUTRC = """\
set show-all-if-ambiguous on
set completion-display-width 0
set completion-query-items 100000
set page-completions off
set bell-style none
set colored-stats off
set colored-completion-prefix off
set enable-bracketed-paste off
set horizontal-scroll-mode on
"""


class Shell:
    """An interactive bash on a pty. `prelude` runs before the first line."""

    def __init__(self, home, prelude, argv_prefix=()):
        rc = os.path.join(home, "bashrc")
        with open(rc, "w") as f:
            f.write("PS1='%s'\nPS2=''\n" % PROMPT)
            f.write("PATH=%s:$PATH\n" % os.path.join(BUILD, "bin"))
            f.write(prelude)
            # Ctrl-X: print the line as readline holds it, then empty it.
            f.write("bind -x '\"\\C-x\": printf \"\\nLINE<%s>\\n\" \"$READLINE_LINE\"; "
                    "READLINE_LINE=; READLINE_POINT=0'\n")
            f.write("echo READY\n")
        with open(os.path.join(home, "inputrc"), "w") as f:
            f.write(INPUTRC)
        env = {"HOME": home, "TERM": "dumb", "INPUTRC": os.path.join(home, "inputrc"),
               "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C.UTF-8"}
        argv = list(argv_prefix) + ["bash", "--noprofile", "--rcfile", rc, "-i"]
        self.pending = ""  # read from the pty but not yet asked for
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(home)
            os.execvpe(argv[0], argv, env)
        self.read_until("READY")
        self.read_until(PROMPT)

    def read_until(self, marker, timeout=10):
        """Returns what the shell wrote up to and with `marker`."""
        out = self.pending
        deadline = time.monotonic() + timeout
        while marker not in out:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r from the shell; it wrote %r" % (marker, out))
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    data = os.read(self.fd, 65536)
                except OSError:
                    data = b""
                if not data:
                    raise AssertionError("the shell ended; it wrote %r" % out)
                out += data.decode("utf-8", "replace")
        end = out.index(marker) + len(marker)
        self.pending = out[end:]
        return out[:end]

    def tab(self, line):
        """Types `line`, presses Tab, and returns (offers listed, line after)."""
        os.write(self.fd, line.encode())
        time.sleep(0.05)
        os.write(self.fd, b"\t")
        time.sleep(0.3)
        os.write(self.fd, b"\x18")  # Ctrl-X
        out = self.read_until(">\r\n")
        out = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x07|\r", "", out)
        match = re.search(r"LINE<(.*)>\n", out)
        after = match.group(1)
        before = out[:match.start()]
        # What readline listed: the lines between the typed line and the
        # prompt it draws again under the list.
        offers = []
        if PROMPT in before:
            listing = before[:before.rfind(PROMPT)]
            offers = [w.strip() for w in listing.split("\n")[1:] if w.strip()]
        return offers, after

    def close(self):
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        os.close(self.fd)


def source_all():
    return "".join(". %s\n" % os.path.join(COMPLETIONS, name)
                   for name in sorted(os.listdir(COMPLETIONS)))


class Completion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="qm-completion-")
        for name in ("a.pcap", "b.pcapng", "notes.txt"):
            open(os.path.join(cls.home, name), "w").close()
        os.mkdir(os.path.join(cls.home, "caps"))
        cls.shell = Shell(cls.home, ". %s\n%s" % (BASH_COMPLETION, source_all()))

    @classmethod
    def tearDownClass(cls):
        cls.shell.close()
        shutil.rmtree(cls.home)

    def check(self, line, offers=None, after=None):
        got_offers, got_after = self.shell.tab(line)
        if offers is not None:
            self.assertEqual(sorted(got_offers), sorted(offers),
                             "offers for %r (line after Tab: %r)" % (line, got_after))
        if after is not None:
            self.assertEqual(got_after, after, "line after Tab on %r" % line)
        return got_offers, got_after

    def test_subcommands(self):
        cases = [
            ("de2reg ", ["info", "read", "write"], "de2reg "),
            ("de2reg -i zo2v1 ", ["info", "read", "write"], None),
            ("de2reg --name=zo2v1 r", None, "de2reg --name=zo2v1 read "),
            ("de2reg in", None, "de2reg info "),
            # After the subcommand come numbers: nothing to offer.
            ("de2reg read ", [], "de2reg read "),
        ]
        for line, offers, after in cases:
            with self.subTest(line=line):
                self.check(line, offers, after)

    def test_the_command_after_de2drv(self):
        # The only command of that name on PATH is put into the line.
        _, after = self.shell.tab("de2drv -- de2r")
        self.assertEqual(after, "de2drv -- de2reg ")
        # The command's own completion, not de2drv's options.
        offers, _ = self.check("de2drv -- de2reg -")
        self.assertIn("--name", offers)
        self.assertNotIn("--desc", offers)
        self.assertNotIn("--reset", offers)
        cases = [
            ("de2drv -- de2reg ", ["info", "read", "write"]),
            ("de2drv --desc 'a b' -f regs -- de2reg ", ["info", "read", "write"]),
            ("de2drv --file=regs de2reg ", ["info", "read", "write"]),
        ]
        for line, offers in cases:
            with self.subTest(line=line):
                self.check(line, offers)
        # Before the command, de2drv's own options.
        self.assertIn("--desc", self.check("de2drv --")[0])

    def test_value_lists(self):
        cases = [
            ("simsink -x ", ["other", "error", "done"], None),
            ("simsink --extra=", ["other", "error", "done"], None),
            ("simsink -x other,e", None, "simsink -x other,error"),
            ("simsink -x other,error,d", None, "simsink -x other,error,done"),
            ("simfeed-run -g ", ["const:", "uniform:", "exp:"], None),
            ("simfeed-run -g ex", None, "simfeed-run -g exp:"),
            ("simfeed-run --gap=u", None, "simfeed-run --gap=uniform:"),
            ("simfeed-run -L ", ["const:", "uniform:"], None),
        ]
        for line, offers, after in cases:
            with self.subTest(line=line):
                self.check(line, offers, after)

    def test_capture_files(self):
        captures = ["a.pcap", "b.pcapng", "caps/"]
        for line in ("quemon -o ", "evgen -w ", "simsink -w ", "simsink --write="):
            with self.subTest(line=line):
                self.check(line, captures)
        # Other files are still offered where any file fits.
        self.assertIn("notes.txt", self.check("evgen --expect ")[0])
        self.assertIn("notes.txt", self.check("quemon-plot ")[0])

    def test_options_still_complete(self):
        cases = [
            ("evgen --se", None, "evgen --seed "),
            ("simfeed-run --dst-p", None, "simfeed-run --dst-port "),
            ("softcpu-run --t", None, "softcpu-run --tid"),
        ]
        for line, offers, after in cases:
            with self.subTest(line=line):
                got_offers, got_after = self.shell.tab(line)
                self.assertTrue(got_after.startswith(after), (line, got_after))


@unittest.skipUnless(shutil.which("unshare") and shutil.which("ip"), "needs unshare and ip")
class InterfaceNames(unittest.TestCase):
    """quemon -i, evgen -i and de2reg -i offer the interfaces of the shell's
    network namespace: a private one holding a veth pair of known names."""

    @classmethod
    def setUpClass(cls):
        flags = ["-n"] if os.geteuid() == 0 else ["-r", "-n"]
        probe = subprocess.run(["unshare"] + flags + ["true"], capture_output=True)
        if probe.returncode != 0:
            raise unittest.SkipTest("cannot make a network namespace: %s" % probe.stderr.decode())
        cls.home = tempfile.mkdtemp(prefix="qm-completion-if-")
        setup = ("ip link add qmtab0 type veth peer name qmtab1 || exit 1\n"
                 ". %s\n%s" % (BASH_COMPLETION, source_all()))
        cls.shell = Shell(cls.home, setup, ["unshare"] + flags + ["--"])

    @classmethod
    def tearDownClass(cls):
        cls.shell.close()
        shutil.rmtree(cls.home)

    def test_interfaces(self):
        for line in ("quemon -i ", "evgen -i ", "evgen --iface=", "de2reg -i "):
            with self.subTest(line=line):
                offers, _ = self.shell.tab(line)
                self.assertEqual(sorted(offers), ["lo", "qmtab0", "qmtab1"], line)
        _, after = self.shell.tab("quemon -i qmtab1")
        self.assertEqual(after, "quemon -i qmtab1 ")


class WithoutBashCompletion(unittest.TestCase):
    """A completion file sourced by hand into a shell that has not loaded
    bash-completion still works: it loads the helpers it runs on."""

    def test_sourced_alone(self):
        home = tempfile.mkdtemp(prefix="qm-completion-alone-")
        self.addCleanup(shutil.rmtree, home)
        shell = Shell(home, ". %s\n" % os.path.join(COMPLETIONS, "de2reg"))
        self.addCleanup(shell.close)
        offers, _ = shell.tab("de2reg ")
        self.assertEqual(sorted(offers), ["info", "read", "write"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
