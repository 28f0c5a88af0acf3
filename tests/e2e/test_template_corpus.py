"""The template corpus must stay what Jinja2 renders.

The unit tests of the C++ template engine compare its output with the expected files of
tests/unit/fixtures/jinja/cases; this suite re-renders every case with Jinja2 itself so that
an edited template or context cannot leave a stale expectation behind.
"""
import importlib.util
from pathlib import Path

import pytest

FIXTURES = Path(__file__).resolve().parents[1] / "unit" / "fixtures" / "jinja"


def _load_regenerate():
    spec = importlib.util.spec_from_file_location("jinja_corpus_regenerate", FIXTURES / "regenerate.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


regenerate = _load_regenerate()
CASES = regenerate.case_names()


def test_corpus_is_not_empty():
    assert len(CASES) > 20


@pytest.mark.parametrize("name", CASES)
def test_expected_files_match_jinja2(name):
    expected = regenerate.expected_files(name)
    for file_name, data in expected.items():
        path = regenerate.CASES / file_name
        assert path.exists(), f"{file_name} missing; run regenerate.py"
        assert path.read_bytes() == data, f"{file_name} is stale; run regenerate.py"
    for other in (f"{name}.out", f"{name}.err.json"):
        if other not in expected:
            assert not (regenerate.CASES / other).exists(), f"{other} contradicts Jinja2's result"


def test_every_expected_file_has_a_template():
    templates = set(CASES)
    for path in regenerate.CASES.iterdir():
        if path.suffix == ".out" or path.name.endswith(".err.json") or path.suffix == ".json":
            stem = path.name.split(".")[0]
            assert stem in templates, f"{path.name} has no template"
