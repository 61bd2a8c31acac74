"""Image retention: oldest first, by age and size, never the last hour, never the journal; the free-space reserve."""

from __future__ import annotations

import os
import time
from collections import namedtuple

import pytest

from tavro.line.retention import Retention, RetentionPolicy, prune

Usage = namedtuple("Usage", "total used free")
HOUR = 3600.0


def _image(folder, age_s, frame, size=1000, now=None):
    now = now or time.time()
    path = folder / f"{int((now - age_s) * 1000)}_{frame}_NG.jpg"
    path.write_bytes(b"j" * size)
    return path.name


@pytest.mark.parametrize("days, gb, kept", [
    (30.0, 20.0, ["new", "2h", "3d"]),          # nothing over age or size: the old one over 30 days goes
    (1.0, 20.0, ["new", "2h"]),                 # by age
    (30.0, 2500 / 1024 ** 3, ["new", "2h"]),    # by size: oldest first until it fits
    (30.0, 0.0, ["new"]),                       # all but the last hour
])
def test_prune_by_age_and_size(tmp_path, days, gb, kept):
    now = time.time()
    names = {"new": _image(tmp_path, 60, 4, now=now), "2h": _image(tmp_path, 2 * HOUR, 3, now=now),
             "3d": _image(tmp_path, 3 * 86400, 2, now=now), "40d": _image(tmp_path, 40 * 86400, 1, now=now)}
    (tmp_path / "results.jsonl").write_text("{}\n" * 4)
    os.symlink(tmp_path / "results.jsonl", tmp_path / "link.jpg")
    prune(tmp_path, RetentionPolicy(keep_images_days=days, keep_images_gb=gb), now=now)
    left = {p.name for p in tmp_path.iterdir()}
    assert left == {names[k] for k in kept} | {"results.jsonl", "link.jpg"}


def test_reserve_stops_images_and_counts_them(tmp_path, caplog):
    free = [10 * 1024 ** 2]
    r = Retention(tmp_path, RetentionPolicy(reserve_free_mb=5),
                  disk_usage=lambda _p: Usage(100, 0, free[0]))
    assert r.may_save_image()
    free[0] = 1024 ** 2
    r._checked_at = -1e9
    assert not r.may_save_image() and not r.may_save_image()
    assert r.health()["images_not_saved"] == 2 and r.low_on_space
    assert "below the reserve" in caplog.text
    free[0] = 50 * 1024 ** 2
    r._checked_at = -1e9
    assert r.may_save_image()


def test_a_line_below_the_reserve_journals_every_result_but_keeps_no_image(tmp_path, monkeypatch, capsys):
    import shutil as real_shutil

    from tavro.cli import main

    line = tmp_path / "line.toml"
    line.write_text(f"""
[line]
product = "board-a"
workers = 2
data = "{tmp_path / 'data'}"
[io.camera]
driver = "synthetic"
width = 256
height = 192
ng_share = 0.5
[[io.sinks]]
type = "journal"
reserve_free_mb = 64
""")
    assert main(["teach", "--config", str(line), "--frames", "3"]) == 0
    disk_usage = real_shutil.disk_usage
    monkeypatch.setattr(real_shutil, "disk_usage",
                        lambda p: Usage(disk_usage(p).total, 0, 10 * 1024 ** 2))  # 10 MB free
    assert main(["run", "--config", str(line), "--frames", "30"]) == 0
    out, err = capsys.readouterr()
    logs = tmp_path / "data" / "products" / "board-a" / "logs"
    records = [line for line in (logs / "results.jsonl").read_text().splitlines()]
    assert len(records) == 30 and not list(logs.glob("*.jpg"))
    assert "below the reserve of 64 MB" in err and "30 written, 0 lost" in out
