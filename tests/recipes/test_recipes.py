#!/usr/bin/python3
"""The README's recipes, run as a reader runs them.

- The capture-stream recipe (tcpdump writing into quemon's standard input)
  is taken from README.md as written and run on a veth pair in a private
  network namespace, fed by evgen: every event line has to come out while
  tcpdump is still capturing, not when it ends. Root only.
- The example of softcpu-run's installed page, linked and run from an
  installation into a temporary prefix: the page names the places of that
  installation.
- The two first commands: examples/run-quemon.sh --help starts no build,
  and run-quemon.sh configures build/ with the very command line that
  scripts/test.sh uses, so the test command run after it rebuilds nothing.
  cmake and apt-get are replaced on PATH by a stand-in that writes down its
  arguments and stops the script, so nothing is built here.

Needs QM_BUILD_DIR and QM_SOURCE_DIR (set by ctest)."""

import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BUILD = os.path.abspath(os.environ.get("QM_BUILD_DIR", "build"))
SOURCE = os.path.abspath(os.environ.get("QM_SOURCE_DIR", "."))
BIN = os.path.join(BUILD, "bin")
EVENT_LINE = re.compile(r"^[SRD] \d+ \d+ \d+ \d+ \d+$")


def readme_stream_recipe():
    """The README's command line that pipes tcpdump into `quemon -o -`."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        for line in f:
            code = line.split("#", 1)[0].strip()
            if re.match(r"^(sudo )?tcpdump .*\|\s*(sudo )?(build/bin/)?quemon -o -$", code):
                return re.sub(r"(^|\| *)sudo ", r"\1", code).replace("build/bin/", "")
    return None


@unittest.skipUnless(os.geteuid() == 0, "needs root: a veth pair in a private network namespace")
@unittest.skipUnless(shutil.which("tcpdump") and shutil.which("unshare") and shutil.which("ip"),
                     "needs tcpdump, unshare and ip")
class StreamingRecipe(unittest.TestCase):
    FRAMES = 40

    def test_lines_arrive_while_tcpdump_runs(self):
        recipe = readme_stream_recipe()
        self.assertIsNotNone(recipe, "README.md has no `tcpdump ... | quemon -o -` line")
        tmp = tempfile.mkdtemp(prefix="qm-recipe-")
        self.addCleanup(shutil.rmtree, tmp)
        expect = os.path.join(tmp, "expect.txt")
        # The namespace holds zo2v0 (the board's name, which the recipe
        # captures on) and its peer ev0, which evgen sends on. The recipe
        # runs in the background; the script then sends and waits, so the
        # capture runs on until the test ends it.
        script = f"""
