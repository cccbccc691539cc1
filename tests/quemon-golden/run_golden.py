#!/usr/bin/env python3
"""Runs every line of a golden-case list through quemon.

Usage: run_golden.py TESTLIST QUEMON

Each line: name capture expected [options...]; "#" starts a comment. quemon
runs as `QUEMON OPTIONS -o CAPTURE` in the list's folder, so that its
"Reading from file" line names the capture as the list does."""

import difflib
import os
import subprocess
import sys


def read_cases(path):
    cases = []
    with open(path) as listing:
        for number, line in enumerate(listing, 1):
            fields = line.split("#", 1)[0].split()
            if not fields:
                continue
            if len(fields) < 3:
                sys.exit("%s:%d: needs a name, a capture and an expected file" % (path, number))
            cases.append((fields[0], fields[1], fields[2], fields[3:]))
    return cases


def differences(what, want, got):
    return "".join(difflib.unified_diff(want.splitlines(True), got.splitlines(True),
                                        "expected " + what, "quemon's " + what))


def run_case(folder, quemon, capture, expected, options):
    """Returns the list of what differs; empty when the case passes."""
    def text(name):
        with open(os.path.join(folder, name), encoding="latin-1") as f:
            return f.read()

    want_out = text(expected)
    err_name = expected[:-4] + ".err" if expected.endswith(".out") else expected + ".err"
    want_err = text(err_name) if os.path.exists(os.path.join(folder, err_name)) else ""
    run = subprocess.run([quemon] + options + ["-o", capture], cwd=folder, capture_output=True,
                         timeout=60, stdin=subprocess.DEVNULL)
    got_out = run.stdout.decode("latin-1")
    got_err = run.stderr.decode("latin-1")
    faults = []
    if run.returncode != 0:
        faults.append("exit status %d, not 0" % run.returncode)
    if got_out != want_out:
        faults.append(differences("standard output", want_out, got_out))
    if got_err != want_err:
        faults.append(differences("standard error", want_err, got_err))
    return faults


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: run_golden.py TESTLIST QUEMON")
    listing, quemon = sys.argv[1], os.path.abspath(sys.argv[2])
    folder = os.path.dirname(os.path.abspath(listing))
    passed = failed = 0
    for name, capture, expected, options in read_cases(listing):
        faults = run_case(folder, quemon, capture, expected, options)
        if faults:
            failed += 1
            print("FAIL %s\n%s" % (name, "\n".join(faults)))
        else:
            passed += 1
            print("ok   %s" % name)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
