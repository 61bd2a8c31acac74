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
