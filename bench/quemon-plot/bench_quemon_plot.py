#!/usr/bin/python3
"""The quemon-plot benchmark: a program that prints figures, not a test.

On captures of full frames written by evgen it measures, in interleaved
rounds (min and median of three),

  quemon -o CAPTURE > /dev/null                 the decoder alone
  quemon -o CAPTURE | quemon-plot -o run.png    the picture from quemon's lines
  quemon-plot CAPTURE -o run.png                the picture from the capture itself
  quemon-plot CAPTURE CAPTURE -o two.png        two runs side by side

and the peak memory of quemon-plot (the Python process and the
quemon-slices it runs, measured apart with GNU time), and prints them beside
the goals: the pipe within 3 times quemon plus 2 s, the capture within 2
times quemon plus 2 s, and the peak memory under 256 MiB whatever the
capture's length.

    bench/quemon-plot/bench_quemon_plot.py [BUILD_DIR] [--quick]

BUILD_DIR defaults to build/. The captures go to a temporary directory
(about 3 GB at the largest) that is removed at the end. --quick measures
the smallest capture only.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

GNU_TIME = "/usr/bin/time"

# (name, evgen options): 50,000, 400,000 and 2,000,000 full frames, so
# that memory can be seen not to follow the capture's length.
CAPTURES = [
    ("50,000 full frames", ["-n", "50000"]),
    ("400,000 full frames", ["-n", "400000"]),
    ("2,000,000 full frames", ["-n", "2000000"]),
]
ROUNDS = 3


def timed(command):
    start = time.monotonic()
    subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def rounds(commands):
    """{name: (min, median)} of ROUNDS interleaved rounds of the shell
    commands {name: command}, so that a slow spell of the machine falls on
    every command alike."""
    times = {name: [] for name in commands}
    for _ in range(ROUNDS):
        for name, command in commands.items():
            times[name].append(timed(command))
    return {name: (min(t), sorted(t)[len(t) // 2]) for name, t in times.items()}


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
    header = ("capture", "events", "quemon", "pipe", "goal", "capture", "goal", "two runs",
              "plot MiB", "slices MiB")
    print("%-22s %8s %13s %13s %7s %13s %7s %13s %9s %10s" % header)
    ok = True
    try:
        for name, options in CAPTURES[:1] if quick else CAPTURES:
            cap = os.path.join(work, "run.pcap")
            png = os.path.join(work, "run.png")
            subprocess.run([evgen, "-w", cap] + options, check=True, capture_output=True)
            events = events_in(quemon, cap)
            got = rounds({"quemon": "%s -o %s > /dev/null" % (quemon, cap),
                          "pipe": "%s -o %s | %s -o %s" % (quemon, cap, plot, png),
                          "capture": "%s %s -o %s" % (plot, cap, png),
                          "two": "%s %s %s -l a -l b -o %s" % (plot, cap, cap, png)})
            # quemon-plot's own peak (GNU time reports the larger of the script
            # and quemon-slices) and quemon-slices' alone, on the same capture.
            plot_peak = peak_mib("@TIME@ %s %s -o %s" % (plot, cap, png), work)
            slices_peak = peak_mib("@TIME@ %s --table /dev/null %s" % (slices, cap), work)
            t_quemon = got["quemon"][0]
            pipe_goal, capture_goal = 3 * t_quemon + 2, 2 * t_quemon + 2
            ok = ok and got["pipe"][0] <= pipe_goal and got["capture"][0] <= capture_goal
            ok = ok and plot_peak + slices_peak < 256

            def pair(key):
                return "%5.2f/%5.2fs" % got[key]
            print("%-22s %7.1fM %13s %13s %6.2fs %13s %6.2fs %13s %9.0f %10.0f"
                  % (name, events / 1e6, pair("quemon"), pair("pipe"), pipe_goal, pair("capture"),
                     capture_goal, pair("two"), plot_peak, slices_peak))
            os.unlink(cap)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print()
    print("pipe: quemon -o CAPTURE | quemon-plot -o run.png; capture: quemon-plot CAPTURE -o run.png;")
    print("two runs: quemon-plot CAPTURE CAPTURE -o two.png. Times are min/median of %d interleaved"
          % ROUNDS)
    print("rounds; goal: 3 (pipe) or 2 (capture) times quemon's min plus 2 s.")
    print("plot MiB: peak of quemon-plot as GNU time reports it (the larger of the script and")
    print("quemon-slices); slices MiB: quemon-slices alone. Together they stay under 256 MiB.")
    print("all goals met" if ok else "a goal was missed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
