#!/usr/bin/python3
"""quemon-top end to end: the built program under a real terminal (a tmux
pane, read back with capture-pane), and with its output into a pipe. The
rows are checked against figures worked out here from evgen's own list of
the events, and the summary against quemon-slices' for the same input.
Needs QM_BUILD_DIR (set by ctest)."""

import collections
import csv
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BUILD = os.environ.get("QM_BUILD_DIR", "")
BIN = os.path.join(BUILD, "bin")
TOP = os.path.join(BIN, "quemon-top")
SLICES = os.path.join(BIN, "quemon-slices")
QUEMON = os.path.join(BIN, "quemon")
EVGEN = os.path.join(BIN, "evgen")
TMUX = shutil.which("tmux")
EARLY_WINDOW = 1 << 19


def events_of(text):
    """(type, time, queue, packets, size) of every report line."""
    out = []
    for line in text.splitlines():
        f = line.split(" ")
        if len(f) == 6 and f[0] in "SRD":
            out.append((f[0], int(f[1]), int(f[2]), int(f[4]), int(f[5])))
    return out


def per_queue(events):
    """Per queue, as one interval holding every event shows it: packets and
    size after the last event, the highest packet count, drops, arrivals."""
    q = {}
    for typ, _, queue, packets, size in events:
        s = q.setdefault(queue, {"packets": 0, "max": 0, "size": 0, "drops": 0, "arrivals": 0})
        s["packets"], s["size"] = packets, size
        s["max"] = max(s["max"], packets)
        s["drops"] += typ == "D"
        s["arrivals"] += typ in "SD"
    return q


def true_delays(path):
    """Per queue, the delays of evgen's --delays-truth file for the packets
    both stored and removed in the capture."""
    delays = collections.defaultdict(list)
    with open(path) as f:
        for row in csv.DictReader(f):
            if row["timed"] == "1":
                delays[int(row["queue"])].append(int(row["delay"]))
    return delays


def summary_delays(summary):
    """{queue: (p50, p99)} from the delay table of a summary in clock counts."""
    lines = summary.splitlines()
    at = next(i for i, l in enumerate(lines) if l.startswith("Queueing delay"))
    titles = lines[at + 1].split()
    p50, p99 = titles.index("p50"), titles.index("p99")
    out = {}
    for line in lines[at + 2:]:
        cells = line.split()
        if not cells or not cells[0].isdigit():
            break
        out[int(cells[0])] = (int(cells[p50]), int(cells[p99]))
    return out


def records_of(capture):
    """A classic pcap capture's file header and its records, each with its
    16-byte record header (little-endian, as evgen writes them)."""
    records, at = [], 24
    while at < len(capture):
        caplen = struct.unpack_from("<I", capture, at + 8)[0]
        records.append(capture[at:at + 16 + caplen])
        at += 16 + caplen
    return capture[:24], records


def decoded(directory, capture):
    """The events quemon decodes from a capture, and quemon-slices' summary
    of it."""
    path = os.path.join(directory, "part.pcap")
    with open(path, "wb") as f:
        f.write(capture)
    lines = subprocess.run([QUEMON, "-o", path], check=True, capture_output=True,
                           text=True).stdout
    summary = subprocess.run([SLICES, "--summary-text", "-", path], check=True,
                             capture_output=True, text=True).stdout
    return events_of(lines), summary


def nearest_rank(values, p):
    ordered = sorted(values)
    return ordered[max(1, math.ceil(p * len(ordered))) - 1]


# The view's histograms are within 2^-11 of a delay.
DELAY_ERROR = 2.0 ** -11


def share(drops, arrivals):
    return "-" if arrivals == 0 else "%.2f %%" % (100.0 * drops / arrivals)


