"""The line's faults made loud: a journal that cannot be written, a second line, a damaged file, early Ctrl-C."""

from __future__ import annotations

import errno
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import cv2
import numpy as np
import pytest

from tavro.cli import main

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "line"))

from line_helpers import synthetic_line, write_line_file  # noqa: E402

TAVRO = Path(sys.executable).parent / "tavro"


@pytest.fixture
def taught(tmp_path, capsys):
    line = write_line_file(tmp_path / "line.toml", synthetic_line(tmp_path / "data", workers=2))
    assert main(["teach", "--config", str(line), "--frames", "3"]) == 0
    capsys.readouterr()
    return line


def _journal(tmp_path) -> list[bytes]:
    path = tmp_path / "data" / "products" / "board-a" / "logs" / "results.jsonl"
    return path.read_bytes().split(b"\n") if path.exists() else [b""]


class _FailingJournal:
    """The result journal, until ``after`` results: then every append fails as on a full disk."""

    def __init__(self, journal, after: int) -> None:
        self.journal = journal
        self.left = after

    def _take(self):
        if self.left <= 0:
            raise OSError(errno.ENOSPC, "No space left on device", "results.jsonl")
        self.left -= 1

    def append_record(self, product, result, image=None):
        self._take()
        return self.journal.append_record(product, result, image)

    def append_stored(self, product, result, stored):
        self._take()
        return self.journal.append_stored(product, result, stored)

    def __getattr__(self, name):
        return getattr(self.journal, name)


@pytest.mark.parametrize("policy", ["stop", "count"])
def test_a_journal_that_fails_mid_run_stops_the_line_or_counts_every_loss(taught, tmp_path, capsys, policy):
    from tavro.line.config import load
    from tavro.line.engine import Engine
    from tavro.line.runner import FAULT_STATUS, LOST_STATUS, run_line

    config = load(taught)
    engine = Engine(config, max_frames=400 if policy == "stop" else 60)
    engine.on_journal_failure = policy
    engine.journal.journal = _FailingJournal(engine.journal.journal, 20)
    beats = []
    status = run_line(config, engine=engine, on_started=lambda e: beats.append(e.stats()["heartbeat"]))
    out, err = capsys.readouterr()
    stats = engine.stats()
    journal = stats["sinks"][0]
    assert journal["delivered"] == 20 == len(_journal(tmp_path)) - 1
    assert journal["delivered"] + journal["dropped"] == stats["frames"]
    assert f"20 written, {journal['dropped']} lost" in out and "No space left on device" in out
    if policy == "stop":
        # Grabbing stopped by itself (no frame limit), the heartbeat with it, and the state says why.
        assert status == FAULT_STATUS
        assert stats["state"] == "fault" and "No space left on device" in stats["stop_reason"]
        assert not stats["heartbeat"]["alive"] or time.time() - stats["heartbeat"]["last_beat"] < 3 * config.heartbeat_s
        assert "the line stopped by itself" in err and "journal write failed" in err
        assert stats["frames"] < 100  # grabbing stopped soon after the failure, not at the frame limit
    else:
        assert status == LOST_STATUS and stats["frames"] == 60 and stats["stop_reason"] is None
        assert "40 results were lost" in err
    # Repeated failures are summarised, not one line per frame.
    assert err.count("journal write failed for frame") <= 3


def test_a_data_folder_that_cannot_be_written_refuses_to_start(taught, tmp_path, capsys):
    data = tmp_path / "data"
    logs = data / "products" / "board-a" / "logs"
    logs.mkdir(parents=True, exist_ok=True)
    if os.geteuid() == 0:
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", str(logs)], capture_output=True)
        if done.returncode != 0:
            pytest.skip("root here cannot mount a read-only tmpfs to stand for a read-only data folder")
    else:
        logs.chmod(0o555)
    try:
        assert main(["run", "--config", str(taught), "--frames", "5"]) == 1
    finally:
        if os.geteuid() == 0:
            subprocess.run(["umount", str(logs)], capture_output=True)
        else:
            logs.chmod(0o755)
    err = capsys.readouterr().err
    assert "the data folder cannot be written" in err and str(logs) in err
    assert ("Read-only file system" in err and "read-write" in err) or "write access" in err


