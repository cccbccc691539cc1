// testkit: what the end-to-end tests and benchmarks share to run programs
// and set up their fixtures. Capture writing is in capture_writer.hpp
// (target testkit_pcap).
#pragma once

#include "tests/support/environment.hpp"
#include "tests/support/files.hpp"
#include "tests/support/netlink_socket.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"
