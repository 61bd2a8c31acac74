"""Line files that are wrong in ways the key checks missed: non-finite numbers, a byte-order mark, deep nesting."""

from __future__ import annotations

import pytest

from tavro.cli import main
from tavro.line.config import LineFileError, load

BASE = """
[line]
product = "board-a"
data = "{data}"
{line}
[io.camera]
driver = "synthetic"
{camera}
[[io.sinks]]
type = "journal"
{journal}
"""


def _write(tmp_path, line="", camera="", journal="", prefix=b""):
    path = tmp_path / "line.toml"
    text = BASE.format(data=tmp_path / "data", line=line, camera=camera, journal=journal)
    path.write_bytes(prefix + text.encode("utf-8"))
    return path


@pytest.mark.parametrize("where, setting, key", [
    ("line", "stall_after_s = nan", "line.stall_after_s"),
    ("line", "heartbeat_s = inf", "line.heartbeat_s"),
    ("camera", "rate = -inf", "io.camera.rate"),
    ("journal", "keep_images_gb = nan", "io.sinks[0].keep_images_gb"),
    ("line", "roi = { x = 0, y = 0, w = 10, h = 10 }\n[teach]\nsigma = nan", "teach.sigma"),
])
def test_nan_and_infinity_are_refused_for_every_number(tmp_path, where, setting, key):
    path = _write(tmp_path, **{where: setting})
    with pytest.raises(LineFileError) as info:
        load(path)
    assert info.value.key == key and "finite" in str(info.value)


def test_a_byte_order_mark_is_accepted_and_a_nested_file_gets_one_message(tmp_path, capsys):
    assert load(_write(tmp_path, prefix=b"\xef\xbb\xbf")).product == "board-a"
    deep = tmp_path / "deep.toml"
    deep.write_text("x = " + "[" * 100_000 + "]" * 100_000 + "\n")
    assert main(["run", "--config", str(deep)]) == 1
    err = capsys.readouterr().err
    assert "Traceback" not in err and len(err.strip().splitlines()) == 1 and str(deep) in err
