#!/usr/bin/python3
"""quemon-plot with several runs side by side, its time axis and clock rate,
and the long forms of its options: the built script run as a user runs it,
on report lines written here and on evgen's captures. Needs QM_BUILD_DIR
(set by ctest)."""

import csv
import io
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("QM_BUILD_DIR", "")
PLOT = os.path.join(BUILD, "bin", "quemon-plot")
EVGEN = os.path.join(BUILD, "bin", "evgen")

# Two small runs of queue 3 (B also has queue 6), far apart in event time,
# so that a shared time axis from each run's own first event is needed.
RUN_A = """\
S 4294967301 3 10 3 120
S 4294967310 3 20 4 160
R 4294967330 3 10 3 140
"""
RUN_B = """\
S 9000000000 3 10 1 20
S 9000000100 3 10 2 40
S 9000000150 6 30 1 60
S 9000000200 3 10 3 60
R 9000000400 3 10 2 40
"""


def run(args, env=None, cwd=None):
    return subprocess.run([PLOT] + args, capture_output=True, text=True, env=env, cwd=cwd)


def png_size(path):
    from PIL import Image
    with Image.open(path) as image:
        image.verify()
    with Image.open(path) as image:
        return image.size


def svg_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def svg_slots(svg):
    """(queue title, run name or None) of each slot, top to bottom."""
    return re.findall(r">(queue \d: \d+ stores, \d+ removes, \d+ drops)<", svg)