class Fixture:
    """A capture from evgen, its event list, and quemon-slices' summary."""

    def __init__(self, directory, frames=300, seed=7, evgen=(), name="run"):
        self.pcap = os.path.join(directory, name + ".pcap")
        self.expect = os.path.join(directory, name + ".txt")
        self.truth = os.path.join(directory, name + "-delays.csv")
        subprocess.run([EVGEN, "-w", self.pcap, "-n", str(frames), "--seed", str(seed),
                        "--expect", self.expect, "--delays-truth", self.truth] + list(evgen),
                       check=True, capture_output=True)
        with open(self.expect) as f:
            self.lines = f.read()
        self.events = events_of(self.lines)
        self.queues = per_queue(self.events)
        self.summary = subprocess.run([SLICES, "--summary-text", "-", self.pcap], check=True,
                                      capture_output=True, text=True).stdout
        timed = [e for e in self.events if e[1] >= EARLY_WINDOW]
        self.board_span = timed[-1][1] - timed[0][1]


class Pane:
    """A tmux server of its own with one pane running `command` in sh; after
    the command, its exit status and `stty -a` go into files."""

    count = 0

    def __init__(self, directory, command, width=130, height=32):
        Pane.count += 1
        self.socket = "qmtop%d-%d" % (os.getpid(), Pane.count)
        self.status_file = os.path.join(directory, "status%d" % Pane.count)
        self.stty_file = os.path.join(directory, "stty%d" % Pane.count)
        # The shell outlives a Ctrl-C (a trap of its own; the command
        # starts with the signal's default action).
        script = "trap : INT; %s; echo $? > %s; stty -a > %s; sleep 60" % (
            command, self.status_file, self.stty_file)
        self.tmux("new-session", "-d", "-x", str(width), "-y", str(height), "-s", "top",
                  "env LANG=C.UTF-8 LC_ALL= TERM=screen sh -c '%s'" % script)

    def tmux(self, *args):
        return subprocess.run([TMUX, "-u", "-L", self.socket, "-f", "/dev/null"] + list(args),
                              check=True, capture_output=True, text=True).stdout

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "top")

    def wait_screen(self, test, seconds=6):
        """The first screen that passes `test` and is still the same a
        moment later: tmux may take a redraw in pieces, and a screen caught
        between them shows only its first rows."""
        end = time.monotonic() + seconds
        while True:
            text = self.screen()
            if test(text):
                time.sleep(0.04)
                again = self.screen()
                if again == text:
                    return text
            if time.monotonic() > end:
                raise AssertionError("screen never showed what was waited for:\n" + text)
            time.sleep(0.05)

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "top", *keys)

    def status(self, seconds=6):
        end = time.monotonic() + seconds
        while not (os.path.exists(self.stty_file) and os.path.getsize(self.stty_file) > 0):
            if time.monotonic() > end:
                raise AssertionError("quemon-top did not end:\n" + self.screen())
            time.sleep(0.05)
        with open(self.status_file) as f:
            return int(f.read())

    def restored(self):
        """Whether the terminal is as it was: main screen, echo on."""
        alternate = self.tmux("display", "-p", "-t", "top", "#{alternate_on}").strip()
        with open(self.stty_file) as f:
            modes = f.read().split()
        return alternate == "0" and "echo" in modes and "-echo" not in modes

    def close(self):
        subprocess.run([TMUX, "-L", self.socket, "kill-server"], capture_output=True)


def rows_of(screen):
    """The queue rows under the column titles: {queue: [cells...]}."""
    lines = screen.splitlines()
    titles = next(i for i, l in enumerate(lines) if l.lstrip().startswith("queue"))
    rows = {}
    for line in lines[titles + 1:]:
        m = re.match(r"\s+(\d)\s+(\d+)\s+(\d+)(.*)$", line)
        if not m:
            break
        rows[int(m.group(1))] = (int(m.group(2)), int(m.group(3)), m.group(4))
    return lines[titles], rows


