#!/usr/bin/env python3
"""Mutation run: how many deliberate faults in the program do the tests catch?

    python3 tools/mutate.py                 every mutant of tools/mutants.txt
    python3 tools/mutate.py frames.cpp      only the mutants of these files
    python3 tools/mutate.py --list          the mutants, nothing run
    python3 tools/mutate.py --mutants blind.txt --whole-suite
                                            a batch of its own (one written
                                            from the code and the manual
                                            alone), each mutant against
                                            every test, not the nearest

Each mutant replaces one exact text of a source file by another. For each,
the tool writes the mutant, rebuilds what the nearest tests need (the gcc
preset, incrementally), runs those tests with a time-out, and puts the file
back, always (also on Ctrl-C or a kill). A mutant is caught when the tests
fail or hang; one that does not compile is left out of the figure. A clean
run of every filter first makes sure the tests pass without mutants.

The build directory is configured when missing. With DIAGTAP_MUTATE_LOCK
naming a lock file (say /tmp/diagtap-build.lock), each mutant's build and
test run holds it, so that the run can share a machine with other builds;
a hold goes on to the next mutant only while it is younger than
DIAGTAP_MUTATE_HOLD seconds (60).
"""

import argparse
import collections
import contextlib
import fcntl
import os
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "native-g++")
MUTANTS = os.path.join(ROOT, "tools", "mutants.txt")
# What each test binary needs built.
BINARIES = {
    "unit": ("tests/unit_tests", ["unit_tests"]),
    "e2e": ("tests/e2e_tests", ["e2e_tests", "diagtap", "modem_sim"]),
}


class Mutant:
    def __init__(self, line_number, path, original, replacement, binary, filt):
        self.line_number = line_number
        self.path = path
        self.original = original
        self.replacement = replacement
        self.binary = binary
        self.filter = filt

    def name(self):
        first = self.original.strip().splitlines()[0]
        return "%s:%d %s" % (self.path, self.line_number, first[:60])


def unescape(text):
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            out.append({"n": "\n", "t": "\t", "\\": "\\"}.get(text[i + 1],
                                                             "\\" + text[i + 1]))
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def read_mutants(path=MUTANTS):
    """Lines of four tab-separated fields: the file (under src/), the exact
    text, its replacement (\\n, \\t and \\\\ escaped), and binary:filter,
    the nearest tests as a GoogleTest filter. # starts a comment."""
    mutants = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 4 or ":" not in fields[3]:
                sys.exit("mutants.txt:%d: want file, text, replacement, "
                         "binary:filter, tab-separated" % number)
            binary, filt = fields[3].split(":", 1)
            if binary not in BINARIES:
                sys.exit("mutants.txt:%d: unknown binary %s" % (number, binary))
            mutants.append(Mutant(number, fields[0], unescape(fields[1]),
                                  unescape(fields[2]), binary, filt))
    return mutants


class MachineLock:
    """The lock file of DIAGTAP_MUTATE_LOCK, if any, taken for each
    mutant's build and test run. Once taken it is kept for the next mutant
    only while the hold is younger than DIAGTAP_MUTATE_HOLD seconds (60):
    holds stay as short as another build's, yet the run does not queue
    anew behind every other build for each mutant of a few seconds."""

    def __init__(self):
        self.path = os.environ.get("DIAGTAP_MUTATE_LOCK", "")
        self.longest = float(os.environ.get("DIAGTAP_MUTATE_HOLD", "60"))
        self.file = None
        self.since = 0.0

    @contextlib.contextmanager
    def held(self):
        if self.path and self.file is None:
            self.file = open(self.path, "a")
            fcntl.flock(self.file, fcntl.LOCK_EX)
            self.since = time.monotonic()
        try:
            yield
        finally:
            if self.file is not None and (
                    time.monotonic() - self.since >= self.longest):
                self.release()

    def release(self):
        if self.file is not None:
            fcntl.flock(self.file, fcntl.LOCK_UN)
            self.file.close()
            self.file = None


LOCK = MachineLock()


def machine_lock():
    return LOCK.held()


def run(command, timeout=None, quiet=True):
    """The command's exit status; None when it ran past the time-out (its
    whole process group is killed)."""
    process = subprocess.Popen(
        command, cwd=ROOT, start_new_session=True,
        stdout=subprocess.DEVNULL if quiet else None,
        stderr=subprocess.DEVNULL if quiet else None)
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        return None
    except BaseException:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        raise


def build(targets):
    return run(["cmake", "--build", BUILD, "-j2", "--target"] + targets) == 0


# With --whole-suite: every test of the preset for each mutant, and all
# that they need built.
WHOLE = {"on": False}
ALL_TARGETS = ["all"]


def run_tests(mutant, timeout):
    if WHOLE["on"]:
        # The first failure is enough to catch the mutant.
        return run(["ctest", "--test-dir", BUILD, "-j2", "--stop-on-failure"],
                   timeout=timeout)
    binary, _ = BINARIES[mutant.binary]
    return run([os.path.join(BUILD, binary), "--gtest_filter=" + mutant.filter],
               timeout=timeout)


