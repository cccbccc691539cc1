// Which names quemon hands to the capture library for a live open while it
// runs with rights its user does not have. The library reads some names as
// capture sources other than a network interface: "any", netfilter queues
// and logs ("nflog:5", "nfqueue:7"), USB and Bluetooth monitors, and D-Bus
// addresses ("dbus://unixexec:path=...", which starts a program, and
// "dbus://unix:path=...", which connects to a socket). Opened with root's
// or the capture capabilities, those would act for the user with rights
// meant for capture on an interface only, so with raised rights only a
// plain interface name of the running kernel gets through.
#pragma once

#include <stddef.h>

/// Whether the kernel started this process with rights its real user does
/// not have: set-user-ID, set-group-ID or file capabilities (the secure
/// execution flag, AT_SECURE). False when root runs quemon directly.
bool runs_with_raised_rights();

/// Whether name is spelled as a network interface that the capture library
/// opens as one: 1 to 15 bytes of ASCII letters, digits, '_', '-' and '.',
/// beginning with a letter, digit or '_'; not "any", and not beginning with
/// a word the library keeps for another capture source ("nflog", "nfqueue",
/// "usbmon", "bluetooth", "dbus"). Says nothing about whether it exists.
bool is_plain_interface_name(const char *name);

/// Whether name is a plain interface name (above) and a network interface
/// of the running kernel, in this process's network namespace. If not,
/// writes "NAME: not a network interface" into errbuf (errbuf_size bytes,
/// always terminated) and returns false. NAME shows bytes outside printable
/// ASCII, and the backslash, as \xHH; a NAME too long for errbuf is cut
/// short with "...", so that the message still ends as above.
bool check_live_interface_name(const char *name, char *errbuf, size_t errbuf_size);

/// The guard before a live open: with raised rights, check_live_interface_name;
/// without them, true (root running quemon may open whatever the library
/// offers).
bool live_name_allowed(const char *name, char *errbuf, size_t errbuf_size);
