#!/usr/bin/env python3
"""Writes the golden cases' captures: small pcap files whose frames are
spelled out below word by word, so that each case's expected lines can be
checked by hand against the event frame's layout (lib/event-frame/
event_frame_layout.hpp). The captures are committed; run this only to
add a case (python3 make_captures.py DIR), then write its expected lines
by hand."""

import struct
import sys

DST = bytes([0xFF] * 6)
SRC = bytes([0x02, 0xDE, 0x02, 0x00, 0x00, 0x01])


def store(q, length, t):
    return 1 << 30 | q << 27 | length << 19 | t


def remove(q, length, t):
    return 2 << 30 | q << 27 | length << 19 | t


def drop(q, length, t):
    return 3 << 30 | q << 27 | length << 19 | t


def record(base):
    """The two words of the timestamp record of time bits 61..19 of base."""
    return [base >> 32 & 0x3FFFFFFF, base & 0xFFFFFFFF]


def frame(words=(), snapshot=None, ethertype=0x9999, tail=b""):
    """An event frame: addresses, EtherType, zero filler to 48, the eight
    (size, packets) snapshot entries, the words, then tail bytes."""
    entries = dict(snapshot or {})
    body = DST + SRC + struct.pack(">H", ethertype) + bytes(48 - 14)
    for k in range(8):
        size, packets = entries.get(k, (0, 0))
        body += struct.pack(">II", size, packets)
    for w in words:
        body += struct.pack(">I", w)
    return body + tail


def cooked(ethernet_frame, version):
    """The event frame of an Ethernet frame behind a Linux cooked header:
    v1 (16 bytes, protocol at 14) or v2 (20 bytes, protocol at 0)."""
    protocol, payload = ethernet_frame[12:14], ethernet_frame[14:]
    if version == 1:
        # packet type 1 (broadcast), ARPHRD_ETHER, 6 address bytes, the source
        return b"\x00\x01\x00\x01\x00\x06" + SRC + b"\x00\x00" + protocol + payload
    # protocol, reserved, interface index 2, ARPHRD_ETHER, broadcast, 6 bytes
    return protocol + b"\x00\x00" + struct.pack(">I", 2) + b"\x00\x01\x01\x06" + SRC + \
        b"\x00\x00" + payload


LINKTYPE_ETHERNET, LINKTYPE_LINUX_SLL, LINKTYPE_LINUX_SLL2 = 1, 113, 276


def write(path, frames, linktype=LINKTYPE_ETHERNET):
    """frames: (bytes, caplen or None, wire length or None) or bytes."""
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, linktype))
        for n, f in enumerate(frames):
            data, caplen, wire = (f, None, None) if isinstance(f, bytes) else f
            caplen = len(data) if caplen is None else caplen
            wire = len(data) if wire is None else wire
            out.write(struct.pack("<IIII", 1750000000, n, caplen, wire))
            out.write(data[:caplen])


def main(directory):
    def at(name):
        return directory + "/" + name

    write(at("basic.pcap"), [
        frame([store(3, 10, 7), remove(3, 4, 8), drop(3, 5, 9), store(0, 255, 0x7FFFF)],
              {3: (100, 2)}),
    ])
    # The basic frame behind both Linux cooked headers, and a cooked frame
    # cut inside its snapshot, which lies 2 or 6 bytes further on.
    basic = frame([store(3, 10, 7), remove(3, 4, 8), drop(3, 5, 9), store(0, 255, 0x7FFFF)],
                  {3: (100, 2)})
    write(at("cooked-v1.pcap"), [cooked(basic, 1), (cooked(basic, 1), 113, None)],
          LINKTYPE_LINUX_SLL)
    write(at("cooked-v2.pcap"), [cooked(basic, 2), (cooked(basic, 2), 117, None)],
          LINKTYPE_LINUX_SLL2)
    write(at("remove-clamps.pcap"), [
        frame([remove(1, 3, 1), remove(1, 200, 2), store(2, 1, 3), remove(2, 0, 4),
               remove(4, 10, 5)],
              {1: (10, 0), 2: (0xFFFFFFFF, 0xFFFFFFFF), 4: (20, 5)}),
    ])
    write(at("time-records.pcap"), [
        frame([drop(0, 0, 5), drop(0, 0, 0x7FFFF), 0x00000001, 0x00080000, drop(0, 0, 5),
               0x00000002, 0xFFFFFFFF, drop(0, 0, 1)]),
        frame([drop(1, 0, 2)]),
        frame([drop(1, 0, 3), 0x00000005]),
        frame([drop(1, 0, 4)]),
        frame([0x3FFFFFFF, 0xFFF80000, drop(7, 0, 0x7FFFF)]),
    ])
    write(at("carry.pcap"), [
        frame(record(99614720) + [drop(0, 0, 385279), drop(0, 0, 385280), drop(0, 0, 385281)]),
        frame(record(9999745024) + [drop(0, 0, 254975), drop(0, 0, 254976), drop(0, 0, 254977)]),
        frame(record(299892736) + [drop(0, 0, 107263), drop(0, 0, 107264)]),
    ])
    write(at("counter-digits.pcap"), [
        frame([drop(k, 1, k) for k in range(8)],
              {0: (9999, 9), 1: (10000, 10), 2: (99999999, 9999), 3: (100000000, 10000),
               4: (0xFFFFFFFF, 0xFFFFFFFF), 5: (999999999, 99999), 6: (1000000000, 100000),
               7: (0, 0)}),
        frame([store(3, 1, 1), remove(3, 1, 2)], {3: (9998, 9999)}),
    ])
    write(at("short-frames.pcap"), [
        frame()[:13],
        frame()[:100],
        frame(),
        frame()[:111],
        (frame([store(3, 1, 1), store(3, 1, 2)], {3: (2, 1)}, tail=bytes(1394)), 118, None),
        frame([drop(2, 0, 9)], tail=b"\x40\x00\x00"),
    ])
    write(at("caplen-over-len.pcap"), [
        (frame([store(3, 10, 1), store(3, 10, 2), store(3, 10, 3)], {3: (100, 2)}), 124, 116),
        (frame([store(3, 10, 1), store(3, 10, 2), store(3, 10, 3)], {3: (100, 2)}), 124, 100),
    ])
    write(at("ethertypes.pcap"), [
        frame([store(1, 1, 1)]),
        frame([store(2, 2, 2)], ethertype=0x1234),
        frame([store(4, 4, 4)], ethertype=0x0800),
    ])
    write(at("verbose.pcap"), [
        frame()[:13],
        frame(ethertype=0x0800)[:20],
        frame()[:18],
        frame([store(3, 10, 5), 0x00000001], {3: (2, 1)}),
    ])


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")
