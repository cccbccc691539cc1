#!/usr/bin/env bash
# First run: builds every program of the project, lets the event generator
# write a small capture of queue events, decodes it with quemon, and draws a
# picture of a longer run with quemon-plot.
set -euo pipefail

usage() {
  cat <<'TEXT'
Usage: examples/run-quemon.sh [-h|--help]
Installs what the build needs (apt-get, as root), builds the optimised tree
build/ exactly as scripts/test.sh does (so that the test command finds it
built), prints quemon's lines for a small capture that evgen writes, and
draws a longer run into examples/out/run.png.
QM_JOBS sets the build's parallel jobs (default: every processor).
TEXT
}
case ${1-} in
  '') ;;
  -h | --help) usage; exit 0 ;;
  *) echo "run-quemon.sh: unknown argument '$1'" >&2; echo "Try 'examples/run-quemon.sh --help'" >&2; exit 2 ;;
esac

cd "$(dirname "$0")/.."
# The test command's own first step, so both share one configuration of
# build/ and the second command of a fresh machine rebuilds nothing.
scripts/test.sh --build-only

mkdir -p examples/out
# Eight 176-byte event frames (16 event words each) from the queue model.
build/bin/evgen -w examples/out/events.pcap -n 8 -s 176 --seed 1
# One line per store (S), remove (R) and drop (D): time, queue, length,
# packet count and size counter of that queue after the event.
build/bin/quemon -o examples/out/events.pcap

# A longer run, about 340,000 events, and its picture: one panel per queue.
build/bin/evgen -w examples/out/run.pcap -n 1000 --seed 1 >/dev/null
build/bin/quemon -o examples/out/run.pcap | build/bin/quemon-plot --clock-hz 125e6 -o examples/out/run.png
echo "Picture of the run: examples/out/run.png (README.md, \"The first picture\", reads it)"
echo "Every program is in build/bin/; README.md has a table of them and their pages."
