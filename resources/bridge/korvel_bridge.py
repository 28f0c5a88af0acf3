"""korvel's host for Alembic.

korvel starts this script with the project's Python interpreter and talks to it over the pipe:
one JSON request per line on standard input, one JSON answer per line on standard output, each
answer carrying the id of its request. Alembic, the user's env.py and the revision modules run
here; whatever they print is captured per request and returned as text, so that nothing but
answers ever reaches the pipe.

The database settings arrive inside a request and stay in this process's memory.
"""

import gc

# Importing SQLAlchemy and Alembic and executing every revision module make hundreds of thousands
# of objects that live as long as the process; the cyclic collector would walk them again and
# again. It runs only while no request is waiting (see main).
gc.disable()

import ast  # noqa: E402
import contextlib  # noqa: E402
import importlib.util  # noqa: E402
import io  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import select  # noqa: E402
import sys  # noqa: E402
import traceback  # noqa: E402

PROTOCOL = 1

# Answers go to a private copy of the pipe; file descriptor 1 then points at standard error, so
# that output written below Python (C extensions, child processes) cannot corrupt the protocol.
_answers = os.fdopen(os.dup(1), "w", encoding="utf-8", newline="\n")
os.dup2(2, 1)
sys.stdout = io.TextIOWrapper(os.fdopen(1, "wb", closefd=False), encoding="utf-8", line_buffering=True)

_secrets = []


class BridgeFailure(Exception):
    """A failure with a kind korvel understands ("missing_packages", "bad_request")."""

    def __init__(self, kind, message):
        super().__init__(message)
        self.kind = kind
        self.message = message


def _mask(text):
    if not text:
        return text
    for secret in _secrets:
        if secret:
            text = text.replace(secret, "***")
    return text


def _send(answer):
    _answers.write(json.dumps(answer, ensure_ascii=True) + "\n")
    _answers.flush()


def _available(module):
    try:
        return importlib.util.find_spec(module) is not None
    except (ImportError, ValueError):
        return False


def _version(module):
    try:
        mod = __import__(module)
        return getattr(mod, "__version__", "unknown")
    except Exception:  # noqa: BLE001 - reported as not importable
        return None


def op_hello(_request):
    return {
        "protocol": PROTOCOL,
        "python": sys.executable,
        "python_version": sys.version.split()[0],
        "modules": {name: _available(name) for name in ("alembic", "sqlalchemy", "psycopg", "psycopg2")},
    }


def _require_engine(database=False):
    missing = []
    for module, package in (("sqlalchemy", "SQLAlchemy"), ("alembic", "alembic")):
        try:
            __import__(module)
        except Exception:  # noqa: BLE001 - any import failure means the package is unusable
            missing.append((package, package))
    driver = None
    if database:
        for module in ("psycopg", "psycopg2"):
            try:
                __import__(module)
                driver = module
                break
            except Exception:  # noqa: BLE001
                continue
        if driver is None:
            missing.append(("psycopg (or psycopg2)", "'psycopg[binary]'"))
    if missing:
        names = [name for name, _ in missing]
        pip = " ".join(spec for _, spec in missing)
        raise BridgeFailure(
            "missing_packages",
            "Python interpreter %s cannot run Alembic: missing packages %s. Install them into it "
            "(%s -m pip install %s) or set KORVEL_PYTHON to an interpreter that has them."
            % (sys.executable, ", ".join(names), sys.executable, pip),
        )
    return driver


def _config(request, stdout):
    from alembic.config import Config

    return Config(request["ini"], stdout=stdout)


def _database_url(request, driver):
    from sqlalchemy.engine import URL

    db = request["database"]
    url = URL.create(
        drivername="postgresql+" + driver,
        username=db["user"],
        password=db["password"],
        host=db["host"],
        port=int(db["port"]),
        database=db["database"],
    )
    text = url.render_as_string(hide_password=False)
    _secrets.extend([db["password"], text])
    # The rendered URL holds the password escaped for a URL; mask that form as well.
    escaped = text.split("://", 1)[1].rsplit("@", 1)[0].split(":", 1)
    if len(escaped) == 2:
        _secrets.append(escaped[1])
    _secrets.sort(key=len, reverse=True)
    return text


