#!/usr/bin/python3
"""quemon-plot's queueing delays: the delay panels and the delays' picture
read back (PNG with PIL, PDF with pdfinfo and pdftotext, SVG as XML),
the packets' delays against evgen's truth, a selection in seconds, and
quemon's own failure passed through. Needs QM_BUILD_DIR (set by ctest)."""

import csv
import io
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

import quemon_lines

BUILD = os.environ.get("QM_BUILD_DIR", "")
BIN = os.path.join(BUILD, "bin")
PLOT, EVGEN, QUEMON = (os.path.join(BIN, p) for p in ("quemon-plot", "evgen", "quemon"))
HZ = 125e6


def run(args, stdin=None, env=None):
    return subprocess.run([PLOT] + args, input=stdin, capture_output=True, text=True, env=env)


def rows_of(text):
    return list(csv.DictReader(io.StringIO(text)))


def svg_texts(path):
    return "".join(ET.parse(path).getroot().itertext())


class Tmp(unittest.TestCase):
    def setUp(self):
        for program in (PLOT, EVGEN, QUEMON):
            if not os.path.exists(program):
                self.fail("%s not built (QM_BUILD_DIR=%r)" % (program, BUILD))
        self.dir = tempfile.mkdtemp(prefix="quemon-plot-delays.%d." % os.getpid())
        self.addCleanup(shutil.rmtree, self.dir)
        self.env = {k: v for k, v in os.environ.items() if k != "QUEMON_CLOCK_HZ"}

    def path(self, name):
        return os.path.join(self.dir, name)

    def capture(self, name, *options):
        cap, truth = self.path(name + ".pcap"), self.path(name + "-truth.csv")
        subprocess.run([EVGEN, "-w", cap, "--delays-truth", truth] + list(options), check=True,
                       capture_output=True)
        return cap, truth


