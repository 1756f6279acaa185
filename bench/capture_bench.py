#!/usr/bin/env python3
"""Capture benchmark: diagtap against other readers of the same pty.

Every reader takes its turn on a fresh pseudo-terminal that this script feeds
from its master side, in interleaved rounds, and the figures are printed as a
markdown table: the median over the rounds, and beside it the median of the
ratio to the plain reader (bench/plain_reader.cpp, a blocking read of 64 KiB
into write) measured in the same round.

  throughput  a pseudo-random stream fed as fast as the reader takes it;
              MiB/s from the first write until the reader has read the last
              byte (rchar in /proc/PID/io), and the output compared byte for
              byte with the stream
  CPU per GiB user + system time of the reader (wait4) over the whole run
  peak RSS    VmHWM of the reader just before it is stopped; ru_maxrss is no
              use here, as Linux carries the forking parent's peak over exec
  idle        CPU seconds of a whole run that is fed nothing for 5 s
  trickle     1 KiB every millisecond for 5 s: CPU seconds, bytes verified
  stop        time from SIGTERM (and, for diagtap, from a byte on its
              standard input) until the reader has exited

The -tap rows connect one client to diagtap's tap socket before the feed:
one that reads everything (bench/tap_reader.cpp, a MiB at a time, counting
the bytes and their CRC-32, checked against the stream) or one that never
reads (it must be dropped in every throughput run, the log still whole).

Only the Python 3 standard library is used. The script builds diagtap with
CMake (build/bench) and the plain reader with the same C++ compiler unless
--no-build is given. cat, dd and socat take part where they are installed;
the script makes the line raw for every reader but diagtap, which sets its
own port settings.
"""

import argparse
import datetime
import os
import platform
import random
import re
import shutil
import signal
import statistics
import socket
import subprocess
import sys
import tempfile
import termios
import time
import zlib

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1 << 20
GIB = 1 << 30
FEED_CHUNK = 65536
TRICKLE_CHUNK = 1024
TRICKLE_PERIOD = 0.001
READY_TIMEOUT = 10.0
# A reader that takes nothing for this long has stalled.
STALL_TIMEOUT = 20.0

live_pids = set()


def log(msg):
    print(msg, file=sys.stderr, flush=True)


class Reader:
    """How to start one reader and where its output ends up."""

    def __init__(self, name, exe, argv, stdout_is_output=False, diagtap=False,
                 stderr_pty=False, ring=False, tap=None):
        self.name = name
        self.exe = exe
        self.argv = argv  # callable(port, out_dir) -> argument list
        self.stdout_is_output = stdout_is_output
        self.diagtap = diagtap
        # Standard error on a pty of its own: diagtap keeps its status line
        # there.
        self.stderr_pty = stderr_pty
        # Keeps only the newest pieces: its output is the stream's tail.
        self.ring = ring
        # A client of its tap socket: "reads" everything or "never reads".
        self.tap = tap

    def outputs(self, out_dir):
        if not self.diagtap:
            return [os.path.join(out_dir, "out.bin")]
        # The numbered pieces in order, then the active file.
        numbered = []
        for entry in os.listdir(out_dir):
            m = re.fullmatch(r"dm_log_(\d+)\.bin", entry)
            if m:
                numbered.append((int(m.group(1)), entry))
        names = [entry for _, entry in sorted(numbered)] + ["dm_log.bin"]
        return [os.path.join(out_dir, n) for n in names]