def op_revisions(request):
    _require_engine()
    from alembic.script import ScriptDirectory

    config = _config(request, sys.stdout)
    script = ScriptDirectory.from_config(config)
    heads = list(script.get_heads())
    items = []
    for rev in reversed(list(script.walk_revisions("base", "heads"))):
        down = rev.down_revision
        if isinstance(down, (tuple, list)):
            down = list(down)
        message = (rev.doc or "").strip()
        items.append({"revision": rev.revision, "down_revision": down, "message": message or rev.revision})
    return {"heads": heads, "revisions": items}


def _migrate(request, direction):
    driver = _require_engine(database=True)
    from alembic import command

    url = _database_url(request, driver)
    config = _config(request, sys.stdout)
    # configparser interpolation: a literal "%" (from URL escapes) must be doubled.
    config.set_main_option("sqlalchemy.url", url.replace("%", "%%"))
    getattr(command, direction)(config, request["target"])
    return {}


def op_upgrade(request):
    return _migrate(request, "upgrade")


def op_downgrade(request):
    return _migrate(request, "downgrade")


# --- Revision creation -----------------------------------------------------------------------


def _ask(question, payload):
    """Asks korvel while a request runs; returns its reply or raises with korvel's error text."""
    _send({"id": _current_request_id, "question": question, "payload": payload})
    line = _reader.read_line()
    if line is None:
        raise RuntimeError("korvel closed the pipe while the revision was being written")
    reply = json.loads(line)
    if "error" in reply:
        raise RuntimeError(reply["error"])
    return reply.get("reply")


def _type_text(type_, dialect):
    try:
        return str(type_.compile(dialect=dialect))
    except Exception:  # noqa: BLE001 - a type the dialect cannot render is compared by its repr
        return repr(type_)


def _default_text(default, dialect):
    if default is None:
        return None
    arg = getattr(default, "arg", None)
    if arg is None:
        return repr(default)
    if isinstance(arg, str):
        return arg
    text = getattr(arg, "text", None)
    if isinstance(text, str):
        return text
    try:
        return str(arg.compile(dialect=dialect))
    except Exception:  # noqa: BLE001
        return repr(arg)


def _describe_column(column, dialect):
    return {
        "name": column.name,
        "type": _type_text(column.type, dialect),
        "nullable": True if column.nullable is None else bool(column.nullable),
        "default": _default_text(column.server_default, dialect),
        "comment": column.comment,
    }


def _colspec_parts(element):
    """(schema, table, column) of a foreign key element without resolving it: a table rebuilt from
    an operation lives in a metadata of its own, where the referred table is unknown."""
    spec = element._get_colspec()
    parts = spec.split(".")
    if len(parts) < 2:
        return None, None, spec
    return (".".join(parts[:-2]) or None), parts[-2], parts[-1]


def _describe_table(table, dialect):
    from sqlalchemy import CheckConstraint, ForeignKeyConstraint, UniqueConstraint

    uniques, foreign_keys, checks = [], [], []
    for constraint in table.constraints:
        flags = {"deferrable": constraint.deferrable, "initially": constraint.initially}
        if isinstance(constraint, UniqueConstraint):
            uniques.append(dict(flags, columns=[c.name for c in constraint.columns]))
        elif isinstance(constraint, ForeignKeyConstraint):
            referred = [_colspec_parts(e) for e in constraint.elements]
            tables = {(s, t) for s, t, _ in referred}
            foreign_keys.append(dict(
                flags,
                columns=[e.parent.name if e.parent is not None else "" for e in constraint.elements],
                referred_columns=[c for _, _, c in referred],
                referred_schemas=[s for s, _, _ in referred],
                referred_table=referred[0][1] if len(tables) == 1 else None,
                ondelete=constraint.ondelete,
                onupdate=constraint.onupdate,
            ))
        elif isinstance(constraint, CheckConstraint):
            checks.append(dict(flags, sqltext=str(constraint.sqltext)))
    return {
        "columns": [_describe_column(c, dialect) for c in table.columns],
        "primary_key": [c.name for c in table.primary_key.columns],
        "uniques": uniques,
        "foreign_keys": foreign_keys,
        "checks": checks,
        "comment": table.comment,
    }


