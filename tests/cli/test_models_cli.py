"""The `tavro models` command line, in-process and as a real process."""

from __future__ import annotations

import io
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import tavro.weights as w
from cli_helpers import A, OTHER, entry, write_bundle
from tavro.cli import main


def run(capsys, *argv):
    """(exit status, stdout, stderr) of `tavro models ARGV`, usage errors included."""
    try:
        code = main(["models", *argv])
    except SystemExit as exc:
        code = exc.code
    out, err = capsys.readouterr()
    return code, out, err


def fetch(module: str) -> None:
    w.download_module(module, show=False)


# State of the cache (and of a folder) before each command of the table.
def _empty(tmp_path):
    pass


def _detect(tmp_path):
    fetch("detect")


def _damaged(tmp_path):
    fetch("detect")
    (w.cache_dir("detect") / "a.onnx").write_bytes(b"x" * len(A))


def _imported_once(tmp_path):
    write_bundle(tmp_path / "usb", "detect")
    assert main(["models", "import", str(tmp_path / "usb"), "--quiet"]) == 0


def _bad_stick(tmp_path):
    write_bundle(tmp_path / "usb", "detect", **{"a.onnx": b"y" * len(A)})


def _hand_placed_damaged(tmp_path):
    fetch("other")
    placed = Path(os.environ["TAVRO_WEIGHTS_DIR"]) / "other" / "o.bin"
    placed.parent.mkdir(parents=True)
    placed.write_bytes(b"z" * len(OTHER))


UNKNOWN = ["unknown module 'nosuch'", "tavro models list"]

# (state, command, environment, exit status, texts that must appear in stdout + stderr).
# In texts and environment values, {tmp} is the test's folder and {cache} the cache of detect.
CASES = [
    # Exit codes a script can rely on.
    (_empty, ["status"], {}, 3, ["detect  no", "a.onnx   missing", "tavro models download <module>"]),
    (_detect, ["status", "detect"], {}, 0, ["detect  yes", "a.onnx   {cache}/a.onnx"]),
    (_detect, ["status"], {}, 3, ["other   no", "o.bin  missing"]),
    (_empty, ["verify", "detect"], {}, 3, ["detect: 0 ok, 0 damaged, 3 missing"]),
    (_detect, ["verify", "--module", "detect"], {}, 0, ["detect: 3 ok, 0 damaged, 0 missing"]),
    (_damaged, ["verify"], {}, 4, ["damaged: {cache}/a.onnx", "detect: 2 ok, 1 damaged, 0 missing",
                                   "tavro models verify detect --fix", "--fix --from <folder>"]),
    (_hand_placed_damaged, ["verify", "other"], {}, 4, ["placed by hand", "replace it with a good copy"]),
    (_empty, ["status", "--help"], {}, 0, ["exit status:", "3    status, verify", "130"]),
    (_empty, ["download"], {}, 2, ["name at least one module"]),
    # Every unknown module is one message naming the list command.
    (_empty, ["purge", "nosuch"], {}, 1, UNKNOWN),
    (_empty, ["purge", "--module", "nosuch"], {}, 1, UNKNOWN),
    (_empty, ["download", "nosuch"], {}, 1, UNKNOWN),
    (_empty, ["verify", "nosuch"], {}, 1, UNKNOWN),
    (_empty, ["status", "nosuch"], {}, 1, UNKNOWN),
    (_empty, ["bundle", "{tmp}/b", "nosuch"], {}, 1, UNKNOWN),
    (_empty, ["import", "{tmp}", "--module", "nosuch"], {}, 1, UNKNOWN),
    # The module by position, and counts that tell what happened.
    (_empty, ["download", "other"], {}, 0, ["other: 1 file downloaded, 0 already present"]),
    (_detect, ["download", "detect", "other"], {}, 0,
     ["detect: 0 files downloaded, 3 already present", "other: 1 file downloaded, 0 already present"]),
    (_imported_once, ["import", "{tmp}/usb"], {}, 0, ["detect: 0 files copied, 3 already present"]),
    # Errors that say what to do next.
    (_empty, ["download", "other"], {"TAVRO_WEIGHTS_BASE_URL": "{tmp}/assets"}, 1,
     ["names a folder, not a URL", "TAVRO_WEIGHTS_BASE_URL=file://{tmp}/assets"]),
    (_empty, ["download", "other"], {"TAVRO_WEIGHTS_BASE_URL": "http://127.0.0.1:1/assets"}, 1,
     ["http://127.0.0.1:1/assets/o.bin: your mirror, from TAVRO_WEIGHTS_BASE_URL",
      "set TAVRO_WEIGHTS_BASE_URL", "tavro models import <folder>"]),
    (_empty, ["download", "other"], {"TAVRO_WEIGHTS_BASE_URL": ""}, 1,
     ["the project's release (TAVRO_WEIGHTS_BASE_URL is not set)", "tavro models import <folder>"]),
    (_bad_stick, ["import", "{tmp}/usb"], {}, 1,
     ["{tmp}/usb/detect/a.onnx is damaged (sha256 ", "module 'detect'", "tavro models download detect"]),
    (_empty, ["import", "{tmp}/nothing"], {}, 1, ["not a folder"]),
    (_empty, ["status", "detect"], {"TAVRO_MODEL_DIR": "{tmp}"}, 3, ["TAVRO_MODEL_DIR is set"]),
    (_empty, ["download", "detect", "--set", "v9"], {}, 1, ["unknown model set 'v9'"]),
    (_empty, ["bundle", "{tmp}/b", "detect"], {}, 1, ["'detect' weights not found: a.onnx"]),
]


