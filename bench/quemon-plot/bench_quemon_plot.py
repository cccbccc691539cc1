#!/usr/bin/python3
"""The quemon-plot benchmark: a program that prints figures, not a test.

On captures written by evgen it measures

  quemon -o CAPTURE > /dev/null                 the decoder alone
  quemon -o CAPTURE | quemon-plot -o run.png    the picture from quemon's lines
  quemon-plot CAPTURE -o run.png                the picture from the capture itself

(wall-clock time, best of three) and the peak memory of quemon-plot (the
Python process and the quemon-slices it runs, measured apart with GNU time),
and prints them beside the goals: the pipe within 3 times quemon plus 2 s,
the capture within 2 times quemon plus 2 s, and the peak memory under
256 MiB whatever the capture's length.

    bench/quemon-plot/bench_quemon_plot.py [BUILD_DIR] [--quick]

BUILD_DIR defaults to build/. The captures go to a temporary directory
(about 280 MB at the largest) that is removed at the end. --quick measures
the small captures only.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

GNU_TIME = "/usr/bin/time"

# (name, evgen options): the 20 M-event capture of full frames, a
# third of it to show that memory does not follow the length, and other
# densities and values (shorter frames, other seeds).
CAPTURES = [
    ("6.8 M events, full frames", ["-n", "20000"]),
    ("20 M events, full frames", ["-n", "60000"]),
    ("20 M events, 600-byte frames, seed 9", ["-n", "165000", "-s", "600", "--seed", "9"]),
    ("40 M events, full frames, seed 3", ["-n", "120000", "--seed", "3"]),
]


def best_of(runs, command):
    """The shortest wall-clock time of `runs` runs of a shell command."""
    best = None
    for _ in range(runs):
        start = time.monotonic()
        subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL)
        elapsed = time.monotonic() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def peak_mib(command, work):
    """Peak resident memory (MiB) of the last program of a shell command run
    under GNU time, which counts the largest of it and the children it waited for."""
    report = os.path.join(work, "time.txt")
    subprocess.run(command.replace("@TIME@", "%s -f %%M -o %s" % (GNU_TIME, report)),
                   shell=True, check=True, stdout=subprocess.DEVNULL)
    with open(report) as f:
        return int(f.read().split()[-1]) / 1024.0


def events_in(quemon, capture):
    out = subprocess.run("%s -o %s | wc -l" % (quemon, capture), shell=True, check=True,
                         capture_output=True, text=True).stdout
    return int(out) - 1  # quemon's "Reading from file" line


def main(argv):
    quick = "--quick" in argv
    argv = [a for a in argv if a != "--quick"]
    build = os.path.abspath(argv[0] if argv else "build")
    bin_dir = os.path.join(build, "bin")
    evgen, quemon = os.path.join(bin_dir, "evgen"), os.path.join(bin_dir, "quemon")
    plot, slices = os.path.join(bin_dir, "quemon-plot"), os.path.join(bin_dir, "quemon-slices")
    for program in (evgen, quemon, plot, slices, GNU_TIME):
        if not os.path.exists(program):
            sys.exit("bench_quemon_plot: %s is missing (build first; GNU time is the package time)"
                     % program)
    work = tempfile.mkdtemp(prefix="quemon-plot-bench.")
    print("quemon-plot benchmark, %d cores, build %s" % (os.cpu_count(), build))
    print()
    header = ("capture", "events", "quemon", "pipe", "goal", "capture", "goal",
              "plot MiB", "slices MiB")
    print("%-38s %8s %8s %8s %8s %8s %8s %9s %10s" % header)
    ok = True
    try:
        for name, options in CAPTURES[:2] if quick else CAPTURES:
            cap = os.path.join(work, "run.pcap")
            png = os.path.join(work, "run.png")
            subprocess.run([evgen, "-w", cap] + options, check=True, capture_output=True)
            events = events_in(quemon, cap)
            t_quemon = best_of(3, "%s -o %s > /dev/null" % (quemon, cap))
            t_pipe = best_of(3, "%s -o %s | %s -o %s" % (quemon, cap, plot, png))
            t_capture = best_of(3, "%s %s -o %s" % (plot, cap, png))
            # quemon-plot's own peak (GNU time reports the larger of the script
            # and quemon-slices) and quemon-slices' alone, on the same lines.
            plot_peak = peak_mib("%s -o %s | @TIME@ %s -o %s" % (quemon, cap, plot, png), work)
            slices_peak = peak_mib("%s -o %s | @TIME@ %s --table /dev/null" % (quemon, cap, slices), work)
            pipe_goal, capture_goal = 3 * t_quemon + 2, 2 * t_quemon + 2
            ok = ok and t_pipe <= pipe_goal and t_capture <= capture_goal
            ok = ok and plot_peak + slices_peak < 256
            print("%-38s %7.1fM %7.2fs %7.2fs %7.2fs %7.2fs %7.2fs %9.0f %10.0f"
                  % (name, events / 1e6, t_quemon, t_pipe, pipe_goal, t_capture, capture_goal,
                     plot_peak, slices_peak))
            os.unlink(cap)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print()
    print("pipe: quemon -o CAPTURE | quemon-plot -o run.png; capture: quemon-plot CAPTURE -o run.png;")
    print("goal: 3 (pipe) or 2 (capture) times quemon plus 2 s; times are the best of three runs.")
    print("plot MiB: peak of quemon-plot as GNU time reports it (the larger of the script and")
    print("quemon-slices); slices MiB: quemon-slices alone. Together they stay under 256 MiB.")
    print("all goals met" if ok else "a goal was missed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
