"""Shared fixtures of the end-to-end suite: the korvel binary and temporary projects."""
import json
import os
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
KORVEL = Path(os.environ.get("KORVEL_BIN", REPO / "build" / "korvel"))


def run_korvel(*args, cwd, env=None, input=None, timeout=120):
    """Runs the real binary; returns the CompletedProcess with text stdout/stderr."""
    full_env = dict(os.environ)
    full_env.pop("NO_COLOR", None)
    full_env.pop("KORVEL_LOG_LEVEL", None)
    if env:
        full_env.update(env)
    return subprocess.run(
        [str(KORVEL), *args], cwd=cwd, env=full_env, input=input,
        capture_output=True, text=True, timeout=timeout,
    )


@pytest.fixture
def korvel():
    assert KORVEL.exists(), f"korvel binary not built: {KORVEL}"
    return run_korvel


@pytest.fixture
def project(tmp_path):
    """An empty directory to run korvel in."""
    d = tmp_path / "proj"
    d.mkdir()
    return d


def write_sheet(root, sheet_id, rows, meta=None):
    """Writes `.korvel/data/{sheet_id}.jsonl` from row dicts, with a `_meta` line first when given."""
    data = Path(root) / ".korvel" / "data"
    data.mkdir(parents=True, exist_ok=True)
    lines = ([json.dumps({"_meta": meta}, ensure_ascii=False)] if meta else [])
    lines += [json.dumps(row, ensure_ascii=False) for row in rows]
    (data / f"{sheet_id}.jsonl").write_text("".join(line + "\n" for line in lines), encoding="utf-8")
