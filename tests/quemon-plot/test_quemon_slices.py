#!/usr/bin/python3
"""quemon-slices and the pictures drawn from its tables, end to end, on
captures from evgen. The slice table and the summary are checked against a
computation written here from the report lines alone, exact to the last
digit; a capture read directly must give the same tables as quemon's lines
for it; and each picture format is read back by a reader of that format.
Needs QM_BUILD_DIR (set by ctest)."""

import fractions
import os
import pty
import select
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import time
import unittest

import quemon_lines
import xml.etree.ElementTree as ET

BUILD = os.environ.get("QM_BUILD_DIR", "")
BIN = os.path.join(BUILD, "bin")
SLICES = os.path.join(BIN, "quemon-slices")
PLOT = os.path.join(BIN, "quemon-plot")
EVGEN = os.path.join(BIN, "evgen")
SIMSINK = os.path.join(BIN, "simsink")
QUEMON = os.path.join(BIN, "quemon")

EARLY_WINDOW = 1 << 19
TYPES = "SRD"


# --- The independent computation -------------------------------------------

def report_events(text):
    """(type, time, queue, length, packets, size) of every report line."""
    events = []
    for line in text.splitlines():
        f = line.split(" ")
        if len(f) == 6 and f[0] in TYPES:
            events.append((f[0], int(f[1]), int(f[2]), int(f[3]), int(f[4]), int(f[5])))
    return events


