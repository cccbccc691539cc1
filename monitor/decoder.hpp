// Decoder of the board's queue-event frames: one report line per store,
// remove and drop event, with the full event time and the counters of the
// queue it concerns. The same walk also hands each event over as a record
// (decode_frame_events), for programs that work on the events themselves.
#pragma once

#include <pcap/pcap.h>
#include <stdint.h>

/// Time bits 61..32 from the latest timestamp record (30 bits).
extern uint32_t time_MSB;
/// Time bits 31..19 from the latest timestamp record, in place; low 19 bits 0.
extern uint32_t time_LSB;
/// False until the first timestamp record is decoded: events before it
/// carry only their own 19 time bits.
extern bool time_from_record;

/// Where a link's framing puts the event frame's EtherType, and where the
/// event frame's own fields begin (byte 14 of an Ethernet frame). The
/// snapshot and the event area lie payload_offset - 14 bytes further than
/// on Ethernet; the event frame's layout is the same behind every link
/// header. payload_offset is at least 14.
struct LinkLayout {
  uint32_t ethertype_offset;
  uint32_t payload_offset;
};

inline constexpr LinkLayout kEthernetLayout = {12, 14};
/// Linux cooked capture v1 (DLT_LINUX_SLL): protocol at 14, 16-byte header.
inline constexpr LinkLayout kLinuxCookedLayout = {14, 16};
/// Linux cooked capture v2 (DLT_LINUX_SLL2): protocol at 0, 20-byte header.
inline constexpr LinkLayout kLinuxCooked2Layout = {0, 20};

/// The layout every frame is decoded by; Ethernet until the capture
/// session sets it from the capture's link type, before the first frame.
extern LinkLayout link_layout;

/// The layout of frames of libpcap link type `dlt` (pcap_datalink):
/// Ethernet and Linux cooked v1 and v2. False, `*out` untouched, for any
/// other link type: its frames are not decoded.
bool link_layout_of(int dlt, LinkLayout *out);

/// The capture callback: decodes one frame of caplen captured bytes and
/// len bytes on the wire. Reads cap_ethertype, very_verbose and
/// link_layout. Never reads beyond the captured bytes; frames too short
/// for what is read are skipped. Updates the time state; all other state is
/// per frame.
void decode_frame(const uint8_t *bytes, uint32_t caplen, uint32_t len);

/// A time state of its own, for a decoder that is not the process's: what
/// the latest timestamp record set (as time_MSB, time_LSB and
/// time_from_record hold it for the process).
struct DecoderTime {
  uint32_t msb = 0;
  uint32_t lsb = 0;
  bool from_record = false;
};

/// libpcap's form of decode_frame; user is ignored.
void ReceiveSinglePacket(u_char *user, const struct pcap_pkthdr *header, const u_char *bytes);

/// One store, remove or drop event as decode_frame would print it.
struct QueueEvent {
  char type;        ///< 'S', 'R' or 'D'
  uint8_t queue;    ///< 0..7
  uint32_t length;  ///< the word's length field, 0..255
  uint64_t time;    ///< the full event time, as on the report line
  /// Decoded before the first timestamp record of the process
  /// (time_from_record was false): time holds only the word's 19 time
  /// bits. These are the events that quemon-plot leaves out of its
  /// picture; quemon-plot infers them from the text (a leading run of
  /// times below 2^19 followed by a jump of more than 2^19), this flag
  /// knows them.
  bool early;
  uint32_t packets;  ///< the queue's packet count after the event
  uint32_t size;     ///< the queue's size counter after the event
};

using QueueEventSink = void (*)(const QueueEvent &event, void *ctx);

/// Decodes one frame as decode_frame does, by the same walk and the same
/// rules (EtherType, link_layout, captured and wire lengths, counters from
/// the frame's snapshot, the time state carried across frames and shared
/// with decode_frame), but calls sink(event, ctx) once per event, in word
/// order, instead of printing. The record lives only during the call.
/// Writes nothing on standard output or standard error, whatever
/// very_verbose says.
void decode_frame_events(const uint8_t *bytes, uint32_t caplen, uint32_t len, QueueEventSink sink,
                         void *ctx);

/// decode_frame_events with its own framing, EtherType and time state in
/// place of the process-wide ones, so that threads can decode stretches of
/// one capture side by side, each from the time state its stretch starts
/// with. Reads and updates only *time.
void decode_frame_events_at(const uint8_t *bytes, uint32_t caplen, uint32_t len,
                            const LinkLayout &layout, uint16_t ethertype, DecoderTime *time,
                            QueueEventSink sink, void *ctx);

/// Sets *time to what the frame's last whole timestamp record sets, exactly
/// when decoding the frame would: true when it has one. False, *time
/// untouched, for a frame without a record and for every frame the decoder
/// skips. Cheaper than decoding: only the words' types are read.
bool frame_last_stamp(const uint8_t *bytes, uint32_t caplen, uint32_t len, const LinkLayout &layout,
                      uint16_t ethertype, DecoderTime *time);
