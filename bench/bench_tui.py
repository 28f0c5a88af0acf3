"""Benchmark of `korvel tui` in a pseudo-terminal, read through pyte.

    .venv-test/bin/python bench/bench_tui.py --korvel build/korvel [--size 120x40] [--keys 40]

Runs the real binary in a pty on an initialised project (with a few job logs, so that the Logs
screen has rows to draw) and prints:

- exec to first frame: from the moment the child calls exec (it writes its monotonic clock to a
  pipe just before) to the end of the first frame (frames are sent as synchronized updates, so
  a frame ends with ESC [?2026l);
- key to frame: from writing a navigation key ("l" and "g" in turn, both screens already built
  and cached) to the end of the first frame that shows the screen asked for; median and 95th
  percentile over --keys presses;
- bytes per navigation frame: the bytes of that frame, and the frames and bytes written until the
  interface falls quiet (a screen that reloads its data on show draws again);
- CPU per key: the process's user + system time over those presses, divided by their number,
  and the interface thread's share (what a loaded machine's scheduler cannot inflate, unlike the
  wall-clock figures);
- idle CPU over 10 s: user + system time of the process while nobody types, and the bytes it
  wrote meanwhile;
- peak memory: the child's ru_maxrss after it quits.

Times end when the bytes arrive; the emulator reads them only afterwards, so pyte's own speed
is not in the figures. Figures only: nothing here passes or fails. Run it on a quiet machine for numbers worth comparing.
"""
import argparse
import fcntl
import json
import os
import pty
import select
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time
from pathlib import Path

import pyte

FRAME_END = b"\x1b[?2026l"
TARGETS = {"first_frame_ms": 15.0, "key_to_frame_ms": 5.0, "idle_cpu_percent": 0.5}


class Pty:
    def __init__(self, korvel, cwd, width, height):
        self.screen = pyte.Screen(width, height)
        self.stream = pyte.ByteStream(self.screen)
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", height, width, 0, 0))
        clock_read, clock_write = os.pipe()
        os.set_inheritable(clock_write, True)

        def before_exec():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            os.write(clock_write, struct.pack("d", time.monotonic()))

        env = dict(os.environ, TERM="xterm-256color", COLORTERM="truecolor")
        for name in ("NO_COLOR", "VISUAL", "EDITOR", "KORVEL_PROFILE_STARTUP"):
            env.pop(name, None)
        self.proc = subprocess.Popen([str(korvel), "tui"], cwd=cwd, env=env, stdin=slave, stdout=slave,
                                     stderr=slave, start_new_session=True, preexec_fn=before_exec)
        os.close(slave)
        os.close(clock_write)
        self.exec_time = struct.unpack("d", os.read(clock_read, 8))[0]
        os.close(clock_read)
        self.master = master

    def read(self, timeout, feed=True):
        """One read of what the program wrote, or b"" after `timeout` seconds of silence. The
        moment of the read is kept in `read_at`. With `feed` false the bytes are not given to the
        emulator yet: pyte is slow enough to delay the next read and distort the figures."""
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return b""
        try:
            data = os.read(self.master, 1 << 20)
        except OSError:
            return b""
        self.read_at = time.monotonic()
        if feed:
            self.stream.feed(data)
        return data

    def read_frame(self, timeout):
        """The bytes up to the end of the next frame (fed to the emulator afterwards), and the
        moment that end arrived."""
        received = b""
        while FRAME_END not in received:
            data = self.read(timeout, feed=False)
            if not data:
                self.stream.feed(received)
                return received, None
            received += data
        self.stream.feed(received)
        return received, self.read_at

    def text(self):
        return "\n".join(self.screen.display)

    def wait_for(self, text, timeout=20.0):
        end = time.monotonic() + timeout
        while text not in self.text():
            if time.monotonic() > end:
                raise SystemExit(f"timed out waiting for {text!r}; screen:\n{self.text()}")
            self.read(0.1)

    def drain(self, quiet=0.2):
        """Reads until the program has written nothing for `quiet` seconds; the bytes read."""
        total = 0
        while True:
            data = self.read(quiet)
            if not data:
                return total
            total += len(data)

    def write(self, data):
        os.write(self.master, data)

    def cpu_seconds(self, main_thread_only=False):
        stat = f"/proc/{self.proc.pid}/task/{self.proc.pid}/stat" if main_thread_only else f"/proc/{self.proc.pid}/stat"
        fields = Path(stat).read_text().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        return (int(fields[11]) + int(fields[12])) / ticks  # utime, stime

    def quit(self):
        self.write(b"q")
        end = time.monotonic() + 10
        while time.monotonic() < end:
            self.read(0.05)
            pid, status, usage = os.wait4(self.proc.pid, os.WNOHANG)
            if pid:
                self.proc.returncode = os.waitstatus_to_exitcode(status)
                os.close(self.master)
                return usage.ru_maxrss
        os.killpg(self.proc.pid, signal.SIGKILL)
        raise SystemExit("korvel tui did not quit on q")


