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
    request_id = request.get("id")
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


def _requests():
    """The request lines from standard input; collects garbage whenever none is waiting."""
    pending = b""
    collected = True
    while True:
        newline = pending.find(b"\n")
        if newline >= 0:
            line, pending = pending[:newline], pending[newline + 1:]
            collected = False
            yield line.decode("utf-8", errors="replace")
            continue
        if not collected and not select.select([0], [], [], IDLE_SECONDS)[0]:
            gc.collect()
            collected = True
        chunk = os.read(0, 65536)
        if not chunk:
            if pending:
                yield pending.decode("utf-8", errors="replace")
            return
        pending += chunk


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