def _text_or_none(value):
    return value if isinstance(value, str) else None


def _describe_operations(operations, dialect, nested=False):
    from alembic.operations import ops

    # Structures matter only where a create and a drop could pair; on a large first revision
    # (thousands of creates, no drop) describing them would cost more than the rest of the hook.
    kinds = {type(op) for op in operations}
    want_structures = ops.CreateTableOp in kinds and ops.DropTableOp in kinds and not nested
    described = []
    for op in operations:
        kw = getattr(op, "kw", None) or {}
        item = {
            "kind": "other",
            "schema": _text_or_none(getattr(op, "schema", None)),
            "option_schema": _text_or_none(kw.get("schema")) if isinstance(kw, dict) else None,
            "table": _text_or_none(getattr(op, "table_name", None) or getattr(op, "source_table", None)),
        }
        if isinstance(op, ops.ModifyTableOps):
            item["kind"] = "container"
            item["children"] = _describe_operations(op.ops, dialect, nested=True)
        elif isinstance(op, ops.AddColumnOp):
            item["kind"] = "add_column"
            item["column"] = _describe_column(op.column, dialect)
        elif isinstance(op, ops.DropColumnOp):
            item["kind"] = "drop_column"
            item["column_name"] = op.column_name
            item["column"] = _describe_column(op.to_column(), dialect) if op._reverse is not None else None
        elif isinstance(op, ops.AlterColumnOp):
            item["kind"] = "alter_column"
            item["column_name"] = op.column_name
        elif isinstance(op, ops.CreateTableOp):
            item["kind"] = "create_table"
            if want_structures:
                item["structure"] = _describe_table(op.to_table(), dialect)
        elif isinstance(op, ops.DropTableOp):
            item["kind"] = "drop_table"
            if want_structures and op._reverse is not None:
                item["structure"] = _describe_table(op.to_table(), dialect)
        elif isinstance(op, ops.RenameTableOp):
            item["kind"] = "rename_table"
            item["new_name"] = op.new_table_name
        elif isinstance(op, ops.DropConstraintOp):
            item["kind"] = "drop_constraint"
            item["constraint_name"] = _text_or_none(op.constraint_name)
            item["constraint_type"] = op.constraint_type
        elif isinstance(op, ops.CreatePrimaryKeyOp):
            item["kind"] = "create_primary_key"
            item["constraint_name"] = _text_or_none(op.constraint_name)
        described.append(item)
    return described


_PRIMARY_KEYS_SQL = """
SELECT n.nspname, c.relname, con.conname,
       ARRAY(SELECT a.attname FROM unnest(con.conkey) WITH ORDINALITY AS k(attnum, ord)
             JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum = k.attnum
             ORDER BY k.ord)
FROM pg_catalog.pg_class c
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
LEFT JOIN pg_catalog.pg_constraint con ON con.conrelid = c.oid AND con.contype = 'p'
WHERE c.relkind IN ('r', 'p') AND n.nspname = ANY(:schemas)
"""


def _database_primary_keys(connection, schemas):
    """{(schema, table): (constraint name or None, [columns])} for every table of the schemas; a
    table without a key maps to (None, [])."""
    from sqlalchemy import text

    rows = connection.execute(text(_PRIMARY_KEYS_SQL), {"schemas": sorted(schemas)}).fetchall()
    return {(schema, table): (name, list(columns or [])) for schema, table, name, columns in rows}


def _metadata_tables(metadata):
    if metadata is None:
        return []
    if isinstance(metadata, (list, tuple)):
        return [t for m in metadata for t in m.tables.values()]
    return list(metadata.tables.values())


def _target_key_name(table):
    name = table.primary_key.name
    # An unnamed key under a naming convention carries a placeholder, not a name.
    if not isinstance(name, str) or type(name).__name__ == "_NoneName" or not name.strip():
        # The name PostgreSQL gives an unnamed key: the downgrade must be able to drop it again.
        return (table.name + "_pkey")[:63]
    return str(name)


_TABLE_NAMES_SQL = """
SELECT lower(tablename), lower(schemaname || '.' || tablename) FROM pg_catalog.pg_tables
WHERE schemaname NOT IN ('pg_catalog', 'information_schema')
"""