set -e
ip link add ev0 type veth peer name zo2v0
ip link set ev0 up && ip link set zo2v0 up
{recipe} 2>{tmp}/stderr.txt &
sleep 1
evgen -i ev0 -n {self.FRAMES} -r 200 -s 176 --expect {expect} >/dev/null
echo sent >&2
sleep 60
"""
        env = dict(os.environ, PATH=BIN + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        proc = subprocess.Popen(["unshare", "-n", "--", "bash", "-c", script],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env, start_new_session=True)
        self.addCleanup(self.stop, proc)

        lines, sent = self.read_while_running(proc, expect, seconds=20)
        self.assertTrue(sent, "evgen did not send")
        with open(expect) as f:
            expected = [line.rstrip("\n") for line in f if line.strip()]
        self.assertTrue(expected)
        self.assertIsNone(proc.poll(), "the capture ended before its lines came")
        self.assertEqual(len(lines), len(expected),
                         "%r: %d of %d event lines came out while tcpdump ran"
                         % (recipe, len(lines), len(expected)))
        self.assertEqual(lines, expected)

    @staticmethod
    def read_while_running(proc, expect, seconds):
        """The event lines quemon wrote within `seconds`, or until it wrote
        as many as evgen expects; the capture runs on meanwhile."""
        out, lines, sent = b"", [], False
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout, proc.stderr], [], [], 0.2)
            for stream in ready:
                data = stream.read1(65536)
                if stream is proc.stderr:
                    sent = sent or b"sent" in data
                else:
                    out += data
            lines = [l for l in out.decode(errors="replace").split("\n") if EVENT_LINE.match(l)]
            if sent:
                with open(expect) as f:
                    if len(lines) >= sum(1 for line in f if line.strip()):
                        break
        return lines, sent

    @staticmethod
    def stop(proc):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()


@unittest.skipUnless(shutil.which("mips-linux-gnu-ld") and shutil.which("man"),
                     "needs mips-linux-gnu-ld and man")
class InstalledPageExample(unittest.TestCase):
    def test_softcpu_run_example_runs_from_the_prefix(self):
        tmp = tempfile.mkdtemp(prefix="qm-page-")
        self.addCleanup(shutil.rmtree, tmp)
        prefix = os.path.join(tmp, "prefix")
        r = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix],
                           capture_output=True, text=True, timeout=240)
        self.assertEqual(r.returncode, 0, r.stderr)
        page = os.path.join(prefix, "share", "man", "man1", "softcpu-run.1")
        text = subprocess.run(["man", "-l", page], capture_output=True, text=True,
                              env=dict(os.environ, MANWIDTH="300", MAN_KEEP_FORMATTING="0"),
                              timeout=60).stdout
        text = re.sub(r".\x08", "", text)
        examples = text[text.index("\nEXAMPLES\n"):text.index("\nSEE ALSO\n")]
        # The commands: indented lines from the linker's on, continuations joined.
        commands = examples[examples.index("mips-linux-gnu-ld"):].replace("\\\n", " ")
        commands = [line.strip() for line in commands.splitlines() if line.strip()]
        self.assertNotIn("/usr/local", " ".join(commands), commands)
        env = dict(os.environ, PATH=os.path.join(prefix, "bin") + ":" + os.environ["PATH"])
        out = ""
        for command in commands:
            r = subprocess.run(command, shell=True, cwd=tmp, env=env, capture_output=True,
                               text=True, timeout=60)
            self.assertEqual(r.returncode, 0, "%s: %s" % (command, r.stderr))
            out = r.stdout
        self.assertRegex(out, r"^result 0x0000014d 333\n")  # 1000 / 3


class FirstCommands(unittest.TestCase):
    """Both scripts run with cmake and apt-get replaced by a stand-in."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qm-first-")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.log = os.path.join(self.tmp, "calls.txt")
        stubs = os.path.join(self.tmp, "bin")
        os.mkdir(stubs)
        for name in ("cmake", "apt-get"):
            path = os.path.join(stubs, name)
            with open(path, "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >>"%s"\nexit 7\n' % (name, self.log))
            os.chmod(path, 0o755)
        self.env = dict(os.environ, PATH=stubs + ":" + os.environ.get("PATH", "/usr/bin:/bin"))

    def run_script(self, *argv):
        open(self.log, "w").close()
        r = subprocess.run([os.path.join(SOURCE, argv[0])] + list(argv[1:]), env=self.env,
                           capture_output=True, text=True, timeout=120)
        with open(self.log) as f:
            return r, f.read().splitlines()

    def test_help_builds_nothing(self):
        for script in ("examples/run-quemon.sh", "scripts/test.sh"):
            with self.subTest(script=script):
                r, calls = self.run_script(script, "--help")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("Usage:" if "run-quemon" in script else "--build-only", r.stdout)
                self.assertEqual(calls, [], "%s --help ran: %s" % (script, calls))

    def test_one_configuration_of_build(self):
        r, first = self.run_script("examples/run-quemon.sh")
        self.assertEqual(len(first), 1, (first, r.stdout, r.stderr))
        r, second = self.run_script("scripts/test.sh")
        self.assertEqual(len(second), 1, (second, r.stdout, r.stderr))
        self.assertRegex(first[0], r"^cmake -S \. -B build ")
        self.assertEqual(first, second,
                         "run-quemon.sh and test.sh configure build/ differently: "
                         "the second rebuilds the whole tree")

    def test_unknown_argument_is_refused_before_any_work(self):
        r, calls = self.run_script("examples/run-quemon.sh", "--hlep")
        self.assertEqual((r.returncode, calls), (2, []))
        self.assertEqual(r.stderr, "run-quemon.sh: unknown argument '--hlep'\n"
                                   "Try 'examples/run-quemon.sh --help'\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
