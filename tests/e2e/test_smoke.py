def test_binary_runs(korvel, project):
    result = korvel("--version", cwd=project)
    assert result.returncode == 0
