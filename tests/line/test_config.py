"""The line file: bad files name the file, the key and what is allowed; the example is complete."""

from __future__ import annotations

import os
import tomllib

import pytest

from tavro.cli import main
from tavro.line.config import LineFileError, example_text, load, parse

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


def test_the_example_is_printed_complete_and_valid(tmp_path, capsys):
    assert main(["run", "--example-config"]) == 0
    printed = capsys.readouterr().out
    assert printed == example_text()
    config = parse(tomllib.loads(printed), tmp_path / "line.toml")
    from tavro.line import config as line_config

    # "auto": one inspection worker per core this process may run on.
    cores = len(os.sched_getaffinity(0))
    assert (config.product, config.workers, config.camera["driver"]) == ("board-a", min(cores, 64), "gentl")
    assert [s["type"] for s in config.sinks] == ["journal"]
    # Every key of [line] that the reader knows is shown in the example.

    for key in line_config._LINE_KEYS:
        assert f"\n{key} = " in printed or f"# {key} = " in printed, key


def test_defaults_relative_data_folder_and_the_journal_first(tmp_path):
    path = tmp_path / "sub" / "line.toml"
    path.parent.mkdir()
    path.write_text("[line]\nproduct = 'a'\ndata = 'store'\n[io.camera]\ndriver = 'folder'\npath = '/x'\n"
                    "[[io.sinks]]\ntype = 'journal'\nsave_images = false\n")
    config = load(path)
    assert config.root == path.parent.resolve() / "store"
    assert (config.module, config.workers, config.name, config.queue) == ("presence", 1, "a", 8)
    assert config.sinks == [{"type": "journal", "name": "journal", "save_images": False, "keep_images_days": 30.0,
                             "keep_images_gb": 20.0, "reserve_free_mb": 1024.0, "on_failure": "stop"}]
    assert config.camera == {"driver": "folder", "path": "/x", "loop": False, "rate": 0.0, "grey": False}
    app = config.app_config()
    assert app.io["camera"]["driver"] == "folder" and app.io["camera"]["params"]["path"] == "/x"
    assert app.io["sinks"][0]["type"] == "journal"