@unittest.skipUnless(TMUX, "needs tmux")
class Terminal(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quemon-top-")
        self.fix = Fixture(self.dir)
        self.panes = []

    def tearDown(self):
        for p in self.panes:
            p.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def pane(self, command, **kw):
        p = Pane(self.dir, command, **kw)
        self.panes.append(p)
        return p

    def test_rows_match_the_events_and_q_prints_the_summary(self):
        # A whole capture, followed: it is all read within the first
        # interval, so that interval's rows hold every event.
        # Room for the whole summary, its delay table included, after the end.
        p = self.pane("%s --follow -n 2 %s" % (TOP, self.fix.pcap), width=200, height=60)
        screen = p.wait_screen(lambda s: " interval 1 " in s)
        title, rows = rows_of(screen)
        self.assertEqual(title.split()[:4], ["queue", "packets", "pkts", "max"])
        self.assertEqual(sorted(rows), sorted(self.fix.queues))
        for q, want in self.fix.queues.items():
            packets, packets_max, rest = rows[q]
            cells = rest.split()
            self.assertEqual((packets, packets_max, int(cells[0])),
                             (want["packets"], want["max"], want["size"]), "queue %d" % q)
            self.assertIn(" " + share(want["drops"], want["arrivals"]) + " ", rest)
            # The packet sparkline: one interval so far, at its full height.
            self.assertIn("\u2588", rest, "queue %d: %r" % (q, rest))
        drops = sum(s["drops"] for s in self.fix.queues.values())
        self.assertIn("events %d  drops %d" % (len(self.fix.events), drops), screen)
        self.assertIn("board time %d counts" % self.fix.board_span, screen)
        p.keys("q")
        self.assertEqual(p.status(), 0)
        self.assertTrue(p.restored())
        after = p.screen()
        for line in self.fix.summary.splitlines():
            self.assertIn(line.rstrip(), after)

    def test_delay_columns_in_seconds_with_a_clock_rate(self):
        fix = Fixture(self.dir, evgen=["--odd-removes", "none"], name="clean")
        want = true_delays(fix.truth)
        p = self.pane("%s --follow -n 2 --clock-hz 50e6 %s" % (TOP, fix.pcap))
        screen = p.wait_screen(lambda s: " interval 1 " in s)
        title, rows = rows_of(screen)
        self.assertIn("p50 delay p99 delay", title)
        self.assertEqual(sorted(rows), sorted(want))
        unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
        for q, (_, _, rest) in rows.items():
            m = re.search(r"  (\d+(?:\.\d+)?) (ns|us|ms|s) +(\d+(?:\.\d+)?) (ns|us|ms|s) ",
                          rest)
            self.assertIsNotNone(m, "queue %d: %r" % (q, rest))
            for value, u, pct in ((m.group(1), m.group(2), 0.5), (m.group(3), m.group(4), 0.99)):
                exact = nearest_rank(want[q], pct) / 50e6
                # Three digits: within half a unit of the third.
                self.assertLessEqual(abs(float(value) * unit[u] - exact), exact * 0.006,
                                     "queue %d p%g: %s %s" % (q, pct * 100, value, u))
        p.keys("q")
        self.assertEqual(p.status(), 0)

    def test_forty_columns_keep_the_leading_columns_without_wrapping(self):
        p = self.pane("%s --follow -n 0.3 %s" % (TOP, self.fix.pcap), width=120)
        p.wait_screen(lambda s: " interval 1 " in s)
        p.tmux("resize-window", "-t", "top", "-x", "40")
        screen = p.wait_screen(lambda s: all(len(l) <= 40 for l in s.splitlines())
                               and "drop share" not in s and "queue" in s)
        title, rows = rows_of(screen)
        self.assertEqual(title.split(), ["queue", "packets", "pkts", "max", "drops/s"])
        self.assertEqual(sorted(rows), sorted(self.fix.queues))
        for q, want in self.fix.queues.items():
            self.assertEqual(rows[q][0], want["packets"])
        # Every row on a line of its own: nothing wrapped below the rows.
        lines = screen.splitlines()
        first = lines.index(title)
        self.assertTrue(all(not l.strip() for l in lines[first + 1 + len(rows):]), screen)
        p.keys("q")
        self.assertEqual(p.status(), 0)
        self.assertTrue(p.restored())

    def test_ctrl_c_on_lines_ends_with_the_summary(self):
        fifo = os.path.join(self.dir, "lines")
        os.mkfifo(fifo)
        p = self.pane("%s -n 0.2 < %s" % (TOP, fifo), width=200, height=60)
        with open(fifo, "w") as writer:  # held open: the input does not end
            writer.write("Reading from file run.pcap.\n" + self.fix.lines + "not a line\n")
            writer.flush()
            screen = p.wait_screen(lambda s: "refused 1 (latest 'not a line')" in s)
            self.assertIn("events %d " % len(self.fix.events), screen)
            p.keys("C-c")
            self.assertEqual(p.status(), 0)
        self.assertTrue(p.restored())
        after = p.screen()
        for line in self.fix.summary.splitlines():
            self.assertIn(line.rstrip(), after)
        self.assertIn("Input: %d events from %d lines (1 refused)"
                      % (len(self.fix.events), len(self.fix.events) + 2), after)

    def test_space_pauses_the_drawing_not_the_counting(self):
        fifo = os.path.join(self.dir, "lines")
        os.mkfifo(fifo)
        p = self.pane("%s -n 0.1 < %s" % (TOP, fifo))
        with open(fifo, "w") as writer:
            half = self.fix.lines.splitlines(True)
            writer.write("".join(half[:1000]))
            writer.flush()
            p.wait_screen(lambda s: "events 1000 " in s)
            p.keys("Space")
            p.wait_screen(lambda s: "paused" in s)
            writer.write("".join(half[1000:]))
            writer.flush()
            time.sleep(0.5)
            self.assertIn("events 1000 ", p.screen())
            p.keys("Space")
            p.wait_screen(lambda s: "events %d " % len(self.fix.events) in s)
            p.keys("q")
            self.assertEqual(p.status(), 0)


class Plain(unittest.TestCase):
    """Standard output into a pipe: a line per queue and interval."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quemon-top-")
        self.fix = Fixture(self.dir)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def parse_log(self, out):
        lines = out.splitlines()
        self.assertEqual(lines[0], "time queue packets pkts_max size drops drops/s drop_share"
                         " p50_delay p99_delay")
        log = []
        for line in lines[1:]:
            if not line[:1].isdigit():  # the summary
                break
            t, q, packets, pmax, size, drops, _, _, p50, p99 = line.split()
            log.append((float(t), int(q), int(packets), int(pmax), int(size), int(drops),
                        p50, p99))
        return log

    def test_delays_of_a_capture_are_the_true_ones_and_the_summarys(self):
        # A board that reports no odd remove: every packet stored and sent
        # in the capture is matched. The file is read within the first
        # interval, so its one line per queue holds all of them.
        fix = Fixture(self.dir, evgen=["--odd-removes", "none"], name="clean")
        truth = true_delays(fix.truth)
        summary = summary_delays(fix.summary)
        self.assertEqual(len(truth), 8)
        for args in ([], ["--clock-hz", "50e6"]):
            r = subprocess.run([TOP, "-n", "30"] + args + [fix.pcap], capture_output=True,
                               text=True, timeout=20)
            self.assertEqual(r.returncode, 0, r.stderr)
            log = self.parse_log(r.stdout)
            self.assertEqual(sorted(e[1] for e in log), sorted(truth), r.stdout[:2000])
            scale = 50e6 if args else 1
            for e in log:
                q = e[1]
                for i, (got, p) in enumerate(((e[6], 0.5), (e[7], 0.99))):
                    exact = nearest_rank(truth[q], p)
                    counts = float(got) * scale
                    what = "queue %d p%g %s: %s" % (q, p * 100, args, got)
                    self.assertLessEqual(abs(counts - exact), exact * DELAY_ERROR,
                                         "%s against %d" % (what, exact))
                    # The same histogram as quemon-slices' summary.
                    self.assertAlmostEqual(counts, summary[q][i], delta=1e-6 * counts, msg=what)

    def test_each_interval_shows_the_delays_of_its_removes(self):
        # Queue 0 in two parts with a pause between: every packet of the
        # first waits 100 clock counts, of the second 700, and the last
        # packet of the first part leaves in the second, after 900.
        # At 1 MHz: 0.0001, 0.0007 and 0.0009 s.
        lines, packets, t = [], 0, 1 << 24

        def event(typ, time):
            nonlocal packets
            packets += 1 if typ == "S" else -1
            lines.append("%s %d 0 5 %d %d\n" % (typ, time, packets, 10 * packets))

        for i in range(200):
            event("S", t + 1000 * i)
            event("R", t + 1000 * i + 100)
        event("S", t + 300000)
        first = "".join(lines)
        del lines[:]
        event("R", t + 300900)
        for i in range(400, 600):
            event("S", t + 1000 * i)
            event("R", t + 1000 * i + 700)
        second = "".join(lines)
        proc = subprocess.Popen([TOP, "-n", "0.1", "--clock-hz", "1e6"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        proc.stdin.write(first)
        proc.stdin.flush()
        time.sleep(0.5)
        proc.stdin.write(second)
        proc.stdin.close()
        out = proc.stdout.read()
        self.assertEqual(proc.wait(timeout=10), 0, proc.stderr.read())
        shown = [(p50, p99) for *_, p50, p99 in self.parse_log(out) if p50 != "-"]
        # However the parts fell into intervals, one of the first part's
        # never shares an interval with one of the second part's, and the
        # pause leaves intervals without a remove.
        self.assertIn(("0.0001", "0.0001"), shown, out)
        self.assertIn(("0.0007", "0.0007"), shown, out)
        self.assertEqual(set(shown), {("0.0001", "0.0001"), ("0.0007", "0.0007")}, out)
        self.assertLess(shown.index(("0.0001", "0.0001")), shown.index(("0.0007", "0.0007")))
        self.assertIn(" - -\n", out)

    def test_every_interval_logged_and_every_event_counted(self):
        # Lines fed in two parts with a pause between: at least two intervals.
        proc = subprocess.Popen([TOP, "-n", "0.1"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        parts = self.fix.lines.splitlines(True)
        proc.stdin.write("".join(parts[:len(parts) // 2]))
        proc.stdin.flush()
        time.sleep(0.4)
        proc.stdin.write("".join(parts[len(parts) // 2:]))
        proc.stdin.close()
        out = proc.stdout.read()
        self.assertEqual(proc.wait(timeout=10), 0, proc.stderr.read())
        log = self.parse_log(out)
        self.assertGreaterEqual(len({t for t, *_ in log}), 2, out[:2000])
        for q, want in self.fix.queues.items():
            mine = [e for e in log if e[1] == q]
            self.assertEqual(sum(e[5] for e in mine), want["drops"], "queue %d" % q)
            self.assertEqual(mine[-1][2], want["packets"])
            self.assertEqual(mine[-1][4], want["size"])
            self.assertEqual(max(e[3] for e in mine), want["max"])
        self.assertIn(self.fix.summary, out)

    def test_a_capture_in_many_stretches_counts_as_one_reading(self):
        # Stretches of a few frames, on four workers: every queue's values,
        # maxima and drops, the delays and the summary as one reading gives.
        env = dict(os.environ, QUEMON_TOP_STRETCH_BYTES="4000", QUEMON_TOP_JOBS="4")
        r = subprocess.run([TOP, "-n", "30", self.fix.pcap], env=env, capture_output=True,
                           text=True, timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        log = self.parse_log(r.stdout)
        self.assertEqual(sorted(e[1] for e in log), sorted(self.fix.queues), r.stdout[:2000])
        delays = summary_delays(self.fix.summary)
        for _, q, packets, pmax, size, drops, p50, p99 in log:
            want = self.fix.queues[q]
            self.assertEqual((packets, pmax, size, drops),
                             (want["packets"], want["max"], want["size"], want["drops"]),
                             "queue %d" % q)
            self.assertEqual((int(p50), int(p99)), delays[q], "queue %d" % q)
        self.assertIn(self.fix.summary, r.stdout)
        self.assertIn("Input: %d events from 300 frames (0 without events)"
                      % len(self.fix.events), r.stdout)

    def test_a_stream_fed_frame_by_frame_shows_each_frame_at_once(self):
        header, records = records_of(open(self.fix.pcap, "rb").read())
        proc = subprocess.Popen([TOP, "-n", "0.1"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        latest = {}  # queue: (packets, size) in its latest logged line

        def follow_log():
            for line in proc.stdout:
                f = line.split()
                if len(f) == 10 and f[1].isdigit():
                    latest[int(f[1])] = (int(f[2]), int(f[4]))

        logger = threading.Thread(target=follow_log, daemon=True)
        logger.start()

        def shown_after(frames):
            events, _ = decoded(self.dir, header + b"".join(records[:frames]))
            want = {q: (s["packets"], s["size"]) for q, s in per_queue(events).items()}
            end = time.monotonic() + 5
            while dict(latest) != want:
                if time.monotonic() > end:
                    self.fail("after %d frames the log shows %r, not %r" % (frames, latest, want))
                time.sleep(0.02)

        try:
            # The pipe stays open throughout: each frame must show while the
            # writer waits, not at the end of the input. The third frame
            # comes in two writes, cut inside its record.
            proc.stdin.write(header + records[0])
            proc.stdin.flush()
            shown_after(1)
            proc.stdin.write(records[1])
            proc.stdin.flush()
            shown_after(2)
            proc.stdin.write(records[2][:40])
            proc.stdin.flush()
            time.sleep(0.3)
            proc.stdin.write(records[2][40:])
            proc.stdin.flush()
            shown_after(3)
        finally:
            proc.stdin.close()
            status = proc.wait(timeout=10)
            logger.join(timeout=5)
        self.assertEqual(status, 0, proc.stderr.read())

    def test_follow_sees_frames_appended_after_the_start(self):
        with open(self.fix.pcap, "rb") as f:
            data = f.read()
        # The first half of the file, cut inside a frame.
        cut = len(data) // 2 + 7
        grown = os.path.join(self.dir, "grown.pcap")
        with open(grown, "wb") as f:
            f.write(data[:cut])
        proc = subprocess.Popen([TOP, "--follow", "-n", "0.1", grown], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        time.sleep(0.5)
        with open(grown, "ab") as f:
            f.write(data[cut:])
        time.sleep(0.5)
        self.assertIsNone(proc.poll(), "--follow ended at the end of the file")
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn(self.fix.summary, out)
        self.assertIn("Input: %d events from 300 frames (0 without events)"
                      % len(self.fix.events), out)


class BadInput(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quemon-top-")
        self.fix = Fixture(self.dir, frames=40)
        with open(self.fix.pcap, "rb") as f:
            self.capture = f.read()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_top(self, args, data=None, stdin=None):
        return subprocess.run([TOP] + args, input=data, stdin=stdin, capture_output=True,
                              timeout=10)

    def test_unreadable_input_one_line_status_1(self):
        cases = [
            (["--follow", os.path.join(self.dir, "absent.pcap")], None, b"No such file"),
            ([self.dir], None, b"Is a directory"),
            # A capture whose file header is cut: libpcap cannot start on it.
            ([], self.capture[:10], b"not a capture file libpcap can read"),
        ]
        for args, data, why in cases:
            r = self.run_top(args, data)
            self.assertEqual(r.returncode, 1, (args, r.stderr))
            self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
            self.assertIn(why, r.stderr)
            self.assertTrue(r.stderr.startswith(b"quemon-top: "), r.stderr)

    def test_a_bad_command_line_is_one_line_and_where_the_help_is(self):
        try_help = "Try 'quemon-top --help' for more information."
        cases = [
            (["--xyz"], "unrecognized option '--xyz'"),
            (["-x"], "invalid option -- 'x'"),
            (["-n"], "option requires an argument -- 'n'"),
            (["--interval"], "option '--interval' requires an argument"),
            (["--follow=yes", "f"], "option '--follow' doesn't allow an argument"),
            (["-n", "0"], "bad interval '0' (seconds, 0.05 to 3600)"),
            (["--follow"], "--follow needs a FILE to follow"),
        ]
        for args, message in cases:
            r = subprocess.run([TOP] + args, input=b"", capture_output=True, timeout=10)
            self.assertEqual(r.returncode, 2, (args, r.stderr))
            self.assertEqual(r.stderr.decode().splitlines(), ["quemon-top: " + message, try_help],
                             args)
            self.assertEqual(r.stdout, b"", args)

    def test_a_broken_stream_is_counted_and_the_rest_read(self):
        # The first frame's record header claims 200 MB; 1 MB of bytes follow,
        # which the writer must be able to send off (the view reads them on).
        header = self.capture[:24]
        broken = header + struct.pack("<IIII", 0, 0, 200000000, 200000000) + b"\0" * (1 << 20)
        cut = self.capture[:len(self.capture) - 100]  # the last frame cut short
        for data, events in ((broken, 0), (cut, None)):
            r = self.run_top([], data)
            self.assertEqual(r.returncode, 0, r.stderr)
            out = r.stdout.decode()
            self.assertIn("the capture stream broke: ", out)
            self.assertIn("queue  stores", out)
            if events is not None:
                self.assertIn("Input: %d events" % events, out)

    def test_a_stream_broken_after_whole_frames_keeps_those_frames(self):
        # The break comes in the same write as the frames before it: those
        # are counted, and summed up, as a reading up to the break does.
        header, records = records_of(self.capture)
        refused = struct.pack("<IIII", 0, 0, 300000, 300000)
        cases = [
            (10, refused + b"\0" * (1 << 20),
             "invalid packet capture length 300000, bigger than snaplen of %d"
             % struct.unpack_from("<I", header, 16)),
            (39, records[39][:-100], "truncated dump file; tried to read %d captured bytes, "
             "only got %d" % (len(records[39]) - 16, len(records[39]) - 116)),
            (5, records[5][:10], "truncated dump file; tried to read 16 header bytes, only got 10"),
        ]
        for frames, tail, why in cases:
            whole = header + b"".join(records[:frames])
            events, summary = decoded(self.dir, whole)
            r = self.run_top([], whole + tail)
            self.assertEqual(r.returncode, 0, (frames, r.stderr))
            out = r.stdout.decode()
            self.assertRegex(out, re.escape("Input: %d events from %d frames (0 without events); "
                                            "the capture stream broke: %s" % (len(events), frames,
                                                                             why)) + "[.;]")
            self.assertIn(summary, out)

    def test_lines_that_are_not_report_lines_are_counted(self):
        data = ("S 1 9 1 1 1\n" + "x" * (3 << 20) + "\n\x00\xff junk\nS 600000 2 1 1 2\n"
                "S 600001 2 1 2 4").encode("latin-1")
        r = self.run_top([], data)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        # "S 1 9 ..." names queue 9, the long line and the junk: three refused.
        self.assertIn("Input: 2 events from 5 lines (3 refused)", out)
        self.assertRegex(out, r"\n\s+2\s+2\s+0\s+0")

    def test_an_empty_input_ends_with_an_empty_summary(self):
        r = self.run_top([], b"")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"Input: 0 events from 0 lines (0 refused)", r.stdout)


if __name__ == "__main__":
    groups = {"Terminal": Terminal, "Plain": Plain, "BadInput": BadInput}
    suite = unittest.TestLoader().loadTestsFromTestCase(groups[sys.argv[1]]) \
        if len(sys.argv) > 1 else unittest.TestLoader().loadTestsFromModule(sys.modules[__name__])
    ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    sys.exit(0 if ok else 1)