def make_readers(diagtap, plain, wanted):
    def tap(extra):
        return lambda port, d: [diagtap, "-p", port, "-o",
                                os.path.join(d, "dm_log.bin")] + extra

    readers = [
        Reader("diagtap", diagtap, tap([]), diagtap=True),
        Reader("diagtap -mf 1024", diagtap, tap(["-mf", "1024"]), diagtap=True),
        Reader("diagtap -mf 1024 -mn 4 -z", diagtap,
               tap(["-mf", "1024", "-mn", "4", "-z", shutil.which("true")]),
               diagtap=True, ring=True),
        Reader("diagtap -mf 1024 -mn 4", diagtap,
               tap(["-mf", "1024", "-mn", "4"]), diagtap=True, ring=True),
        Reader("diagtap -mf 1024 -free 64", diagtap,
               tap(["-mf", "1024", "-free", "64"]), diagtap=True),
        Reader("diagtap -mf 1024 -a", diagtap, tap(["-mf", "1024", "-a"]),
               diagtap=True),
        Reader("diagtap -mf 1024 -z", diagtap,
               tap(["-mf", "1024", "-z", shutil.which("true")]), diagtap=True),
        Reader("diagtap -j", diagtap,
               lambda port, d: tap(["-j", os.path.join(d, "journal.jsonl")])(
                   port, d), diagtap=True),
        Reader("diagtap all", diagtap,
               lambda port, d: tap(["-mf", "1024", "-mn", "4", "-free", "64",
                                    "-a", "-z", shutil.which("true"), "-j",
                                    os.path.join(d, "journal.jsonl")])(port, d),
               diagtap=True, ring=True),
        Reader("diagtap status line", diagtap, tap([]), diagtap=True,
               stderr_pty=True),
        # The stream is noise to a frame scanner: flags and escapes every
        # 128 bytes, and nearly every frame fails, its worst case.
        Reader("diagtap -frame hdlc", diagtap, tap(["-frame", "hdlc"]),
               diagtap=True),
        Reader("diagtap -mf 1024 -frame hdlc", diagtap,
               tap(["-mf", "1024", "-frame", "hdlc"]), diagtap=True),
        Reader("diagtap -tap, client reads", diagtap,
               lambda port, d: tap(["-tap", os.path.join(d, "tap.sock")])(
                   port, d), diagtap=True, tap="reads"),
        Reader("diagtap -tap, client never reads", diagtap,
               lambda port, d: tap(["-tap", os.path.join(d, "tap.sock")])(
                   port, d), diagtap=True, tap="never reads"),
        Reader("plain", plain,
               lambda port, d: [plain, port, os.path.join(d, "out.bin")]),
    ]
    cat = shutil.which("cat")
    if cat:
        readers.append(Reader("cat", cat, lambda port, d: [cat, port],
                              stdout_is_output=True))
    dd = shutil.which("dd")
    if dd:
        readers.append(Reader(
            "dd bs=32k", dd,
            lambda port, d: [dd, "if=" + port, "of=" + os.path.join(d, "out.bin"),
                             "bs=32k", "status=none"]))
    socat = shutil.which("socat")
    if socat:
        readers.append(Reader(
            "socat -u", socat,
            lambda port, d: [socat, "-u", "OPEN:" + port,
                             "CREATE:" + os.path.join(d, "out.bin")]))
    else:
        log("socat not installed: its row is left out "
            "(bash scripts/install-deps.sh bench installs it)")
    if wanted:
        names = [r.name for r in readers]
        for w in wanted:
            if w not in names:
                sys.exit(f"unknown or missing reader {w!r}; have {names}")
        if "plain" not in wanted:
            wanted = ["plain"] + wanted
        readers = [r for r in readers if r.name in wanted]
    return readers


