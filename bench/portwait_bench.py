#!/usr/bin/env python3
"""Time from a port's appearance to its open with diagtap -w.

Starts `diagtap -w` on a /dev/serial/by-id-style link that does not exist
yet (nor do its directories), waits for its "Waiting for Diag port" line,
then creates the directories and puts the link in place as udev does (a
temporary name renamed), and measures until the program has set the port
(a pty) raw. Prints each run and the median.

    python3 bench/portwait_bench.py [--program build/native-g++/diagtap] [--runs 20]
"""
import argparse
import os
import select
import signal
import statistics
import subprocess
import tempfile
import termios
import time


def one_run(program):
    master, slave = os.openpty()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            link = os.path.join(tmp, "dev/serial/by-id/usb-modem-if02")
            os.mkdir(os.path.join(tmp, "dev"))
            proc = subprocess.Popen([program, "-w", "-p", link], cwd=tmp,
                                    stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE)
            seen = b""
            deadline = time.monotonic() + 20
            while b"Waiting for Diag port" not in seen:
                if time.monotonic() > deadline:
                    raise RuntimeError("no waiting line: %r" % seen)
                ready, _, _ = select.select([proc.stdout], [], [], 0.5)
                if ready:
                    seen += os.read(proc.stdout.fileno(), 4096)
            os.makedirs(os.path.join(tmp, "dev/serial/by-id"))
            start = time.perf_counter()
            os.symlink(os.ttyname(slave), link + ".tmp")
            os.rename(link + ".tmp", link)
            while termios.tcgetattr(slave)[3] & termios.ICANON:
                if time.perf_counter() - start > 20:
                    raise RuntimeError("the port was never opened")
            elapsed = time.perf_counter() - start
            proc.send_signal(signal.SIGTERM)
            proc.communicate(timeout=20)
            if proc.returncode != 0:
                raise RuntimeError("exit status %d" % proc.returncode)
            return elapsed * 1000
    finally:
        os.close(master)
        os.close(slave)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", default="build/native-g++/diagtap")
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    times = []
    for run in range(args.runs):
        times.append(one_run(os.path.abspath(args.program)))
        print("run %2d: %.2f ms" % (run + 1, times[-1]))
    print("appearance to open: median %.2f ms, min %.2f, max %.2f over %d runs"
          % (statistics.median(times), min(times), max(times), len(times)))


if __name__ == "__main__":
    main()
