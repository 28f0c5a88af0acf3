"""Drives `korvel tui` in a pseudo-terminal and reads its screen through pyte.

    with TuiSession(project_dir, width=120, height=40) as tui:
        tui.wait_for("Navigation")
        tui.press("ctrl+p")
        tui.wait_for("Command Palette")
        lines = tui.lines()

Waits are bounded by a timeout and fail with the screen as it stands; nothing here measures time.
"""
import os
import pty
import select
import signal
import struct
import subprocess
import time
import fcntl
import termios

import pyte

from conftest import KORVEL

# Key names as the toolkit spells them, to the bytes a terminal sends.
KEYS = {
    "enter": "\r",
    "escape": "\x1b",
    "tab": "\t",
    "shift+tab": "\x1b[Z",
    "backspace": "\x7f",
    "space": " ",
    "up": "\x1b[A",
    "down": "\x1b[B",
    "right": "\x1b[C",
    "left": "\x1b[D",
    "home": "\x1b[H",
    "end": "\x1b[F",
    "pageup": "\x1b[5~",
    "pagedown": "\x1b[6~",
    "delete": "\x1b[3~",
}


def key_bytes(name):
    if name in KEYS:
        return KEYS[name]
    if name.startswith("ctrl+") and len(name) == 6:
        return chr(ord(name[-1].lower()) - ord("a") + 1)
    return name


class TuiSession:
    def __init__(self, cwd, width=120, height=40, env=None, args=("tui",), timeout=15.0, binary=None):
        self.cwd = cwd
        self.binary = binary or KORVEL
        self.width = width
        self.height = height
        self.timeout = timeout
        self.env = dict(os.environ)
        self.env.pop("NO_COLOR", None)
        self.env.pop("KORVEL_LOG_LEVEL", None)
        self.env.update({"TERM": "xterm-256color", "COLORTERM": "truecolor"})
        # No editor of the developer's may open during a test.
        self.env.pop("VISUAL", None)
        self.env.pop("EDITOR", None)
        if env:
            self.env.update(env)
        self.args = list(args)
        self.screen = pyte.Screen(width, height)
        self.stream = pyte.ByteStream(self.screen)
        self.raw = bytearray()  # every byte the program wrote, for what pyte does not keep
        self.proc = None
        self.master = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        master, slave = pty.openpty()
        self._set_size(slave, self.width, self.height)
        self.proc = subprocess.Popen(
            [str(self.binary), *self.args], cwd=self.cwd, env=self.env,
            stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0),
        )
        os.close(slave)
        self.master = master

    @staticmethod
    def _set_size(fd, width, height):
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", height, width, 0, 0))

    def resize(self, width, height):
        """Changes the terminal's size; the program gets SIGWINCH."""
        self.width, self.height = width, height
        self._set_size(self.master, width, height)
        self.screen.resize(height, width)
        os.killpg(self.proc.pid, signal.SIGWINCH)

    def pump(self, wait=0.05):
        """Reads whatever the program wrote within `wait` seconds."""
        end = time.monotonic() + wait
        while True:
            left = max(0.0, end - time.monotonic())
            ready, _, _ = select.select([self.master], [], [], left)
            if not ready:
                return
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return
            if not data:
                return
            self.raw += data
            self.stream.feed(data)

    def press(self, *names):
        for name in names:
            os.write(self.master, key_bytes(name).encode())
            self.pump(0.02)

    def type(self, text):
        os.write(self.master, text.encode())
        self.pump(0.02)

    def click(self, x, y):
        """A left click at the 0-based cell (x, y), as SGR mouse reports."""
        os.write(self.master, f"\x1b[<0;{x + 1};{y + 1}M\x1b[<0;{x + 1};{y + 1}m".encode())
        self.pump(0.02)

    def wheel(self, x, y, up=True, times=1):
        """Mouse-wheel notches over the 0-based cell (x, y), as SGR mouse reports."""
        button = 64 if up else 65
        for _ in range(times):
            os.write(self.master, f"\x1b[<{button};{x + 1};{y + 1}M".encode())
        self.pump(0.05)

    def lines(self):
        return list(self.screen.display)

    def text(self):
        return "\n".join(self.lines())

    def wait_until(self, predicate, what, timeout=None):
        end = time.monotonic() + (timeout or self.timeout)
        while time.monotonic() < end:
            self.pump(0.05)
            if predicate(self):
                # A frame can arrive in several reads: let the rest of it in before the caller looks.
                self.pump(0.05)
                if predicate(self):
                    return self.lines()
            if self.proc.poll() is not None:
                self.pump(0.1)
                if predicate(self):
                    return self.lines()
                break
        raise AssertionError(f"timed out waiting for {what}; screen:\n" + self.text())

    def wait_for(self, text, timeout=None):
        """Waits until `text` is on the screen; returns the screen's lines."""
        return self.wait_until(lambda s: text in s.text(), repr(text), timeout)

    def wait_gone(self, text, timeout=None):
        return self.wait_until(lambda s: text not in s.text(), f"{text!r} to go", timeout)

    def find(self, text):
        """(x, y) of the first occurrence of `text` on the screen, or None."""
        for y, line in enumerate(self.lines()):
            x = line.find(text)
            if x >= 0:
                return x, y
        return None

    def wait_exit(self, timeout=None):
        end = time.monotonic() + (timeout or self.timeout)
        while time.monotonic() < end:
            self.pump(0.05)
            code = self.proc.poll()
            if code is not None:
                return code
        raise AssertionError("korvel tui did not exit; screen:\n" + self.text())

    def close(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if self.master is not None:
            os.close(self.master)
            self.master = None