@pytest.mark.parametrize("state, argv, env, code, texts", CASES,
                         ids=[" ".join(c[1]) + (f" [{next(iter(c[2]))}]" if c[2] else "") for c in CASES])
def test_command_line_cases(manifest, mirror, tmp_path, monkeypatch, capsys, state, argv, env, code, texts):
    # A project release that cannot be reached: the loopback's closed port 1.
    monkeypatch.setattr(w, "_MIRROR_BASE", "http://127.0.0.1:1/")
    state(tmp_path)
    capsys.readouterr()
    fill = {"tmp": str(tmp_path), "cache": str(w.cache_dir("detect"))}
    for name, value in env.items():
        monkeypatch.setenv(name, value.format(**fill))
    got, out, err = run(capsys, *[a.format(**fill) for a in argv])
    assert got == code, (out, err)
    for text in texts:
        assert text.format(**fill) in out + err, (text, out, err)
    assert "Traceback" not in err


def test_end_to_end_in_process(manifest, mirror, tmp_path, capsys):
    code, out, err = run(capsys, "download", "--module", "detect")
    assert code == 0 and out == "detect: 3 files downloaded, 0 already present\n"
    assert f"  a.onnx  <- {mirror.url('assets/a.onnx')}  [mirror]" in err
    assert "\r" not in err  # no progress line off a terminal

    bundle = tmp_path / "bundle"
    code, out, _ = run(capsys, "bundle", str(bundle), "detect", "--quiet")
    assert code == 0 and f"tavro models import {bundle}" in out
    assert sorted(p.name for p in (bundle / "detect").iterdir()) == ["a.onnx", "b.onnx", "set.zip"]

    code, out, _ = run(capsys, "purge")
    assert code == 0 and out.startswith("freed ")
    assert not w.cache_dir("detect").exists()

    mirror.status = 500  # the network is gone: only the bundle can help
    code, out, err = run(capsys, "import", str(bundle))
    assert code == 0 and out == "detect: 3 files copied, 0 already present\n"
    code, out, _ = run(capsys, "status", "detect", "--json")
    assert code == 0 and json.loads(out)["detect"]["ready"]
    assert (w.cache_dir("detect") / "set" / "p" / "1.txt").exists()


