#!/usr/bin/python3
"""End-to-end tests of quemon-plot: the built script run as a user runs it,
on report lines that quemon made from frames built here (quemon_lines.py),
malformed lines typed here, and a capture from evgen decoded by quemon. Needs QM_BUILD_DIR (set by ctest)."""

import importlib.machinery
import importlib.util
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import quemon_lines

BUILD = os.environ.get("QM_BUILD_DIR", "")
PLOT = os.path.join(BUILD, "bin", "quemon-plot")
SLICES = os.path.join(BUILD, "bin", "quemon-slices")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def picture_height(slots):
    """A PNG's height: 140 px for the title, two notes and the time axis,
    and 310 px per slot."""
    return 140 + 310 * slots


# Three queues; queue 5 has a drop, queue 0 a remove that clamps the size.
LINES = """\
Reading from file run.pcap.
S 4294967301 3 10 3 120
S 4294967310 3 20 4 160
D 4294967320 5 7 9 900
R 4294967330 3 10 3 140
S 4294967340 0 60 1 120
R 4294967350 0 100 0 0
S 4294967360 5 1 10 902
"""


def run(args, stdin=None, cwd=None):
    return subprocess.run([PLOT] + args, input=stdin, capture_output=True, text=True, cwd=cwd)


def png_size(path):
    """Width and height from a PNG's IHDR chunk, after checking the signature."""
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != PNG_SIGNATURE or head[12:16] != b"IHDR":
        raise AssertionError("%s is not a PNG file: %r" % (path, head[:16]))
    return struct.unpack(">II", head[16:24])


def svg_panel_titles(path):
    with open(path, encoding="utf-8") as f:
        return re.findall(r">(queue \d: \d+ stores, \d+ removes, \d+ drops)<", f.read())


