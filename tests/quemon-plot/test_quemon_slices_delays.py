#!/usr/bin/python3
"""quemon-slices' queueing delays against the truth: evgen knows when each
packet it models was stored and when it left (--delays-truth), and every
delay quemon-slices reports must be one of those, exactly, with every
packet it cannot match counted. Captures are evgen's, read directly and as
quemon's report lines; frames are taken out of them here, byte for byte.
Needs QM_BUILD_DIR (set by ctest)."""

import csv
import fractions
import io
import math
import os
import resource
import shutil
import struct
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("QM_BUILD_DIR", "")
BIN = os.path.join(BUILD, "bin")
SLICES = os.path.join(BIN, "quemon-slices")
EVGEN = os.path.join(BIN, "evgen")
QUEMON = os.path.join(BIN, "quemon")

HZ = 125e6  # evgen's board clock
MISMATCH_WARNING = "did not work first in, first out"


# --- Captures, read and rewritten here ---------------------------------------

def pcap_frames(path):
    """(global header, [(record header, frame bytes)]) of a pcap file."""
    with open(path, "rb") as f:
        data = f.read()
    head, at, frames = data[:24], 24, []
    while at < len(data):
        caplen = struct.unpack_from("<I", data, at + 8)[0]
        frames.append((data[at:at + 16], data[at + 16:at + 16 + caplen]))
        at += 16 + caplen
    return head, frames


def write_pcap(path, head, frames):
    with open(path, "wb") as f:
        f.write(head)
        for record, frame in frames:
            f.write(record + frame)


def snapshot(frame):
    """The eight (size, packets) counters at the head of an event frame."""
    return [struct.unpack_from(">II", frame, 48 + 8 * q) for q in range(8)]


# --- What the programs write ---------------------------------------------------

def read_csv(text):
    return list(csv.DictReader(io.StringIO(text)))


def truth_key(row):
    return (int(row["queue"]), int(row["store_time"]), int(row["remove_time"]),
            int(row["delay"]), int(row["length"]))


def nearest_rank(values, q):
    """The k-th smallest value, k = ceil(q * n) (at least 1)."""
    k = max(1, math.ceil(fractions.Fraction(q).limit_denominator(10 ** 9) * len(values)))
    return sorted(values)[k - 1]


class Workspace(unittest.TestCase):
    def setUp(self):
        for program in (SLICES, EVGEN, QUEMON):
            if not os.path.exists(program):
                self.fail("%s not built (QM_BUILD_DIR=%r)" % (program, BUILD))
        self.dir = tempfile.mkdtemp(prefix="quemon-delays-test.%d." % os.getpid())
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def capture(self, name, *evgen_args):
        """An evgen capture, its truth rows, and quemon's lines for it."""
        cap, truth = self.path(name + ".pcap"), self.path(name + "-truth.csv")
        subprocess.run([EVGEN, "-w", cap, "--delays-truth", truth] + list(evgen_args),
                       check=True, capture_output=True)
        with open(truth) as f:
            rows = read_csv(f.read())
        lines = self.path(name + ".txt")
        with open(lines, "wb") as f:
            f.write(subprocess.run([QUEMON, "-o", cap], check=True, capture_output=True).stdout)
        return cap, rows, lines

    def delays(self, source, extra=(), env=None):
        """(delay rows, summary rows by queue, stderr) of quemon-slices on source."""
        out, summary = self.path("delays.csv"), self.path("summary.csv")
        r = subprocess.run([SLICES, "--delays", out, "--summary-csv", summary] + list(extra)
                           + [source], capture_output=True, text=True, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out) as f:
            rows = read_csv(f.read())
        with open(summary) as f:
            by_queue = {int(row["queue"]): row for row in read_csv(f.read())}
        return rows, by_queue, r.stderr

    def assert_removes_accounted(self, summary):
        """Every remove is exactly one of the counted kinds."""
        for q, row in summary.items():
            parts = sum(int(row[k]) for k in ("matched", "stored_before", "after_loss",
                                              "empty_removes", "untracked"))
            self.assertEqual(parts, int(row["removes"]), "queue %d: %r" % (q, row))


