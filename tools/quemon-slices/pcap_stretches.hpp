// A classic pcap file (or stream) read in stretches of whole frames, for
// analysis on several threads: each stretch holds its records as read, the
// place of every frame in them, and the decoder's time state before its
// first frame (from the last timestamp record of the frames before it), so
// that any thread can decode it on its own and get what one decoder going
// through the whole capture gets.
//
// The file header is checked by libpcap itself; the records are walked
// here, by the rules libpcap reads them with: a captured length beyond the
// file's snapshot length keeps only that many bytes, one beyond 262144 or a
// record cut short ends the capture with an error. pcapng is not read
// here: the caller takes libpcap's own road for it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "monitor/decoder.hpp"
#include "tools/quemon-slices/unzeroed.hpp"

/// One frame of a stretch: where its captured bytes lie in the stretch.
struct StretchFrame {
  uint32_t offset;
  uint32_t caplen;
  uint32_t len;
};

/// A stretch's bytes, read into without being zeroed first.
using StretchBytes = std::vector<uint8_t, Unzeroed<uint8_t>>;

struct CaptureStretch {
  uint64_t index = 0;  ///< 0 for the capture's first stretch
  StretchBytes bytes;
  std::vector<StretchFrame> frames;
  DecoderTime start;     ///< the time state before its first frame
  uint64_t read_to = 0;  ///< bytes of the input read up to its end
};

struct PcapStretches {
  int fd = -1;
  std::string name;
  bool swapped = false;        ///< records in the other byte order
  uint32_t snaplen = 0;        ///< the file's snapshot length, as libpcap takes it
  LinkLayout layout{};         ///< the frames' framing
  uint16_t ethertype = 0;      ///< of the event frames
  std::vector<uint8_t> carry;  ///< bytes read beyond the last whole record
  DecoderTime time;            ///< after the frames handed out so far
  uint64_t read = 0;           ///< bytes of the input read
  uint64_t next_index = 0;
  bool at_end = false;
  std::string failure;  ///< the fault the next call reports
  /// When set, reads in place of read(2) on fd (a caller that polls or
  /// follows its input): bytes read, 0 at the end, -1 with errno.
  ssize_t (*read_fn)(void *ctx, uint8_t *to, size_t room) = nullptr;
  void *read_ctx = nullptr;
};

/// A classic pcap file: a file header, then records, each a header and the
/// captured bytes.
constexpr size_t kPcapFileHeaderBytes = 24;
constexpr size_t kPcapRecordHeaderBytes = 16;
/// libpcap's bound on a record of the link types quemon decodes.
constexpr uint32_t kPcapMostCaptured = 262144;

/// What libpcap makes of a file header.
struct PcapFileHeader {
  LinkLayout layout{};   ///< the frames' framing
  bool swapped = false;  ///< records in the other byte order
  uint32_t snaplen = 0;  ///< the snapshot length, as libpcap takes it
};

/// Judges the `len` bytes of a file header by libpcap itself: 0 with *out,
/// or -1 with *why in the one-thread road's words ("not a capture file
/// libpcap can read: ...", "cannot decode link type ...").
int pcap_read_file_header(const uint8_t *bytes, size_t len, PcapFileHeader *out, std::string *why);

/// libpcap's words for a record it refuses or finds cut short.
std::string pcap_refused_length_text(uint32_t caplen, uint32_t snaplen);
std::string pcap_cut_header_text(size_t got);
std::string pcap_cut_record_text(uint32_t caplen, size_t got);

/// Whether the first bytes of an input are a classic pcap file's magic
/// (either byte order, micro- or nanoseconds). Needs 4 bytes.
bool is_classic_pcap(const unsigned char *bytes, size_t len);

/// Reads the 24-byte file header from fd, after the `head_len` bytes of it
/// already read into `head`. -1 with *error "NAME: REASON" when libpcap
/// refuses it or its link type is not one quemon decodes (the texts of the
/// one-thread road).
int pcap_stretches_open(PcapStretches *p, int fd, const std::string &name, const char *head,
                        size_t head_len, uint16_t ethertype, std::string *error);

/// Makes `out`'s buffer ready for a stretch of `target_bytes`, its memory
/// taken from the kernel now: a thread with nothing to read yet can so
/// spare the reading one the faults of a fresh buffer.
void pcap_stretch_prepare(CaptureStretch *out, size_t target_bytes);

/// The next stretch, of about `target_bytes` (at least one whole record)
/// into *out, its buffers reused. With `eager`, returns as soon as one
/// read has brought a whole record, for an input that comes slowly. 1 with
/// a stretch, 0 at the end of the input, -1 with *error. The whole frames
/// before a fault (a record libpcap refuses or one cut short, a failed
/// read) come out as a stretch first; the fault comes with the next call.
int pcap_stretches_next(PcapStretches *p, size_t target_bytes, bool eager, CaptureStretch *out,
                        std::string *error);