def test_json_output_of_list_status_verify_and_purge(manifest, capsys):
    fetch("detect")
    (w.cache_dir("detect") / "a.onnx").write_bytes(b"x" * len(A))

    code, out, _ = run(capsys, "list", "--json")
    assert code == 0 and json.loads(out) == {"detect": {"files": 3, "size": w.module_size("detect")},
                                             "other": {"files": 1, "size": len(OTHER)}}
    code, out, _ = run(capsys, "status", "--json")
    report = json.loads(out)
    assert code == 3 and report["detect"]["ready"] and not report["other"]["ready"]
    assert report["detect"]["files"][0]["path"] == str(w.cache_dir("detect") / "a.onnx")

    code, out, _ = run(capsys, "verify", "--json")
    report = json.loads(out)
    assert code == 4
    assert {k: report["detect"][k] for k in ("ok", "damaged", "missing")} == {"ok": 2, "damaged": 1, "missing": 0}
    assert report["detect"]["files"][0]["state"] == "damaged" and "sha256" in report["detect"]["files"][0]["error"]
    assert report["other"]["files"] == [{"name": "o.bin", "path": None, "state": "missing"}]

    code, out, _ = run(capsys, "purge", "detect", "--json")
    assert code == 0 and json.loads(out)["modules"] == ["detect"] and json.loads(out)["freed"] > 0


def test_verify_fix_refetches_only_the_damaged_file(manifest, mirror, tmp_path, capsys):
    fetch("detect")
    (w.cache_dir("detect") / "a.onnx").write_bytes(b"x" * len(A))
    mirror.requests.clear()
    code, out, err = run(capsys, "verify", "detect", "--fix")
    assert code == 0, (out, err)
    assert out.startswith("detect: 3 ok, 0 damaged, 0 missing")
    assert [r.path for r in mirror.requests] == ["assets/a.onnx"]

    # A fetch that fails leaves the cache as it was.
    (w.cache_dir("detect") / "a.onnx").write_bytes(b"x" * len(A))
    mirror.status = 500
    code, _, err = run(capsys, "verify", "detect", "--fix")
    assert code == 1 and "could not fetch 'a.onnx'" in err and "tavro models import <folder>" in err
    assert (w.cache_dir("detect") / "a.onnx").read_bytes() == b"x" * len(A)
    assert sorted(p.name for p in w.cache_dir("detect").glob("a.onnx*")) == ["a.onnx"]

    # Offline: the good copy comes from a stick; nothing goes to the network.
    mirror.requests.clear()
    code, out, _ = run(capsys, "verify", "detect", "--from", str(write_bundle(tmp_path / "usb", "detect")))
    assert code == 0 and out.startswith("detect: 3 ok") and mirror.requests == []

    # A damaged stick leaves the cache file as it was and says so.
    (w.cache_dir("detect") / "a.onnx").write_bytes(b"x" * len(A))
    write_bundle(tmp_path / "bad", "detect", **{"a.onnx": b"y" * len(A)})
    code, _, err = run(capsys, "verify", "detect", "--from", str(tmp_path / "bad"))
    assert code == 1 and f"{tmp_path / 'bad' / 'detect' / 'a.onnx'} is damaged" in err


@pytest.mark.parametrize("resumable", [True, False], ids=["large file", "small file"])
def test_a_cut_download_says_what_arrived_and_to_run_again(manifest, mirror, monkeypatch, capsys, resumable):
    if resumable:
        monkeypatch.setattr(w, "_RESUME_MIN", 1000)
    mirror.drop_after = 2000
    code, _, err = run(capsys, "download", "detect", "--quiet")
    assert code == 1 and "run the same command again" in err and "tavro models import <folder>" in err
    if resumable:
        assert "'a.onnx' of module 'detect': 2000 bytes of 4000 bytes arrived and are kept" in err
        assert "IncompleteRead" in err and "bytes read" not in err
    else:
        assert "a source sent 2000 of 4000 bytes (the transfer was cut)" in err
    mirror.drop_after = None
    assert run(capsys, "download", "detect", "--quiet")[0] == 0
    if resumable:
        assert mirror.requests[-3].headers.get("range") == "bytes=2000-"


class _Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


def test_ctrl_c_ends_the_progress_line_and_says_rerun_resumes(manifest, monkeypatch):
    def progress(name):
        def show(done, total):
            sys.stderr.write(f"\r  {name}  {done}/{total}")
            raise KeyboardInterrupt

        return show

    monkeypatch.setattr(w, "_progress", progress)
    monkeypatch.setattr(w, "_RESUME_MIN", 1000)
    terminal = _Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    assert main(["models", "download", "detect"]) == 130
    text = terminal.getvalue()
    assert "  a.onnx  4000/4000\ninterrupted: the download of 'a.onnx' of module 'detect'" in text
    assert text.endswith("run the same command again to resume\n")


