"""The line file: bad files name the file, the key and what is allowed; the example is complete."""

from __future__ import annotations

import os
import tomllib

import pytest

from tavro.cli import main
from tavro.line.config import LineFileError, auto_workers, example_text, load, parse

GOOD_CAMERA = '[io.camera]\ndriver = "synthetic"\n'


@pytest.mark.parametrize(
    "text, key, allowed",
    [
        ("[line]\nproduct = 'a'\n", "io.camera", "[io.camera] table is required"),  # no camera at all
        (GOOD_CAMERA, "line", "[line] table is required"),
        ("[line]\n" + GOOD_CAMERA, "line.product", "is required"),
        ("[line]\nproduct = '../x'\n" + GOOD_CAMERA, "line.product", "plain name"),
        ("[line]\nproduct = 'a'\nworkers = 0\n" + GOOD_CAMERA, "line.workers", "from 1 to 64"),
        ("[line]\nproduct = 'a'\nworkers = '2'\n" + GOOD_CAMERA, "line.workers", 'a whole number or "auto"'),
        ("[line]\nproduct = 'a'\nworker = 2\n" + GOOD_CAMERA, "line.worker", "allowed: product, module, workers"),
        ("[line]\nproduct = 'a'\nmodule = 'nosuch'\n" + GOOD_CAMERA, "line.module", "available: patchcore, presence"),
        ("[line]\nproduct = 'a'\nroi = { x = 0, y = 0, w = 10 }\n" + GOOD_CAMERA, "line.roi.h", "is required"),
        ("[lines]\nproduct = 'a'\n", "lines", "allowed: [line], [teach], [io]"),
        ("[line]\nproduct = 'a'\n[io.camera]\n", "io.camera.driver", "allowed: folder, gentl, synthetic"),
        ("[line]\nproduct = 'a'\n[io.camera]\ndriver = 'usb'\n", "io.camera.driver", "one of folder, gentl, synthetic"),
        ("[line]\nproduct = 'a'\n[io.camera]\ndriver = 'folder'\n", "io.camera.path", "is required"),
        ("[line]\nproduct = 'a'\n[io.camera]\ndriver = 'synthetic'\nrate = -1\n", "io.camera.rate", "from 0.0 to 10000.0"),
        ("[line]\nproduct = 'a'\n[io.camera]\ndriver = 'gentl'\nexposure = 5\n", "io.camera.exposure", "exposure_us"),
        ("[line]\nproduct = 'a'\n[io.camera]\ndriver = 'gentl'\npixel_format = 'Mono16'\n", "io.camera.pixel_format",
         "Mono8, BGR8"),
        ("[line]\nproduct = 'a'\n" + GOOD_CAMERA + "[[io.sinks]]\ntype = 'printer'\n", "io.sinks[0].type",
         "journal, mqtt, opcua"),
        ("[line]\nproduct = 'a'\n" + GOOD_CAMERA + "[[io.sinks]]\nkind = 'journal'\n", "io.sinks[0].type", "is required"),
        ("[line]\nproduct = 'a'\n" + GOOD_CAMERA + "[[io.sinks]]\ntype = 'journal'\nsave_images = 1\n",
         "io.sinks[0].save_images", "true or false"),
        ("[line]\nproduct = 'a'\n" + GOOD_CAMERA + "[[io.sinks]]\ntype = 'journal'\n[[io.sinks]]\ntype = 'journal'\n",
         "io.sinks", "at most one"),
        ("[line]\nproduct = 'a'\n[teach]\nframes = 0\n" + GOOD_CAMERA, "teach.frames", "from 1 to 10000"),
    ],
)
def test_a_bad_line_file_names_file_key_and_what_is_allowed(tmp_path, text, key, allowed):
    path = tmp_path / "line.toml"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(LineFileError) as info:
        load(path)
    message = str(info.value)
    assert message.startswith(f"{path}: {key}: "), message
    assert allowed in message
    assert "\n" not in message


@pytest.mark.parametrize("content, expected", [
    (None, "no such line file"),
    (b"[line\nproduct = 1", "not valid TOML"),
    (b"\xff\xfe", "not UTF-8"),
])
def test_an_unreadable_line_file_is_one_message(tmp_path, content, expected):
    path = tmp_path / "line.toml"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(LineFileError, match=expected) as info:
        load(path)
    assert str(info.value).startswith(str(path))