def _unmatched_includes(includes, metadata, connection):
    """The included names that name no table of the models or of the database."""
    from sqlalchemy import text

    known = set()
    for table in _metadata_tables(metadata):
        known.add(table.name.lower())
        if table.schema:
            known.add(f"{table.schema}.{table.name}".lower())
    for bare, qualified in connection.execute(text(_TABLE_NAMES_SQL)).fetchall():
        known.update((bare, qualified))
    return [name for name in includes if name not in known]


def _rewrite_hook(stats, includes):
    from alembic.operations import ops

    def hook(context, _revision, directives):
        if not directives:
            return
        if includes and context.bind is not None:
            stats["unmatched_includes"] = _unmatched_includes(
                includes, context.opts.get("target_metadata"), context.bind)
        script = directives[0]
        upgrade_ops = getattr(script, "upgrade_ops", None)
        downgrade_ops = getattr(script, "downgrade_ops", None)
        metadata = context.opts.get("target_metadata")
        connection = context.bind
        if upgrade_ops is None or downgrade_ops is None or metadata is None or connection is None:
            return
        dialect = connection.dialect
        default_schema = dialect.default_schema_name

        def key(schema, table):
            return (None if schema == default_schema else schema, table)

        def op_key(op):
            table = getattr(op, "table_name", None) or getattr(op, "source_table", None)
            if not isinstance(table, str):
                return None
            schema = getattr(op, "schema", None)
            if not isinstance(schema, str):
                kw = getattr(op, "kw", None)
                schema = kw.get("schema") if isinstance(kw, dict) else None
            return key(schema if isinstance(schema, str) else None, table)

        include_object = context.opts.get("include_object")
        targets = {}
        for table in _metadata_tables(metadata):
            if table.name and (include_object is None or include_object(table, table.name, "table", False, None)):
                targets.setdefault(key(table.schema, table.name), table)

        candidates = []
        seen = set()
        created = set()
        for op in upgrade_ops.ops:
            k = op_key(op)
            if k is None:
                continue
            if isinstance(op, ops.CreateTableOp):
                created.add(k)
            if k not in seen:
                seen.add(k)
                candidates.append(k)
        metadata_only = [k for k in targets if k not in created and k not in seen]
        candidates += metadata_only

        schemas = {s if s is not None else default_schema for s, _ in candidates}
        existing = _database_primary_keys(connection, schemas) if schemas else {}
        current, target = [], []
        for schema, table in candidates:
            found = existing.get((schema if schema is not None else default_schema, table))
            if found is None:
                continue
            current.append({"schema": schema, "table": table, "name": found[0], "columns": found[1]})
            metadata_table = targets.get((schema, table))
            if metadata_table is not None:
                target.append({"schema": schema, "table": table, "name": _target_key_name(metadata_table),
                               "columns": [c.name for c in metadata_table.primary_key.columns]})
        payload = {
            "default_schema": default_schema,
            "upgrade": _describe_operations(upgrade_ops.ops, dialect),
            "downgrade": _describe_operations(downgrade_ops.ops, dialect),
            "current": current,
            "target": target,
            "metadata_only": [{"schema": s, "table": t} for s, t in metadata_only],
        }
        answer = _ask("rewrite", payload)
        upgrade_ops.ops = _apply_rewrite(answer["upgrade"], upgrade_ops.ops)
        downgrade_ops.ops = _apply_rewrite(answer["downgrade"], downgrade_ops.ops)
        stats["column_renames"] += answer.get("column_renames", 0)
        stats["table_renames"] += answer.get("table_renames", 0)

    return hook


