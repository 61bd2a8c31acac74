"""``tavro teach`` and ``tavro run``: untaught products, the served status, and stopping without loss."""

from __future__ import annotations

import json
import re
import signal
import socket
import subprocess
import sys
import time
import urllib.request
from contextlib import contextmanager
from pathlib import Path

import cv2
import pytest

from line_helpers import synthetic_line, write_line_file
from tavro.cli import main

TAVRO = Path(sys.executable).parent / "tavro"


def _journal_lines(root: Path, product: str = "board-a") -> list[dict]:
    path = root / "products" / product / "logs" / "results.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def test_run_refuses_an_untaught_product_then_teach_from_a_folder_lets_it_run(tmp_path, capsys):
    data = tmp_path / "data"
    good = tmp_path / "good"
    good.mkdir()
    from tavro.synthetic import SyntheticProduct

    product = SyntheticProduct(seed=1, size=(256, 192))
    for i in range(4):
        cv2.imwrite(str(good / f"{i}.png"), product.good(i).image)
    line = write_line_file(tmp_path / "line.toml", synthetic_line(data))

    assert main(["run", "--config", str(line), "--frames", "3"]) == 1
    err = capsys.readouterr().err
    assert "not taught yet" in err and f"tavro teach --config {line}" in err
    assert not (data / "products" / "board-a" / "logs").exists()

    assert main(["teach", "--config", str(line), "--from", str(good)]) == 0
    assert "from 4 good frames of folder" in capsys.readouterr().out
    assert main(["run", "--config", str(line), "--frames", "12"]) == 0
    out = capsys.readouterr().out
    assert "inspected 12 (" in out
    assert [r["frame_id"] for r in _journal_lines(data)] == list(range(1, 13))


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _get(url: str):
    with urllib.request.urlopen(url, timeout=5) as r:
        return json.loads(r.read())


@contextmanager
def _tavro(*args: str):
    """``tavro ARGS`` in a child process, killed if the test leaves it running."""
    proc = subprocess.Popen([str(TAVRO), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


def _wait_for_journal(root: Path, lines: int, product: str = "board-a", timeout: float = 30.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and len(_journal_lines(root, product)) < lines:
        time.sleep(0.05)


def _check_clean_stop(proc, out: str, err: str, root: Path, product: str = "board-a") -> dict:
    """Exit 0 after finishing, every inspected frame journaled in order; the summary's counts."""
    assert proc.returncode == 0, err
    assert "stopping" in err
    summary = re.search(r"^inspected (\d+) .*dropped (\d+), .*camera losses (\d+)", out, re.M)
    assert summary, out
    counts = dict(zip(("inspected", "dropped", "losses"), map(int, summary.groups())))
    records = _journal_lines(root, product)
    assert len(records) == counts["inspected"] > 0
    assert [r["frame_id"] for r in records] == sorted(r["frame_id"] for r in records)
    return {**counts, "last_frame_id": records[-1]["frame_id"]}


def test_sigterm_mid_run_journals_exactly_what_the_engine_inspected(taught_line):
    path, config = taught_line
    # A paced camera with a deep queue: frames are waiting in the queue when the signal comes.
    path.write_text(synthetic_line(config.root, rate=400.0, workers=1, extra="queue = 64"))
    port = _free_port()
    with _tavro("run", "--config", str(path), "--serve", "--port", str(port)) as proc:
        deadline = time.monotonic() + 30
        report = None
        while time.monotonic() < deadline:
            try:
                report = _get(f"http://127.0.0.1:{port}/system")
                if len(_journal_lines(config.root)) >= 30:
                    break
            except OSError:
                pass
            time.sleep(0.1)
        assert report is not None, proc.stderr.read() if proc.poll() is not None else "no answer"
        assert report["running"] is True
        assert report["camera"]["driver"] == "synthetic" and report["sinks"] == ["journal"]
        logs = _get(f"http://127.0.0.1:{port}/products/board-a/logs?limit=3")
        assert len(logs) == 3 and logs[0]["frame_id"] > logs[1]["frame_id"]
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
    stop = _check_clean_stop(proc, out, err, config.root)
    assert stop["last_frame_id"] == stop["inspected"] + stop["dropped"]  # every grabbed frame is accounted for


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_a_line_on_a_gentl_camera_stops_cleanly_on_a_signal(virtual_cameras, tmp_path, signum):
    from tavro.line.config import load
    from tavro.line.teach import frames_from_camera, teach_product

    path = write_line_file(tmp_path / "line.toml", f"""
[line]
product = "board-g"
data = "{tmp_path / 'data'}"
[io.camera]
driver = "gentl"
""")
    config = load(path)
    teach_product(config, frames_from_camera(config, 3), source="test")
    with _tavro("run", "--config", str(path)) as proc:
        _wait_for_journal(config.root, 10, "board-g")
        proc.send_signal(signum)
        out, err = proc.communicate(timeout=30)
    # A camera lost on the signal (and reopened) would mean the producer's library took the signal.
    assert _check_clean_stop(proc, out, err, config.root, "board-g")["losses"] == 0


def test_a_second_interrupt_aborts_at_once(taught_line):
    path, config = taught_line
    # A free-running camera of large frames, one worker and a deep queue: a long finish to interrupt.
    path.write_text(synthetic_line(config.root, workers=1, size=(640, 512), extra="queue = 5000"))
    from tavro.line.teach import frames_from_camera, teach_product
    from tavro.line.config import load

    big = load(path)
    teach_product(big, frames_from_camera(big, 3), source="test")
    with _tavro("run", "--config", str(path)) as proc:
        _wait_for_journal(config.root, 5)
        proc.send_signal(signal.SIGINT)
        time.sleep(0.3)
        assert proc.poll() is None  # still finishing the grabbed frames
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=5)
    assert proc.returncode == 130
    assert "aborted" in err


def test_an_interrupt_that_also_ends_the_output_pipe_still_stops_cleanly(taught_line):
    # As with `tavro run | tee log`, where Ctrl-C ends tee too: the status lines have nowhere to go.
    path, config = taught_line
    with _tavro("run", "--config", str(path)) as proc:
        _wait_for_journal(config.root, 5)
        proc.stdout.close()
        proc.stderr.close()
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=30) == 0
    ids = [r["frame_id"] for r in _journal_lines(config.root)]
    assert ids == list(range(1, len(ids) + 1))  # the source waits for the line: nothing grabbed is lost


def test_teach_interrupted_with_its_output_pipe_gone_still_says_interrupted_by_its_status(tmp_path):
    # `tavro teach | tee log` and Ctrl-C: tee ends first; neither the progress lines nor the
    # interrupt's own message may turn into a broken-pipe failure (exit 1).
    line = write_line_file(tmp_path / "line.toml", synthetic_line(tmp_path / "data"))
    with _tavro("teach", "--config", str(line), "--frames", "10000") as proc:
        assert proc.stdout.readline().startswith("taking 10000 good frames")
        proc.stdout.close()
        proc.stderr.close()
        time.sleep(2.5)  # a progress line goes to the closed pipe first: the frames are still taken
        assert proc.poll() is None
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=30) == 130
