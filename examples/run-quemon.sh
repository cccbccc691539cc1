#!/usr/bin/env bash
# First run: builds the project, lets the event generator write a small
# capture of queue events, and decodes it with quemon.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target quemon evgen

mkdir -p examples/out
# Eight 176-byte event frames (16 event words each) from the queue model.
build/bin/evgen -w examples/out/events.pcap -n 8 -s 176 --seed 1
# One line per store (S), remove (R) and drop (D): time, queue, length,
# packet count and size counter of that queue after the event.
build/bin/quemon -o examples/out/events.pcap