def _apply_rewrite(items, original):
    """The rewritten list: korvel's items name original operations by position or describe new
    ones."""
    from alembic.operations import ops

    result = []
    for item in items:
        if "ref" in item:
            op = original[item["ref"]]
            if "children" in item:
                op.ops = _apply_rewrite(item["children"], op.ops)
            result.append(op)
            continue
        kind = item["new"]
        if kind == "alter_column":
            drop = original[item["ref_drop"]]
            column = drop.to_column()
            result.append(ops.AlterColumnOp(
                drop.table_name, drop.column_name, schema=drop.schema,
                existing_type=column.type, existing_nullable=column.nullable,
                existing_comment=column.comment,
                existing_server_default=column.server_default if column.server_default is not None else False,
                modify_name=item["new_name"],
            ))
        elif kind == "rename_table":
            result.append(ops.RenameTableOp(item["table"], item["new_name"], schema=item["schema"]))
        elif kind == "drop_constraint":
            result.append(ops.DropConstraintOp(item["constraint_name"], item["table"],
                                               type_=item["constraint_type"], schema=item["schema"]))
        elif kind == "create_primary_key":
            result.append(ops.CreatePrimaryKeyOp(item["constraint_name"], item["table"], item["columns"],
                                                 schema=item["schema"]))
        else:
            raise RuntimeError(f"korvel answered an unknown operation {kind!r}")
    return result


_renderers_registered = False


def _register_renderers():
    """The two operations Alembic's autogenerate does not write itself."""
    global _renderers_registered
    if _renderers_registered:
        return
    from alembic.autogenerate import renderers
    from alembic.autogenerate.render import _alembic_autogenerate_prefix
    from alembic.operations import ops

    @renderers.dispatch_for(ops.CreatePrimaryKeyOp, replace=True)
    def _render_create_primary_key(autogen_context, op):
        args = [repr(op.constraint_name)]
        if not autogen_context._has_batch:
            args.append(repr(op.table_name))
        args.append("[" + ", ".join(repr(c) for c in op.columns) + "]")
        if not autogen_context._has_batch and op.schema:
            args.append("schema=" + repr(op.schema))
        return f"{_alembic_autogenerate_prefix(autogen_context)}create_primary_key({', '.join(args)})"

    @renderers.dispatch_for(ops.RenameTableOp, replace=True)
    def _render_rename_table(autogen_context, op):
        args = [repr(op.table_name), repr(op.new_table_name)]
        if op.schema:
            args.append("schema=" + repr(op.schema))
        return f"{_alembic_autogenerate_prefix(autogen_context)}rename_table({', '.join(args)})"

    _renderers_registered = True


def op_create(request):
    import argparse

    autogenerate = bool(request.get("autogenerate"))
    driver = _require_engine(database=autogenerate)
    from alembic import command

    config = _config(request, sys.stdout)
    if autogenerate:
        url = _database_url(request, driver)
        config.set_main_option("sqlalchemy.url", url.replace("%", "%%"))
    # env.py reads the flag and the table filters where Alembic's command line puts them.
    config.cmd_opts = argparse.Namespace(x=list(request.get("x_arguments") or []), autogenerate=autogenerate)
    stats = {"column_renames": 0, "table_renames": 0}
    hook = None
    if autogenerate:
        _register_renderers()
        includes = [a.split("=", 1)[1] for a in request.get("x_arguments") or [] if a.startswith("include_table=")]
        hook = _rewrite_hook(stats, includes)
    # The template puts the message into the revision's docstring: escaped there, backslashes and
    # triple quotes keep the file loadable and still read back as the message itself.
    message = request["message"].replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    scripts = command.revision(config, message=message, autogenerate=autogenerate,
                               process_revision_directives=hook)
    if not isinstance(scripts, list):
        scripts = [scripts]
    paths = [script.path for script in scripts if script is not None and getattr(script, "path", None)]
    return dict(stats, paths=paths)


_LITERAL_TYPES = (str, int, float, bool, type(None))


def _json_literal(value):
    """The literal as JSON, or raises ValueError for kinds outside the manifest's literals."""
    if isinstance(value, _LITERAL_TYPES):
        return value
    if isinstance(value, (list, tuple)):
        return [_json_literal(v) for v in value]
    if isinstance(value, dict):
        return {str(k) if isinstance(k, _LITERAL_TYPES) else _fail(): _json_literal(v) for k, v in value.items()}
    raise ValueError("not a manifest literal")


def _fail():
    raise ValueError("not a manifest literal")


