#!/usr/bin/env bash
# First run: builds every program of the project, lets the event generator
# write a small capture of queue events, decodes it with quemon, and draws a
# picture of a longer run with quemon-plot.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"

mkdir -p examples/out
# Eight 176-byte event frames (16 event words each) from the queue model.
build/bin/evgen -w examples/out/events.pcap -n 8 -s 176 --seed 1
# One line per store (S), remove (R) and drop (D): time, queue, length,
# packet count and size counter of that queue after the event.
build/bin/quemon -o examples/out/events.pcap

# A longer run, about 340,000 events, and its picture: one panel per queue.
build/bin/evgen -w examples/out/run.pcap -n 1000 --seed 1 >/dev/null
build/bin/quemon -o examples/out/run.pcap | build/bin/quemon-plot -o examples/out/run.png
echo "Picture of the run: examples/out/run.png"
echo "Every program is in build/bin/; the README shows what each does."
