"""tavro as a library: its type stubs under mypy --strict, and its logging."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent


def mypy(*argv: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    pytest.importorskip("mypy", reason="mypy comes with the test extra: pip install '.[test]'")
    # Only the named files are judged; the package is read for its types.
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent", "--no-incremental",
         "--cache-dir=/dev/null", *argv],
        capture_output=True, text=True, timeout=300, cwd=cwd)


def test_the_stubs_accept_what_runs_and_reject_wrong_keys_and_types(tmp_path):
    wrong = tmp_path / "wrong.py"
    wrong.write_text(
        "import tavro.weights as weights\n"
        "from tavro.api.system import system\n"
        "from tavro.io.camera.producer_scan import producer_summary\n"
        "from tavro.management.result_journal import ResultJournal\n"
        "print(weights.status()['demo']['redy'])\n"
        "print(producer_summary()['cont'])\n"
        "print(system()['modles'])\n"
        "ResultJournal(42)\n")
    done = mypy(str(HERE / "usage.py"), str(wrong), cwd=tmp_path)
    lines = done.stdout.splitlines()
    assert not [line for line in lines if "usage.py" in line], done.stdout
    for key in ('"redy"', '"cont"', '"modles"', '"int"'):
        assert any("wrong.py" in line and key in line for line in lines), (key, done.stdout)


def test_logging_stays_quiet_without_a_handler_of_the_host():
    # Logging's last-resort handler would print a warning to stderr; the
    # package's NullHandler keeps it quiet until the host configures logging.
    code = ("import logging, tavro\n"
            "logging.getLogger('tavro.camera.gentl').warning('no producer found')\n"
            "logging.getLogger('tavro.heartbeat').error('beat failed')\n"
            "logging.basicConfig()\n"
            "logging.getLogger('tavro.heartbeat').error('now shown')\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stderr == "ERROR:tavro.heartbeat:now shown\n"


NATIVE_MODULES = ("tavro.weights", "tavro.management.result_journal", "tavro.api.system",
                  "tavro.inspection.modules.presence.inspector", "tavro.io.camera.producer_scan",
                  "tavro.runtime.heartbeat")


def native_functions():
    """(name, callable) of every function and method the native modules define."""
    import importlib

    for module_name in NATIVE_MODULES:
        module = importlib.import_module(module_name)
        for name, value in vars(module).items():
            if getattr(value, "__module__", None) != module_name or not callable(value):
                continue
            if not isinstance(value, type):
                yield f"{module_name}.{name}", value
                continue
            for member, attr in vars(value).items():
                if callable(attr) and not isinstance(attr, type) and (
                        not member.startswith("__") or member in ("__init__", "__call__")):
                    yield f"{module_name}.{name}.{member}", getattr(value, member)


def test_inspect_reads_the_signature_of_every_native_function():
    import inspect

    functions = dict(native_functions())
    assert "tavro.weights.download_module" in functions and "tavro.runtime.heartbeat.Heartbeat.is_alive" in functions
    unreadable = {}
    for name, fn in functions.items():
        try:
            inspect.signature(fn)
        except (TypeError, ValueError) as exc:
            unreadable[name] = str(exc)
    assert unreadable == {}

    import tavro.weights as w
    from tavro.management.result_journal import ResultJournal
    from tavro.runtime.heartbeat import Heartbeat

    sig = inspect.signature(w.download_module)
    assert list(sig.parameters) == ["module", "model_set", "force", "show", "needs", "mirror_first"]
    assert sig.parameters["show"].default is True and sig.return_annotation == "list[pathlib.Path]"
    assert sig.bind("demo", show=False).arguments == {"module": "demo", "show": False}
    assert str(inspect.signature(ResultJournal)) == "(root: 'str | os.PathLike[str]') -> 'None'"
    assert str(inspect.signature(Heartbeat(1.0).is_alive)) == "(max_age_s: 'float | None' = None) -> 'bool'"
    # The functions still are what they were: called, bound and documented the same.
    assert w.status.__name__ == "status" and w.status.__module__ == "tavro.weights"
    assert w.known_modules.__doc__.startswith("The names of the set's modules")