class AgainstTheTruth(Workspace):
    """Each delay equals the model's; what cannot be matched is counted."""

    def test_a_clean_capture_is_exact_on_both_roads(self):
        cap, truth, lines = self.capture("clean", "-n", "300", "-s", "600", "--seed", "11",
                                         "--odd-removes", "none")
        # Packets stored among the leading events (before the first timestamp
        # record) have only 19 time bits there: not timed, never matched.
        want = [truth_key(r) for r in truth if r["timed"] == "1"]
        self.assertGreater(len(want), 10000)
        self.assertLess(len(want), len(truth))
        # The run crosses boundaries of 10^8 clock counts, and packets wait
        # across them.
        self.assertTrue(any(k[1] // 10 ** 8 != k[2] // 10 ** 8 for k in want))
        last_packets = {}
        with open(lines) as f:
            for line in f:
                fields = line.split()
                if len(fields) == 6 and fields[0] in "SRD":
                    last_packets[int(fields[2])] = int(fields[4])
        for source in (cap, lines):
            with self.subTest(source=os.path.basename(source)):
                rows, summary, stderr = self.delays(source)
                self.assertEqual([truth_key(r) for r in rows], want)
                self.assertEqual(stderr, "")
                self.assert_removes_accounted(summary)
                for q, row in summary.items():
                    mine = [k[3] for k in want if k[0] == q]
                    self.assertEqual(int(row["matched"]), len(mine))
                    self.assertEqual(row["after_loss"], "0")
                    self.assertEqual(row["empty_removes"], "0")
                    self.assertEqual(row["length_mismatches"], "0")
                    self.assertEqual(int(row["still_queued"]), last_packets[q])
                    self.assertEqual(int(row["delay_max"]), max(mine))
                    mean = fractions.Fraction(sum(mine), len(mine))
                    self.assertEqual(fractions.Fraction(row["delay_mean"]),
                                     fractions.Fraction(round(mean * 10 ** 6), 10 ** 6))
                    for column, quantile in (("delay_p50", 0.5), ("delay_p90", 0.9),
                                             ("delay_p99", 0.99), ("delay_p99_9", 0.999)):
                        exact = nearest_rank(mine, quantile)
                        self.assertLessEqual(abs(int(row[column]) - exact), exact * 0.0005 + 0.5,
                                             (q, column))

    def test_frames_taken_out_lose_only_what_they_held(self):
        # A record before every event: no frame's times depend on a lost one.
        cap, truth, _ = self.capture("lossy", "-n", "200", "-s", "400", "--seed", "4",
                                     "--odd-removes", "none", "--stamp-every", "1")
        head, frames = pcap_frames(cap)
        touched = {(int(r["queue"]), int(r[end])) for r in truth
                   for end in ("store_frame", "remove_frame")}

        def changed(q, run):
            """Whether a run of lost frames changed queue q's counters: the
            frame after it starts from other counters than the run's first."""
            return snapshot(frames[run[0]][1])[q] != snapshot(frames[run[-1] + 1][1])[q]

        def visible(run):
            # Events on a queue that cancel out in both counters cannot be
            # seen by anyone: such runs are kept out of the fixture.
            return all(changed(q, run) or not any((q, k) in touched for k in run)
                       for q in range(8))

        # Two frames in a row, and single frames, where the loss shows.
        runs = [run for run in ([40, 41], [60], [97], [130], [150], [171])
                if visible(run)][:4]
        self.assertGreaterEqual(len(runs), 3)
        lost = [k for run in runs for k in run]
        write_pcap(self.path("cut.pcap"), head,
                   [f for i, f in enumerate(frames) if i not in lost])

        # A queue whose counters a lost run changed restarts at the next
        # frame: the packets it held then are not matched. One whose counters
        # the run left alone loses nothing, but the packets stored or sent in
        # the lost frames themselves.
        def spans(r, run):
            return int(r["store_frame"]) < run[0] and int(r["remove_frame"]) > run[-1]

        def survives(r):
            q = int(r["queue"])
            if int(r["store_frame"]) in lost or int(r["remove_frame"]) in lost:
                return False
            return not any(spans(r, run) and changed(q, run) for run in runs)

        want = [truth_key(r) for r in truth if r["timed"] == "1" and survives(r)]
        spanning_kept = [r for r in truth if r["timed"] == "1" and survives(r)
                         and any(spans(r, run) for run in runs)]
        self.assertGreater(len(spanning_kept), 0)  # the unchanged queues' case is shown
        rows, summary, stderr = self.delays(self.path("cut.pcap"))
        got = [truth_key(r) for r in rows]
        # The frame after a lost run takes the times of its events before its
        # first timestamp record from records that may have been lost: those
        # events are matched with nothing, and their queues start over.
        # Every other packet is exact.
        after = [run[-1] + 1 for run in runs]
        sure = set(truth_key(r) for r in truth if r["timed"] == "1" and survives(r)
                   and not any(int(r["store_frame"]) <= k <= int(r["remove_frame"])
                               for k in after))
        self.assertEqual(got, [k for k in want if k in set(got)])  # a subset, in order
        self.assertTrue(sure <= set(got), sorted(sure - set(got))[:5])
        self.assert_removes_accounted(summary)
        self.assertGreater(sum(int(r["after_loss"]) for r in summary.values()), 0)
        self.assertGreater(sum(int(r["restarts"]) for r in summary.values()), 0)
        self.assertEqual(stderr, "")

    def test_odd_removes_never_make_a_wrong_delay(self):
        cases = [
            # (odd removes, the count they must show)
            ("empty", "empty_removes"),  # on an empty queue: matched with nothing
            ("long", "after_loss"),      # more than the queue holds: a restart
            ("all", "after_loss"),
        ]
        for kind, count in cases:
            with self.subTest(odd_removes=kind):
                cap, truth, lines = self.capture("odd-" + kind, "-n", "200", "-s", "600",
                                                 "--seed", "5", "--odd-removes", kind)
                truth_keys = set(truth_key(r) for r in truth)
                timed = [truth_key(r) for r in truth if r["timed"] == "1"]
                results = []
                for source in (cap, lines):
                    rows, summary, stderr = self.delays(source)
                    keys = [truth_key(r) for r in rows]
                    self.assertTrue(set(keys) <= truth_keys, source)
                    self.assertGreater(sum(int(r[count]) for r in summary.values()), 0)
                    self.assert_removes_accounted(summary)
                    self.assertNotIn(MISMATCH_WARNING, stderr)
                    results.append(keys)
                    if kind == "empty":  # nothing else is lost
                        self.assertEqual(keys, timed)
                # The lines see what the capture sees, here.
                self.assertEqual(results[0], results[1])

    def test_a_queue_that_is_not_first_in_first_out_is_reported(self):
        cap, truth, _ = self.capture("lifo", "-n", "200", "-s", "600", "--seed", "8",
                                     "--odd-removes", "none", "--lifo-queue", "3")
        rows, summary, stderr = self.delays(cap)
        self.assertGreater(int(summary[3]["length_mismatches"]), 0)
        for q in range(8):
            if q != 3:
                self.assertEqual(summary[q]["length_mismatches"], "0")
        self.assertEqual(stderr.count(MISMATCH_WARNING), 1, stderr)
        # The other queues stay exact.
        self.assertEqual([truth_key(r) for r in rows if r["queue"] != "3"],
                         [truth_key(r) for r in truth if r["timed"] == "1" and r["queue"] != "3"])
        text = subprocess.run([SLICES, "--summary-text", "-", cap], capture_output=True,
                              text=True).stdout
        self.assertIn("are not to be trusted", text)

    def test_queues_full_at_the_start_and_packets_left_at_the_end(self):
        backlog = 700
        cap, truth, lines = self.capture("backlog", "-n", "400", "-s", "600", "--seed", "9",
                                         "--odd-removes", "none", "--backlog", str(backlog))
        first = snapshot(pcap_frames(cap)[1][0][1])
        rows, summary, _ = self.delays(cap)
        self.assertEqual([truth_key(r) for r in rows],
                         [truth_key(r) for r in truth if r["timed"] == "1"])
        for q, row in summary.items():
            # The packets queued at the first frame are stored before the
            # capture; the board never sends its backlog, so they stay.
            self.assertGreaterEqual(int(row["stored_before"]), min(first[q][1] - backlog,
                                                                   int(row["removes"])))
            self.assertGreaterEqual(int(row["still_queued"]), backlog)
        self.assertGreater(sum(int(r["matched"]) for r in summary.values()), 0)

    def test_a_million_queued_packets_stay_within_bounded_memory(self):
        cap = self.path("million.pcap")
        subprocess.run([EVGEN, "-w", cap, "-n", "300", "--backlog", "1000000"], check=True,
                       capture_output=True)
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        r = subprocess.run([SLICES, "--summary-csv", "-", "--delays", self.path("d.csv"),
                            "--table", self.path("t.csv"), cap], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        # evgen's own peak comes first: only a larger one is quemon-slices'.
        self.assertLess(max(peak_kib, before), 256 * 1024)
        summary = {int(row["queue"]): row for row in read_csv(r.stdout)}
        for row in summary.values():
            self.assertGreaterEqual(int(row["still_queued"]), 1000000)


class BadInput(Workspace):
    """Counters that make no sense restart the matching; no delay is wrong."""

    def test_time_stepping_back_and_jumping_snapshots(self):
        _, truth, lines = self.capture("twice", "-n", "60", "-s", "600", "--seed", "2",
                                       "--odd-removes", "none")
        with open(lines) as f:
            body = [l for l in f if l[:1] in "SRD"]
        twice = self.path("twice.txt")
        with open(twice, "w") as f:
            f.writelines(body + body)  # a second run whose time starts over
        rows, summary, _ = self.delays(twice)
        truth_keys = set(truth_key(r) for r in truth)
        self.assertTrue(all(truth_key(r) in truth_keys for r in rows))
        self.assertTrue(all(int(r["delay"]) >= 0 for r in rows))
        self.assertGreater(len(rows), len([r for r in truth if r["timed"] == "1"]))
        self.assert_removes_accounted(summary)
        self.assertGreater(sum(int(r["restarts"]) for r in summary.values()), 0)
        # Counters that jump between lines: removes of more than is queued.
        jumped = self.path("jumped.txt")
        with open(jumped, "w") as f:
            f.write("S 1000000 0 10 1 20\nS 1000100 0 12 2 44\nR 1000200 0 10 5 34\n"
                    "R 1000300 0 12 4 10\nR 1000400 0 200 3 0\nR 1000500 0 7 2 0\n"
                    "S 1000600 0 9 3 18\nR 1000700 0 9 2 0\n")
        rows, summary, _ = self.delays(jumped)
        self.assertEqual(rows, [])  # nothing here can be paired for certain
        self.assertEqual(summary[0]["matched"], "0")
        self.assert_removes_accounted(summary)
        self.assertGreater(int(summary[0]["restarts"]), 0)


class Seconds(Workspace):
    """A clock rate, given or from the environment, puts delays in seconds."""

    def test_rate_from_the_option_or_the_environment(self):
        cap, truth, _ = self.capture("sec", "-n", "60", "-s", "600", "--seed", "3")
        plain, _, _ = self.delays(cap)
        given = self.delays(cap, ["--clock-hz", "125e6"])
        env = dict(os.environ, QUEMON_CLOCK_HZ="125e6")
        from_env = self.delays(cap, env=env)
        self.assertEqual(given[:2], from_env[:2])
        rows, summary, _ = given
        self.assertEqual([truth_key(r) for r in rows], [truth_key(r) for r in plain])
        for r in rows:
            self.assertAlmostEqual(float(r["delay_seconds"]), int(r["delay"]) / HZ, delta=1e-9)
        for q, row in summary.items():
            self.assertIn("delay_p99_seconds", row)
            self.assertNotIn("delay_p99", row)
        # The option wins over the environment, and each output says which.
        for extra, environ, note in ((["--clock-hz", "1e9"], env,
                                      "1000000000 Hz (from --clock-hz)"),
                                     ([], env, "125000000 Hz (from QUEMON_CLOCK_HZ)"),
                                     ([], None, "Clock rate: none")):
            text = subprocess.run([SLICES, "--summary-text", "-"] + extra + [cap], capture_output=True,
                                  text=True, env=environ).stdout
            self.assertIn(note, text.splitlines()[0])
        bad = subprocess.run([SLICES, "--summary-text", "-", cap], capture_output=True, text=True,
                             env=dict(os.environ, QUEMON_CLOCK_HZ="fast"))
        self.assertEqual(bad.returncode, 2)
        self.assertIn("QUEMON_CLOCK_HZ 'fast'", bad.stderr)

    def test_window_in_seconds_after_the_first_timestamped_event(self):
        cap, truth, _ = self.capture("win", "-n", "200", "-s", "600", "--seed", "6")
        timed = [r for r in truth if r["timed"] == "1"]
        # The first timestamped event: the earliest full time of the run.
        rows_all, _, _ = self.delays(cap, ["--csv", self.path("events.csv")])
        with open(self.path("events.csv")) as f:
            events = read_csv(f.read())
        base = int(events[0]["time"])
        lo, hi = 0.5, 1.25  # seconds after it
        rows, _, _ = self.delays(cap, ["--clock-hz", "125e6", "--from", "%gs" % lo,
                                       "--to", "%gs" % hi])
        absolute, _, _ = self.delays(cap, ["--from", str(base + round(lo * HZ)),
                                           "--to", str(base + round(hi * HZ))])
        self.assertEqual([truth_key(r) for r in rows], [truth_key(r) for r in absolute])
        self.assertGreater(len(rows), 0)
        self.assertLess(len(rows), len(rows_all))
        for r in rows:
            self.assertGreaterEqual(int(r["remove_time"]), base + round(lo * HZ))
            self.assertLessEqual(int(r["remove_time"]), base + round(hi * HZ))
        self.assertTrue(all(truth_key(r) in set(map(truth_key, timed)) for r in rows))
        r = subprocess.run([SLICES, "--from", "5s", cap], capture_output=True, text=True,
                           env={k: v for k, v in os.environ.items() if k != "QUEMON_CLOCK_HZ"})
        self.assertEqual(r.returncode, 2)
        self.assertIn("needs a clock rate", r.stderr)


class Distribution(Workspace):
    """--delay-cdf and the slice table's delay columns follow the delays."""

    def test_cdf_and_slice_columns(self):
        cap, truth, _ = self.capture("cdf", "-n", "300", "-s", "600", "--seed", "12",
                                     "--odd-removes", "none")
        delays, table, cdf = self.path("d.csv"), self.path("t.csv"), self.path("c.csv")
        r = subprocess.run([SLICES, "--delays", delays, "--table", table, "--delay-cdf", cdf,
                            "-n", "64", cap], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(delays) as f:
            rows = read_csv(f.read())
        with open(cdf) as f:
            points = read_csv(f.read())
        for queue in [str(q) for q in range(8)] + ["all"]:
            with self.subTest(queue=queue):
                mine = sorted(int(r["delay"]) for r in rows if queue in ("all", r["queue"]))
                pts = [(int(p["delay"]), float(p["fraction"])) for p in points
                       if p["queue"] == queue]
                self.assertLessEqual(len(pts), 512)
                self.assertEqual(pts[-1], (mine[-1], 1.0))
                self.assertEqual(pts, sorted(pts))
                for delay, fraction in pts:
                    # The share at or below a point's delay, within the
                    # histogram's error of that delay.
                    below = sum(1 for d in mine if d <= delay * 1.0005 + 0.5)
                    above = sum(1 for d in mine if d < delay * 0.9995 - 0.5)
                    self.assertLessEqual(above / len(mine), fraction + 1e-9)
                    self.assertGreaterEqual(below / len(mine), fraction - 1e-9)
        with open(table) as f:
            slices = read_csv(f.read())
        for s in slices:
            start, width = int(s["start"]), int(s["width"])
            mine = sorted(int(r["delay"]) for r in rows if r["queue"] == s["queue"]
                          and start <= int(r["remove_time"]) < start + width)
            if not mine:
                self.assertEqual((s["delay_p50"], s["delay_p99"], s["delay_max"]), ("", "", ""))
                continue
            self.assertEqual(int(s["delay_max"]), mine[-1])
            for column, q in (("delay_p50", 0.5), ("delay_p99", 0.99)):
                exact = nearest_rank(mine, q)
                # 16 buckets an octave in a slice: within 2^-5.
                self.assertLessEqual(abs(int(s[column]) - exact), exact / 32 + 0.5)


class QuemonFailures(Workspace):
    """quemon's own failure on standard output, piped in, is told as such."""

    def test_failure_text_of_quemon(self):
        unreadable = self.path("missing.pcap")
        cases = [
            (["-o", unreadable], "quemon failed: couldn't open offline file for processing. "
                                 "Error: %s" % unreadable),
            (["-x"], "quemon failed: Usage: ./quemon <options>  filename.bin"),
            (["-e", "12"], "quemon failed: Bad value for ethertype - expected number of format "
                           "0xHHHH"),
            (["-r", "soon"], "quemon failed: Bad value for running time - expected a decimal "
                             "number"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                q = subprocess.run([QUEMON] + args, capture_output=True)
                self.assertNotEqual(q.returncode, 0)
                r = subprocess.run([SLICES, "--summary-text", "-"], input=q.stdout,
                                   capture_output=True)
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stderr.decode())
                self.assertNotIn("not a report line", r.stderr.decode())


if __name__ == "__main__":
    unittest.main(argv=[__file__] + __import__("sys").argv[1:], verbosity=2)
