"""The generated shell completions and manual page, tried in real shells the way a user meets them:
an interactive bash, zsh and fish in a pseudo-terminal, typing Tab and reading the screen."""
import os
import re
import shutil
import subprocess

import pytest
from conftest import KORVEL
from tui_driver import TuiSession

SHARE = KORVEL.parent / "share"
BASH_FILE = SHARE / "bash-completion" / "completions" / "korvel"
ZSH_DIR = SHARE / "zsh" / "site-functions"
FISH_FILE = SHARE / "fish" / "vendor_completions.d" / "korvel.fish"
MAN_FILE = SHARE / "man" / "man1" / "korvel.1"
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"


class ShellSession(TuiSession):
    """An interactive shell in a pseudo-terminal instead of korvel."""

    def __init__(self, cwd, argv, env):
        super().__init__(cwd, width=160, height=30, env=env)
        self.argv = argv

    def start(self):
        import fcntl
        import pty
        import termios

        master, slave = pty.openpty()
        self._set_size(slave, self.width, self.height)
        self.proc = subprocess.Popen(
            self.argv, cwd=self.cwd, env=self.env, stdin=slave, stdout=slave, stderr=slave,
            start_new_session=True, preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0),
        )
        os.close(slave)
        self.master = master

    def run(self, line, marker):
        """Types a command line and waits until its `marker` output shows."""
        self.type(line + "\r")
        self.wait_for(marker)

    def clear_line(self):
        self.press("ctrl+u")
        self.pump(0.2)

    def last_lines(self):
        return "\n".join(line.rstrip() for line in self.lines() if line.strip())


def shell_env(tmp_path):
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    return {
        "HOME": str(home),
        "XDG_CONFIG_HOME": str(home / ".config"),
        "XDG_DATA_HOME": str(home / ".local/share"),
        "XDG_CACHE_HOME": str(home / ".cache"),
        "PATH": f"{KORVEL.parent}:{os.environ.get('PATH', '/usr/bin:/bin')}",
        "TERM": "xterm-256color",
    }


def start_bash(tmp_path):
    if not shutil.which("bash") or not os.path.exists(BASH_COMPLETION):
        pytest.skip("bash with bash-completion is not installed")
    shell = ShellSession(tmp_path, ["bash", "--norc", "--noprofile", "-i"], shell_env(tmp_path)).__enter__()
    shell.run(f"PS1='$ '; source {BASH_COMPLETION}; source {BASH_FILE}; echo READY-$((40+2))", "READY-42")
    return shell


def start_zsh(tmp_path):
    if not shutil.which("zsh"):
        pytest.skip("zsh is not installed")
    shell = ShellSession(tmp_path, ["zsh", "-f", "-i"], shell_env(tmp_path)).__enter__()
    shell.run(f"PS1='$ '; fpath=({ZSH_DIR} $fpath); autoload -U compinit; compinit -u -D; "
              "echo READY-$((40+2))", "READY-42")
    return shell


def start_fish(tmp_path):
    if not shutil.which("fish"):
        pytest.skip("fish is not installed")
    shell = ShellSession(tmp_path, ["fish", "--no-config", "-i"], shell_env(tmp_path)).__enter__()
    shell.run(f"function fish_prompt; echo '$ '; end; source {FISH_FILE}; echo READY-(math 40+2)", "READY-42")
    return shell


SHELLS = {"bash": start_bash, "zsh": start_zsh, "fish": start_fish}


@pytest.fixture(params=sorted(SHELLS))
def shell(request, tmp_path, korvel):
    assert BASH_FILE.exists() and FISH_FILE.exists() and (ZSH_DIR / "_korvel").exists(), (
        "completion files are not built next to the korvel binary")
    session = SHELLS[request.param](tmp_path)
    session.name = request.param
    yield session
    session.close()


def tab(shell, text, times=1):
    shell.type(text)
    for _ in range(times):
        shell.press("tab")
        shell.pump(0.3)


def test_completes_commands_subcommands_and_options(shell):
    # A unique prefix completes in place.
    tab(shell, "korvel mi")
    shell.wait_for("korvel migrations ")
    shell.clear_line()

    # After a command with subcommands every subcommand is offered.
    tab(shell, "korvel migrations ", times=2)
    shell.wait_until(lambda s: all(w in s.text() for w in ("upgrade", "downgrade", "history", "verify")),
                     "the migrations subcommands")
    shell.clear_line()
    if shell.name == "fish":
        shell.press("escape")

    # Options of the level reached, not of others.
    tab(shell, "korvel xlsx --", times=2)
    shell.wait_until(lambda s: all(w in s.text() for w in ("--template", "--target", "--xlsx-path")),
                     "the xlsx options")
    assert "--autogenerate" not in shell.text()
    shell.clear_line()

    # The choices of an option that has them.
    tab(shell, "korvel validate --target ", times=2)
    shell.wait_until(lambda s: "ssot" in s.text() and "db" in s.text().split("--target", 1)[-1],
                     "the --target choices")


def test_manual_page_renders_without_warnings(korvel):
    assert MAN_FILE.exists()
    result = subprocess.run(["groff", "-ww", "-man", "-Tutf8", str(MAN_FILE)], capture_output=True, text=True)
    assert result.returncode == 0
    assert result.stderr == ""
    page = result.stdout
    page = re.sub(".\b", "", page)
    for text in ("korvel migrations create", "--autogenerate", "--include-tables", "KORVEL_PYTHON",
                 "EXIT STATUS", "korvel gen models"):
        assert text in page, text
    if shutil.which("man"):
        shown = subprocess.run(["man", "-l", str(MAN_FILE)], capture_output=True, text=True,
                               env={**os.environ, "MANPAGER": "cat", "MANWIDTH": "80"})
        assert shown.returncode == 0, shown.stderr
        assert "korvel validate" in re.sub(".\b", "", shown.stdout)

