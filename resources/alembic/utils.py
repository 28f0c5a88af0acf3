"""Utility functions for Alembic migrations."""

from pathlib import Path

from alembic import op


def get_project_root() -> Path:
    """The project root: the parent of the directory that holds this file."""
    return Path(__file__).resolve().parent.parent


def load_sql_file(sql_file_path) -> None:
    """Runs a SQL file, given absolute or relative to the project root, in the migration.

    The text goes to the driver as it is (no bind parameters), so "%" signs are the driver's
    business: reference-data files double them.
    """
    project_root = get_project_root()
    sql_file = Path(sql_file_path)
    if not sql_file.is_absolute():
        sql_file = project_root / sql_file
    if not sql_file.is_file():
        raise FileNotFoundError(
            f"SQL file not found: {sql_file}\n"
            f"Project root: {project_root}\n"
            f"Looking for: {sql_file_path}"
        )
    sql = sql_file.read_text(encoding="utf-8")
    op.get_bind().exec_driver_sql(sql)