def op_manifest(request):
    """The `ssot_manifest` mapping of a revision file, or null when there is none."""
    try:
        with open(request["path"], "rb") as handle:
            source = handle.read()
        tree = ast.parse(source, filename=request["path"])
    except (OSError, SyntaxError, ValueError):
        return {"manifest": None}
    for node in tree.body:
        if isinstance(node, ast.Assign):
            targets, value = node.targets, node.value
        elif isinstance(node, ast.AnnAssign) and node.value is not None:
            targets, value = [node.target], node.value
        else:
            continue
        if not any(isinstance(t, ast.Name) and t.id == "ssot_manifest" for t in targets):
            continue
        try:
            literal = ast.literal_eval(value)
            if not isinstance(literal, dict):
                return {"manifest": None}
            manifest = _json_literal(literal)
        except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
            return {"manifest": None}
        return {"manifest": manifest, "text": {str(k): str(v) for k, v in literal.items()}}
    return {"manifest": None}


OPERATIONS = {
    "hello": op_hello,
    "revisions": op_revisions,
    "upgrade": op_upgrade,
    "downgrade": op_downgrade,
    "manifest": op_manifest,
    "create": op_create,
}


def _failure_text(error):
    from_alembic = type(error).__module__.startswith("alembic")
    if from_alembic and type(error).__name__ == "CommandError":
        return str(error).strip()
    # The last line of the traceback; SQLAlchemy's pointer to its web pages is left out.
    text = "".join(traceback.format_exception_only(type(error), error)).strip()
    lines = [line for line in text.splitlines() if not line.startswith("(Background on this error at:")]
    return "\n".join(lines).strip()


def handle(request):
    global _current_request_id
    request_id = request.get("id")
    _current_request_id = request_id
    operation = OPERATIONS.get(request.get("op"))
    if operation is None:
        return {"id": request_id, "ok": False,
                "error": {"kind": "bad_request", "message": "unknown operation %r" % request.get("op")}}
    out, err = io.StringIO(), io.StringIO()
    answer = {"id": request_id}
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            answer["result"] = operation(request)
        answer["ok"] = True
    except BridgeFailure as failure:
        answer["ok"] = False
        answer["error"] = {"kind": failure.kind, "message": failure.message}
    except BaseException as error:  # noqa: BLE001 - env.py may raise anything, SystemExit included
        answer["ok"] = False
        answer["error"] = {"kind": "engine", "message": _mask(_failure_text(error)),
                           "traceback": _mask("".join(traceback.format_exception(type(error), error,
                                                                                 error.__traceback__)))}
    answer["stdout"] = _mask(out.getvalue())
    answer["stderr"] = _mask(err.getvalue())
    return answer


# How long the pipe must stay quiet before the garbage of the last requests is collected: a command
# sends its next request (often the shutdown) at once, the terminal UI waits for its user.
IDLE_SECONDS = 0.5


class _LineReader:
    """Lines of standard input; shared by the request loop and the questions asked inside a
    request."""

    def __init__(self):
        self.pending = b""

    def read_line(self, idle=None):
        """The next line, or None at the end of input; calls `idle` once while none is waiting."""
        while True:
            newline = self.pending.find(b"\n")
            if newline >= 0:
                line, self.pending = self.pending[:newline], self.pending[newline + 1:]
                return line.decode("utf-8", errors="replace")
            if idle is not None and not select.select([0], [], [], IDLE_SECONDS)[0]:
                idle()
                idle = None
            chunk = os.read(0, 65536)
            if not chunk:
                if self.pending:
                    line, self.pending = self.pending, b""
                    return line.decode("utf-8", errors="replace")
                return None
            self.pending += chunk


_reader = _LineReader()
_current_request_id = None


def _requests():
    """The request lines from standard input; collects garbage whenever none is waiting."""
    while True:
        line = _reader.read_line(idle=gc.collect)
        if line is None:
            return
        yield line


def _leave():
    """Ends the process without tearing down the interpreter, which takes longer than the work of a
    request; nothing is left to save once the answers are flushed."""
    for stream in (_answers, sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(0)


def main():
    for line in _requests():
        line = line.strip()
        if not line:
            continue
        try:
            request = json.loads(line)
        except ValueError:
            _send({"id": None, "ok": False, "error": {"kind": "bad_request", "message": "request is not JSON"}})
            continue
        if request.get("op") == "shutdown":
            _send({"id": request.get("id"), "ok": True, "result": {}})
            _leave()
        _send(handle(request))
        del _secrets[:]
    _leave()


if __name__ == "__main__":
    main()