class Tmp(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(PLOT):
            self.fail("%s not built (QM_BUILD_DIR=%r)" % (PLOT, BUILD))
        self.dir = tempfile.mkdtemp(prefix="quemon-plot-test.%d." % os.getpid())
        self.addCleanup(shutil.rmtree, self.dir)
        self.lines = self.path("run.txt")
        with open(self.lines, "w") as f:
            f.write(LINES)

    def path(self, name):
        return os.path.join(self.dir, name)


class Picture(Tmp):
    def test_png_has_one_panel_per_queue_with_events(self):
        # The figure grows by one slot of 3.1 in (310 px at 100 dpi) per queue:
        # the counters, the drop strip and the delay panel.
        cases = [([], 3), (["-q", "3"], 1), (["-q", "0,5"], 2), (["-q", "0-7"], 3)]
        for extra, panels in cases:
            with self.subTest(args=extra):
                out = self.path("p.png")
                r = run(["-o", out, self.lines] + extra)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(png_size(out), (1100, picture_height(panels)))
                os.unlink(out)

    def test_svg_panels_count_each_queues_events(self):
        out = self.path("p.svg")
        r = run(["-o", out, self.lines])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, encoding="utf-8") as f:
            head = f.read(200)
        self.assertIn("<svg", head)
        self.assertEqual(svg_panel_titles(out), [
            "queue 0: 1 stores, 1 removes, 0 drops",
            "queue 3: 2 stores, 1 removes, 0 drops",
            "queue 5: 1 stores, 0 removes, 1 drops",
        ])
        with open(out, encoding="utf-8") as f:
            svg = f.read()
        # Time runs from the first event drawn; the legend names all three marks.
        self.assertIn("clock counts since the run's first event, at event time 4294967301", svg)
        for label in ("packet count (left axis)", "size counter (right axis)",
                      "drops per 10^6 clock counts", "drops in % of arriving packets (right)"):
            self.assertIn(">%s<" % label, svg)

    def test_time_window_keeps_inclusive_bounds(self):
        out = self.path("w.svg")
        r = run(["-o", out, "--from", "4294967320", "--to", "4294967340", self.lines])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(svg_panel_titles(out), [
            "queue 0: 1 stores, 0 removes, 0 drops",
            "queue 3: 0 stores, 1 removes, 0 drops",
            "queue 5: 0 stores, 0 removes, 1 drops",
        ])
        with open(out, encoding="utf-8") as f:
            self.assertIn("clock counts since the run's first event, at event time 4294967320",
                          f.read())

    def test_events_before_the_first_timestamp_record(self):
        # Leading events below 2^19 followed by a jump of more than 2^19 were
        # decoded before any timestamp record: left out of the picture unless
        # --keep-early; a clock that simply runs past 2^19 keeps them.
        ev = quemon_lines.event
        early = quemon_lines.lines(BUILD, [quemon_lines.frame(
            [ev("S", 1, 10, 5), ev("S", 2, 10, 9)] + quemon_lines.stamp(1 << 40) +
            [ev("S", 1, 10, 0), ev("R", 1, 10, 24)])])
        running = quemon_lines.lines(BUILD, [quemon_lines.frame(
            [ev("S", 1, 10, 524000)] + quemon_lines.stamp(1 << 19) + [ev("S", 1, 10, 12)])])
        self.assertEqual(early.splitlines()[2:], ["S 1099511627776 1 10 2 40",
                                                  "R 1099511627800 1 10 1 20"])
        self.assertEqual(running.splitlines()[1], "S 524300 1 10 2 40")
        cases = [
            (early, [], ["queue 1: 1 stores, 1 removes, 0 drops"], "left out: 2 events"),
            (early, ["--keep-early"], ["queue 1: 2 stores, 1 removes, 0 drops",
                                       "queue 2: 1 stores, 0 removes, 0 drops"], None),
            (running, [], ["queue 1: 2 stores, 0 removes, 0 drops"], None),
        ]
        for text, extra, panels, note in cases:
            with self.subTest(input=text, args=extra):
                out = self.path("early.svg")
                r = run(["-o", out] + extra, stdin=text)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(svg_panel_titles(out), panels)
                with open(out, encoding="utf-8") as f:
                    svg = f.read()
                if note:
                    self.assertIn(note, svg)
                else:
                    self.assertNotIn("left out:", svg)
        # The event table leaves them out as well, and counts its relative
        # time from its own first row; --keep-early keeps them.
        header = "time,queue,type,length,packets,size,rel_counts"
        for extra, rows in (([], ["1099511627776,1,store,10,2,40,0",
                                  "1099511627800,1,remove,10,1,20,24"]),
                            (["--keep-early"], ["5,1,store,10,1,20,0", "9,2,store,10,1,20,4",
                                                "1099511627776,1,store,10,2,40,1099511627771",
                                                "1099511627800,1,remove,10,1,20,1099511627795"]),
                            ([], None)):
            with self.subTest(table=extra, input="early" if rows else "running"):
                r = run(["--csv", "-"] + extra, stdin=early if rows else running)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.splitlines(), [header] + (
                    rows or ["524000,1,store,10,1,20,0", "524300,1,store,10,2,40,300"]))

    def test_reads_standard_input(self):
        out = self.path("in.png")
        r = run(["-o", out], stdin=LINES)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(png_size(out), (1100, picture_height(3)))

    def test_no_event_in_the_selection_is_one_line_and_status_1(self):
        # For pictures and tables alike, the line gives the run's time span,
        # and a previous output stays as it was.
        span = "run.txt: no event in the selection; the run spans times 4294967301 to 4294967360 (7 events"
        for extra in (["-q", "1"], ["--from", "5000000000"], ["--to", "4294967300"]):
            for outputs in (["-o", self.path("none.png")], ["--csv", self.path("none.csv")],
                            ["--summary"], ["--summary-csv", "-"],
                            ["--clock-hz", "125e6", "-o", self.path("none.png")]):
                with self.subTest(args=extra + outputs):
                    for name in ("none.png", "none.csv"):
                        with open(self.path(name), "w") as f:
                            f.write("before\n")
                    r = run(outputs + extra + ["run.txt"], cwd=self.dir)
                    self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                    self.assertTrue(r.stderr.startswith("quemon-plot: " + span), r.stderr)
                    if "--clock-hz" in outputs:
                        self.assertIn(", 4.72e-07 s)", r.stderr)
                    for name in ("none.png", "none.csv"):
                        with open(self.path(name)) as f:
                            self.assertEqual(f.read(), "before\n")
        r = run(["--summary"], stdin="")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr, "quemon-plot: (standard input): no event in the input\n")


