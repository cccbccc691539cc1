#!/usr/bin/python3
"""The board's event frames in tshark: the Lua dissector decodes captures
written by evgen, and every event's type, queue, length, full time and
counters must equal evgen's expectation (the lines a correct quemon
prints). Needs QM_BUILD_DIR and QM_SOURCE_DIR (set by ctest)."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ.get("QM_BUILD_DIR", "")
SOURCE = os.environ.get("QM_SOURCE_DIR", "")
EVGEN = os.path.join(BUILD, "bin", "evgen")
SCRIPT = os.path.join(SOURCE, "wireshark", "board_events.lua")
FIELDS = ["letter", "time", "queue", "length", "packets", "size"]


def tshark_events(capture, extra=()):
    """The events tshark shows, in order, as quemon's report lines."""
    cmd = ["tshark", "-n", "-r", capture, "-X", "lua_script:" + SCRIPT,
           "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=,"]
    cmd += list(extra)
    for name in FIELDS:
        cmd += ["-e", "board_events.event." + name]
    cmd += ["-e", "board_events.timestamp.base"]
    run = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        raise AssertionError("tshark failed: " + run.stderr)
    if "Lua" in run.stderr and "rror" in run.stderr:
        raise AssertionError("the dissector failed to load: " + run.stderr)
    lines, records = [], 0
    for row in run.stdout.splitlines():
        cols = row.split("\t")
        records += len([v for v in cols[len(FIELDS)].split(",") if v])
        columns = [c.split(",") if c else [] for c in cols[:len(FIELDS)]]
        for event in zip(*columns):
            lines.append(" ".join(event))
    return lines, records


class Dissector(unittest.TestCase):
    def setUp(self):
        if shutil.which("tshark") is None:
            self.skipTest("tshark is not installed")
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def capture(self, name, *args):
        path = os.path.join(self.dir, name + ".pcap")
        expect = os.path.join(self.dir, name + ".txt")
        subprocess.run([EVGEN, "-w", path, "--expect", expect] + list(args),
                       check=True, capture_output=True)
        with open(expect) as f:
            return path, f.read().splitlines()

    def check(self, capture, expected, extra=()):
        for passes in ([], ["-2"]):  # in order, and again from remembered state
            with self.subTest(passes=passes):
                got, records = tshark_events(capture, list(extra) + passes)
                self.assertGreater(len(expected), 0)
                self.assertGreater(records, 0, "no timestamp record shown")
                self.assertEqual(len(got), len(expected))
                for k, (g, e) in enumerate(zip(got, expected)):
                    self.assertEqual(g, e, "event %d" % k)

    def test_full_frames_with_foreign_frames_between(self):
        # Times cross 2^32 and beyond, events before the first record keep 19 bits.
        self.check(*self.capture("full", "-n", "40", "--seed", "7", "--foreign", "3"))

    def test_cut_frames_and_records(self):
        # Frames cut below their snapshot are skipped, cut records keep the time.
        self.check(*self.capture("cut", "-n", "200", "-s", "200", "--snaplen", "130", "--seed", "2"))

    def test_other_ethertype_through_the_preference(self):
        path, expected = self.capture("other", "-n", "10", "-e", "0x5678", "--seed", "3")
        self.check(path, expected, ["-o", "board_events.ethertype:0x5678"])
        plain, _ = tshark_events(path)
        self.assertEqual(plain, [], "decoded under the default EtherType")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