def test_a_bad_line_file_starts_nothing(tmp_path, capsys):
    data = tmp_path / "data"
    path = tmp_path / "line.toml"
    path.write_text(f"[line]\nproduct = 'a'\ndata = '{data}'\n[io.camera]\ndriver = 'synthetic'\nfps = 5\n")
    for command in (["run", "--config", str(path)], ["teach", "--config", str(path)]):
        assert main(command) == 1
        err = capsys.readouterr().err
        assert err == f"error: {path}: io.camera.fps: unknown key; allowed: seed, width, height, rate, ng_share\n"
    assert not data.exists()


def _uncomment(text: str, first: str, last: str) -> str:
    """The example with the commented lines from the one starting ``first`` to ``last`` switched on."""
    lines, on = text.splitlines(), False
    for i, line in enumerate(lines):
        if line.startswith(first):
            on = True
            continue  # the block's title stays a comment
        if on and line.startswith("# ") and not line.startswith("#  "):
            lines[i] = line[2:]
        if on and line.startswith(last):
            break
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("driver, extra", [("synthetic", ""), ("gentl", ""), ("folder", 'path = "shots"\n')])
def test_the_example_is_accurate_complete_and_valid_with_any_driver(tmp_path, capsys, monkeypatch, driver, extra):
    from tavro.io.camera.base import camera_class
    from tavro.line import config as line_config
    from tavro.line.sinks import sink_class

    assert main(["run", "--example-config"]) == 0
    printed = capsys.readouterr().out
    assert printed == example_text()
    # Switching the driver is all it takes (a folder also needs its path).
    text = printed.replace('driver = "synthetic"', f'driver = "{driver}"\n{extra}')
    config = parse(tomllib.loads(text), tmp_path / "line.toml")
    assert config.camera["driver"] == driver and [s["type"] for s in config.sinks] == ["journal"]
    # Accurate: what the example sets is what the reader takes when nothing is set.
    bare = parse({"line": {"product": "board-a", "data": str(tmp_path)}, "io": {"camera": {"driver": driver, **(
        {"path": "shots"} if extra else {})}}}, tmp_path / "line.toml")
    for field in ("module", "workers", "name", "queue", "stall_after_s", "heartbeat_s", "teach_frames", "control",
                  "job_timeout_s", "camera", "sinks"):
        assert getattr(config, field) == getattr(bare, field), field
    # Complete: every key of the line, the cameras and the sinks is shown.
    keys = set(line_config._LINE_KEYS) | {"frames"}
    for name in ("gentl", "folder", "synthetic"):
        keys |= set(camera_class(name)._keys) if hasattr(camera_class(name), "_keys") else set()
    from tavro.line.sinks import journal, mqtt, opcua

    keys |= set(journal._KEYS) | set(mqtt._KEYS) | set(opcua._KEYS)
    for key in sorted(keys):
        assert f"\n{key} = " in printed or f"# {key} = " in printed, key
    # The plant sinks' blocks, switched on, are valid too.
    monkeypatch.setenv("TAVRO_MQTT_PASSWORD", "x")
    monkeypatch.setenv("TAVRO_OPCUA_PASSWORD", "x")
    plant = _uncomment(_uncomment(text, "# MQTT", "# password_env"), "# OPC UA", "# password_env")
    sinks = parse(tomllib.loads(plant), tmp_path / "line.toml").sinks
    assert [s["type"] for s in sinks] == ["journal", "mqtt", "opcua"]


def test_defaults_relative_data_folder_and_the_journal_first(tmp_path):
    path = tmp_path / "sub" / "line.toml"
    path.parent.mkdir()
    path.write_text("[line]\nproduct = 'a'\ndata = 'store'\n[io.camera]\ndriver = 'folder'\npath = '/x'\n"
                    "[[io.sinks]]\ntype = 'journal'\nsave_images = false\n")
    config = load(path)
    assert config.root == path.parent.resolve() / "store"
    assert (config.module, config.workers, config.name, config.queue) == ("presence", auto_workers(), "a", 8)
    assert config.sinks == [{"type": "journal", "name": "journal", "save_images": False, "keep_images_days": 30.0,
                             "keep_images_gb": 20.0, "reserve_free_mb": 1024.0, "on_failure": "stop"}]
    assert config.camera == {"driver": "folder", "path": "/x", "loop": False, "rate": 0.0, "grey": False}
    app = config.app_config()
    assert app.io["camera"]["driver"] == "folder" and app.io["camera"]["params"]["path"] == "/x"
    assert app.io["sinks"][0]["type"] == "journal"