class Csv(Tmp):
    HEADER = "time,queue,type,length,packets,size,rel_counts"

    def test_rows_follow_the_selection(self):
        cases = [
            ([], ["4294967301,3,store,10,3,120,0", "4294967310,3,store,20,4,160,9",
                  "4294967320,5,drop,7,9,900,19", "4294967330,3,remove,10,3,140,29",
                  "4294967340,0,store,60,1,120,39", "4294967350,0,remove,100,0,0,49",
                  "4294967360,5,store,1,10,902,59"]),
            (["-q", "5"], ["4294967320,5,drop,7,9,900,0", "4294967360,5,store,1,10,902,40"]),
            (["--from", "4294967330", "--to", "4294967350", "-q", "0"],
             ["4294967340,0,store,60,1,120,0", "4294967350,0,remove,100,0,0,10"]),
        ]
        for extra, rows in cases:
            with self.subTest(args=extra):
                r = run(["--csv", "-", self.lines] + extra)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.splitlines(), [self.HEADER] + rows)

    def test_csv_and_picture_in_one_run(self):
        csv, png = self.path("e.csv"), self.path("e.png")
        r = run(["--csv", csv, "-o", png, "-q", "3", self.lines])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(csv) as f:
            self.assertEqual(len(f.read().splitlines()), 1 + 3)
        self.assertEqual(png_size(png), (1100, picture_height(1)))