def targets_of(binaries):
    if WHOLE["on"]:
        return ALL_TARGETS
    return sorted({t for b in binaries for t in BINARIES[b][1]})


@contextlib.contextmanager
def mutated(mutant):
    """The source file with the mutant in it, put back on the way out
    whatever happens."""
    path = os.path.join(ROOT, "src", mutant.path)
    with open(path, encoding="utf-8") as f:
        original = f.read()
    saved = os.stat(path)
    with open(path, "w", encoding="utf-8") as f:
        f.write(original.replace(mutant.original, mutant.replacement, 1))
    try:
        yield
    finally:
        # Written anew, so newer than any object built from the mutant: the
        # next build compiles the real file again.
        with open(path, "w", encoding="utf-8") as f:
            f.write(original)
        os.chmod(path, saved.st_mode)


def main():
    try:
        return mutate()
    finally:
        LOCK.release()


def mutate():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("files", nargs="*",
                        help="only the mutants of these files (under src/)")
    parser.add_argument("--timeout", type=int, default=120,
                        help="seconds the tests of one mutant may take")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--mutants", default=MUTANTS,
                        help="the list of mutants to read (tools/mutants.txt)")
    parser.add_argument("--whole-suite", action="store_true",
                        help="run every test for each mutant (give a longer "
                        "--timeout: the suite takes minutes)")
    args = parser.parse_args()
    WHOLE["on"] = args.whole_suite

    # A stop request ends the run the way Ctrl-C does: the file goes back.
    def stop(*_):
        raise KeyboardInterrupt()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)

    mutants = [m for m in read_mutants(args.mutants) if not args.files or
               m.path in args.files]
    stale = []
    for m in mutants:
        with open(os.path.join(ROOT, "src", m.path), encoding="utf-8") as f:
            count = f.read().count(m.original)
        if count != 1:
            stale.append((m, count))
    for m, count in stale:
        print("STALE    %s (the text is found %d times)" % (m.name(), count))
    mutants = [m for m in mutants if m not in [s for s, _ in stale]]
    if args.list:
        for m in mutants:
            print("%-60s %s:%s" % (m.name(), m.binary, m.filter))
        return 0

    if not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")):
        # A fresh clone: what the build needs, then the build directory.
        if run(["bash", "scripts/install-deps.sh", "base"], quiet=False) != 0:
            sys.exit("mutate: installing the build's packages failed")
        with machine_lock():
            if run(["cmake", "--preset", "gcc"], quiet=False) != 0:
                sys.exit("mutate: configuring the gcc preset failed")

    # Without mutants every filter must pass, or nothing below means much.
    needed = sorted({m.binary for m in mutants})
    with machine_lock():
        LOCK.since = 0  # the clean run is a hold of its own
        targets = targets_of(needed)
        if not build(targets):
            sys.exit("mutate: the unmutated build fails")
        probes = sorted({(m.binary, m.filter) for m in mutants})
        for binary, filt in probes[:1] if WHOLE["on"] else probes:
            probe = Mutant(0, "", "", "", binary, filt)
            if run_tests(probe, args.timeout) != 0:
                sys.exit("mutate: %s:%s fails without a mutant" % (
                    binary, "*" if WHOLE["on"] else filt))

    results = collections.OrderedDict()
    outcomes = collections.Counter()
    try:
        for m in mutants:
            start = time.monotonic()
            status = 0
            with machine_lock():
                with mutated(m):
                    if not build(targets_of([m.binary])):
                        outcome = "NOBUILD"
                    else:
                        status = run_tests(m, args.timeout)
                        # A hang, ended by the time-out, is caught too.
                        outcome = "SURVIVED" if status == 0 else "CAUGHT"
            took = time.monotonic() - start
            note = " (hang)" if outcome == "CAUGHT" and status is None else ""
            print("%-8s %s%s [%.0fs]" % (outcome, m.name(), note, took),
                  flush=True)
            results.setdefault(m.path, collections.Counter())[outcome] += 1
            outcomes[outcome] += 1
    except KeyboardInterrupt:
        print("\nmutate: stopped; the source files are back as they were")
        # Rebuild the unmutated program for whoever comes next.
        with machine_lock():
            build(targets_of(needed))
        return 130
    # The last mutant's objects are rebuilt from the real sources.
    with machine_lock():
        build(targets_of(needed))

    print("\n%-14s %7s %8s %8s" % ("file", "caught", "survived", "nobuild"))
    for path, counts in results.items():
        print("%-14s %7d %8d %8d" % (path, counts["CAUGHT"],
                                      counts["SURVIVED"], counts["NOBUILD"]))
    judged = outcomes["CAUGHT"] + outcomes["SURVIVED"]
    percent = 100.0 * outcomes["CAUGHT"] / judged if judged else 0.0
    print("total: %d of %d caught (%.0f%%), %d did not build, %d stale" %
          (outcomes["CAUGHT"], judged, percent, outcomes["NOBUILD"],
           len(stale)))
    return 0 if outcomes["SURVIVED"] == 0 and not stale else 1


if __name__ == "__main__":
    sys.exit(main())
