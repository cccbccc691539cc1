// A capture cut into stretches must hand over every frame exactly as
// written (a frame beyond the snapshot length cut to it), and give each
// stretch the time state that one decoder walking every frame before it
// holds; a damaged record ends the reading with libpcap's own words.
#include "tools/quemon-slices/pcap_stretches.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/event_frames.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes *b, uint32_t v, bool swapped) {
  for (int k = 0; k < 4; ++k) {
    const int shift = swapped ? 24 - 8 * k : 8 * k;
    b->push_back(static_cast<uint8_t>(v >> shift));
  }
}

Bytes file_header(uint32_t snaplen, bool swapped) {
  Bytes b;
  put32(&b, 0xA1B2C3D4, swapped);
  const uint16_t version[2] = {2, 4};
  for (uint16_t v : version) {
    b.push_back(static_cast<uint8_t>(swapped ? v >> 8 : v));
    b.push_back(static_cast<uint8_t>(swapped ? v : v >> 8));
  }
  put32(&b, 0, swapped);  // time zone
  put32(&b, 0, swapped);  // accuracy
  put32(&b, snaplen, swapped);
  put32(&b, 1, swapped);  // Ethernet
  return b;
}

void add_record(Bytes *b, const Bytes &frame, bool swapped, uint32_t caplen, uint32_t len) {
  put32(b, 1, swapped);
  put32(b, 2, swapped);
  put32(b, caplen, swapped);
  put32(b, len, swapped);
  b->insert(b->end(), frame.begin(), frame.begin() + std::min<size_t>(caplen, frame.size()));
}