class BadInput(Tmp):
    """A line that is neither a report line nor one of quemon's own lines
    stops the run with status 1, naming the file and the line number."""

    BAD = [
        "X 1 2 3 4 5",                  # unknown letter
        "S 1 2 3 4",                    # a field missing
        "S 1 2 3 4 5 6",                # a field too many
        "S 1 2 3 4 5 ",                 # trailing blank
        "S  1 2 3 4 5",                 # double blank
        "s 1 2 3 4 5",                  # lower-case letter
        "S -1 2 3 4 5",                 # negative time
        "S 0x10 2 3 4 5",               # hexadecimal
        "S 1 8 3 4 5",                  # queue outside 0..7
        "S 1 2 256 4 5",                # length field above 255
        "S 1 2 3 4294967296 5",         # packet count above 32 bits
        "S 1 2 3 4 4294967296",         # size counter above 32 bits
        "S 4611686018427387904 2 3 4 5",  # time above 62 bits
        "Pcap stats: 3 packets captured.  Dropped 0 due to lack of resources",
        "S 1 2 3 4 5\r",                # DOS line end
    ]

    def test_bad_line_names_file_and_line(self):
        good = "S 1 2 3 4 5\n"
        for bad in self.BAD:
            with self.subTest(line=bad):
                path = self.path("bad.txt")
                with open(path, "w", newline="") as f:
                    f.write("Reading from file x.pcap.\n" + good + "\n" + bad + "\n" + good)
                for args in (["--csv", "-"], ["-o", self.path("bad.png")]):
                    r = run(args + [path])
                    self.assertEqual(r.returncode, 1, (args, r.stdout, r.stderr))
                    self.assertTrue(r.stderr.startswith("quemon-plot: %s:4: not a report line" % path),
                                    r.stderr)
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertFalse(os.path.exists(self.path("bad.png")))

    def test_standard_input_is_named(self):
        r = run(["--csv", "-"], stdin="S 1 2 3 4 5\nhello\n")
        self.assertEqual(r.returncode, 1)
        self.assertIn("(standard input):2: not a report line: 'hello'", r.stderr)

    def test_quemon_own_lines_are_skipped(self):
        own = ("Info: Will look for ethertype: 0x5678\nRunning for 10 seconds.\n"
               "Opening interface:zo2v0\nstarting offline process\noffline file opened\n"
               "[0000] 00 1b 21 3a\nPayload word: 0x58500005\nEvent type: 0x40000000\n"
               "i've been running for 0.001000 \nLooping over offline file\n\n")
        r = run(["--csv", "-"], stdin=own + "S 1 2 3 4 5\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(), [Csv.HEADER, "1,2,store,3,4,5,0"])

    def test_failed_csv_file_is_removed(self):
        csv = self.path("part.csv")
        r = run(["--csv", csv], stdin="S 1 2 3 4 5\nS 1 9 3 4 5\n")
        self.assertEqual(r.returncode, 1)
        self.assertIn("queue 9 is outside 0..7", r.stderr)
        self.assertFalse(os.path.exists(csv))

    def test_unreadable_input(self):
        r = run(["--csv", "-", self.path("missing.txt")])
        self.assertEqual(r.returncode, 1)
        self.assertIn("missing.txt: No such file or directory", r.stderr)


class CommandLine(Tmp):
    def test_bad_command_lines_exit_2(self):
        cases = [
            ([self.lines], "nothing to write"),
            (["-o", "x.jpg", self.lines], "must end in .png, .svg or .pdf"),
            (["--csv", "-", "--summary", self.lines], "both write to standard output"),
            (["-o", "x.png", "--clock-hz", "0", self.lines], "bad clock rate"),
            (["-o", "x.png", "--clock-hz", "fast", self.lines], "bad clock rate"),
            (["-o", "x.png", "-e", "9999", self.lines], "bad EtherType"),
            (["-o", "x.png", "-q", "8", self.lines], "queues are 0..7"),
            (["-o", "x.png", "-q", "a", self.lines], "bad queue list"),
            (["-o", "x.png", "-q", "5-2", self.lines], "queues are 0..7"),
            (["-o", "x.png", "--from", "ten", self.lines], "bad event time"),
            (["-o", "x.png", "--from", "9", "--to", "8", self.lines], "is after --to"),
            (["-o", "x.png", "--bogus", self.lines], "unrecognized option '--bogus'"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run(args, cwd=self.dir)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertFalse(os.path.exists(self.path("x.png")))

    def test_a_refused_option_is_one_line_in_gnu_form_and_where_the_help_is(self):
        # The same wording as the C++ tools' refusal (lib/cli), so that a
        # user meets one form whichever tool refused.
        cases = [
            (["--bogus"], "unrecognized option '--bogus'"),
            (["-x"], "invalid option -- 'x'"),
            (["-o"], "option requires an argument -- 'o'"),
            (["--output"], "option '--output' requires an argument"),
            (["--su", "x"], "option '--su' is ambiguous; possibilities: '--summary' '--summary-csv'"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                r = run(args, cwd=self.dir)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, "quemon-plot: %s\nTry 'quemon-plot --help' for more "
                                 "information.\n" % line)

    def test_help_on_standard_output(self):
        r = run(["--help"])
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith("usage: quemon-plot"), r.stdout)
        for opt in ("-o PICTURE", "--csv CSVFILE", "-q LIST", "--from T", "--to T", "--keep-early",
                    "--summary", "--summary-csv CSVFILE", "--clock-hz HZ", "--version",
                    "--ethertype 0xHHHH", "--label NAME", "--delays CSVFILE"):
            self.assertIn(opt, r.stdout)

    def test_version(self):
        for program in (PLOT, SLICES):
            with self.subTest(program=program):
                r = subprocess.run([program, "--version"], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                name = os.path.basename(program)
                self.assertRegex(r.stdout, r"^%s \(quemon-platform\) \d+\.\d+\.\d+\n$" % name)


class DensePicture(unittest.TestCase):
    def test_dense_picture_says_how_it_is_drawn(self):
        lines = "".join("S %d 2 10 %d %d\n" % (1000 + 3 * i, i % 40, 20 * (i % 40))
                        for i in range(9000))
        tmp = tempfile.mkdtemp(prefix="quemon-plot-test.%d." % os.getpid())
        self.addCleanup(shutil.rmtree, tmp)
        out = os.path.join(tmp, "dense.svg")
        r = run(["-o", out], stdin=lines)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(svg_panel_titles(out), ["queue 2: 9000 stores, 0 removes, 0 drops"])
        with open(out, encoding="utf-8") as f:
            # 26998 clock counts in slices of 8: 3375 slices.
            self.assertIn("lines are the time-weighted mean of each of 3375 time slices of 8 clock "
                          "counts", f.read())


class FromCapture(Tmp):
    """A capture written by evgen, decoded by quemon, drawn and tabulated."""

    def setUp(self):
        super().setUp()
        self.evgen = os.path.join(BUILD, "bin", "evgen")
        self.quemon = os.path.join(BUILD, "bin", "quemon")
        for prog in (self.evgen, self.quemon):
            if not os.path.exists(prog):
                self.skipTest("%s is not built" % prog)

    def test_capture_to_csv_and_picture(self):
        cap, expect = self.path("run.pcap"), self.path("expect.txt")
        subprocess.run([self.evgen, "-w", cap, "-n", "300", "-s", "600", "--seed", "7",
                        "--expect", expect], check=True, capture_output=True)
        with open(expect) as f:
            expected = [l.split() for l in f.read().splitlines()]
        self.assertGreater(len(expected), 1000)
        names = {"S": "store", "R": "remove", "D": "drop"}
        # The leading events before the first timestamp record (below 2^19,
        # then a jump) are left out; the relative time starts at the first row.
        lead = next(i for i, e in enumerate(expected) if int(e[1]) >= 1 << 19)
        self.assertGreater(lead, 0)
        self.assertGreater(int(expected[lead][1]), 2 << 19)
        kept = expected[lead:]
        first = int(kept[0][1])
        rows = [",".join([t, q, names[c], ln, p, s, str(int(t) - first)])
                for c, t, q, ln, p, s in kept]

        quemon = subprocess.run([self.quemon, "-o", cap], capture_output=True, check=True)
        lines = self.path("lines.txt")
        with open(lines, "wb") as f:
            f.write(quemon.stdout)
        r = run(["--csv", "-", lines])
        self.assertEqual(r.returncode, 0, r.stderr)
        got = r.stdout.splitlines()
        # The first row that differs, rather than a diff of 40,000 rows.
        wrong = next((i for i, (a, b) in enumerate(zip(got, [Csv.HEADER] + rows)) if a != b), None)
        self.assertIsNone(wrong, "row %s: %r, expected %r" % (
            wrong, got[wrong] if wrong is not None else "", ([Csv.HEADER] + rows)[wrong or 0]))
        self.assertEqual(len(got), 1 + len(rows))

        png = self.path("run.png")
        r = run(["-o", png], stdin=quemon.stdout.decode("ascii"))
        self.assertEqual(r.returncode, 0, r.stderr)
        queues = len(set(e[2] for e in expected))
        self.assertEqual(png_size(png), (1100, picture_height(queues)))
        self.assertGreater(os.path.getsize(png), 20000)
        # Kept for a look by hand when QM_KEEP_PLOT names a directory.
        keep = os.environ.get("QM_KEEP_PLOT")
        if keep:
            shutil.copy(png, os.path.join(keep, "quemon-plot-evgen.png"))



class CsvOutput(Tmp):
    """Where the table goes: never over the input, never a removed device,
    pipe or link after a failure, and a reader that stops early is no error."""

    BAD = "S 1 2 3 4 5\nhello\n"

    def test_a_number_too_long_for_any_field_is_a_bad_line(self):
        # Far beyond the digits int() converts: still one line naming the fault.
        for field in range(1, 6):
            with self.subTest(field=field):
                fields = ["S", "1", "2", "3", "4", "5"]
                fields[field] = "1" * 5000
                r = run(["--csv", "-"], stdin=" ".join(fields) + "\n")
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertTrue(r.stderr.startswith("quemon-plot: (standard input):1: not a report line"),
                                r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)

    def test_the_input_file_is_never_the_table(self):
        link = self.path("link.txt")
        os.symlink(self.lines, link)
        for args, from_stdin in (([self.lines, "--csv", self.lines], False),
                                 ([self.lines, "--csv", link], False),
                                 (["--csv", self.lines], True)):
            with self.subTest(args=args, from_stdin=from_stdin):
                with open(self.lines) as f:
                    r = subprocess.run([PLOT] + args, stdin=f if from_stdin else subprocess.DEVNULL,
                                       capture_output=True, text=True)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("is the input file", r.stderr)
                with open(self.lines) as f:
                    self.assertEqual(f.read(), LINES)

    def test_no_output_is_written_over_the_input(self):
        # A picture or a summary named like the input, by its name or through a link.
        odd = self.path("lines.png")
        shutil.copy(self.lines, odd)
        link = self.path("link.csv")
        os.symlink(odd, link)
        for args in (["-o", odd, odd], ["--summary-csv", link, odd], ["--summary-csv", odd]):
            with self.subTest(args=args):
                with open(odd) as f:
                    r = subprocess.run([PLOT] + args, stdin=f, capture_output=True, text=True)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("is the input file", r.stderr)
                with open(odd) as f:
                    self.assertEqual(f.read(), LINES)

    def test_failed_run_leaves_what_was_there(self):
        bad = self.path("bad.txt")
        with open(bad, "w") as f:
            f.write(self.BAD)
        # A named pipe, with a reader so that opening it does not block.
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        reader = subprocess.Popen(["cat", fifo], stdout=subprocess.PIPE)
        r = run(["--csv", fifo, bad])
        got = reader.communicate()[0].decode()
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertTrue(os.path.exists(fifo), "the named pipe was removed")
        self.assertTrue(got.startswith(Csv.HEADER), got)
        # A link to a file: the link stays, and the file it leads to is not made.
        target, link = self.path("target.csv"), self.path("table.csv")
        os.symlink(target, link)
        r = run(["--csv", link, bad])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertTrue(os.path.islink(link), "the link was removed")
        self.assertFalse(os.path.exists(target))

    def test_reader_that_stops_early_is_no_failure(self):
        many = self.path("many.txt")
        with open(many, "w") as f:
            f.writelines("S %d 2 10 %d %d\n" % (1000 + i, i % 40, 20 * (i % 40)) for i in range(50000))
        for with_picture in (False, True):
            with self.subTest(picture=with_picture):
                png = self.path("many.png")
                args = ["--csv", "-", many] + (["-o", png] if with_picture else [])
                p = subprocess.Popen([PLOT] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                p.stdout.close()  # the reader is gone before the first row
                err = p.stderr.read().decode()
                p.stderr.close()
                self.assertEqual((p.wait(), err), (0, ""))
                if with_picture:
                    self.assertEqual(png_size(png), (1100, picture_height(1)))



class TimeWindowValues(Tmp):
    """Times of --from and --to as a user types them."""

    def test_decimal_with_leading_zeros_and_hexadecimal(self):
        # 4294967330 is 0x100000022; each window keeps the remove at that time.
        for low in ("4294967330", "04294967330", "0x100000022", "0X100000022"):
            with self.subTest(low=low):
                r = run(["--csv", "-", "--from", low, "--to", "4294967330", self.lines])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.splitlines(), [Csv.HEADER, "4294967330,3,remove,10,3,140,0"])

    def test_bad_times_are_bad_command_lines(self):
        for text, message in (("-5", "must not be negative"), ("1e9", "expected a whole number"),
                              ("0o17", "expected a whole number"), ("1_000", "expected a whole number"),
                              ("9" * 5000, "too many digits")):
            with self.subTest(time=text[:20]):
                r = run(["--csv", "-", "--from", text, self.lines])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stdout, "")


def children(pid):
    """The process IDs of pid's children."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


class Stop(Tmp):
    """A stop of quemon-plot (SIGTERM, SIGINT, SIGHUP sent to it alone)
    ends its quemon-slices, removes its scratch folder and its new files,
    and leaves the previous outputs as they were."""

    def wait_for(self, ready, what):
        deadline = time.time() + 20
        while time.time() < deadline:
            got = ready()
            if got:
                return got
            time.sleep(0.01)
        self.fail("never: " + what)

    def test_a_stop_ends_quemon_slices_and_removes_the_scratch_folder(self):
        scratch_parent = self.path("tmp")
        os.mkdir(scratch_parent)
        env = dict(os.environ, TMPDIR=scratch_parent)
        lines = b"".join(b"S %d 1 10 %d 20\n" % (600000 + i, i % 40) for i in range(400000))
        cases = [(sig, outputs) for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
                 for outputs in (["-o", "out.png"], ["--csv", "out.csv", "--summary-csv", "out.txt"])]
        for sig, outputs in cases:
            with self.subTest(signal=sig, outputs=outputs):
                for name in ("out.png", "out.csv", "out.txt"):
                    with open(self.path(name), "w") as f:
                        f.write("precious\n")
                # The lines come through a pipe we keep open: quemon-slices
                # would wait on it for ever once its parent is gone.
                p = subprocess.Popen([PLOT] + outputs, stdin=subprocess.PIPE, stderr=subprocess.PIPE,
                                     cwd=self.dir, env=env)
                self.addCleanup(p.kill)  # a failing case leaves nothing running
                self.addCleanup(p.stdin.close)
                child = self.wait_for(lambda: children(p.pid), "quemon-slices started")[0]
                p.stdin.write(lines)
                p.stdin.flush()
                if "--csv" in outputs:  # its CSV is under way
                    self.wait_for(lambda: [n for n in os.listdir(self.dir) if n.startswith(".out.csv.")],
                                  "the CSV begun")
                else:
                    self.wait_for(lambda: os.listdir(scratch_parent), "the scratch folder made")
                p.send_signal(sig)
                try:
                    status = p.wait(timeout=20)
                finally:
                    p.stdin.close()
                err = p.stderr.read().decode()
                p.stderr.close()
                self.assertEqual(status, -sig, err)
                self.assertNotIn("Traceback", err)
                self.assertFalse(os.path.exists("/proc/%d" % child), "quemon-slices is still running")
                self.assertEqual(os.listdir(scratch_parent), [])
                for name in ("out.png", "out.csv", "out.txt"):
                    with open(self.path(name)) as f:
                        self.assertEqual(f.read(), "precious\n")
                self.assertEqual(sorted(os.listdir(self.dir)),
                                 ["out.csv", "out.png", "out.txt", "run.txt", "tmp"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
