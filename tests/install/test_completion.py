#!/usr/bin/python3
"""The bash completion of every installed program, as bash-completion would
load it from the prefix: each file loads in a plain bash, registers a
completion for its program, offers the program's options (and only options
the program has), file names after an option that takes a file, and
nothing after an option that takes another value.

Needs QM_BUILD_DIR, QM_SOURCE_DIR, QM_CMAKE and QM_COMPLETIONDIR (set by ctest)."""

import os
import subprocess
import unittest

import test_install  # the installation into a temporary prefix

BUILD = os.environ.get("QM_BUILD_DIR", "")
COMPLETIONDIR = os.environ.get("QM_COMPLETIONDIR", "share/bash-completion/completions")

# Loads FILE, finds the function registered for NAME and calls it as bash
# would with the words after NAME; prints the offers, one a line.
DRIVER = r'''
file=$1 name=$2; shift 2
source "$file" || exit 3
registered=$(complete -p "$name") || exit 4
fn=${registered#*-F }; fn=${fn%% *}
COMP_WORDS=("$name" "$@"); COMP_CWORD=$#
COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}
"$fn" "$name" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" || exit 5
printf '%s\n' "${COMPREPLY[@]}"
'''

# A word to complete and an offer it must bring, per program; options whose
# letters and names stay.
KNOWN = {
    "quemon": ("-", "-e"),
    "evgen": ("--se", "--seed"),
    "de2reg": ("-", "-i"),
    "de2drv": ("--de", "--desc"),
    "simfeed-run": ("--dst-p", "--dst-port"),
    "simsink": ("--wr", "--write"),
    "softcpu-run": ("--t", "--tid"),
    "quemon-plot": ("--cs", "--csv"),
}
# An option that takes a file name, and one that takes another value.
FILE_OPTION = {"quemon": "-o", "evgen": "--expect", "simsink": "--write",
               "de2drv": "--file", "quemon-plot": "--csv"}
VALUE_OPTION = {"quemon": "-e", "evgen": "--seed", "softcpu-run": "--tid",
                "simfeed-run": "--dst-port"}


class Completion(test_install.Prefix):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with open(os.path.join(BUILD, "installed-programs.txt")) as f:
            cls.programs = [line.strip() for line in f if line.strip()]
        cls.files = os.path.join(cls.tmp, "files")
        os.makedirs(cls.files)
        open(os.path.join(cls.files, "capture.pcap"), "w").close()

    def complete(self, name, *words):
        path = os.path.join(self.prefix, COMPLETIONDIR, name)
        self.assertTrue(os.path.isfile(path), "no completion installed at %s" % path)
        r = subprocess.run(["bash", "--norc", "--noprofile", "-c", DRIVER, "bash", path, name]
                           + list(words), capture_output=True, text=True, cwd=self.tmp)
        self.assertEqual((r.returncode, r.stderr), (0, ""), "completing %s %s" % (name, words))
        return [w for w in r.stdout.split("\n") if w]

    def help_text(self, name):
        args = ["-?"] if name == "quemon" else ["--help"]
        r = subprocess.run([os.path.join(self.prefix, "bin", name)] + args,
                           capture_output=True, text=True)
        return r.stdout + r.stderr

    def test_every_program_has_one(self):
        self.assertIn("quemon", self.programs)
        for name in self.programs:
            with self.subTest(program=name):
                offers = self.complete(name, "-")
                self.assertTrue(offers, "nothing offered for %s -" % name)
                help_text = self.help_text(name)
                for option in offers:
                    self.assertIn(option, help_text, "%s offers %s" % (name, option))

    def test_known_options(self):
        for name, (word, option) in KNOWN.items():
            if name in self.programs:
                with self.subTest(program=name):
                    self.assertIn(option, self.complete(name, word))

    def test_no_long_options_where_there_are_none(self):
        # quemon's command line has only letters.
        self.assertEqual(self.complete("quemon", "--"), [])

    def test_values(self):
        stem = os.path.join(self.files, "cap")
        for name, option in FILE_OPTION.items():
            if name in self.programs:
                with self.subTest(program=name, option=option):
                    self.assertEqual(self.complete(name, option, stem), [stem + "ture.pcap"])
        for name, option in VALUE_OPTION.items():
            if name in self.programs:
                with self.subTest(program=name, option=option):
                    self.assertEqual(self.complete(name, option, ""), [])
        # An operand is a file name.
        self.assertEqual(self.complete("quemon", stem), [stem + "ture.pcap"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