def test_one_line_per_product_and_no_teaching_under_it(taught, tmp_path, capsys):
    from tavro.line.config import load
    from tavro.line.engine import Engine
    from tavro.line.lock import ProductBusy

    config = load(taught)
    first = Engine(config)
    first.start()
    try:
        with pytest.raises(ProductBusy, match=rf"line 'board-a' \(process {os.getpid()}"):
            Engine(config, max_frames=3).start()
        assert main(["teach", "--config", str(taught), "--frames", "2"]) == 1
        assert "in use by the line 'board-a'" in capsys.readouterr().err
        assert main(["products", "delete", "board-a", "--config", str(taught), "--yes"]) == 1
        assert "cannot delete the product" in capsys.readouterr().err
    finally:
        first.stop(30)
    assert (tmp_path / "data" / "products" / "board-a" / "model.npz").is_file()


def test_teaching_again_or_from_one_frame_warns(taught, capsys):
    assert main(["teach", "--config", str(taught), "--frames", "1"]) == 0
    err = capsys.readouterr().err
    assert "is taught already" in err and "overwrites its model" in err
    assert "teaching from one frame" in err


def test_products_delete_asks_on_a_terminal_and_takes_yes(taught, tmp_path, capsys, monkeypatch):
    args = ["products", "delete", "board-a", "--config", str(taught)]
    assert main(args) == 1  # no terminal to ask on: refused without --yes
    assert "add --yes" in capsys.readouterr().err
    monkeypatch.setattr(sys.stdin, "isatty", lambda: True)
    monkeypatch.setattr("builtins.input", lambda prompt: "n")
    assert main(args) == 1 and "nothing deleted" in capsys.readouterr().out
    assert (tmp_path / "data" / "products" / "board-a").is_dir()
    monkeypatch.setattr("builtins.input", lambda prompt: "y")
    assert main(args) == 0
    assert not (tmp_path / "data" / "products" / "board-a").exists()


def test_a_folder_camera_records_a_damaged_file_as_one_error_and_goes_on(tmp_path, capsys):
    shots = tmp_path / "shots"
    shots.mkdir()
    good = np.full((96, 128, 3), 120, np.uint8)
    for name in ("a.png", "c.png", "e.png"):
        cv2.imwrite(str(shots / name), good)
    (shots / "b.png").write_bytes(b"\x89PNG\r\n\x1a\n not really")
    (shots / "d.jpg").write_bytes(b"")
    cv2.imwrite(str(shots / "f.tiff"), np.random.default_rng(0).random((96, 128), dtype=np.float32))
    line = write_line_file(tmp_path / "line.toml", f"""
[line]
product = "board-a"
data = "{tmp_path / 'data'}"
[io.camera]
driver = "folder"
path = "{shots}"
""")
    from tavro.line.config import load
    from tavro.line.teach import teach_product

    teach_product(load(line), [good, good], source="test")
    status = main(["run", "--config", str(line)])  # ends after the last file: nothing loops
    out = capsys.readouterr().out
    records = [json.loads(x) for x in _journal(tmp_path)[:-1]]
    assert [r["frame_id"] for r in records] == [1, 2, 3, 4, 5, 6]
    verdicts = {r["frame_id"]: r["verdict"] for r in records}
    assert [verdicts[i] for i in (2, 4)] == ["ERROR", "ERROR"]
    assert verdicts[1] != "ERROR" and verdicts[3] != "ERROR" and verdicts[5] != "ERROR"
    assert "b.png" in json.dumps(records[1]) and "inspected 6 (" in out
    assert status == 0


@pytest.mark.parametrize("delay", [0.1, 0.2, 0.35, 0.5])
def test_ctrl_c_in_the_first_moments_exits_130_quietly(taught, delay):
    proc = subprocess.Popen([str(TAVRO), "run", "--config", str(taught)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    time.sleep(delay)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    assert "Traceback" not in err, err
    # It had not started (130; -2 while the interpreter itself starts, which a shell shows as 130
    # too) or it stopped the line in order (0).
    assert proc.returncode in (130, -signal.SIGINT, 0), (proc.returncode, err)
