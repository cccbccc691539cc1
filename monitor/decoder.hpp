// Decoder of the board's queue-event frames: one report line per store,
// remove and drop event, with the full event time and the counters of the
// queue it concerns.
#pragma once

#include <pcap/pcap.h>
#include <stdint.h>

/// Time bits 61..32 from the latest timestamp record (30 bits).
extern uint32_t time_MSB;
/// Time bits 31..19 from the latest timestamp record, in place; low 19 bits 0.
extern uint32_t time_LSB;

/// The capture callback: decodes one frame of caplen captured bytes and
/// len bytes on the wire. Reads cap_ethertype and very_verbose. Never reads
/// beyond the captured bytes; frames too short for what is read are
/// skipped. Updates the time state; all other state is per frame.
void decodeFrame(const uint8_t *bytes, uint32_t caplen, uint32_t len);

/// libpcap's form of decodeFrame; user is ignored.
void ReceiveSinglePacket(u_char *user, const struct pcap_pkthdr *header, const u_char *bytes);