def six_decimals(value):
    """A Fraction with six decimals, rounded half up."""
    scaled = (value * 1000000 * 2 + 1) // 2
    return "%d.%06d" % (scaled // 1000000, scaled % 1000000)


def without_early(events):
    """(kept, early): leading events below 2^19 followed by a jump of more
    than 2^19 are early."""
    lead = 0
    while lead < len(events) and events[lead][1] < EARLY_WINDOW:
        lead += 1
    if 0 < lead < len(events) and events[lead][1] - max(e[1] for e in events[:lead]) > EARLY_WINDOW:
        return events[lead:], events[:lead]
    return events, []


def expected_tables(events, capacity=4096, queues=range(8), t_from=0, t_to=None,
                    keep_early=False):
    """The slice table rows and the summary rows, as quemon-slices writes
    them, worked out from the events by the rules of its manual page."""
    chosen = [e for e in events if e[2] in queues and e[1] >= t_from
              and (t_to is None or e[1] <= t_to)]
    left_out = [0] * 8
    if not keep_early:
        chosen, early = without_early(chosen)
        for e in early:
            left_out[e[2]] += 1
    # Time never runs backwards.
    clamped, latest = [], None
    for e in chosen:
        t = e[1] if latest is None else max(e[1], latest)
        latest = t
        clamped.append((e[0], t) + e[2:])
    slice_rows, summary_rows = [], []
    if not clamped:
        for q in queues:
            summary_rows.append([str(q), "0", "0", "0"] + [""] * 10 + [str(left_out[q])])
        return slice_rows, summary_rows
    t0, t_end = clamped[0][1], clamped[-1][1]
    shift = 0
    while (t_end - t0) >> shift >= capacity:
        shift += 1
    width = 1 << shift
    for q in range(8):
        mine = [e for e in clamped if e[2] == q]
        if not mine:
            continue
        first = mine[0][1]
        # Pieces of the step functions: each event's values from its time
        # to the queue's next event (or past the run's last clock count).
        cells = {}
        for i, e in enumerate(mine):
            until = mine[i + 1][1] if i + 1 < len(mine) else t_end + 1
            k = (e[1] - t0) >> shift
            c = cells.setdefault(k, {"n": 0, "ev": [0, 0, 0], "first": None, "last": None,
                                     "vals": [], "psum": 0, "ssum": 0})
            if c["first"] is None:
                c["first"] = e[1]
            c["ev"][TYPES.index(e[0])] += 1
            c["last"] = e[1]
            c["vals"].append((e[4], e[5]))
            at = e[1]
            while at < until:
                k = (at - t0) >> shift
                stop = min(until, t0 + (k + 1) * width)
                c = cells.setdefault(k, {"n": 0, "ev": [0, 0, 0], "first": None, "last": None,
                                         "vals": [], "psum": 0, "ssum": 0})
                if at == t0 + k * width or not c["vals"]:
                    c["vals"].append((e[4], e[5]))  # the value carried into the slice
                c["n"] += stop - at
                c["psum"] += e[4] * (stop - at)
                c["ssum"] += e[5] * (stop - at)
                at = stop
        totals = {"ev": [0, 0, 0], "n": 0, "psum": 0, "ssum": 0, "pmax": 0, "smax": 0}
        for k in sorted(cells):
            c = cells[k]
            p = [v[0] for v in c["vals"]]
            s = [v[1] for v in c["vals"]]
            has = c["first"] is not None
            slice_rows.append([str(q), str(k), str(t0 + k * width), str(k * width), str(width),
                               str(c["n"])] + [str(x) for x in c["ev"]] +
                              [str(c["first"]) if has else "", str(c["last"]) if has else "",
                               str(min(p)), six_decimals(fractions.Fraction(c["psum"], c["n"])),
                               str(max(p)), str(min(s)),
                               six_decimals(fractions.Fraction(c["ssum"], c["n"])), str(max(s))])
            for j in range(3):
                totals["ev"][j] += c["ev"][j]
            totals["n"] += c["n"]
            totals["psum"] += c["psum"]
            totals["ssum"] += c["ssum"]
            totals["pmax"] = max(totals["pmax"], max(p))
            totals["smax"] = max(totals["smax"], max(s))
        assert totals["n"] == t_end - first + 1
        stores, removes, drops = totals["ev"]
        arrivals = stores + drops
        summary_rows.append({"queue": q, "row": [
            str(q), str(stores), str(removes), str(drops),
            six_decimals(fractions.Fraction(drops, arrivals)) if arrivals else "", "",
            str(totals["pmax"]), six_decimals(fractions.Fraction(totals["psum"], totals["n"])),
            str(totals["smax"]), six_decimals(fractions.Fraction(totals["ssum"], totals["n"])),
            str(first), str(mine[-1][1]), str(mine[-1][1] - first), "", str(left_out[q])]})
    by_queue = {r["queue"]: r["row"] for r in summary_rows}
    summary = [by_queue.get(q, [str(q), "0", "0", "0"] + [""] * 10 + [str(left_out[q])])
               for q in queues]
    return slice_rows, summary


# --- Running the programs ---------------------------------------------------

def csv_rows(path):
    with open(path) as f:
        lines = f.read().splitlines()
    return lines[0].split(","), [line.split(",") for line in lines[1:]]


# The columns that the counters alone give; the queueing delays that
# follow them are checked in test_quemon_slices_delays.py.
SLICE_COLUMNS = 17
SUMMARY_COLUMNS = 15


def first_columns(table, n):
    head, rows = table
    return head[:n], [row[:n] for row in rows]


class Workspace(unittest.TestCase):
    def setUp(self):
        for program in (SLICES, PLOT, EVGEN, QUEMON):
            if not os.path.exists(program):
                self.fail("%s not built (QM_BUILD_DIR=%r)" % (program, BUILD))
        self.dir = tempfile.mkdtemp(prefix="quemon-slices-test.%d." % os.getpid())
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def capture(self, name, *evgen_args):
        """An evgen capture and quemon's lines for it: (capture, lines file, text)."""
        cap = self.path(name + ".pcap")
        subprocess.run([EVGEN, "-w", cap] + list(evgen_args), check=True, capture_output=True)
        out = subprocess.run([QUEMON, "-o", cap], check=True, capture_output=True).stdout
        lines = self.path(name + ".txt")
        with open(lines, "wb") as f:
            f.write(out)
        return cap, lines, out.decode("ascii")

    def tables(self, source, extra=(), tag="t"):
        """quemon-slices' slice table and summary of source."""
        table, summary = self.path(tag + "-slices.csv"), self.path(tag + "-summary.csv")
        r = subprocess.run([SLICES, "--table", table, "--summary-csv", summary] + list(extra) + [source],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        return (first_columns(csv_rows(table), SLICE_COLUMNS),
                first_columns(csv_rows(summary), SUMMARY_COLUMNS))


class SlicesAgainstLines(Workspace):
    """Every row of both tables equals the computation from the lines, and a
    capture read directly gives the same tables as its lines."""

    def test_tables_equal_the_computation_from_the_lines(self):
        cap, lines, text = self.capture("run", "-n", "300", "-s", "600", "--seed", "7")
        tiny_cap, tiny_lines, tiny_text = self.capture("tiny", "-n", "2", "-s", "140", "--seed", "3")
        early_cap, early_lines, early_text = self.capture("early", "-n", "200", "-s", "116")
        events = report_events(text)
        self.assertGreater(len(events), 30000)
        # The edges of the window fall on events: both are inside it.
        lo, hi = events[4000][1], events[9000][1]
        cases = [
            # (name, capture, lines, text, quemon-slices options, computation options)
            ("every queue", cap, lines, text, [], {}),
            ("early kept", cap, lines, text, ["--keep-early"], {"keep_early": True}),
            ("many merges", cap, lines, text, ["-n", "16"], {"capacity": 16}),
            ("one slice", cap, lines, text, ["-n", "1"], {"capacity": 1}),
            ("window edges", cap, lines, text, ["--from", str(lo), "--to", str(hi), "-n", "64"],
             {"t_from": lo, "t_to": hi, "capacity": 64}),
            ("window edges between events", cap, lines, text,
             ["--from", str(lo + 1), "--to", str(hi - 1), "-q", "2,7"],
             {"t_from": lo + 1, "t_to": hi - 1, "queues": [2, 7]}),
            ("queues without events", tiny_cap, tiny_lines, tiny_text, [], {}),
            ("only early events", early_cap, early_lines, early_text, [], {}),
        ]
        for name, capture, line_file, line_text, options, computed in cases:
            with self.subTest(case=name):
                want_slices, want_summary = expected_tables(report_events(line_text), **computed)
                (slice_head, slice_rows), (summary_head, summary_rows) = self.tables(
                    line_file, options, tag="lines")
                self.assertEqual(slice_head[:6], ["queue", "slice", "start", "start_rel", "width",
                                                  "counts"])
                self.assertEqual(summary_head[-1], "early_left_out")
                self.assertEqual(slice_rows, want_slices)
                self.assertEqual(summary_rows, want_summary)
                direct = self.tables(capture, options, tag="capture")
                self.assertEqual(direct, ((slice_head, slice_rows), (summary_head, summary_rows)))
                # Without the slice table the summary is the same, every column.
                alone = subprocess.run([SLICES, "--summary-csv", "-"] + options + [capture],
                                       capture_output=True, text=True)
                with_table = subprocess.run([SLICES, "--summary-csv", "-", "--table", os.devnull]
                                            + options + [capture], capture_output=True, text=True)
                self.assertEqual(alone.stdout, with_table.stdout)
                self.assertIn("matched", alone.stdout.splitlines()[0])
        # What the cases are meant to show.
        _, summary = expected_tables(report_events(tiny_text))
        self.assertIn(["0", "0", "0"], [row[1:4] for row in summary])
        self.assertGreater(sum(int(r[-1]) for r in expected_tables(events)[1]), 0)
        early_events = report_events(early_text)
        self.assertTrue(all(e[1] < EARLY_WINDOW for e in early_events))
        self.assertEqual(len(expected_tables(report_events(text), capacity=1)[0]),
                         len(set(e[2] for e in events)))

    def test_pcapng_and_another_ethertype(self):
        # evgen writes pcap; editcap (wireshark-common, which tshark brings)
        # rewrites it as pcapng. Frames of EtherType 0x1234 need -e.
        cap, _, text = self.capture("run", "-n", "40", "-s", "600", "--seed", "6", "-e", "0x1234")
        self.assertEqual(report_events(text), [])  # quemon without -e sees none of them
        lines = self.path("e.txt")
        with open(lines, "wb") as f:
            f.write(subprocess.run([QUEMON, "-e", "0x1234", "-o", cap], check=True,
                                   capture_output=True).stdout)
        editcap = shutil.which("editcap")
        if editcap is None:
            self.fail("editcap is missing: it comes with tshark (scripts/install-deps.sh)")
        ng = self.path("run.pcapng")
        subprocess.run([editcap, "-F", "pcapng", cap, ng], check=True, capture_output=True)
        with open(ng, "rb") as f:
            self.assertEqual(f.read(4), b"\x0a\x0d\x0d\x0a")
        want = self.tables(lines, tag="lines")
        self.assertGreater(len(want[0][1]), 0)
        for source in (cap, ng):
            with self.subTest(capture=os.path.basename(source)):
                self.assertEqual(self.tables(source, ["-e", "0x1234"], tag="cap"), want)
        summary = self.path("plot-summary.csv")
        r = subprocess.run([PLOT, "-e", "0x1234", "--summary-csv", summary, ng],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(first_columns(csv_rows(summary), SUMMARY_COLUMNS), want[1])

    def test_time_stepping_back_is_taken_at_the_latest_time(self):
        _, _, text = self.capture("run", "-n", "40", "-s", "600", "--seed", "2")
        body = "".join(l + "\n" for l in text.splitlines() if l[:1] in TYPES)
        twice = self.path("twice.txt")
        with open(twice, "w") as f:
            f.write(body + body)  # a file made of two runs
        (_, slice_rows), (_, summary_rows) = self.tables(twice, ["-n", "256"])
        want_slices, want_summary = expected_tables(report_events(body + body), capacity=256)
        self.assertEqual(slice_rows, want_slices)
        self.assertEqual(summary_rows, want_summary)
        r = subprocess.run([SLICES, "--summary-text", "-", twice], capture_output=True, text=True)
        self.assertIn("events with a time before an earlier event's were taken", r.stdout)

    def test_clock_rate_gives_seconds(self):
        _, lines, text = self.capture("run", "-n", "30", "-s", "600", "--seed", "5")
        hz = 125e6
        (_, _), (head, rows) = self.tables(lines, ["--clock-hz", "125e6"])
        _, want = expected_tables(report_events(text))
        col = {name: i for i, name in enumerate(head)}
        run_end = max(int(row[col["last"]]) for row in want if row[col["last"]])
        per_second = (col["drops_per_second"], col["span_seconds"])
        for got, expect in zip(rows, want):
            with self.subTest(queue=got[0]):
                self.assertEqual([v for i, v in enumerate(got) if i not in per_second],
                                 [v for i, v in enumerate(expect) if i not in per_second])
                span = int(expect[col["span"]])
                self.assertAlmostEqual(float(got[col["span_seconds"]]), span / hz,
                                       delta=span / hz * 1e-8)
                counts = run_end - int(expect[col["first"]]) + 1
                rate = int(expect[col["drops"]]) * hz / counts
                self.assertAlmostEqual(float(got[col["drops_per_second"]]), rate,
                                       delta=rate * 1e-8)
        r = subprocess.run([SLICES, "--csv", "-", "--clock-hz", "125e6", lines],
                           capture_output=True, text=True)
        rows = r.stdout.splitlines()
        self.assertEqual(rows[0], "time,queue,type,length,packets,size,rel_seconds")
        events, early = without_early(report_events(text))
        self.assertGreater(len(early), 0)  # the table starts after them
        self.assertEqual(rows[1].split(",")[6], "0.000000000")
        last = rows[-1].split(",")
        self.assertAlmostEqual(float(last[6]), (events[-1][1] - events[0][1]) / hz, places=9)
        self.assertEqual(len(rows), 1 + len(events))


class DropRates(Workspace):
    def test_drop_rate_and_share_per_queue(self):
        # Queue 1 stores twice and drops twice over 100 counts.
        ev = quemon_lines.event
        text = quemon_lines.lines(BUILD, [quemon_lines.frame(
            [ev("S", 1, 5, 1000), ev("D", 1, 5, 1010), ev("S", 1, 5, 1050), ev("D", 1, 5, 1099)])])
        self.assertEqual(text.splitlines()[3], "D 1099 1 5 2 20")
        lines = self.path("drops.txt")
        with open(lines, "w") as f:
            f.write(text)
        (_, _), (head, rows) = self.tables(lines, ["--clock-hz", "1000", "-q", "1"])
        row = dict(zip(head, rows[0]))
        self.assertEqual(row["drop_share"], "0.500000")
        self.assertAlmostEqual(float(row["drops_per_second"]), 2 / (100 / 1000.0))
        # Time-weighted: 1 packet for 50 counts, 2 for 50 counts.
        self.assertEqual(row["packets_mean"], "1.500000")
        self.assertEqual(row["span"], "99")


# --- Pictures and their readers ---------------------------------------------

class PictureFormats(Workspace):
    """Each format is drawn from a capture given directly and read back by
    a reader of that format."""

    def test_png_svg_pdf_read_back(self):
        cap, _, text = self.capture("run", "-n", "200", "-s", "600", "--seed", "11")
        queues = sorted(set(e[2] for e in report_events(text)))
        for ext in ("png", "svg", "pdf"):
            with self.subTest(format=ext):
                out = self.path("run." + ext)
                r = subprocess.run([PLOT, "-o", out, "--clock-hz", "125e6", cap],
                                   capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, "")
                if ext == "png":
                    from PIL import Image
                    with Image.open(out) as im:
                        self.assertEqual(im.format, "PNG")
                        self.assertEqual(im.size, (1100, 140 + 310 * len(queues)))
                        im.load()  # decodes every pixel: a cut or broken file fails here
                        colors = im.convert("RGB").getcolors(maxcolors=1 << 20)
                        self.assertGreater(len(colors), 50)  # lines and bands, not a blank page
                elif ext == "svg":
                    root = ET.parse(out).getroot()
                    self.assertTrue(root.tag.endswith("svg"))
                    texts = "".join(root.itertext())
                    for q in queues:
                        self.assertRegex(texts, r"queue %d: \d+ stores, \d+ removes, \d+ drops" % q)
                    self.assertIn("since the run's first event", texts)
                    self.assertIn("drops per second", texts)
                else:
                    pdfinfo = shutil.which("pdfinfo")
                    if pdfinfo is None:
                        self.fail("pdfinfo (poppler-utils) is missing: scripts/install-deps.sh installs it")
                    info = subprocess.run([pdfinfo, out], capture_output=True, text=True)
                    self.assertEqual(info.returncode, 0, info.stderr)
                    fields = dict(line.split(":", 1) for line in info.stdout.splitlines() if ":" in line)
                    self.assertEqual(fields["Pages"].strip(), "1")
                    # 11 inches wide at 72 points an inch.
                    width, _, height = fields["Page size"].split()[:3]
                    self.assertEqual(float(width), 792)
                    self.assertAlmostEqual(float(height), 72 * (1.4 + 3.1 * len(queues)), places=3)

    def test_capture_and_its_lines_give_the_same_picture(self):
        cap, lines, _ = self.capture("run", "-n", "60", "-s", "600", "--seed", "4")
        svgs = []
        for source in (cap, lines):
            out = self.path("same-%d.svg" % len(svgs))
            r = subprocess.run([PLOT, "-o", out, "--title", "run", source], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(out) as f:
                svgs.append(f.read())
        self.assertEqual(svgs[0], svgs[1])


# --- Inputs that are not what they seem -------------------------------------

class HostileInput(Workspace):
    def test_broken_captures_are_one_line_errors(self):
        cap, _, _ = self.capture("run", "-n", "20", "-s", "600")
        with open(cap, "rb") as f:
            data = f.read()
        cases = [("magic only", data[:4], "not a capture file libpcap can read"),
                 ("cut in a frame", data[:len(data) - 300], "truncated"),
                 ("pcapng magic and junk", b"\x0a\x0d\x0d\x0a" + b"\xff" * 40, "not a capture file"),
                 # The same frames under a link type quemon refuses (raw IP, 101).
                 ("raw IP link type", data[:20] + struct.pack("<I", 101) + data[24:],
                  "cannot decode link type RAW")]
        for name, content, message in cases:
            with self.subTest(case=name):
                path = self.path("broken.pcap")
                with open(path, "wb") as f:
                    f.write(content)
                table = self.path("broken.csv")
                r = subprocess.run([PLOT, "--csv", table, path], capture_output=True)
                self.assertEqual(r.returncode, 1, r.stderr)
                err = r.stderr.decode("ascii")  # never the capture's bytes
                self.assertTrue(err.startswith("quemon-plot: %s: " % path), err)
                self.assertIn(message, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertFalse(os.path.exists(table))

    def test_another_users_files(self):
        # As nobody: a capture and an output that only root may touch.
        if os.geteuid() != 0:
            self.skipTest("needs root, to run quemon-plot as uid 65534 beside root's files")
        cap, _, _ = self.capture("run", "-n", "10", "-s", "600")
        os.chmod(cap, 0o600)
        os.chmod(self.dir, 0o755)
        open_dir = self.path("open")
        os.mkdir(open_dir)
        os.chmod(open_dir, 0o777)
        readable = os.path.join(open_dir, "run.pcap")
        shutil.copy(cap, readable)
        os.chmod(readable, 0o644)
        roots = os.path.join(open_dir, "root.csv")
        with open(roots, "w") as f:
            f.write("root's table\n")
        os.chmod(roots, 0o644)

        # Copies of the programs that nobody can reach: a build tree under
        # /root (mode 0700) is not.
        programs = self.path("bin")
        os.mkdir(programs)
        os.chmod(programs, 0o755)
        for program in (PLOT, SLICES):
            shutil.copy(program, programs)
        plot = os.path.join(programs, os.path.basename(PLOT))

        def as_nobody():
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)

        cases = [(["--summary", cap], "%s: Permission denied" % cap),
                 (["--csv", roots, readable], "%s: Permission denied" % roots),
                 (["-o", self.path("no.png"), readable], "Permission denied")]
        for args, message in cases:
            with self.subTest(args=args):
                r = subprocess.run([plot] + args, capture_output=True, text=True, cwd=open_dir,
                                   preexec_fn=as_nobody)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        with open(roots) as f:
            self.assertEqual(f.read(), "root's table\n")  # neither written nor removed
        self.assertFalse(os.path.exists(self.path("no.png")))

    def test_capture_on_standard_input(self):
        cap, lines, _ = self.capture("run", "-n", "30", "-s", "600", "--seed", "9")
        with open(cap, "rb") as f:
            piped = subprocess.run([SLICES, "--summary-csv", "-"], stdin=f, capture_output=True)
        direct = subprocess.run([SLICES, "--summary-csv", "-", lines], capture_output=True)
        self.assertEqual(piped.returncode, 0, piped.stderr)
        self.assertEqual(piped.stdout, direct.stdout)

    def test_lines_longer_than_any_buffer(self):
        # Two MiB without a newline, then an ordinary line: judged as one line.
        for content, message in ((b"S 1 2 3 4 " + b"7" * (3 << 20) + b"\nS 1 2 3 4 5\n",
                                  "(a number of more than 20 digits)"),
                                 (b"x" * (3 << 20), "not a report line: 'xxxx")):
            with self.subTest(message=message):
                path = self.path("long.txt")
                with open(path, "wb") as f:
                    f.write(content)
                r = subprocess.run([SLICES, path], capture_output=True, text=True)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("%s:1: not a report line" % path, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertLess(len(r.stderr), 200)


# --- Where the outputs go ----------------------------------------------------

PCAP_MAGIC = b"\xd4\xc3\xb2\xa1"


def others_in(folder, *known):
    """Names in folder besides the known ones: a temp left behind shows here."""
    return sorted(set(os.listdir(folder)) - set(known))


class Outputs(Workspace):
    """Every output is a new file renamed over its name when complete: a
    failed or stopped run leaves the previous file and no temp, a planted
    link is replaced, and an output that would destroy the input, another
    output or a capture is refused before anything is read."""

    def test_refused_before_anything_is_read(self):
        cap, lines, _ = self.capture("run", "-n", "10", "-s", "600")
        ng = self.path("run.pcapng")
        with open(ng, "wb") as f:
            f.write(b"\x0a\x0d\x0d\x0a" + b"\0" * 40)
        disguised = self.path("cap.png")  # a capture under a picture's name
        shutil.copy(cap, disguised)
        o = self.path("o.csv")
        cases = [
            # quemon-slices given a capture as its text summary's FILE.
            ([SLICES, "--summary-text", cap], "--summary-text %s: is a capture file, not written over" % cap),
            ([SLICES, "--table", ng, lines], "--table %s: is a capture file, not written over" % ng),
            ([SLICES, "--csv", o, "--table", o, lines], "--csv %s: is also the output of --table" % o),
            ([SLICES, "--csv", lines, lines], "--csv %s: is the input file" % lines),
            ([SLICES, "--table", "-", "--csv", "-", lines], "--csv -: is also the output of --table"),
            ([PLOT, "--summary-csv", cap, lines], "--summary-csv %s: is a capture file, not written over" % cap),
            ([PLOT, "-o", disguised, lines], "-o %s: is a capture file, not written over" % disguised),
            ([PLOT, "--csv", o, "--summary-csv", o, lines], "--summary-csv %s: is also the output of --csv" % o),
            ([PLOT, "--csv", ng, cap], "--csv %s: is a capture file, not written over" % ng),
        ]
        before = {path: open(path, "rb").read() for path in (cap, ng, disguised, lines)}
        for argv, message in cases:
            with self.subTest(argv=argv[1:]):
                # Standard input holds lines: a refusal that came after reading would show.
                r = subprocess.run(argv, input=b"S 1 2 3 4 5\n", capture_output=True)
                err = r.stderr.decode()
                self.assertEqual(r.returncode, 2, err)
                self.assertEqual(err, "%s: %s\n" % (os.path.basename(argv[0]), message))
                self.assertEqual(r.stdout, b"")
                for path, content in before.items():
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), content, path)
                self.assertFalse(os.path.exists(o))
        self.assertEqual(others_in(self.dir, "run.pcap", "run.txt", "run.pcapng", "cap.png"), [])

    def test_a_failed_run_keeps_the_previous_file(self):
        bad = self.path("bad.txt")
        with open(bad, "w") as f:
            f.write("S 1 2 3 4 5\nhello\n")
        prev = self.path("prev.csv")
        cases = [[SLICES, "--csv", prev], [SLICES, "--table", prev], [SLICES, "--summary-text", prev],
                 [SLICES, "--summary-csv", prev, "--csv", self.path("other.csv")],
                 [PLOT, "--csv", prev], [PLOT, "--summary-csv", prev], [PLOT, "-o", self.path("prev.png")]]
        for argv in cases:
            with self.subTest(argv=argv[1:]):
                for name in ("prev.csv", "prev.png"):
                    with open(self.path(name), "w") as f:
                        f.write("precious\n")
                r = subprocess.run(argv + [bad], capture_output=True, text=True)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("%s:2: not a report line" % bad, r.stderr)
                for name in ("prev.csv", "prev.png"):
                    with open(self.path(name)) as f:
                        self.assertEqual(f.read(), "precious\n")
                self.assertEqual(others_in(self.dir, "bad.txt", "prev.csv", "prev.png"), [])

    def test_a_stop_leaves_the_previous_files_and_no_temp(self):
        # Lines come through a pipe we hold open, so the run is still going
        # when the signal comes; its CSV has passed its first buffer by then.
        chunk = b"".join(b"S %d 1 10 %d 20\n" % (600000 + i, i % 40) for i in range(400000))
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig):
                for name in ("prev.csv", "prev.txt"):
                    with open(self.path(name), "w") as f:
                        f.write("precious\n")
                p = subprocess.Popen([SLICES, "--csv", self.path("prev.csv"), "--summary-text",
                                      self.path("prev.txt")], stdin=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
                self.addCleanup(p.kill)  # a failing case leaves nothing running
                p.stdin.write(chunk)
                p.stdin.flush()
                deadline = time.time() + 20
                while time.time() < deadline:
                    temps = [n for n in others_in(self.dir, "prev.csv", "prev.txt")
                             if os.path.getsize(self.path(n)) > 0]
                    if temps:
                        break
                    time.sleep(0.01)
                self.assertTrue(temps, "the CSV was never written")
                p.send_signal(sig)
                self.assertEqual(p.wait(timeout=20), -sig)
                p.stdin.close()
                p.stderr.close()
                for name in ("prev.csv", "prev.txt"):
                    with open(self.path(name)) as f:
                        self.assertEqual(f.read(), "precious\n")
                self.assertEqual(others_in(self.dir, "prev.csv", "prev.txt"), [])

    def test_a_planted_link_is_replaced_never_followed(self):
        # uid 65534 plants links in a sticky, world-writable folder, each to
        # a file only root may touch. Root's outputs replace the links and
        # never write the files, whatever fs.protected_symlinks says.
        if os.geteuid() != 0:
            self.skipTest("needs root, to plant the links as uid 65534")
        cap, lines, _ = self.capture("run", "-n", "10", "-s", "600")
        os.chmod(self.dir, 0o755)
        for path in (cap, lines):
            os.chmod(path, 0o644)
        shared, secret_dir = self.path("shared"), self.path("root-only")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        os.mkdir(secret_dir, 0o700)
        secret = os.path.join(secret_dir, "file")
        with open(secret, "w") as f:
            f.write("root's own\n")
        cases = [  # (link name, command, what the new file starts with)
            ("out.csv", [SLICES, "--csv", None, lines], b"time,queue,type"),
            ("summary.csv", [PLOT, "--summary-csv", None, lines], b"queue,stores"),
            ("out.png", [PLOT, "-o", None, cap], b"\x89PNG"),
            ("out.pcap", [EVGEN, "-w", None, "-n", "3"], PCAP_MAGIC),
            ("sink.pcap", [SIMSINK, "-w", None, "-p", "0", "-I", "200"], b"\x4d\x3c\xb2\xa1"),
        ]
        for name, argv, head in cases:
            with self.subTest(program=os.path.basename(argv[0]), link=name):
                link = os.path.join(shared, name)
                planted = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                          "ln", "-s", secret, link], capture_output=True, text=True)
                self.assertEqual(planted.returncode, 0, planted.stderr)
                self.assertEqual(os.lstat(link).st_uid, 65534)
                argv = [link if a is None else a for a in argv]
                r = subprocess.run(argv, capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(secret) as f:
                    self.assertEqual(f.read(), "root's own\n")
                st = os.lstat(link)
                self.assertTrue(stat.S_ISREG(st.st_mode), "the link is still there")
                self.assertEqual(st.st_uid, 0)
                with open(link, "rb") as f:
                    self.assertEqual(f.read(len(head)), head)
        # -o out.png also writes the delays' picture beside it, and nothing else.
        self.assertEqual(sorted(os.listdir(shared)),
                         sorted([name for name, _, _ in cases] + ["out-delays.png"]))

    def test_every_value_is_checked_alike_by_both_programs(self):
        # quemon-plot takes a value exactly when quemon-slices does, so that
        # quemon-slices' usage text never reaches a quemon-plot user.
        _, lines, _ = self.capture("run", "-n", "5", "-s", "600")
        values = {
            "--clock-hz": ["125e6", "1.25E8", ".5", "5.", "2.2250738585072014e-308", "1.7976931348623157e308",
                           "2.225073858507201e-308", "5e-324", "1e-400", "1.8e308", "0", "inf", "nan",
                           " 125e6", "125e6 ", "+125e6", "-1", "0x1p3", "1_000", "1e", "e5", ""],
            "-q": ["0", "0-3,6", "7", "0, 3", "0,", "8", "\u0663", "3-1", "00"],
            "--from": ["0", "18446744073709551615", "018446744073709551615", "0xFFFFFFFFFFFFFFFF",
                       "18446744073709551616", "0x10000000000000000", "0x", "-0", "+5", "\u0663"],
            "-e": ["0x9999", "0x1", "0X9999", "0x12345", "9999", "0x"],
        }
        for option, texts in values.items():
            for text in texts:
                with self.subTest(option=option, value=text):
                    slices = subprocess.run([SLICES, "--summary-text", "-", option, text, lines],
                                            capture_output=True, text=True)
                    plot = subprocess.run([PLOT, "--summary", option, text, lines],
                                          capture_output=True, text=True)
                    self.assertIn(slices.returncode, (0, 1, 2), slices.stderr)
                    self.assertEqual(plot.returncode == 2, slices.returncode == 2,
                                     (slices.stderr, plot.stderr))
                    self.assertNotIn("Usage: quemon-slices", plot.stderr)


class Progress(Workspace):
    """A progress line on a terminal's standard error once a run takes more
    than a second; nothing when standard error is not a terminal."""

    def run_slowly(self, stderr_is_terminal):
        master, slave = pty.openpty() if stderr_is_terminal else os.pipe()
        writer = subprocess.Popen([SLICES, "--summary-text", os.devnull], stdin=subprocess.PIPE,
                                  stderr=slave)
        os.close(slave)
        got = b""
        for i in range(16):  # about 1.6 s of lines
            writer.stdin.write(b"".join(b"S %d 1 10 1 20\n" % (1000 + 100 * i + k) for k in range(100)))
            writer.stdin.flush()
            time.sleep(0.1)
        writer.stdin.close()
        deadline = time.time() + 10
        while time.time() < deadline:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the terminal closed with the program
                    break
                if not chunk:
                    break
                got += chunk
            elif writer.poll() is not None:
                break
        self.assertEqual(writer.wait(), 0)
        os.close(master)
        return got.decode("ascii", "replace")

    def test_progress_only_on_a_terminal(self):
        shown = self.run_slowly(True)
        self.assertRegex(shown, r"\rquemon-slices: \d+\.\d M events, \d+ MiB read, \d+ s")
        self.assertTrue(shown.endswith("\r\x1b[K"), repr(shown[-40:]))  # erased at the end
        self.assertEqual(self.run_slowly(False), "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