def make_raw(fd):
    """Raw 8-bit line, no echo, no flow control, reads return what is there."""
    attrs = termios.tcgetattr(fd)
    attrs[0] = 0  # iflag
    attrs[1] = 0  # oflag
    attrs[2] = termios.CS8 | termios.CREAD | termios.CLOCAL  # cflag
    attrs[3] = 0  # lflag
    attrs[6][termios.VMIN] = 1
    attrs[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


class Run:
    """One reader process on its own pty."""

    def __init__(self, reader, out_dir):
        self.reader = reader
        self.out_dir = out_dir
        os.makedirs(out_dir, exist_ok=True)
        self.master, self.slave = os.openpty()
        self.port = os.ttyname(self.slave)
        if not reader.diagtap:
            make_raw(self.slave)
        key_r, self.key_w = os.pipe()
        stdout_path = (os.path.join(out_dir, "out.bin") if reader.stdout_is_output
                       else os.path.join(out_dir, "stdout.txt"))
        self.stdout_path = stdout_path
        actions = [
            (os.POSIX_SPAWN_DUP2, key_r, 0),
            (os.POSIX_SPAWN_OPEN, 1, stdout_path,
             os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
        ]
        self.err_master = None
        err_slave = None
        if reader.stderr_pty:
            # A terminal of 120 columns nobody reads: a line a second fits
            # its buffer for minutes.
            self.err_master, err_slave = os.openpty()
            if hasattr(termios, "tcsetwinsize"):
                termios.tcsetwinsize(err_slave, (24, 120))
            actions.append((os.POSIX_SPAWN_DUP2, err_slave, 2))
        else:
            actions.append((os.POSIX_SPAWN_OPEN, 2,
                            os.path.join(out_dir, "stderr.txt"),
                            os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644))
        # Own process group: a ^C meant for the benchmark does not reach it.
        self.pid = os.posix_spawn(reader.exe, reader.argv(self.port, out_dir),
                                  os.environ, file_actions=actions,
                                  setpgroup=0)
        live_pids.add(self.pid)
        os.close(key_r)
        if err_slave is not None:
            os.close(err_slave)
        # The reader's own counters: /proc/PID/io also adds those of the
        # children it has reaped (a hand-over program's reads).
        self.io_fd = os.open(f"/proc/{self.pid}/task/{self.pid}/io", os.O_RDONLY)
        self.rusage = None
        self.status = None
        self.hwm_kib = None
        self.tap_client = None
        self.tap_socket = None

    def alive(self):
        if self.status is not None:
            return False
        pid, status, rusage = os.wait4(self.pid, os.WNOHANG)
        if pid == 0:
            return True
        self._reaped(status, rusage)
        return False

    def _reaped(self, status, rusage):
        live_pids.discard(self.pid)
        self.status = status
        self.rusage = rusage

    def wait_ready(self):
        """Until diagtap has announced the capture, or another reader sleeps
        with the port open."""
        deadline = time.monotonic() + READY_TIMEOUT
        while time.monotonic() < deadline:
            if not self.alive():
                raise RuntimeError(f"{self.reader.name} exited at start: "
                                   f"{self.stderr_text()}")
            if self._ready():
                if self.reader.tap:
                    self._connect_tap(deadline)
                # Only the port is read from here on.
                self.io_at_ready = self.io_counters()
                return
            time.sleep(0.001)
        raise RuntimeError(f"{self.reader.name} did not get ready")

    def stdout_text(self):
        with open(self.stdout_path, "rb") as f:
            return f.read()

    def _connect_tap(self, deadline):
        path = os.path.join(self.out_dir, "tap.sock")
        if self.reader.tap == "reads":
            self.tap_client = subprocess.Popen(
                [os.path.join(os.path.dirname(self.reader.exe), "tap_reader"),
                 path], stdout=subprocess.PIPE)
        else:
            self.tap_socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.tap_socket.connect(path)
        while time.monotonic() < deadline:
            if b"Tap client 1 connected" in self.stdout_text():
                return
            time.sleep(0.001)
        raise RuntimeError(f"{self.reader.name}: the tap client did not "
                           "connect")

    def tap_outcome(self, stream, expected, must_drop):
        """Whether the tap client got what it should: every byte, or for
        one that never reads, dropped where the run is long enough."""
        if self.reader.tap == "never reads":
            dropped = b"Tap client 1 dropped" in self.stdout_text()
            return dropped or not must_drop, (
                "client dropped" if dropped else "client not dropped")
        out, _ = self.tap_client.communicate(timeout=STALL_TIMEOUT)
        self.tap_client = None
        fields = out.split()
        count, crc = int(fields[0]), int(fields[1])
        cpu_per_gib = float(fields[2]) * (1 << 30) / max(count, 1)
        want = 0
        with open(stream, "rb") as f:
            left = expected
            while left:
                chunk = f.read(min(left, 8 * MIB))
                want = zlib.crc32(chunk, want)
                left -= len(chunk)
        ok = count == expected and crc == want
        return ok, (f"client got {count} bytes, {cpu_per_gib:.2f} CPU s/GiB"
                    + ("" if ok else ", WRONG"))

    def _ready(self):
        if self.reader.diagtap:
            with open(self.stdout_path, "rb") as f:
                return b"Press any key to stop." in f.read()
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            if state != "S":
                return False
            fd_dir = f"/proc/{self.pid}/fd"
            return any(os.readlink(os.path.join(fd_dir, fd)) == self.port
                       for fd in os.listdir(fd_dir))
        except OSError:
            return False

    def peak_rss_kib(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return None

    def stop(self, how="signal"):
        """Stops the reader; returns the seconds until it had exited."""
        try:
            self.hwm_kib = self.peak_rss_kib()
        except OSError:
            pass
        start = time.perf_counter()
        if how == "key":
            os.write(self.key_w, b"q")
        else:
            os.kill(self.pid, signal.SIGTERM)
        _, status, rusage = os.wait4(self.pid, 0)
        elapsed = time.perf_counter() - start
        self._reaped(status, rusage)
        return elapsed

    def cpu(self):
        return self.rusage.ru_utime + self.rusage.ru_stime

    def ended_cleanly(self):
        """diagtap must report success; the others die of the SIGTERM (or,
        like socat, catch it and exit with 128 + its number)."""
        if os.WIFSIGNALED(self.status):
            return (not self.reader.diagtap
                    and os.WTERMSIG(self.status) == signal.SIGTERM)
        code = os.WEXITSTATUS(self.status)
        return code == 0 or (not self.reader.diagtap
                             and code == 128 + signal.SIGTERM)

    def outcome(self, stream, expected, must_drop=False):
        """Verifies the output; returns (ok, text for the progress log)."""
        paths = self.reader.outputs(self.out_dir)
        if self.reader.ring:
            matched, ok = verify_tail(paths, stream, expected)
        else:
            matched, ok = verify(paths, stream, expected)
        tap_ok, tap_text = True, ""
        if self.reader.tap:
            tap_ok, tap_text = self.tap_outcome(stream, expected, must_drop)
            tap_text = ", " + tap_text
        if ok and tap_ok and self.ended_cleanly():
            return True, "verified" + tap_text
        return False, (f"FAILED: {matched} of {expected} bytes match, "
                       f"wait status {self.status:#x}{tap_text}")

    def stderr_text(self):
        try:
            with open(os.path.join(self.out_dir, "stderr.txt")) as f:
                return f.read().strip()
        except OSError:
            return ""

    def close(self):
        if self.status is None:
            os.kill(self.pid, signal.SIGKILL)
            _, status, rusage = os.wait4(self.pid, 0)
            self._reaped(status, rusage)
        if self.tap_client is not None:
            self.tap_client.kill()
            self.tap_client.wait()
        if self.tap_socket is not None:
            self.tap_socket.close()
        for fd in (self.master, self.slave, self.key_w, self.io_fd,
                   self.err_master):
            if fd is not None:
                os.close(fd)
        shutil.rmtree(self.out_dir, ignore_errors=True)

    def write_all(self, data):
        view = memoryview(data)
        while view:
            done = os.write(self.master, view)
            view = view[done:]

    def io_counters(self):
        """The reader's I/O counters: rchar, syscr (read calls), syscw..."""
        text = os.pread(self.io_fd, 4096, 0).decode()
        return {k: int(v) for k, v in re.findall(r"^(\w+): (\d+)$", text, re.M)}

    def io_since_ready(self, key):
        return self.io_counters()[key] - self.io_at_ready[key]

    def bytes_read(self):
        """Bytes the reader has taken with read() since it got ready."""
        return self.io_since_ready("rchar")

    def wait_taken(self, count):
        """Time at which the reader had read `count` bytes since it got
        ready. The port's input queue can run dry for a moment while the
        kernel still holds bytes on their way to it; the reader's own count
        of bytes read cannot."""
        last, last_change = -1, time.monotonic()
        while True:
            done = self.bytes_read()
            now = time.perf_counter()
            if done >= count:
                return now
            if done != last:
                last, last_change = done, time.monotonic()
            elif time.monotonic() - last_change > STALL_TIMEOUT:
                raise RuntimeError(f"{self.reader.name} stopped after "
                                   f"{done} of {count} bytes")
            time.sleep(0.0002)


def verify(paths, stream_path, expected):
    """Compares the concatenated outputs with the first `expected` bytes of
    the stream; returns the number of leading bytes that match and whether
    the output is exactly that long."""
    matched = 0
    with open(stream_path, "rb") as ref:
        for path in paths:
            if not os.path.exists(path):
                continue
            with open(path, "rb") as out:
                while True:
                    got = out.read(MIB)
                    if not got:
                        break
                    want = ref.read(min(len(got), max(expected - matched, 0)))
                    if got == want:
                        matched += len(got)
                        continue
                    for i in range(min(len(got), len(want))):
                        if got[i] != want[i]:
                            break
                    else:
                        i = min(len(got), len(want))
                    return matched + i, False
    return matched, matched == expected


def verify_tail(paths, stream_path, expected):
    """Like verify, for a reader that keeps only its newest pieces: the
    concatenated outputs must be the last bytes of the first `expected`
    bytes of the stream."""
    kept = sum(os.path.getsize(p) for p in paths if os.path.exists(p))
    if kept > expected:
        return 0, False
    matched = 0
    with open(stream_path, "rb") as ref:
        ref.seek(expected - kept)
        for path in paths:
            if not os.path.exists(path):
                continue
            with open(path, "rb") as out:
                while True:
                    got = out.read(MIB)
                    if not got:
                        break
                    if got != ref.read(len(got)):
                        return matched, False
                    matched += len(got)
    return expected, matched == kept


def make_stream(path, total, seed):
    rng = random.Random(seed)
    with open(path, "wb") as f:
        left = total
        while left:
            n = min(left, MIB)
            f.write(rng.randbytes(n))
            left -= n
        f.flush()
        # Written back now rather than in the middle of a measurement.
        os.fsync(f.fileno())


def rotated(items, k):
    k %= len(items)
    return items[k:] + items[:k]


def throughput_round(readers, rnd, work, stream, total, results):
    for reader in rotated(readers, rnd):
        run = Run(reader, os.path.join(work, "run"))
        try:
            run.wait_ready()
            buf = bytearray(FEED_CHUNK)
            with open(stream, "rb", buffering=0) as src:
                start = time.perf_counter()
                while True:
                    n = src.readinto(buf)
                    if not n:
                        break
                    run.write_all(memoryview(buf)[:n])
                end = run.wait_taken(total)
            reads = run.io_since_ready("syscr")
            writes = run.io_since_ready("syscw")
            run.stop()
            ok, text = run.outcome(stream, total, must_drop=True)
            pieces = len(reader.outputs(run.out_dir))
            r = results.setdefault(reader.name, {})
            r.setdefault("mibs", []).append(total / MIB / (end - start))
            r.setdefault("cpu_gib", []).append(run.cpu() / (total / GIB))
            if run.hwm_kib is not None:
                r.setdefault("rss_mib", []).append(run.hwm_kib / 1024)
            r.setdefault("verified", []).append(ok)
            r.setdefault("pieces", []).append(pieces)
            r.setdefault("read_size", []).append(total / reads)
            r.setdefault("writes_per_read", []).append(writes / reads)
            r.setdefault("sleeps_mib", []).append(
                run.rusage.ru_nvcsw / (total / MIB))
            log(f"  throughput {reader.name:17} {total / MIB / (end - start):8.1f} MiB/s"
                f"  cpu {run.cpu():.3f} s  rss {run.hwm_kib} KiB"
                f"  {reads} reads  {writes} writes  {run.rusage.ru_nvcsw} sleeps"
                f"  {text}"
                + (f" in {pieces} files" if pieces > 1 else ""))
        finally:
            run.close()


def idle_round(readers, rnd, work, seconds, results):
    """All readers idle side by side; each is charged only its own CPU."""
    runs = []
    try:
        for reader in rotated(readers, rnd):
            runs.append(Run(reader, os.path.join(work, f"idle-{len(runs)}")))
        for run in runs:
            run.wait_ready()
        time.sleep(seconds)
        for run in runs:
            run.stop()
            results.setdefault(run.reader.name, {}).setdefault(
                "idle_cpu", []).append(run.cpu())
            log(f"  idle       {run.reader.name:17} cpu {run.cpu():.4f} s")
    finally:
        for run in runs:
            run.close()


def trickle_round(readers, rnd, work, stream, seconds, results):
    count = int(round(seconds / TRICKLE_PERIOD))
    expected = count * TRICKLE_CHUNK
    with open(stream, "rb") as f:
        data = f.read(expected)
    for reader in rotated(readers, rnd):
        run = Run(reader, os.path.join(work, "run"))
        try:
            run.wait_ready()
            start = time.perf_counter()
            for k in range(count):
                delay = start + k * TRICKLE_PERIOD - time.perf_counter()
                if delay > 0:
                    time.sleep(delay)
                run.write_all(memoryview(data)[k * TRICKLE_CHUNK:
                                               (k + 1) * TRICKLE_CHUNK])
            run.wait_taken(expected)
            fed = time.perf_counter() - start
            run.stop()
            ok, text = run.outcome(stream, expected)
            r = results.setdefault(reader.name, {})
            r.setdefault("trickle_cpu", []).append(run.cpu())
            r.setdefault("trickle_ok", []).append(ok)
            r["trickle_bytes"] = expected
            log(f"  trickle    {reader.name:17} cpu {run.cpu():.4f} s over {fed:.2f} s"
                f"  {text}")
        finally:
            run.close()


def stop_round(readers, rnd, work, rng, results):
    """Stops an idle reader at a random moment of its wait for the port."""
    plan = []
    for reader in rotated(readers, rnd):
        plan.append((reader, "signal"))
        if reader.diagtap:
            plan.append((reader, "key"))
    for reader, how in plan:
        run = Run(reader, os.path.join(work, "run"))
        try:
            run.wait_ready()
            time.sleep(rng.uniform(0.02, 0.12))
            latency = run.stop(how)
            key = "stop_key" if how == "key" else "stop_term"
            results.setdefault(reader.name, {}).setdefault(key, []).append(latency)
        finally:
            run.close()


def build(build_dir):
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", REPO, "-B", build_dir,
                        "-DCMAKE_BUILD_TYPE=Release", "-DDIAGTAP_TESTS=OFF"],
                       check=True, stdout=sys.stderr)
    subprocess.run(["cmake", "--build", build_dir, "--target", "diagtap"],
                   check=True, stdout=sys.stderr)
    cxx = None
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_CXX_COMPILER:"):
                cxx = line.split("=", 1)[1].strip()
    for name, libs in (("plain_reader", []), ("tap_reader", ["-lz"])):
        src = os.path.join(REPO, "bench", name + ".cpp")
        out = os.path.join(build_dir, name)
        if (not os.path.exists(out)
                or os.path.getmtime(out) < os.path.getmtime(src)):
            subprocess.run([cxx or "c++", "-std=c++17", "-O2", "-o", out, src]
                           + libs, check=True)


def median_ratio(results, name, key):
    """Median of the figure and median of its per-round ratio to plain."""
    values = results[name].get(key)
    if not values:
        return None, None
    base = results["plain"].get(key)
    ratios = [v / b for v, b in zip(values, base) if b > 0] if base else []
    return (statistics.median(values),
            statistics.median(ratios) if ratios else None)


def cell(results, name, key, fmt, scale=1):
    value, ratio = median_ratio(results, name, key)
    if value is None:
        return "–"
    text = fmt.format(value * scale)
    if ratio is not None and name != "plain":
        text += f" ({ratio:.2f}×)"
    return text


def table(readers, results, total, seconds):
    head = ["reader", "MiB/s", "verified", "CPU s/GiB", "peak RSS MiB",
            f"idle CPU s/{seconds:g} s", f"trickle CPU s/{seconds:g} s",
            "trickle verified", "stop SIGTERM ms", "stop key ms"]
    lines = ["| " + " | ".join(head) + " |",
             "|" + "---|" * len(head)]
    for reader in readers:
        n = reader.name
        r = results[n]
        ok = r.get("verified", [])
        pieces = sorted(set(r.get("pieces", [1])))
        verified = f"{sum(ok)}/{len(ok)} × {total // MIB} MiB"
        if len(pieces) > 1:
            verified += f" in {pieces[0]}–{pieces[-1]} files"
        elif pieces[0] > 1:
            verified += f" in {pieces[0]} files"
        tok = r.get("trickle_ok", [])
        trickle_verified = (f"{sum(tok)}/{len(tok)} × {r['trickle_bytes']} B"
                            if tok else "–")
        row = [f"`{n}`",
               cell(results, n, "mibs", "{:.1f}"),
               verified,
               cell(results, n, "cpu_gib", "{:.2f}"),
               cell(results, n, "rss_mib", "{:.2f}"),
               cell(results, n, "idle_cpu", "{:.4f}"),
               cell(results, n, "trickle_cpu", "{:.3f}"),
               trickle_verified,
               cell(results, n, "stop_term", "{:.1f}", 1000),
               cell(results, n, "stop_key", "{:.1f}", 1000)]
        lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines)


