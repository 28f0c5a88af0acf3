"""korvel as users install it: `cmake --install` under a prefix, the wheel in a fresh virtual
environment (and through pipx), and a machine without PostgreSQL's client library."""
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest
from conftest import KORVEL, run_korvel

INSTALLED_FILES = ("share/man/man1/korvel.1", "share/bash-completion/completions/korvel",
                   "share/zsh/site-functions/_korvel", "share/fish/vendor_completions.d/korvel.fish")


def test_install_puts_binary_page_and_completions_under_the_prefix(tmp_path, korvel):
    build_dir = KORVEL.parent
    if not (build_dir / "cmake_install.cmake").exists() or not shutil.which("cmake"):
        pytest.skip("the korvel binary is not in a CMake build directory")
    prefix = tmp_path / "prefix"
    result = subprocess.run(["cmake", "--install", str(build_dir), "--prefix", str(prefix)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    for relative in ("bin/korvel", *INSTALLED_FILES):
        assert (prefix / relative).is_file(), relative
    version = subprocess.run([str(prefix / "bin/korvel"), "--version"], capture_output=True, text=True)
    assert version.returncode == 0 and version.stdout.strip()


def test_without_the_postgresql_client_library_only_database_commands_fail(project, korvel):
    # KORVEL_LIBPQ names a library that is not there: as on a machine without libpq.
    hidden = {"KORVEL_LIBPQ": "libpq-not-installed.so.5"}
    assert run_korvel("init", cwd=project, env=hidden).returncode == 0
    config = project / ".korvel" / "config.toml"
    config.write_text(config.read_text().replace(
        "[database]\n",
        '[database]\nhost = "127.0.0.1"\nport = 5432\ndatabase = "app"\nuser = "app"\npassword = "pw"\n', 1))
    for args in (("xlsx",), ("sync",), ("validate",), ("gen", "models")):
        result = run_korvel(*args, cwd=project, env=hidden)
        assert result.returncode == 0, (args, result.stdout, result.stderr)
        assert "libpq" not in result.stdout + result.stderr

    result = run_korvel("import", "--schemas", "public", "--confirm-overwrite", cwd=project, env=hidden)
    assert result.returncode == 2  # as for any failed connection
    message = result.stdout + result.stderr
    assert "The PostgreSQL client library could not be loaded" in message
    assert "libpq-not-installed.so.5" in message
    assert "apt-get install libpq5" in message
    assert "Traceback" not in message and "terminate" not in message


def wheel_file():
    path = os.environ.get("KORVEL_WHEEL")
    if not path:
        pytest.skip("KORVEL_WHEEL is not set (scripts/build_wheel.sh builds the wheel)")
    return Path(path)


def run(argv, **kwargs):
    result = subprocess.run(argv, capture_output=True, text=True, timeout=600, **kwargs)
    assert result.returncode == 0, (argv, result.stdout, result.stderr)
    return result


def test_wheel_installs_korvel_on_the_path(tmp_path):
    wheel = wheel_file()
    names = zipfile.ZipFile(wheel).namelist()
    assert any(name.endswith(".data/scripts/korvel") for name in names), names
    assert "manylinux" in wheel.name, wheel.name

    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", str(venv)])
    run([str(venv / "bin/pip"), "install", "-q", "--no-index", "--no-deps", str(wheel)])
    for relative in INSTALLED_FILES:
        assert (venv / relative).is_file(), relative

    env = {**os.environ, "PATH": f"{venv / 'bin'}:/usr/bin:/bin"}
    env.pop("NO_COLOR", None)
    assert shutil.which("korvel", path=env["PATH"]) == str(venv / "bin/korvel")
    version = run(["korvel", "--version"], env=env).stdout.strip()
    assert version == run([str(KORVEL), "--version"]).stdout.strip()
    assert run([str(venv / "bin/python"), "-m", "korvel", "--version"], env=env).stdout.strip() == version

    project = tmp_path / "proj"
    project.mkdir()
    for args in (["init"], ["xlsx"], ["sync"], ["gen", "models"]):
        run(["korvel", *args], cwd=project, env=env)
    assert (project / ".korvel/output/schema.xlsx").is_file()
    assert any((project / ".korvel/output/models").rglob("*.py"))


def test_wheel_installs_with_pipx(tmp_path):
    wheel = wheel_file()
    if not shutil.which("pipx"):
        pytest.skip("pipx is not installed")
    env = {**os.environ, "PIPX_HOME": str(tmp_path / "pipx"), "PIPX_BIN_DIR": str(tmp_path / "bin"),
           "PIPX_MAN_DIR": str(tmp_path / "man")}
    run(["pipx", "install", str(wheel)], env=env)
    assert run([str(tmp_path / "bin/korvel"), "--version"]).stdout.strip()
