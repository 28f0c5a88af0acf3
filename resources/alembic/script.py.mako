"""${message}

Revision ID: ${up_revision}
Revises: ${down_revision | comma,n}
Create Date: ${create_date}

"""

from typing import Sequence, Union
import importlib.util
from pathlib import Path

from alembic import op
import sqlalchemy as sa
${imports if imports else ""}

# revision identifiers, used by Alembic.
revision: str = ${repr(up_revision)}
down_revision: Union[str, Sequence[str], None] = ${repr(down_revision)}
branch_labels: Union[str, Sequence[str], None] = ${repr(branch_labels)}
depends_on: Union[str, Sequence[str], None] = ${repr(depends_on)}


def _load_korvel_migration_utils():
    """Finds utils.py next to this revision or in a parent directory and loads it."""
    for directory in Path(__file__).resolve().parents:
        candidate = directory / "utils.py"
        if not candidate.is_file():
            continue
        spec = importlib.util.spec_from_file_location("korvel_migration_utils", candidate)
        if spec is None or spec.loader is None:
            continue
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return getattr(module, "load_sql_file", None), getattr(module, "get_project_root", None)
    return None, None


load_sql_file, get_project_root = _load_korvel_migration_utils()


def _missing_sql_loader(*_args, **_kwargs):
    raise RuntimeError("load_sql_file is unavailable: run `korvel init --repair` to scaffold alembic/utils.py")


if load_sql_file is None:
    load_sql_file = _missing_sql_loader


def upgrade() -> None:
    ${upgrades if upgrades else "pass"}


def downgrade() -> None:
    ${downgrades if downgrades else "pass"}