// An fd reading `bytes` from the start, as a file would.
int memory_file(const Bytes &bytes) {
  const int fd = memfd_create("capture", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  lseek(fd, 0, SEEK_SET);
  return fd;
}

struct Read {
  std::vector<CaptureStretch> stretches;
  int status = 0;
  std::string error;
};

Read read_all(const Bytes &file, size_t target) {
  Read r;
  const int fd = memory_file(file);
  PcapStretches p;
  char head[4];
  EXPECT_EQ(read(fd, head, 4), 4);
  r.status = pcap_stretches_open(&p, fd, "cap", head, 4, 0x9999, &r.error);
  while (r.status == 0) {
    CaptureStretch s;
    const int got = pcap_stretches_next(&p, target, false, &s, &r.error);
    if (got <= 0) {
      r.status = got;
      break;
    }
    r.stretches.push_back(std::move(s));
  }
  close(fd);
  return r;
}

void ignore(const QueueEvent &, void *) {}

// Frames whose records fall everywhere: none, one, several, one cut off at
// the end of the area, behind another EtherType and in a frame too short
// to decode, so that a time state taken from the wrong frame shows.
std::vector<Bytes> varied_frames() {
  std::vector<Bytes> frames;
  for (uint32_t k = 0; k < 60; ++k) {
    const uint32_t stamp_high = 0x100 + k, stamp_low = (k * 0x1357u) << 19;
    std::vector<uint32_t> words = {0x40000000u | k};
    switch (k % 6) {
      case 0:
        break;  // no record
      case 1:
        words.insert(words.end(), {stamp_high, stamp_low, 0x80000000u});
        break;
      case 2:
        words.insert(words.end(), {stamp_high, stamp_low, 0x40000001u, stamp_high + 7, 0});
        break;
      case 3:
        words.push_back(stamp_high);  // the record's second word is not there
        break;
      case 4:
        words.insert(words.end(), {stamp_high, stamp_low});
        frames.push_back(testkit::event_frame(words, {}, 0x0800));  // not ours
        continue;
      default: {
        words.insert(words.end(), {stamp_high, stamp_low});
        Bytes shorter = testkit::event_frame(words);
        shorter.resize(60);  // shorter than its snapshot
        frames.push_back(shorter);
        continue;
      }
    }
    frames.push_back(testkit::event_frame(words));
  }
  return frames;
}

TEST(PcapStretches, EveryFrameAsWrittenWithTheTimeStateOfAllBefore) {
  const std::vector<Bytes> frames = varied_frames();
  for (const bool swapped : {false, true}) {
    Bytes file = file_header(65535, swapped);
    for (const Bytes &f : frames) {
      add_record(&file, f, swapped, static_cast<uint32_t>(f.size()),
                 static_cast<uint32_t>(f.size()));
    }
    for (const size_t target : {size_t{1}, size_t{700}, size_t{5000}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(swapped ? "swapped, " : "") + "stretch " + std::to_string(target));
      const Read r = read_all(file, target);
      ASSERT_EQ(r.status, 0) << r.error;
      DecoderTime reference;
      size_t next = 0;
      for (const CaptureStretch &s : r.stretches) {
        EXPECT_EQ(s.start.msb, reference.msb);
        EXPECT_EQ(s.start.lsb, reference.lsb);
        EXPECT_EQ(s.start.from_record, reference.from_record);
        for (const StretchFrame &f : s.frames) {
          ASSERT_LT(next, frames.size());
          const Bytes got(s.bytes.begin() + f.offset, s.bytes.begin() + f.offset + f.caplen);
          EXPECT_EQ(got, frames[next]) << "frame " << next;
          EXPECT_EQ(f.len, frames[next].size());
          decode_frame_events_at(got.data(), f.caplen, f.len, kEthernetLayout, 0x9999, &reference,
                                 ignore, nullptr);
          ++next;
        }
      }
      EXPECT_EQ(next, frames.size());
      if (target == 1) {
        EXPECT_EQ(r.stretches.size(), frames.size());
      }
    }
  }
}

TEST(PcapStretches, ARecordBeyondTheSnapshotLengthIsCutToIt) {
  const Bytes frame = testkit::event_frame({0x40000000u, 0x80000000u}, {}, 0x9999, 200);
  Bytes file = file_header(150, false);
  add_record(&file, frame, false, static_cast<uint32_t>(frame.size()), 400);
  add_record(&file, frame, false, 120, 400);
  const Read r = read_all(file, 1 << 20);
  ASSERT_EQ(r.status, 0) << r.error;
  ASSERT_EQ(r.stretches.size(), 1u);
  const CaptureStretch &s = r.stretches[0];
  ASSERT_EQ(s.frames.size(), 2u);
  EXPECT_EQ(s.frames[0].caplen, 150u);
  EXPECT_EQ(s.frames[0].len, 400u);
  EXPECT_EQ(s.frames[1].caplen, 120u);
  EXPECT_EQ(Bytes(s.bytes.begin() + s.frames[1].offset, s.bytes.begin() + s.frames[1].offset + 120),
            Bytes(frame.begin(), frame.begin() + 120));
}

TEST(PcapStretches, ADamagedCaptureEndsWithLibpcapsWords) {
  const Bytes frame = testkit::event_frame({0x40000000u});
  const uint32_t size = static_cast<uint32_t>(frame.size());
  struct Case {
    const char *name;
    Bytes file;
    std::string error;
    size_t whole_frames = 1;
  };
  std::vector<Case> cases;
  Bytes whole = file_header(65535, false);
  add_record(&whole, frame, false, size, size);
  Bytes cut_header = whole;
  cut_header.insert(cut_header.end(), whole.begin() + 24, whole.begin() + 34);
  cases.push_back({"record header cut", cut_header,
                   "cap: truncated dump file; tried to read 16 header bytes, only got 10"});
  Bytes cut_data = whole;
  cut_data.resize(whole.size() - 5);
  cases.push_back({"frame cut", cut_data,
                   "cap: truncated dump file; tried to read " + std::to_string(size) +
                       " captured bytes, only got " + std::to_string(size - 5),
                   0});
  Bytes huge = whole;
  add_record(&huge, frame, false, 262145, 262145);
  cases.push_back({"over 262144 bytes", huge,
                   "cap: invalid packet capture length 262145, bigger than snaplen of 65535"});
  Bytes not_pcap = whole;
  not_pcap[4] = 9;  // version 9.4
  cases.push_back({"unknown version", not_pcap, "cap: not a capture file libpcap can read: ", 0});
  for (const Case &c : cases) {
    // A stretch that is full just before the damage, and one that takes it all.
    for (const size_t target : {size_t{1}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", stretch " + std::to_string(target));
      const Read r = read_all(c.file, target);
      EXPECT_EQ(r.status, -1);
      EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
      // The whole frame before the damage came out first.
      size_t frames = 0;
      for (const CaptureStretch &s : r.stretches) frames += s.frames.size();
      EXPECT_EQ(frames, c.whole_frames);
    }
  }
}

}  // namespace