def io_table(readers, results):
    """Read and write calls and sleeps (voluntary context switches) of the
    throughput runs, which explain most of the differences in the table."""
    head = ["reader", "bytes per read", "writes per read", "sleeps per MiB"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for reader in readers:
        n = reader.name
        lines.append("| " + " | ".join([
            f"`{n}`",
            cell(results, n, "read_size", "{:.0f}"),
            cell(results, n, "writes_per_read", "{:.2f}"),
            cell(results, n, "sleeps_mib", "{:.1f}")]) + " |")
    return "\n".join(lines)


def goals(results, idle_seconds):
    """The targets diagtap is held to, each with the figure measured."""
    lines = []

    def check(label, ok, detail):
        lines.append(f"- {'met' if ok else 'MISSED'}: {label}: {detail}")

    for name in ("diagtap", "diagtap -mf 1024", "diagtap -mf 1024 -mn 4 -z",
                 "diagtap -j", "diagtap status line", "diagtap -frame hdlc",
                 "diagtap -mf 1024 -frame hdlc", "diagtap -tap, client reads",
                 "diagtap -tap, client never reads"):
        r = results.get(name, {})
        # The frame scan and the tap must cost little beside the capture
        # itself.
        cpu_limit = 1.15 if "-frame" in name or "-tap" in name else 1.25
        if r.get("mibs"):
            mibs, ratio = median_ratio(results, name, "mibs")
            check(f"`{name}` throughput ≥ 0.95× plain", ratio >= 0.95,
                  f"{mibs:.1f} MiB/s, {ratio:.2f}×")
            cpu, ratio = median_ratio(results, name, "cpu_gib")
            check(f"`{name}` CPU per GiB ≤ {cpu_limit}× plain",
                  ratio <= cpu_limit, f"{cpu:.2f} s/GiB, {ratio:.2f}×")
            rss, _ = median_ratio(results, name, "rss_mib")
            # A tap client that falls behind fills its queue of 4 MiB.
            rss_limit = 8 if "-tap" in name else 4
            check(f"`{name}` peak RSS < {rss_limit} MiB", rss < rss_limit,
                  f"{rss:.2f} MiB")
        ok = r.get("verified", []) + r.get("trickle_ok", [])
        if ok:
            check(f"`{name}` every byte verified", all(ok),
                  f"{sum(ok)}/{len(ok)} runs")
    for name in ("diagtap", "diagtap -j", "diagtap status line"):
        if results.get(name, {}).get("idle_cpu"):
            idle, _ = median_ratio(results, name, "idle_cpu")
            limit = 0.05 * idle_seconds / 5
            check(f"`{name}` idle ≤ {limit:g} CPU-s per {idle_seconds:g} s",
                  idle <= limit, f"{idle:.4f} CPU-s")
    r = results.get("diagtap", {})
    for key, label in (("stop_term", "SIGTERM"), ("stop_key", "a key")):
        if r.get(key):
            value, _ = median_ratio(results, "diagtap", key)
            check(f"stop latency from {label} < 100 ms", value < 0.1,
                  f"{value * 1000:.1f} ms median")
    return "\n".join(lines)


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--total-mib", type=int, default=256,
                    help="size of the throughput stream (default 256)")
    ap.add_argument("--runs", type=int, default=5,
                    help="throughput rounds (default 5)")
    ap.add_argument("--idle-runs", type=int, default=3,
                    help="idle rounds (default 3)")
    ap.add_argument("--trickle-runs", type=int, default=3,
                    help="trickle rounds (default 3)")
    ap.add_argument("--stop-runs", type=int, default=7,
                    help="stop latency rounds (default 7)")
    ap.add_argument("--seconds", type=float, default=5.0,
                    help="length of the idle and trickle runs (default 5)")
    ap.add_argument("--readers", nargs="*",
                    help="only these readers (plain is always measured)")
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build", "bench"))
    ap.add_argument("--no-build", action="store_true",
                    help="use the binaries already in --build-dir")
    ap.add_argument("--workdir", default=None,
                    help="where streams and captures go (default: a new "
                         "directory under $TMPDIR)")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    if not args.no_build:
        build(args.build_dir)
    diagtap = os.path.join(args.build_dir, "diagtap")
    plain = os.path.join(args.build_dir, "plain_reader")
    readers = make_readers(diagtap, plain, args.readers)
    total = args.total_mib * MIB
    work = tempfile.mkdtemp(prefix="diagtap-bench-", dir=args.workdir)
    results = {r.name: {} for r in readers}
    rng = random.Random(args.seed)
    began = time.monotonic()
    try:
        stream = os.path.join(work, "stream.bin")
        log(f"making a {args.total_mib} MiB stream in {work}")
        make_stream(stream, max(total, int(args.seconds * 1000) * TRICKLE_CHUNK),
                    args.seed)
        for rnd in range(args.runs):
            log(f"throughput round {rnd + 1}/{args.runs}")
            throughput_round(readers, rnd, work, stream, total, results)
        for rnd in range(args.idle_runs):
            log(f"idle round {rnd + 1}/{args.idle_runs}")
            idle_round(readers, rnd, work, args.seconds, results)
        for rnd in range(args.trickle_runs):
            log(f"trickle round {rnd + 1}/{args.trickle_runs}")
            trickle_round(readers, rnd, work, stream, args.seconds, results)
        for rnd in range(args.stop_runs):
            log(f"stop round {rnd + 1}/{args.stop_runs}")
            stop_round(readers, rnd, work, rng, results)
    finally:
        for pid in list(live_pids):
            os.kill(pid, signal.SIGKILL)
        shutil.rmtree(work, ignore_errors=True)

    print(f"diagtap capture benchmark, {datetime.date.today().isoformat()}: "
          f"{cpu_model()}, {os.cpu_count()} CPUs, Linux {platform.release()}; "
          f"{args.total_mib} MiB × {args.runs} throughput rounds, "
          f"{args.idle_runs} idle and {args.trickle_runs} trickle rounds of "
          f"{args.seconds:g} s, {args.stop_runs} stop rounds; "
          f"{time.monotonic() - began:.0f} s in all.")
    print()
    print(table(readers, results, total, args.seconds))
    print()
    print("Each figure is the median over the rounds; (n×) is the median of "
          "its ratio to the plain reader of the same round.")
    print()
    print(goals(results, args.seconds))
    print()
    print("How the readers took the throughput stream:")
    print()
    print(io_table(readers, results))
    bad = [n for n, r in results.items()
           if not all(r.get("verified", [])) or not all(r.get("trickle_ok", []))]
    if bad:
        print(f"\nlost or changed bytes: {', '.join(bad)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
