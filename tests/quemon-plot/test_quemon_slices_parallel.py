#!/usr/bin/python3
"""quemon-slices on many threads writes exactly what it writes on one.

A capture file is cut into stretches of whole frames and each stretch is
analysed on a thread of its own, then the pieces are merged. Whatever a
stretch cannot know from its own frames (a loss right at its start, a time
that steps back across the cut, a leading run before the first timestamp
record) must come out as the one-thread reading gives it. So every capture
here, and every edit of one, is read with -j 1 and again with several
threads at stretch sizes small enough to cut a few hundred frames into many
stretches; the tables, summaries and delay distribution must be the same
bytes, with the same exit status and the same standard error.
Needs QM_BUILD_DIR (set by ctest)."""

import concurrent.futures
import os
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

EARLY_WINDOW = 1 << 19
STRETCH_VARIABLE = "QUEMON_SLICES_STRETCH_BYTES"

# The reference reading, then the parallel readings it is held against:
# (threads, bytes per stretch). 2000 bytes is about one full-sized frame
# or a few small ones per stretch, 7000 a handful, 65536 a few dozen.
REFERENCE = (1, None)
PARALLEL = [(8, 2000), (8, 7000), (8, 65536), (3, 2000), (3, 7000)]

# What each run asks for, by output: file name in the run's directory.
OUTPUTS = [("--table", "table.csv"), ("--summary-text", "summary.txt"),
           ("--summary-csv", "summary.csv"), ("--delay-cdf", "cdf.csv")]

# A run of these captures takes well under a second; one still going after
# this long has hung.
RUN_SECONDS = 30