def test_errors_from_as_a_process(manifest, tmp_path):
    def tavro(*argv):
        script = ("import pathlib, sys; import tavro.weights as w; "
                  "w._MANIFEST_PATH = pathlib.Path(sys.argv[1]); "
                  "from tavro.cli import main; sys.exit(main(sys.argv[2:]))")
        return subprocess.run([sys.executable, "-c", script, str(manifest), "models", *argv],
                              capture_output=True, text=True, timeout=60, env=os.environ.copy())

    for argv, code in [(("download", "detect", "--quiet"), 0), (("verify", "detect"), 0),
                       (("status",), 3), (("verify",), 3), (("status", "detect"), 0),
                       (("bundle", str(tmp_path / "b"), "detect"), 0), (("purge", "detect"), 0),
                       (("import", str(tmp_path / "b"), "detect"), 0), (("download", "nope"), 1)]:
        done = tavro(*argv)
        assert done.returncode == code, (argv, done.stderr)
        assert "Traceback" not in done.stderr
    assert done.stderr.startswith("error: unknown module 'nope'")


def test_import_picks_modules_present_and_reports_incomplete_ones(manifest, tmp_path, capsys):
    src = tmp_path / "usb"
    (src / "other").mkdir(parents=True)
    (src / "other" / "o.bin").write_bytes(OTHER)
    (src / "a.onnx").write_bytes(A)  # detect is incomplete here
    code, out, err = run(capsys, "import", str(src))
    assert code == 1
    assert out == "other: 1 file copied, 0 already present\n"
    assert "error: 'detect' file not found: b.onnx" in err
    code, out, _ = run(capsys, "import", str(src), "detect", "--needs", "inference")
    assert code == 1  # set.zip is missing too
    write_bundle(src, "detect")
    code, out, _ = run(capsys, "import", str(src), "detect", "--needs", "inference")
    assert code == 0 and out == "detect: 1 file copied, 1 already present\n"


def test_a_bad_archive_is_one_message_too(manifest, tmp_path, capsys):
    junk = b"neither zip nor tar" * 40
    doc = json.loads(manifest.read_text())
    doc["sets"]["v1"]["modules"]["bad"] = {"files": {"bad.tar": entry(junk, archive={"extract_to": "x"})}}
    manifest.write_text(json.dumps(doc))
    w._manifest_cache = None
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "bad.tar").write_bytes(junk)
    code, out, err = run(capsys, "import", str(tmp_path / "src"), "bad", "--quiet")
    assert code == 1 and "error: file could not be opened successfully" in err and "Traceback" not in err


def test_a_refused_ensure_names_tavro_model_dir(manifest, tmp_path, monkeypatch, capsys):
    # Any command whose module calls ensure() gets the reason added to its message.
    from tavro import cli

    monkeypatch.setenv("TAVRO_MODEL_DIR", str(tmp_path))
    with pytest.raises(w.WeightsNotFound) as refused:
        w.ensure("other")
    advice = cli._advice(refused.value)
    assert f"TAVRO_MODEL_DIR is set ({tmp_path})" in advice and "unset TAVRO_MODEL_DIR" in advice
    monkeypatch.delenv("TAVRO_MODEL_DIR")
    assert cli._advice(refused.value) == ""


def test_the_readme_lists_the_exit_codes_the_command_line_uses(capsys):
    import re

    from tavro import cli

    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")
    section = readme.split("### Exit status", 1)[1].split("\n#", 1)[0]
    documented = {int(n) for n in re.findall(r"^\| (\d+) \|", section, re.M)}
    used = {v for k, v in vars(cli).items() if k.startswith("EXIT_")}
    assert documented == used
    code, out, _ = run(capsys, "--help")
    assert code == 0 and {int(n) for n in re.findall(r"^  (\d+) ", out, re.M)} <= used
    try:  # every status, with the line's own (lost results, a stop on a fault), in the command's help
        main(["--help"])
    except SystemExit as exc:
        assert exc.code == 0
    out = capsys.readouterr().out
    assert {int(n) for n in re.findall(r"^  (\d+) ", out, re.M)} == used
