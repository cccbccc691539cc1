// A classic pcap capture (a stream on a pipe, a file, a followed file) read
// in stretches of whole frames and analysed on every core the view may
// use: quemon-slices' stretched reading builds the run's one pipeline (the
// summary and the queueing delays) from stretches decoded side by side and
// merged in order, and each stretch is decoded once more on its worker
// into counts of its own, merged into the live counts in the same order.
//
// The reading hands on only whole records: a record cut short stays here
// until the rest comes. So a stream that breaks -- a record that libpcap
// would refuse, a record cut short at the end, a failed read -- ends the
// stretched reading cleanly after the last whole frame; the break is noted
// for the header, in libpcap's words, and the rest of the input is read
// and thrown away, as for any broken stream.
//
// The pipeline is changed by the input thread outside every lock of the
// view; the drawing thread reads it only while nothing can change it (all
// the whole records handed on have been merged), and otherwise has the
// input thread take the interval's delays for it after its next merge.
#pragma once

#include <stddef.h>

#include "tools/quemon-top/input_bytes.hpp"
#include "tools/quemon-top/live_counts.hpp"

/// Reads the capture whose first `head_len` bytes (its magic) are `head`
/// to its end or a stop, into r->shared's pipeline (with its delay road
/// set up) and live counts. A capture refused at its start fails the input
/// (input_fail); one that breaks later is noted in shared->broken.
void read_capture_in_stretches(Reader *r, const char *head, size_t head_len);

/// The drawing thread's side: the delays of the interval now closing, per
/// queue. Waits a moment for the input thread when a stretch is on its
/// way; the delays it could not have then count in the next interval.
void stretched_close_delays(InputShared *shared, QueueDelays out[kViewQueues]);