class DelayPictures(Tmp):
    def test_every_format_has_the_delay_panels_and_the_distribution(self):
        from PIL import Image
        cap, _ = self.capture("run", "-n", "150", "--seed", "5")
        for ext in ("png", "pdf", "svg"):
            with self.subTest(format=ext):
                out = self.path("run." + ext)
                r = run(["-o", out, "--clock-hz", "125e6", cap], env=self.env)
                self.assertEqual(r.returncode, 0, r.stderr)
                delays = self.path("run-delays." + ext)
                self.assertTrue(os.path.exists(delays), os.listdir(self.dir))
                if ext == "png":
                    for picture, size in ((out, (1100, 140 + 310 * 8)), (delays, (1100, 1240))):
                        with Image.open(picture) as im:
                            self.assertEqual(im.size, size, picture)
                            im.load()  # every pixel decodes: no cut or broken file
                            colors = im.convert("RGB").getcolors(maxcolors=1 << 20)
                            self.assertGreater(len(colors), 50, picture)  # not a blank page
                elif ext == "pdf":
                    for picture in (out, delays):
                        info = subprocess.run(["pdfinfo", picture], capture_output=True,
                                              text=True, check=True).stdout
                        self.assertRegex(info, r"(?m)^Pages:\s+1$")
                    texts = {p: subprocess.run(["pdftotext", p, "-"], capture_output=True,
                                               text=True, check=True).stdout
                             for p in (out, delays)}
                    for label in ("delay p50 (band up to the maximum)", "delay p99",
                                  "queue 7: "):
                        self.assertIn(label, texts[out])
                    for heading in ("delay distribution, all queues", "queue 0", "queue 7",
                                    "fraction of packets"):
                        self.assertIn(heading, texts[delays])
                else:
                    texts = svg_texts(out)
                    # One delay axis per queue, in a unit that keeps the numbers short.
                    self.assertEqual(len(re.findall(r"delay\s*\(ms\)", texts)), 8)
                    self.assertIn("queueing delay (ms, logarithmic)", svg_texts(delays))

    def test_both_pictures_failing_is_one_line(self):
        # The delays' picture is drawn by a copy of quemon-plot: its failure
        # must not add a second line to the first picture's.
        cap, _ = self.capture("run", "-n", "20", "--seed", "2")
        missing = self.path("gone")
        for out in (os.path.join(missing, "run.png"), os.path.join(missing, "run.pdf")):
            with self.subTest(picture=out):
                r = run(["-o", out, cap], env=self.env)
                self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn("No such file or directory", r.stderr)

    def test_a_queue_from_which_no_packet_left(self):
        ev = quemon_lines.event
        lines = quemon_lines.lines(BUILD, [quemon_lines.frame(
            quemon_lines.stamp(1 << 32) + [ev("S", 2, 10, 5), ev("S", 2, 20, 14),
                                           ev("S", 3, 10, 24), ev("R", 3, 10, 54)])])
        self.assertEqual(lines.splitlines()[1], "S 4294967310 2 20 2 60")
        out = self.path("lines.svg")
        r = run(["-o", out], stdin=lines, env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        texts = svg_texts(out)
        self.assertEqual(texts.count("no packet of this queue left it in the selection"), 1)
        # Queue 3's one packet waited 30 clock counts: its delay axis is in counts.
        self.assertRegex(texts, r"delay\s*\(clock counts\)")
        self.assertIn("queueing delay (clock counts, logarithmic)",
                      svg_texts(self.path("lines-delays.svg")))

    def test_a_queue_that_is_not_first_in_first_out_is_flagged(self):
        cases = [((), False), (("--lifo-queue", "2"), True)]
        for options, flagged in cases:
            with self.subTest(options=options):
                cap, _ = self.capture("lifo", "-n", "100", "--seed", "4", *options)
                out = self.path("lifo.svg")
                r = run(["-o", out, "--summary-csv", "-", cap], env=self.env)
                self.assertEqual(r.returncode, 0, r.stderr)
                mismatched = [row["queue"] for row in rows_of(r.stdout)
                              if int(row["length_mismatches"])]
                self.assertEqual(mismatched, ["2"] if flagged else [])
                note = "do not trust these delays" in svg_texts(out)
                self.assertEqual(note, flagged)

    def test_several_runs_share_the_distribution(self):
        calm, _ = self.capture("calm", "-n", "60", "--seed", "1", "--capacity", "4")
        busy, _ = self.capture("busy", "-n", "60", "--seed", "2")
        out = self.path("two.svg")
        r = run(["-o", out, "-l", "calm run", "-l", "busy run", calm, busy], env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        texts = svg_texts(self.path("two-delays.svg"))
        # The legend of the all-queues panel names both runs.
        self.assertIn("calm run", texts)
        self.assertIn("busy run", texts)


class Delays(Tmp):
    def test_delays_of_a_clean_capture_are_evgens_truth(self):
        cap, truth = self.capture("clean", "-n", "120", "--seed", "8", "--odd-removes", "none")
        with open(truth) as f:
            true_rows = list(csv.DictReader(f))
        columns = ("queue", "store_time", "remove_time", "delay", "length")
        cases = [([], lambda row: True), (["-q", "1,6"], lambda row: row["queue"] in ("1", "6"))]
        for args, kept in cases:
            with self.subTest(args=args):
                r = run(["--delays", "-", cap] + args, env=self.env)
                self.assertEqual(r.returncode, 0, r.stderr)
                got = [tuple(row[c] for c in columns) for row in rows_of(r.stdout)]
                self.assertGreater(len(got), 1000)
                # Every matched packet is one of evgen's, with its times exactly...
                expected = {tuple(row[c] for c in columns) for row in true_rows if kept(row)}
                missing = [g for g in got if g not in expected]
                self.assertEqual(missing[:3], [])
                # ...and every packet both stored and sent in the capture's
                # timed part is matched.
                timed = {tuple(row[c] for c in columns) for row in true_rows
                         if kept(row) and row["timed"] == "1"}
                self.assertEqual(len(timed - set(got)), 0)

    def test_seconds_select_as_the_event_times_they_stand_for(self):
        cap, _ = self.capture("span", "-n", "150", "--seed", "6")
        events = rows_of(run(["--csv", "-", cap], env=self.env).stdout)
        t0 = int(events[0]["time"])  # the first timestamped event (early ones left out)
        low, high = t0 + int(2 * HZ), t0 + int(3 * HZ)
        by_seconds = run(["--summary-csv", "-", "--clock-hz", "125e6", "--from", "2s",
                          "--to", "3s", cap], env=self.env)
        by_counts = run(["--summary-csv", "-", "--clock-hz", "125e6", "--from", str(low),
                         "--to", str(high), cap], env=self.env)
        self.assertEqual(by_seconds.returncode, 0, by_seconds.stderr)
        self.assertEqual(by_seconds.stdout, by_counts.stdout)
        firsts = [int(row["first"]) for row in rows_of(by_seconds.stdout) if row["first"]]
        self.assertTrue(firsts and min(firsts) >= low, (firsts, low))
        # The same through the environment's clock rate; without one, a
        # time in seconds is a bad command line of one line.
        env = dict(self.env, QUEMON_CLOCK_HZ="125e6")
        self.assertEqual(run(["--summary-csv", "-", "--from", "2s", "--to", "3s", cap],
                             env=env).stdout, by_seconds.stdout)
        bad = run(["--summary", "--from", "2s", cap], env=self.env)
        self.assertEqual((bad.returncode, bad.stdout), (2, ""))
        self.assertEqual(bad.stderr.splitlines()[0],
                         "quemon-plot: --from 2s: a time in seconds needs a clock rate "
                         "(--clock-hz or QUEMON_CLOCK_HZ)", bad.stderr)

    def test_quemons_failure_is_told_as_quemons(self):
        missing = self.path("missing.pcap")
        told = subprocess.run([QUEMON, "-o", missing], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT).stdout.decode()
        failure = [line for line in told.splitlines() if "couldn't open" in line]
        self.assertEqual(len(failure), 1, told)
        for args in (["--summary"], ["-o", self.path("x.png")], ["--summary-csv", "-"]):
            with self.subTest(args=args):
                r = run(args, stdin=told, env=self.env)
                self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                self.assertEqual(r.stderr, "quemon-plot: quemon failed: %s\n" % failure[0])
                self.assertFalse(os.path.exists(self.path("x.png")))


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def program_of(pid):
    try:
        return os.path.basename(os.readlink("/proc/%d/exe" % pid))
    except OSError:
        return ""


class StopWhileDrawing(Tmp):
    """The delays' picture is drawn by a copy of quemon-plot beside the
    first: a stop while both draw ends the copy too and leaves no new file."""

    def test_a_stop_while_drawing(self):
        import signal
        import time
        cap, _ = self.capture("run", "-n", "200", "--seed", "3")
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig):
                for name in ("out.png", "out-delays.png"):
                    with open(self.path(name), "w") as f:
                        f.write("precious\n")
                p = subprocess.Popen([PLOT, "-o", "out.png", cap], cwd=self.dir, env=self.env,
                                     stderr=subprocess.PIPE)
                self.addCleanup(p.kill)
                deadline = time.time() + 30
                copy = None
                # The copy is a child that stays Python (quemon-slices is one
                # only for the moment between fork and exec).
                while copy is None and time.time() < deadline and p.poll() is None:
                    seen = [c for c in children(p.pid) if program_of(c).startswith("python")]
                    time.sleep(0.1)
                    copy = next((c for c in seen if c in children(p.pid)
                                 and program_of(c).startswith("python")), None)
                self.assertIsNotNone(copy, "the drawing copy never started")
                p.send_signal(sig)
                status = p.wait(timeout=20)
                err = p.stderr.read().decode()
                p.stderr.close()
                self.assertEqual(status, -sig, err)
                self.assertNotIn("Traceback", err)
                self.assertFalse(os.path.exists("/proc/%d" % copy), "the copy still runs")
                for name in ("out.png", "out-delays.png"):
                    with open(self.path(name)) as f:
                        self.assertEqual(f.read(), "precious\n")
                self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith(".")), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
