"""The main job (the demo line) and the README's two commands."""

from __future__ import annotations

import json
import os
import re
import shlex
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest

from tavro import demo
from tavro.cli import main

REPO = Path(__file__).resolve().parents[2]
BIN = Path(sys.executable).parent


@pytest.fixture(autouse=True)
def _runner_caches_restored():
    """The demo opens its model in a runner's process-wide cache; later tests must not see it."""
    from tavro.inspection.detect import dfine_runner

    before = dict(dfine_runner._CACHE)
    yield
    dfine_runner._CACHE.clear()
    dfine_runner._CACHE.update(before)


def _readme_commands() -> list[str]:
    text = (REPO / "README.md").read_text(encoding="utf-8")
    section = text.split("## Two commands", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```sh\n(.+?)\n```", section)


def test_readme_gives_the_two_commands_in_order():
    setup_and_demo, setup_and_tests = _readme_commands()
    for command in (setup_and_demo, setup_and_tests):
        steps = [shlex.split(step) for step in command.split("&&")]
        assert steps[0] == ["python3", "-m", "venv", ".venv"]
        assert steps[1][:2] == [".venv/bin/pip", "install"]
    assert shlex.split(setup_and_demo.split("&&")[-1]) == [".venv/bin/tavro", "demo"]
    assert shlex.split(setup_and_tests.split("&&")[-1]) == [".venv/bin/python", "-m", "pytest"]
    ci = (REPO / ".ci" / "run").read_text(encoding="utf-8")
    assert setup_and_tests in ci.splitlines()


def test_demo_line_end_to_end(tmp_path, capsys):
    root = tmp_path / "line"
    assert main(["demo", "--root", str(root), "--frames", "60", "--seed", "3"]) == 0
    out = capsys.readouterr().out
    assert "frames inspected   60" in out and "weights 'demo'     ready" in out
    assert "heartbeat          alive" in out

    records = [json.loads(line) for line in (root / "products" / demo.PRODUCT_ID / "logs" / "results.jsonl").read_text().splitlines()]
    assert [r["frame_id"] for r in records] == list(range(1, 61))
    ng = [r for r in records if r["verdict"] == "NG"]
    assert ng and all((root / "products" / demo.PRODUCT_ID / "logs" / r["image"]).is_file() for r in ng)
    assert all("heatmap" in r for r in ng) and all("image" not in r for r in records if r["verdict"] == "OK")
    # The numbers the summary prints agree with the journal.
    assert f"(OK {60 - len(ng)}, NG {len(ng)})" in out

    import tavro.weights as w

    assert w.status()["demo"]["ready"]
    assert (w.cache_dir("demo") / "sample_shots" / "shots" / "good_0.pgm").is_file()
    assert (w.cache_dir("demo") / "LICENSES.txt").is_file()


def test_serve_after_demo_shows_the_demo_product(capsys):
    """Without --root the demo works in the data folder that `tavro serve` shows, and says so."""
    assert main(["demo", "--frames", "20", "--seed", "5"]) == 0
    summary = capsys.readouterr().out.rstrip().splitlines()
    words = summary[-1].split()
    assert words[:3] == ["see", "the", "results"] and "serve" in words
    # The command as this shell runs it: `tavro` only when it is on PATH.
    command = words[3:words.index("serve")]
    assert command in (["tavro"], [os.path.relpath(BIN / "tavro")], [str(BIN / "tavro")]), command
    assert "--root" not in summary[-1]

    port = _free_port()
    proc = subprocess.Popen([str(BIN / "tavro"), "serve", "--port", str(port)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=dict(os.environ))
    try:
        body = None
        deadline = time.monotonic() + 30
        while body is None and time.monotonic() < deadline and proc.poll() is None:
            try:
                url = f"http://127.0.0.1:{port}/products/{demo.PRODUCT_ID}/logs?limit=50"
                with urllib.request.urlopen(url, timeout=2) as r:
                    body = json.loads(r.read())
            except OSError:
                time.sleep(0.2)
    finally:
        proc.terminate()
        proc.communicate(timeout=20)
    assert body is not None and [r["frame_id"] for r in body] == list(range(20, 0, -1))


def test_demo_summary_counts_truth(tmp_path):
    with open(os.devnull, "w") as devnull:
        summary = demo.run(root=tmp_path, frames=40, seed=11, out=devnull)
    assert summary.frames == 40 == summary.ok + summary.ng
    assert summary.detection_rate == 1.0 and summary.false_alarms == 0
    assert summary.weights_ready and summary.heartbeat_alive and summary.heartbeat_beats >= 1
    assert summary.dropped == 0 and summary.errors == 0
    # The demo's product is taught in the product store, where `tavro run` would load it.
    from tavro.line.store import ProductStore

    assert ProductStore(tmp_path).load(demo.PRODUCT_ID).threshold == summary.threshold


def test_demo_reports_a_bad_root_without_a_traceback(tmp_path, capsys):
    blocker = tmp_path / "file"
    blocker.write_text("not a folder")
    assert main(["demo", "--root", str(blocker / "x"), "--frames", "5"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("error: ") and "Traceback" not in err


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_console_script_runs_the_demo_and_serves_it(tmp_path):
    port = _free_port()
    env = dict(os.environ)
    proc = subprocess.Popen(
        [str(BIN / "tavro"), "demo", "--root", str(tmp_path), "--frames", "30", "--serve", "--port", str(port)],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        env=env,
    )
    try:
        deadline = time.monotonic() + 60
        body = None
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/products/{demo.PRODUCT_ID}/logs?limit=5", timeout=2) as r:
                    body = json.loads(r.read())
                break
            except OSError:
                time.sleep(0.2)
        assert body is not None, proc.stdout.read() if proc.poll() is not None else "server did not answer"
        assert len(body) == 5 and body[0]["frame_id"] == 30
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/system", timeout=5) as r:
            report = json.loads(r.read())
        assert report["models"]["total"] >= 1
    finally:
        proc.terminate()
        out, _ = proc.communicate(timeout=20)
    assert "summary" in out and f"http://127.0.0.1:{port}/" in out
    # Served already: the summary names the address it serves on, not a command to serve it.
    assert f"see the results    open http://127.0.0.1:{port}/?product={demo.PRODUCT_ID}" in out
    assert "http://127.0.0.1:8000/" not in out