def make_project(korvel, root):
    project = root / "proj"
    project.mkdir()
    subprocess.run([str(korvel), "init"], cwd=project, check=True, capture_output=True)
    logs = project / ".korvel" / "output" / "logs"
    logs.mkdir(parents=True, exist_ok=True)
    for n in range(20):
        records = [{"type": "meta", "title": "sync", "screen": "sync", "action": "sync"},
                   {"type": "status", "status": "running"}]
        records += [{"type": "stdout", "line": f"job {n} line {i}"} for i in range(200)]
        records += [{"type": "status", "status": "success"},
                    {"type": "result", "status": "success", "title": "Sync completed", "errors": [],
                     "warnings": [], "details": {"files_written": 9, "rows_written": 20 * n}}]
        (logs / f"{n:08d}-0000-4000-8000-000000000000.jsonl").write_text(
            "".join(json.dumps(r) + "\n" for r in records))
    return project


def measure_first_frame(korvel, project, width, height):
    tui = Pty(korvel, project, width, height)
    _, ended = tui.read_frame(10.0)
    if ended is None:
        raise SystemExit("no frame within 10 s")
    first = (ended - tui.exec_time) * 1000
    if "Initializing..." not in tui.text() and "Generating CSS..." not in tui.text():
        raise SystemExit(f"the first frame is not the loading screen:\n{tui.text()}")
    if not tui.text().strip():
        raise SystemExit("the first frame is blank")
    tui.wait_for("Job:")  # the main shell's footer (the sidebar is hidden below 100 columns)
    tui.drain()
    return first, tui


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def measure_keys(tui, presses):
    # Both screens built once, so that every press below shows a cached screen.
    for key, mark in ((b"l", "Job ID"), (b"g", "Status Checklist")):
        tui.write(key)
        tui.wait_for(mark)
        tui.drain()
    times, frame_bytes, response_bytes, response_frames = [], [], [], []
    cpu_before = tui.cpu_seconds()
    main_before = tui.cpu_seconds(main_thread_only=True)
    for n in range(presses):
        key, mark = (b"l", "Job ID") if n % 2 == 0 else (b"g", "Status Checklist")
        started = time.monotonic()
        tui.write(key)
        received = b""
        while True:
            frame, ended = tui.read_frame(5.0)
            received += frame
            if ended is None:
                raise SystemExit(f"no frame for {key!r}; screen:\n{tui.text()}")
            if mark in tui.text():
                break
        times.append((ended - started) * 1000)
        frame_bytes.append(len(received))
        rest = b""
        while True:
            data = tui.read(0.2)
            if not data:
                break
            rest += data
        response_bytes.append(len(received) + len(rest))
        response_frames.append((received + rest).count(FRAME_END))
    cpu_per_key_ms = ((tui.cpu_seconds() - cpu_before) / presses * 1000,
                      (tui.cpu_seconds(main_thread_only=True) - main_before) / presses * 1000)
    return times, frame_bytes, response_bytes, response_frames, cpu_per_key_ms


def measure_idle(tui, seconds):
    tui.drain()
    before = tui.cpu_seconds()
    started = time.monotonic()
    written = 0
    while time.monotonic() - started < seconds:
        written += len(tui.read(0.5))
    elapsed = time.monotonic() - started
    return (tui.cpu_seconds() - before) / elapsed * 100, written


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--korvel", default=str(Path(__file__).resolve().parents[1] / "build" / "korvel"))
    parser.add_argument("--size", default="120x40")
    parser.add_argument("--keys", type=int, default=40)
    parser.add_argument("--starts", type=int, default=5)
    parser.add_argument("--idle", type=float, default=10.0)
    args = parser.parse_args()
    width, height = (int(part) for part in args.size.split("x"))
    korvel = Path(args.korvel).resolve()

    with tempfile.TemporaryDirectory() as tmp:
        project = make_project(korvel, Path(tmp))
        firsts = []
        for _ in range(args.starts - 1):
            first, tui = measure_first_frame(korvel, project, width, height)
            firsts.append(first)
            tui.quit()
        first, tui = measure_first_frame(korvel, project, width, height)
        firsts.append(first)
        times, frame_bytes, response_bytes, response_frames, cpu_per_key_ms = measure_keys(tui, args.keys)
        idle_cpu, idle_bytes = measure_idle(tui, args.idle)
        peak_kib = tui.quit()

    print(f"terminal {width}x{height}, {os.cpu_count()} CPUs, load average "
          f"{', '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"exec to first frame:  median {statistics.median(firsts):.1f} ms, "
          f"min {min(firsts):.1f} ms over {len(firsts)} starts (target {TARGETS['first_frame_ms']:g} ms)")
    print(f"key to frame:         median {statistics.median(times):.2f} ms, "
          f"p95 {percentile(times, 0.95):.2f} ms over {len(times)} keys "
          f"(target {TARGETS['key_to_frame_ms']:g} ms)")
    print(f"CPU per key:          {cpu_per_key_ms[0]:.2f} ms, of which {cpu_per_key_ms[1]:.2f} ms on the "
          f"interface thread (the rest: screens reloading their data and the database probe)")
    print(f"bytes per frame:      median {statistics.median(frame_bytes):.0f}, max {max(frame_bytes)} "
          f"(until quiet: median {statistics.median(response_bytes):.0f} bytes in "
          f"{statistics.median(response_frames):g} frames)")
    resolution = 100 / os.sysconf("SC_CLK_TCK") / args.idle
    print(f"idle CPU over {args.idle:g} s:  {idle_cpu:.3f} % (target < {TARGETS['idle_cpu_percent']:g} %, "
          f"resolution {resolution:.2f} %), {idle_bytes} bytes written")
    print(f"peak memory:          {peak_kib / 1024:.1f} MiB (ru_maxrss)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
