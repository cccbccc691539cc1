"""Report lines made by quemon itself: a capture of event frames built from
a list of events, decoded by the built quemon. Tests that need a precise
run take their lines from here rather than typing them, so that a change
of quemon's line fails them (the frame layout is lib/event-frame's)."""

import os
import struct
import subprocess
import tempfile

STORE, REMOVE, DROP = 1, 2, 3
LETTERS = {"S": STORE, "R": REMOVE, "D": DROP}


def stamp(time):
    """The two words of a timestamp record setting time bits 61..19."""
    return [(time >> 32) & 0x3FFFFFFF, time & 0xFFF80000]


def event(letter, queue, length, time_low):
    """One event word: type, queue, length field and time bits 18..0."""
    return (LETTERS[letter] << 30) | (queue << 27) | (length << 19) | (time_low & 0x7FFFF)


def frame(words, ethertype=0x9999, snapshot=None):
    """An event frame: Ethernet header, filler to 48, the eight queues'
    (size, packets) snapshot to 112, then the words, big-endian."""
    head = b"\x02" * 6 + b"\x04" * 6 + struct.pack(">H", ethertype) + bytes(48 - 14)
    snap = b"".join(struct.pack(">II", s, p) for s, p in (snapshot or [(0, 0)] * 8))
    return head + snap + b"".join(struct.pack(">I", w) for w in words)


def write_capture(path, frames):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, data in enumerate(frames):
            f.write(struct.pack("<IIII", 1700000000 + i, 0, len(data), len(data)))
            f.write(data)


def lines(build_dir, frames):
    """quemon's report lines for a capture of `frames`, its own
    confirmation line left out."""
    with tempfile.TemporaryDirectory(prefix="quemon-lines-") as tmp:
        cap = os.path.join(tmp, "run.pcap")
        write_capture(cap, frames)
        r = subprocess.run([os.path.join(build_dir, "bin", "quemon"), "-o", cap],
                           capture_output=True, text=True, check=True)
    return "".join(l + "\n" for l in r.stdout.splitlines() if l[:2] in ("S ", "R ", "D "))
