"""The `tavro models` command line, in-process and as a real process."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

import tavro.weights as w
from procure_helpers import entry, zip_bytes
from tavro.cli import main

A = os.urandom(4000)
B = os.urandom(1500)
SET = zip_bytes({"p/1.txt": b"1"})
OTHER = os.urandom(300)


@pytest.fixture
def manifest(install_manifest, mirror):
    path = install_manifest({
        "detect": {"a.onnx": entry(A, license={"name": "MIT"}), "b.onnx": entry(B, needs="training"),
                   "set.zip": entry(SET, archive={"format": "zip"})},
        "other": {"o.bin": entry(OTHER)},
    })
    for name, data in (("a.onnx", A), ("b.onnx", B), ("set.zip", SET), ("o.bin", OTHER)):
        mirror.files[f"assets/{name}"] = data
    return path


def run(capsys, *argv):
    code = main(["models", *argv])
    out, err = capsys.readouterr()
    return code, out, err


def test_end_to_end_in_process(manifest, mirror, tmp_path, capsys):
    code, out, err = run(capsys, "status")
    assert code == 0 and "detect  no" in out and "missing: a.onnx" in out

    code, out, err = run(capsys, "download", "--module", "detect")
    assert code == 0 and out == "detect: 3 files ready\n"
    assert f"  a.onnx  <- {mirror.url('assets/a.onnx')}  [mirror]" in err
    assert "\r" not in err  # no progress line off a terminal

    code, out, _ = run(capsys, "status", "--json")
    report = json.loads(out)
    assert code == 0 and report["detect"]["ready"] and not report["other"]["ready"]

    code, out, _ = run(capsys, "verify", "--module", "detect")
    assert code == 0 and out == "detect: 3 ok, 0 damaged, 0 missing\n"

    bundle = tmp_path / "bundle"
    code, out, _ = run(capsys, "bundle", str(bundle), "--module", "detect", "--quiet")
    assert code == 0 and f"tavro models import {bundle}" in out
    assert sorted(p.name for p in (bundle / "detect").iterdir()) == ["a.onnx", "b.onnx", "set.zip"]

    code, out, _ = run(capsys, "purge")
    assert code == 0 and out.startswith("freed ")
    assert not w.cache_dir("detect").exists()

    mirror.status = 500  # the network is gone: only the bundle can help
    code, out, err = run(capsys, "import", str(bundle))
    assert code == 0 and out == "detect: 3 files imported\n"
    code, out, _ = run(capsys, "status", "--json")
    assert json.loads(out)["detect"]["ready"]
    assert (w.cache_dir("detect") / "set" / "p" / "1.txt").exists()


def test_end_to_end_as_a_process(manifest, mirror, tmp_path):
    def tavro(*argv):
        script = ("import pathlib, sys; import tavro.weights as w; "
                  "w._MANIFEST_PATH = pathlib.Path(sys.argv[1]); "
                  "from tavro.cli import main; sys.exit(main(sys.argv[2:]))")
        return subprocess.run([sys.executable, "-c", script, str(manifest), "models", *argv],
                              capture_output=True, text=True, timeout=60, env=os.environ.copy())

    steps = [
        ("download", "--module", "detect", "--quiet"),
        ("verify", "--module", "detect"),
        ("bundle", str(tmp_path / "b"), "--module", "detect"),
        ("purge", "--module", "detect"),
        ("import", str(tmp_path / "b"), "--module", "detect"),
    ]
    for argv in steps:
        done = tavro(*argv)
        assert done.returncode == 0, (argv, done.stderr)
    done = tavro("status", "--json")
    assert json.loads(done.stdout)["detect"]["ready"]
    done = tavro("download", "--module", "nope")
    assert done.returncode == 1 and done.stderr.startswith("error: unknown module 'nope'")
    assert "Traceback" not in done.stderr


def test_verify_reports_damaged_files(manifest, capsys):
    assert run(capsys, "download", "--module", "detect", "--quiet")[0] == 0
    (w.cache_dir("detect") / "a.onnx").write_bytes(b"x" * len(A))
    code, out, _ = run(capsys, "verify")
    assert code == 1
    assert f"damaged: {w.cache_dir('detect') / 'a.onnx'}\n        a.onnx: sha256 " in out
    assert "detect: 2 ok, 1 damaged, 0 missing\n        fix: tavro models download --module detect --force" in out
    assert "other: 0 ok, 0 damaged, 1 missing" in out
    # The suggested command mends it.
    assert run(capsys, "download", "--module", "detect", "--force", "--quiet")[0] == 0
    assert run(capsys, "verify")[0] == 0


@pytest.mark.parametrize("argv, message", [
    (["download", "--module", "detect", "--set", "v9"], "error: unknown model set 'v9'"),
    (["bundle", "BUNDLE", "--module", "detect"], "error: 'detect' weights not found: a.onnx"),
    (["import", "EMPTY"], "error: no weight files of any known module in"),
    (["import", "MISSING"], "error: not a folder:"),
    (["purge", "--module", "../.."], "error: refusing to purge module '../..'"),
])
def test_errors_are_one_message_and_status_1(manifest, tmp_path, capsys, argv, message):
    (tmp_path / "EMPTY").mkdir()
    argv = [str(tmp_path / a) if a.isupper() else a for a in argv]
    code, out, err = run(capsys, *argv)
    assert code == 1 and err.startswith(message) and "Traceback" not in err


def test_import_picks_modules_present_and_reports_incomplete_ones(manifest, tmp_path, capsys):
    src = tmp_path / "usb"
    (src / "other").mkdir(parents=True)
    (src / "other" / "o.bin").write_bytes(OTHER)
    (src / "a.onnx").write_bytes(A)  # detect is incomplete here
    code, out, err = run(capsys, "import", str(src))
    assert code == 1
    assert out == "other: 1 file imported\n"
    assert "error: 'detect' file not found: b.onnx" in err
    code, out, _ = run(capsys, "import", str(src), "--module", "detect", "--needs", "inference")
    assert code == 1  # set.zip is missing too
    (src / "set.zip").write_bytes(SET)
    code, out, _ = run(capsys, "import", str(src), "--module", "detect", "--needs", "inference")
    assert code == 0 and out == "detect: 2 files imported\n"


def test_list_and_readable_status(manifest, capsys):
    code, out, _ = run(capsys, "list")
    assert code == 0 and out.splitlines()[0].startswith("detect    3 files")
    run(capsys, "download", "--module", "other", "--quiet")
    code, out, _ = run(capsys, "status")
    lines = out.splitlines()
    assert lines[0].split() == ["MODULE", "READY", "FILES", "SIZE"]
    assert lines[1].split()[:3] == ["detect", "no", "0/3"]
    assert "other   yes      1/1" in out
    assert "tavro models download --module <module>" in out


def test_cut_download_tells_to_run_again(manifest, mirror, monkeypatch, capsys):
    monkeypatch.setattr(w, "_RESUME_MIN", 1000)
    mirror.drop_after = 2000
    code, _, err = run(capsys, "download", "--module", "detect", "--quiet")
    assert code == 1 and err.startswith("error: the download of 'detect' was cut: IncompleteRead(")
    assert "run the same command again" in err
    mirror.drop_after = None
    assert run(capsys, "download", "--module", "detect", "--quiet")[0] == 0
    assert mirror.requests[-3].headers.get("range") == "bytes=2000-"


def test_a_bad_archive_is_one_message_too(install_manifest, tmp_path, capsys):
    junk = b"neither zip nor tar" * 40
    install_manifest({"bad": {"bad.tar": entry(junk, archive={"extract_to": "x"})}})
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "bad.tar").write_bytes(junk)
    code, out, err = run(capsys, "import", str(tmp_path / "src"), "--module", "bad", "--quiet")
    assert code == 1 and "error: file could not be opened successfully" in err and "Traceback" not in err
