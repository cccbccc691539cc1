// What the program that links the sender learns from and tells its netlink
// links beyond the sender's own calls: why a link stopped, whose datagrams
// it takes, which socket it expects at the peer's port id, and a look at
// the clock readings the sender makes.
//
// The state is the process's, shared by every NetLink in it: a program that
// runs one sender (simfeed-run, the benchmark) reads it once the run is over.
#pragma once

#include <stdint.h>

/// Why a link stopped working. Once it has, its later sends and receives
/// fail at once, so a run whose simulator is gone or silent ends promptly.
enum class LinkFault {
  kNone,         ///< nothing has stopped a link
  kRefused,      ///< a send was refused: no socket held the peer's port id
  kPeerGone,     ///< while a receive waited, the socket at the peer's port id went away (or was
                 ///< replaced)
  kNoReply,      ///< no datagram from a trusted sender came within the reply timeout
  kStalled,      ///< a send waited the whole reply timeout: the peer does not read its socket
  kFailed,       ///< a receive failed for another reason (LinkHealth::error)
  kPeerChanged,  ///< once the first message was out, the check of link_check_after_first_send
                 ///< failed
};

struct LinkHealth {
  LinkFault fault = LinkFault::kNone;  ///< the first fault that stopped a link
  int error = 0;                       ///< errno of kFailed
  uint32_t timeout_ms = 0;             ///< the reply timeout in force then
  uint64_t sends_done = 0;             ///< messages that went out whole
  uint64_t foreign_datagrams = 0;      ///< datagrams dropped: not from a trusted user
  uint32_t foreign_uid = 0;            ///< the user of the latest of those
};

/// The links' record so far.
LinkHealth link_health();
/// Starts a fresh record (the trusted users and the watched socket stay).
void link_health_reset();

/// Trusts datagrams whose kernel credentials (SCM_CREDENTIALS) carry `uid`,
/// besides this process's own real user, which is always trusted. At most
/// 64 users; false when the list is full.
bool link_trust_uid(uint32_t uid);
/// Whether datagrams of `uid` are taken.
bool link_trusts_uid(uint32_t uid);

/// The inode of the socket that was found to hold the peer's port id
/// before the run; a receive that waits notices when another socket (or
/// none) holds the id, and fails. 0: any socket at the id will do.
void link_watch_peer(uint64_t inode);

/// Calls `check` once, right after the first message of the process's links
/// has gone out whole and before anything else is sent (nullptr: none).
/// The sender's first message is its start message, so this is where a
/// program looks again at who holds the peer's port id. When `check`
/// returns false the link stops with LinkFault::kPeerChanged.
void link_check_after_first_send(bool (*check)());

/// Calls `hook` once when a link has stopped (nullptr: none): right away
/// when a send stopped it, and when a receive did, at the next send or
/// receive, so that the sender has printed its own line for the failed
/// receive first (after one, it always sends next). The hook may end the
/// process, which is how a run whose simulator is gone ends without
/// counting out its flow and sleeping for it. If it returns, the stopped
/// link goes on failing at once.
void link_on_stop(void (*hook)());

/// Calls `hook` with every reading of get_now_ns (nullptr: none). The
/// sender reads the clock once before its first burst and once before its
/// final sleep.
void link_watch_clock(void (*hook)(unsigned long long now_ns));
