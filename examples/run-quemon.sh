#!/usr/bin/env bash
# First run: builds the project, lets the event generator write a small
# capture of queue events, and decodes it with quemon.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target quemon evgen

mkdir -p examples/out
build/bin/evgen -w examples/out/events.pcap -n 20 --seed 1
build/bin/quemon -o examples/out/events.pcap