class Tmp(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(PLOT):
            self.fail("%s not built (QM_BUILD_DIR=%r)" % (PLOT, BUILD))
        self.dir = tempfile.mkdtemp(prefix="quemon-plot-runs.%d." % os.getpid())
        self.addCleanup(shutil.rmtree, self.dir)
        self.a, self.b = self.path("a.txt"), self.path("b.txt")
        for path, text in ((self.a, RUN_A), (self.b, RUN_B)):
            with open(path, "w") as f:
                f.write(text)
        # No clock rate from the environment unless a test sets one.
        self.env = {k: v for k, v in os.environ.items() if k != "QUEMON_CLOCK_HZ"}

    def path(self, name):
        return os.path.join(self.dir, name)


class SeveralRuns(Tmp):
    def test_slots_per_queue_one_run_above_the_other(self):
        # Queue 3 of both runs, then queue 6 of B only, each slot named by
        # its run: the file name, or the label given for it.
        cases = [([], ["a.txt", "b.txt", "b.txt"]),
                 (["--label", "before", "-l", "after"], ["before", "after", "after"]),
                 (["--label", "only-a"], ["only-a", "b.txt", "b.txt"])]
        for labels, names in cases:
            with self.subTest(labels=labels):
                out = self.path("runs.svg")
                r = run(["-o", out, "a.txt", "b.txt"] + labels, env=self.env, cwd=self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                svg = svg_text(out)
                self.assertEqual(svg_slots(svg), ["queue 3: 2 stores, 1 removes, 0 drops",
                                                  "queue 3: 3 stores, 1 removes, 0 drops",
                                                  "queue 6: 1 stores, 0 removes, 0 drops"])
                # Each slot's run name sits right after its queue title.
                found = re.findall(r">queue \d: [^<]*<.*?>([^<>]+)</text>", svg, re.S)
                self.assertEqual(found, names)
                for name, start in zip(names[:2], (4294967301, 9000000000)):
                    self.assertTrue("%s: first event at event time %d" % (name, start) in svg)
                self.assertTrue("clock counts since each run's first event" in svg)

    def test_png_grows_by_one_slot_per_queue_and_run(self):
        out = self.path("runs.png")
        one = run(["-o", out, self.b], env=self.env)
        self.assertEqual(one.returncode, 0, one.stderr)
        w1, h1 = png_size(out)
        two = run(["-o", out, self.a, self.b], env=self.env)
        self.assertEqual(two.returncode, 0, two.stderr)
        w2, h2 = png_size(out)
        self.assertEqual(w1, w2)
        # One slot more (queue 3 of A) and two notes more in the header.
        self.assertGreater(h2 - h1, 200)

    def test_summary_side_by_side_with_the_change_from_the_first(self):
        r = run(["--summary", self.a, self.b, "-l", "A", "-l", "B"], env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "clock rate: none given (--clock-hz or QUEMON_CLOCK_HZ); "
                                   "times in clock counts")
        self.assertEqual(lines[1].split(), ["A", "B", "change", "of", "B"])
        rows = {}
        queue = None
        for line in lines[2:]:
            if line.startswith("queue "):
                queue = int(line.split()[1])
            else:
                rows[(queue, line.split()[0])] = line.split()[1:]
        # Queues with events in some run only; a queue A lacks shows "-".
        self.assertEqual(sorted(set(q for q, _ in rows)), [3, 6])
        self.assertEqual(rows[(3, "stores")], ["2", "3", "+1", "(+50.0", "%)"])
        self.assertEqual(rows[(3, "removes")], ["1", "1", "+0", "(+0.0", "%)"])
        self.assertEqual(rows[(3, "packets_max")], ["4", "3", "-1", "(-25.0", "%)"])
        self.assertEqual(rows[(6, "stores")], ["0", "1", "+1"])
        self.assertEqual(rows[(6, "packets_max")], ["-", "1"])

    def test_summary_csv_names_each_rows_run(self):
        # A label with a comma stays one cell.
        r = run(["--summary-csv", "-", self.a, self.b, "-l", "run, first", "-l", "B"],
                env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = list(csv.DictReader(io.StringIO(r.stdout)))
        self.assertEqual(len(rows), 16)  # eight queues of each run
        self.assertEqual(list(rows[0].keys())[:2], ["run", "queue"])
        got = {(row["run"], row["queue"]): row["stores"] for row in rows if row["stores"] != "0"}
        self.assertEqual(got, {("run, first", "3"): "2", ("B", "3"): "3", ("B", "6"): "1"})

    def test_refused_command_lines(self):
        nine = [self.a] * 9
        cases = [
            (["--summary"] + nine, "at most 8"),
            (["--summary", self.a, self.b, "-l", "x", "-l", "y", "-l", "z"], "3 labels for 2 runs"),
            (["--summary", self.a, self.a], "are both named"),
            (["--summary", self.a, self.b, "-l", "b.txt", "-l", "b.txt"], "are both named"),
            (["--summary", "-", "-"], "more than once"),
            (["--csv", self.path("e.csv"), self.a, self.b], "--csv writes one run's rows"),
            (["--delays", self.path("d.csv"), self.a, self.b], "--delays writes one run's rows"),
            (["--summary-csv", self.b, self.a, self.b], "is the input file"),
            (["--summary", "-l", "", self.a], "a label must be a line of text"),
        ]
        for args, message in cases:
            with self.subTest(args=args[:4]):
                r = run(args, env=self.env)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stdout, "")
        self.assertFalse(os.path.exists(self.path("e.csv")))
        with open(self.b) as f:
            self.assertEqual(f.read(), RUN_B)

    def test_a_failing_run_fails_the_whole_and_writes_nothing(self):
        bad = self.path("bad.txt")
        with open(bad, "w") as f:
            f.write("S 1 2 3 4 5\nhello\n")
        out = self.path("runs.png")
        r = run(["-o", out, "--summary", self.a, bad], env=self.env)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("bad.txt:2: not a report line", r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertFalse(os.path.exists(out))


class TimeAxis(Tmp):
    """The time axis runs from the run's first event, in a unit that keeps
    its numbers short, with no offset or power of ten written at its end."""

    def test_axis_label_and_unit(self):
        # RUN_B spans 401 clock counts: 3.208 µs at 125 MHz, 401 ms at 1 kHz.
        cases = [([], {}, "clock counts since the run's first event, at event time 9000000000"),
                 (["--clock-hz", "125e6"], {},
                  "µs (clock 1.25e+08 Hz) since the run's first event, at event time 9000000000"),
                 ([], {"QUEMON_CLOCK_HZ": "1000"},
                  "ms (clock 1000 Hz) since the run's first event, at event time 9000000000"),
                 (["--clock-hz", "1e3"], {"QUEMON_CLOCK_HZ": "125e6"},
                  "ms (clock 1000 Hz) since the run's first event")]
        for args, env, label in cases:
            with self.subTest(args=args, env=env):
                out = self.path("t.svg")
                r = run(["-o", out, self.b] + args, env=dict(self.env, **env))
                self.assertEqual(r.returncode, 0, r.stderr)
                svg = svg_text(out)
                self.assertTrue(label in svg, label)
                self.assertFalse("event time -" in svg)
                # Tick values are plain numbers: none carries the run's start,
                # and there is no "1e9" or "+9e9" at the axis end.
                self.assertFalse(re.search(r">[+−-]?[0-9.]*[e×]", svg))

    def test_clock_rate_from_the_environment_reaches_every_output(self):
        r = run(["--summary", self.a, self.b], env=dict(self.env, QUEMON_CLOCK_HZ="125e6"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith("clock rate: 1.25e+08 Hz (from QUEMON_CLOCK_HZ); "
                                            "times in seconds\n"), r.stdout)
        # One run's summary is quemon-slices' own, which names the same source.
        for args, source in (([], "QUEMON_CLOCK_HZ"), (["--clock-hz", "125e6"], "--clock-hz")):
            r = run(["--summary", self.a] + args, env=dict(self.env, QUEMON_CLOCK_HZ="125e6"))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.splitlines()[0],
                             "Clock rate: 125000000 Hz (from %s)." % source)
        r = run(["--summary-csv", "-", self.a], env=dict(self.env, QUEMON_CLOCK_HZ="1e3"))
        self.assertEqual(r.returncode, 0, r.stderr)
        row = next(row for row in csv.DictReader(io.StringIO(r.stdout)) if row["queue"] == "3")
        self.assertEqual(float(row["span_seconds"]), 0.029)  # 29 clock counts at 1 kHz
        for bad in ("fast", "0", "-5", "1e999"):
            with self.subTest(bad=bad):
                r = run(["--summary", self.a], env=dict(self.env, QUEMON_CLOCK_HZ=bad))
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("QUEMON_CLOCK_HZ: bad clock rate", r.stderr)
                self.assertEqual(r.stdout, "")
        # Set but empty is as if not set.
        r = run(["--summary", self.a], env=dict(self.env, QUEMON_CLOCK_HZ=""))
        self.assertEqual(r.returncode, 0, r.stderr)


class LongForms(Tmp):
    def test_ethertype_has_a_long_form(self):
        if not os.path.exists(EVGEN):
            self.skipTest("%s is not built" % EVGEN)
        cap = self.path("odd.pcap")
        subprocess.run([EVGEN, "-w", cap, "-n", "20", "--seed", "3", "--ethertype", "0x88b5"],
                       check=True, capture_output=True)
        tables = {}
        for args in (["-e", "0x88b5"], ["--ethertype", "0x88B5"], []):
            r = run(["--summary-csv", "-", cap] + args, env=self.env)
            tables[tuple(args)] = (r.returncode, r.stdout)
        self.assertEqual(tables[("-e", "0x88b5")][0], 0)
        self.assertEqual(tables[("-e", "0x88b5")], tables[("--ethertype", "0x88B5")])
        stores = sum(int(row["stores"]) for row in
                     csv.DictReader(io.StringIO(tables[("-e", "0x88b5")][1])))
        self.assertGreater(stores, 0)
        # The default EtherType finds no event frame in it.
        self.assertEqual(tables[()][0], 1)

    def test_every_option_has_a_long_form(self):
        r = run(["--help"])
        self.assertEqual(r.returncode, 0, r.stderr)
        shorts = re.findall(r"^  (-[a-z])(?:[ ,]|$)(.*)$", r.stdout, re.M)
        self.assertTrue(shorts)
        for short, rest in shorts:
            with self.subTest(option=short):
                self.assertRegex(rest, r"--[a-z]")


if __name__ == "__main__":
    unittest.main(verbosity=2)
