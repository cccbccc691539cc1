// Process-wide settings of quemon, written only while the command line is
// read and read-only afterwards.
#pragma once

#include <stdint.h>

#include "da2vidu/da2vidu.hpp"

/// EtherType of the event frames; frames of any other type are skipped.
extern uint16_t cap_ethertype;
/// Seconds a live run lasts; 0 means until stopped.
extern unsigned running_time;
/// -v: accepted; no output depends on it.
extern bool verbose;
/// -V: frame dumps, event words and loop progress.
extern bool very_verbose;
/// -o: capture file to replay instead of a live capture; null for live.
extern char *offline_file;

/// The monitor's device handle; only its interface name is used here.
extern de2_handle de2;

/// The default EtherType of the board's event frames.
constexpr uint16_t kDefaultEthertype = 0x9999;
/// The board interface the monitor listens on unless -i says otherwise.
constexpr const char *kDefaultInterface = "zo2v0";
