"""Alembic environment of a korvel project.

It loads the generated SQLAlchemy models from .korvel/output/models and stays independent of
the application's own settings: the connection URL comes from alembic.ini (or from whoever
drives Alembic and sets it there).
"""

import importlib
import sys
import types
import warnings
from logging.config import fileConfig
from pathlib import Path

from alembic import context
from sqlalchemy import engine_from_config, pool

config = context.config

if config.config_file_name is not None:
    fileConfig(config.config_file_name)

PROJECT_ROOT = Path(__file__).resolve().parent.parent
MODELS_OUTPUT_ROOT = PROJECT_ROOT / ".korvel" / "output"
MODELS_PACKAGE_DIR = MODELS_OUTPUT_ROOT / "models"

if MODELS_OUTPUT_ROOT.exists():
    sys.path.insert(0, str(MODELS_OUTPUT_ROOT))


def _register_namespace_package(name, directory):
    if name in sys.modules:
        return
    module = types.ModuleType(name)
    module.__path__ = [str(directory)]
    module.__package__ = name
    sys.modules[name] = module


def _load_target_metadata():
    try:
        _register_namespace_package("models", MODELS_PACKAGE_DIR)
        _register_namespace_package("models.common", MODELS_PACKAGE_DIR / "common")
        base_module = importlib.import_module("models.common.base")
        return base_module.Base.metadata
    except Exception as e:
        warnings.warn(f"Failed to load Base metadata: {e}")
        return None


def _is_autogenerate():
    cmd_opts = getattr(config, "cmd_opts", None)
    return bool(getattr(cmd_opts, "autogenerate", False))


class ModelImportError(RuntimeError):
    """A model module failed to import: comparing the database against the other models alone
    would propose dropping that module's tables."""


def _import_model_modules():
    failures = []
    for path in sorted(MODELS_PACKAGE_DIR.rglob("*.py")):
        relative = path.relative_to(MODELS_PACKAGE_DIR)
        if path.name == "__init__.py" or "__pycache__" in relative.parts:
            continue
        module_name = "models." + ".".join(relative.with_suffix("").parts)
        if module_name == "models.common.base":
            continue
        try:
            importlib.import_module(module_name)
        except Exception as e:
            failures.append(f"{module_name} ({path}): {type(e).__name__}: {e}")
    if failures:
        raise ModelImportError(
            "Some model modules failed to import for Alembic autogenerate; no revision was "
            "generated from the remaining models:\n" + "\n".join(failures)
        )


target_metadata = _load_target_metadata()

if target_metadata is not None and _is_autogenerate():
    _import_model_modules()


def _table_filters():
    include_tables = set()
    exclude_tables = set()
    for argument in context.get_x_argument(as_dictionary=False):
        if argument.startswith("include_table="):
            target = include_tables
        elif argument.startswith("exclude_table="):
            target = exclude_tables
        else:
            continue
        value = argument.split("=", 1)[1].strip().lower()
        if value:
            target.add(value)
    return include_tables, exclude_tables


INCLUDE_TABLES, EXCLUDE_TABLES = _table_filters()
# The connected database's default schema, known once online.
DEFAULT_SCHEMA = [None]


def include_object(object, name, type_, reflected, compare_to):
    if type_ != "table" or not name:
        return True
    if name == "alembic_version":
        return False
    keys = {name.lower()}
    # A table in the database's default schema answers to that schema's name as well.
    schema = getattr(object, "schema", None) or DEFAULT_SCHEMA[0]
    if schema:
        keys.add(f"{schema}.{name}".lower())
    if INCLUDE_TABLES and not (keys & INCLUDE_TABLES):
        return False
    if keys & EXCLUDE_TABLES:
        return False
    return True


def _metadata_schemas():
    if target_metadata is None:
        return set()
    return {table.schema for table in target_metadata.tables.values() if table.schema}


def include_name(name, type_, parent_names):
    # Models live in named schemas: compare those schemas (and the default one), never the
    # rest of the database.
    if type_ == "schema":
        return name is None or name in _metadata_schemas() or name == _version_table_schema()
    return True


def _version_table_schema():
    value = (config.get_main_option("version_table_schema") or "").strip()
    return value or "public"


def run_migrations_offline() -> None:
    context.configure(
        url=config.get_main_option("sqlalchemy.url"),
        target_metadata=target_metadata,
        include_object=include_object,
        include_schemas=True,
        include_name=include_name,
        version_table_schema=_version_table_schema(),
        literal_binds=True,
        dialect_opts={"paramstyle": "named"},
    )
    with context.begin_transaction():
        context.run_migrations()


def _in_default_schema(metadata, default_schema):
    """The models with the database's default schema written as no schema.

    The database reports its default schema's tables and the foreign keys that point into it
    without a schema; models that name it would otherwise differ from an unchanged database (a
    foreign key dropped and created again on every comparison).
    """
    if metadata is None or not default_schema:
        return metadata
    if not any(t.schema == default_schema for t in metadata.tables.values()):
        return metadata
    from sqlalchemy import MetaData
    from sqlalchemy.schema import BLANK_SCHEMA

    def referred_schema(_table, _to_schema, _constraint, referred):
        return BLANK_SCHEMA if referred == default_schema else referred

    copy = MetaData(naming_convention=metadata.naming_convention)
    for table in metadata.sorted_tables:
        schema = None if table.schema == default_schema else table.schema
        table.to_metadata(copy, schema=schema, referred_schema_fn=referred_schema)
    return copy


def run_migrations_online() -> None:
    connectable = engine_from_config(
        config.get_section(config.config_ini_section, {}),
        prefix="sqlalchemy.",
        poolclass=pool.NullPool,
    )
    with connectable.connect() as connection:
        DEFAULT_SCHEMA[0] = connection.dialect.default_schema_name
        context.configure(
            connection=connection,
            target_metadata=_in_default_schema(target_metadata, connection.dialect.default_schema_name),
            include_object=include_object,
            include_schemas=True,
            include_name=include_name,
            version_table_schema=_version_table_schema(),
        )
        with context.begin_transaction():
            context.run_migrations()


config.attributes["korvel_include_tables"] = INCLUDE_TABLES
config.attributes["korvel_exclude_tables"] = EXCLUDE_TABLES

if context.is_offline_mode():
    run_migrations_offline()
else:
    run_migrations_online()