# Runs at the same time: each parallel run has threads of its own.
CONCURRENT_RUNS = max(2, min(8, (os.cpu_count() or 2) // 2))


# --- Captures, read and rewritten here ---------------------------------------

ETHERNET, LINUX_SLL, LINUX_SLL2 = 1, 113, 276


def read_pcap(path):
    """(snapshot length, [[seconds, microseconds, wire length, frame bytes]])
    of a little-endian microsecond pcap file with Ethernet frames (evgen's)."""
    with open(path, "rb") as f:
        data = f.read()
    magic, _, _, _, _, snaplen, link = struct.unpack_from("<IHHiIII", data, 0)
    assert magic == 0xA1B2C3D4 and link == ETHERNET, path
    records, at = [], 24
    while at < len(data):
        sec, usec, caplen, wire = struct.unpack_from("<IIII", data, at)
        records.append([sec, usec, wire, data[at + 16:at + 16 + caplen]])
        at += 16 + caplen
    return snaplen, records


def pcap_bytes(records, snaplen=262144, link=ETHERNET, nanoseconds=False, big_endian=False):
    """A classic pcap file of the records, in either byte order and either
    time resolution."""
    order = ">" if big_endian else "<"
    magic = 0xA1B23C4D if nanoseconds else 0xA1B2C3D4
    longest = max((len(r[3]) for r in records), default=0)
    out = [struct.pack(order + "IHHiIII", magic, 2, 4, 0, 0, max(snaplen, longest), link)]
    for sec, usec, wire, frame in records:
        frac = usec * 1000 if nanoseconds else usec
        out.append(struct.pack(order + "IIII", sec, frac, len(frame), wire) + frame)
    return b"".join(out)


def without_frames(records, lost):
    return [r for i, r in enumerate(records) if i not in lost]


def swapped(records, pairs):
    out = list(records)
    for a, b in pairs:
        out[a], out[b] = out[b], out[a]
    return out


def is_event_frame(frame):
    return len(frame) >= 14 and frame[12:14] == b"\x99\x99"


def event_words(frame, wire):
    """The frame's event area as 32-bit words, and the odd bytes behind it."""
    end = min(len(frame), wire)
    n = max(0, (end - 112) // 4)
    return list(struct.unpack_from(">%dI" % n, frame, 112)), frame[112 + 4 * n:]


def has_stamp(record):
    _, _, wire, frame = record
    if not is_event_frame(frame):
        return False
    words, _ = event_words(frame, wire)
    return any(w >> 30 == 0 for w in words)


def without_stamps(record):
    """The record with every timestamp record (two words, type 00) taken
    out of its event area: its events keep only their own 19 time bits."""
    sec, usec, wire, frame = record
    if not is_event_frame(frame) or len(frame) != wire:
        return record
    words, tail = event_words(frame, wire)
    kept, i = [], 0
    while i < len(words):
        if words[i] >> 30 == 0:
            i += 2
            continue
        kept.append(words[i])
        i += 1
    body = frame[:112] + struct.pack(">%dI" % len(kept), *kept) + tail
    return [sec, usec, len(body), body]


def cooked(records, version):
    """The Ethernet frames behind a Linux cooked header instead: v1 keeps
    the protocol at bytes 14..15 of a 16-byte header, v2 at 0..1 of 20."""
    out = []
    for sec, usec, wire, frame in records:
        proto, rest = frame[12:14], frame[14:]
        if version == 1:
            head = struct.pack(">HHH", 0, 1, 6) + frame[6:12] + b"\0\0" + proto
        else:
            head = proto + b"\0\0" + struct.pack(">IHBB", 2, 1, 0, 6) + frame[6:12] + b"\0\0"
        out.append([sec, usec, wire - 14 + len(head), head + rest])
    return out


# --- Running quemon-slices -----------------------------------------------------

def clean_environment():
    env = dict(os.environ)
    for name in ("QUEMON_CLOCK_HZ", STRETCH_VARIABLE):
        env.pop(name, None)
    return env


def run_slices(source, options, outputs, jobs, stretch, out_dir, stdin_bytes=None):
    """One run asking for `outputs` ((flag, file name) pairs): (exit status,
    standard error, standard output, {file: bytes or None}, names left in
    out_dir). With stdin_bytes the capture comes through a pipe on standard
    input. A run that hangs is killed and told by its status."""
    os.mkdir(out_dir)
    env = clean_environment()
    if stretch is not None:
        env[STRETCH_VARIABLE] = str(stretch)
    args = [SLICES, "-j", str(jobs)] + list(options)
    for flag, name in outputs:
        args += [flag, os.path.join(out_dir, name)]
    args += [] if stdin_bytes is not None else [source]
    try:
        r = subprocess.run(args, input=stdin_bytes, capture_output=True, env=env,
                           timeout=RUN_SECONDS)
    except subprocess.TimeoutExpired:
        return ("still running after %d s" % RUN_SECONDS, b"", b"",
                {name: None for _, name in outputs}, [])
    files = {}
    for _, name in outputs:
        path = os.path.join(out_dir, name)
        files[name] = read_bytes(path) if os.path.exists(path) else None
    return r.returncode, r.stderr, r.stdout, files, sorted(os.listdir(out_dir))


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def first_difference(want, got):
    """Where two outputs part: the first differing line of each."""
    if want is None or got is None:
        return "one run wrote it, the other did not (%s / %s)" % (
            "missing" if want is None else "written", "missing" if got is None else "written")
    a, b = want.split(b"\n"), got.split(b"\n")
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return "line %d: one thread %r, parallel %r" % (i + 1, x[:160], y[:160])
    return "one has %d lines, the other %d" % (len(a), len(b))


def differences(want, got):
    """Every way two runs differ, each told by what differs."""
    found = []
    for label, index in (("exit status", 0), ("stderr", 1), ("stdout", 2)):
        if want[index] != got[index]:
            if label == "exit status":
                found.append("exit status %r / %r" % (want[0], got[0]))
            else:
                found.append("%s: %s" % (label, first_difference(want[index], got[index])))
    for name in want[3]:
        if want[3][name] != got[3].get(name):
            found.append("%s: %s" % (name, first_difference(want[3][name], got[3].get(name))))
    return found


def event_times(cap):
    """The event times quemon prints for a capture, in order."""
    out = subprocess.run([QUEMON, "-o", cap], check=True, capture_output=True, text=True).stdout
    return [int(line.split()[1]) for line in out.splitlines() if line[:2] in ("S ", "R ", "D ")]


def summary_column(summary_csv, column):
    lines = summary_csv.decode("ascii").splitlines()
    head = lines[0].split(",")
    return [row.split(",")[head.index(column)] for row in lines[1:]]


class Workspace(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        for program in (SLICES, EVGEN, QUEMON):
            if not os.path.exists(program):
                self.fail("%s not built (QM_BUILD_DIR=%r)" % (program, BUILD))
        help_text = subprocess.run([SLICES, "--help"], capture_output=True, text=True).stdout
        if "--jobs" not in help_text:
            self.fail("%s has no --jobs option" % SLICES)
        self.dir = tempfile.mkdtemp(prefix="quemon-parallel-test.%d." % os.getpid())
        self.addCleanup(shutil.rmtree, self.dir)
        self.runs = 0

    def path(self, name):
        return os.path.join(self.dir, name)

    def evgen(self, name, *args):
        cap = self.path(name + ".pcap")
        subprocess.run([EVGEN, "-w", cap] + list(args), check=True, capture_output=True)
        return cap

    def write(self, name, data):
        cap = self.path(name + ".pcap")
        with open(cap, "wb") as f:
            f.write(data)
        return cap

    def run_dir(self):
        self.runs += 1
        return self.path("run-%d" % self.runs)

    def run_all(self, jobs_list):
        """Runs every (key, source, options, outputs, jobs, stretch, stdin)
        at a few at a time: {key: result}."""
        with concurrent.futures.ThreadPoolExecutor(CONCURRENT_RUNS) as pool:
            futures = {key: pool.submit(run_slices, source, options, outputs, jobs, stretch,
                                        self.run_dir(), stdin)
                       for key, source, options, outputs, jobs, stretch, stdin in jobs_list}
            return {key: f.result() for key, f in futures.items()}


class SameBytes(Workspace):
    """Every capture, every selection: the parallel runs equal -j 1."""

    def captures(self):
        """(name, capture path) of every case, and what each is meant to show."""
        cases = []

        def add(name, path):
            cases.append((name, path))
            return path

        add("evgen default", self.evgen("default", "-n", "120"))
        add("backlog 2000", self.evgen("backlog", "-n", "100", "--backlog", "2000"))
        add("all drops", self.evgen("drops", "-n", "80", "--all-drops"))
        add("a record before every event", self.evgen("stamps", "-n", "100", "-s", "800",
                                                      "--stamp-every", "1"))
        add("no records at all", self.evgen("nostamps", "-n", "100", "-s", "600", "--no-stamps"))
        add("foreign frames between", self.evgen("foreign", "-n", "200", "-s", "600",
                                                 "--foreign", "3"))
        add("frames cut to 300 bytes", self.evgen("snap", "-n", "150", "--snaplen", "300"))
        add("removes on empty queues", self.evgen("empty", "-n", "100", "-s", "900",
                                                  "--odd-removes", "empty"))
        add("queue 2 last in, first out", self.evgen("lifo", "-n", "100", "-s", "900",
                                                     "--lifo-queue", "2"))
        add("small frames", self.evgen("small", "-n", "1500", "-s", "200", "--seed", "5"))

        base = self.evgen("base", "-n", "300", "-s", "600", "--seed", "9")
        snaplen, records = read_pcap(base)
        every_seventh = {i for i in range(len(records)) if i % 7 == 6}
        add("every 7th frame lost", self.write("seventh", pcap_bytes(
            without_frames(records, every_seventh), snaplen)))
        add("50 frames in a row lost", self.write("run50", pcap_bytes(
            without_frames(records, set(range(100, 150))), snaplen)))
        add("frames swapped", self.write("swapped", pcap_bytes(
            swapped(records, [(20, 21), (90, 140)]), snaplen)))

        # Another run before this one, whose clock is far ahead of this
        # one's: at the join the time steps back.
        _, earlier = read_pcap(self.evgen("earlier", "-n", "80", "-s", "600", "--seed", "3"))
        self.stepping_back = add("two runs in one file", self.write(
            "concat", pcap_bytes(earlier + records, snaplen)))

        # No record in the first 60 frames: the leading run is many stretches long.
        stripped = [without_stamps(r) if i < 60 else r for i, r in enumerate(records)]
        self.first_stamp_at = 24 + sum(16 + len(r[3]) for r in
                                       stripped[:next(i for i, r in enumerate(stripped)
                                                      if has_stamp(r))])
        self.late_stamps = add("first frames without records",
                               self.write("late", pcap_bytes(stripped, snaplen)))

        lossy = without_frames(records, every_seventh)
        add("Linux cooked v1", self.write("sll", pcap_bytes(cooked(lossy, 1), snaplen, LINUX_SLL)))
        add("Linux cooked v2", self.write("sll2", pcap_bytes(cooked(lossy, 2), snaplen,
                                                             LINUX_SLL2)))
        add("nanosecond pcap", self.write("nano", pcap_bytes(lossy, snaplen, nanoseconds=True)))
        add("big-endian pcap", self.write("big", pcap_bytes(lossy, snaplen, big_endian=True)))
        # Big enough to be cut into several stretches even where a stretch
        # is never shorter than one large read of the file.
        _, long_run = read_pcap(self.evgen("long", "-n", "2500", "-s", "600", "--seed", "13"))
        long_run = swapped(without_frames(long_run, {i for i in range(len(long_run)) if i % 7 == 3}),
                           [(400, 401), (900, 1300), (1800, 1801)])
        add("a longer run, frames lost and swapped", self.write("long-cut", pcap_bytes(long_run,
                                                                                      snaplen)))
        return cases

    def pcapng(self, source):
        """The capture as pcapng, or None when no converter is installed."""
        editcap = shutil.which("editcap")
        if editcap is None:
            return None
        out = self.path("ng.pcapng")
        subprocess.run([editcap, "-F", "pcapng", source, out], check=True, capture_output=True)
        with open(out, "rb") as f:
            assert f.read(4) == b"\x0a\x0d\x0d\x0a"
        return out

    def selections(self, cap):
        """The option sets each capture is read with: (name, options, outputs)."""
        times = sorted(event_times(cap))
        lo, hi = times[len(times) // 3], times[2 * len(times) // 3]
        return [
            ("everything", [], OUTPUTS),
            ("seconds", ["--clock-hz", "125e6"], OUTPUTS),
            ("two queues, 64 slices", ["-q", "0,3", "-n", "64"], OUTPUTS),
            ("window in counts", ["--from", str(lo), "--to", str(hi)], OUTPUTS),
            # Without the slice table no slice keeps its delays.
            ("window in counts, summary alone", ["--from", str(lo), "--to", str(hi)],
             [("--summary-csv", "summary.csv")]),
            ("window in seconds", ["--clock-hz", "125e6", "--from", "0.001s"], OUTPUTS),
            ("early kept", ["--keep-early"], OUTPUTS),
            ("table on stdout", ["--keep-early", "-n", "64", "--clock-hz", "125e6",
                                 "--from", "0.001s", "--to", str(hi)], []),
        ]

    def test_parallel_runs_write_the_one_thread_bytes(self):
        cases = self.captures()
        ng = self.pcapng(self.path("seventh.pcap"))
        if ng is not None:
            cases.append(("pcapng", ng))
        plan, meant = [], {}
        selections = {name: self.selections(cap) for name, cap in cases}
        for name, cap in cases:
            for sel_name, options, files in selections[name]:
                for jobs, stretch in [REFERENCE] + PARALLEL:
                    plan.append(((name, sel_name, jobs, stretch), cap, options, files, jobs,
                                 stretch, None))
        results = self.run_all(plan)

        if ng is None:
            with self.subTest(case="pcapng"):
                self.skipTest("editcap (wireshark-common) is not installed: no pcapng to read")
        for name, cap in cases:
            for sel_name, _, _ in selections[name]:
                want = results[(name, sel_name) + REFERENCE]
                with self.subTest(case=name, selection=sel_name):
                    # Every capture reads; the reference is a real answer.
                    if sel_name in ("everything", "early kept"):
                        self.assertEqual(want[0], 0, want[1])
                        self.assertTrue(want[3]["table.csv"].count(b"\n") > 1)
                    bad = []
                    for jobs, stretch in PARALLEL:
                        got = results[(name, sel_name, jobs, stretch)]
                        for d in differences(want, got):
                            bad.append("-j %d, %d-byte stretches: %s" % (jobs, stretch, d))
                    self.assertEqual(bad, [])
                meant[(name, sel_name)] = want

        # What the cases are meant to show, in the one-thread reading.
        lost_after = summary_column(meant[("every 7th frame lost", "everything")][3]["summary.csv"],
                                    "after_loss")
        self.assertTrue(any(int(v) > 0 for v in lost_after), lost_after)
        times = event_times(self.stepping_back)
        self.assertTrue(any(b < a - EARLY_WINDOW for a, b in zip(times, times[1:])))
        self.assertGreater(self.first_stamp_at, 4 * 7000)
        left_out = summary_column(meant[("first frames without records", "everything")][3]
                                  ["summary.csv"], "early_left_out")
        self.assertGreater(sum(int(v) for v in left_out), 1000)
        self.assertTrue(all(t < EARLY_WINDOW for t in event_times(self.path("nostamps.pcap"))))
        # The same frames under another framing or file format read the same.
        for other in ("Linux cooked v1", "Linux cooked v2", "nanosecond pcap", "big-endian pcap",
                      "pcapng"):
            if ng is None and other == "pcapng":
                continue
            with self.subTest(same_frames_as=other):
                self.assertEqual(differences(meant[("every 7th frame lost", "everything")],
                                             meant[(other, "everything")]), [])

    def test_a_pipe_gives_what_the_file_gives(self):
        snaplen, records = read_pcap(self.evgen("base", "-n", "600", "-s", "600", "--seed", "9"))
        sources = [
            ("evgen default", self.evgen("default", "-n", "120")),
            ("every 7th frame lost", self.write("seventh", pcap_bytes(
                without_frames(records, {i for i in range(len(records)) if i % 7 == 6}),
                snaplen))),
            ("first frames without records", self.write("late", pcap_bytes(
                [without_stamps(r) if i < 60 else r for i, r in enumerate(records)], snaplen))),
        ]
        options = ["--clock-hz", "125e6", "--from", "0.001s"]
        plan = []
        for name, cap in sources:
            with open(cap, "rb") as f:
                data = f.read()
            plan.append(((name, "file"), cap, options, OUTPUTS, 1, None, None))
            plan.append(((name, "pipe", 1), cap, options, OUTPUTS, 1, None, data))
            for jobs, stretch in PARALLEL:
                plan.append(((name, "pipe", jobs, stretch), cap, options, OUTPUTS, jobs, stretch,
                             data))
        results = self.run_all(plan)
        for name, _ in sources:
            with self.subTest(case=name):
                from_file = results[(name, "file")]
                self.assertEqual(from_file[0], 0, from_file[1])
                bad = []
                for key in [(name, "pipe", 1)] + [(name, "pipe") + p for p in PARALLEL]:
                    got = results[key]
                    # The same bytes as the file; the pipe's own standard
                    # error is held against the pipe's one-thread run.
                    if got[0] != from_file[0] or got[3] != from_file[3]:
                        bad.append("%r: %s" % (key[2:], differences(from_file, got)))
                    if got[1] != results[(name, "pipe", 1)][1]:
                        bad.append("%r: stderr %r" % (key[2:], got[1][:300]))
                self.assertEqual(bad, [])


class BrokenCaptures(Workspace):
    """A capture cut short fails the same way on every road: status 1, a
    message that says it is truncated, and no output left behind."""

    def test_truncated_captures_fail_alike(self):
        cap = self.evgen("run", "-n", "200", "-s", "600")
        with open(cap, "rb") as f:
            data = f.read()
        snaplen, records = read_pcap(cap)
        # The start of each record header: cut inside the last frame, inside
        # a record header halfway through, and in the last record's header.
        starts, at = [], 24
        for r in records:
            starts.append(at)
            at += 16 + len(r[3])
        middle = starts[len(starts) // 2]
        cases = [("in the last frame", data[:len(data) - 300]),
                 ("in a frame halfway", data[:middle + 16 + 250]),
                 ("in a record header halfway", data[:middle + 7]),
                 ("in the last record header", data[:starts[-1] + 9]),
                 ("big-endian, in a frame", pcap_bytes(records, snaplen, big_endian=True)[:-200])]
        plan = []
        for name, content in cases:
            path = self.write(name.replace(" ", "-").replace(",", ""), content)
            for stdin in (None, content):
                road = "pipe" if stdin is not None else "file"
                for jobs, stretch in [REFERENCE] + PARALLEL:
                    plan.append(((name, road, jobs, stretch), path, ["--clock-hz", "125e6"],
                                 OUTPUTS, jobs, stretch, stdin))
        results = self.run_all(plan)
        for name, _ in cases:
            for road in ("file", "pipe"):
                with self.subTest(case=name, road=road):
                    want = results[(name, road) + REFERENCE]
                    bad = []
                    for jobs, stretch in [REFERENCE] + PARALLEL:
                        status, stderr, stdout, _, left = results[(name, road, jobs, stretch)]
                        where = "-j %d, stretch %s: " % (jobs, stretch)
                        if status != 1:
                            bad.append(where + "exit status %d" % status)
                        if b"truncated" not in stderr or len(stderr.splitlines()) != 1:
                            bad.append(where + "stderr %r" % stderr[:300])
                        elif stderr != want[1]:
                            bad.append(where + "stderr %r, one thread %r" % (stderr, want[1]))
                        if stdout or left:
                            bad.append(where + "wrote %r and %d bytes on stdout" % (left, len(stdout)))
                    self.assertEqual(bad, [])

if __name__ == "__main__":
    unittest.main()
