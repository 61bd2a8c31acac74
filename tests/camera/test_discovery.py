"""Producer discovery against real folders: the three sources, their precedence,
duplicates, ordering, and the summary."""

from __future__ import annotations

import logging
import sys
from pathlib import Path

import pytest

LOGGER = "tavro.camera.gentl"
WARNING = "no producer found at the given cti_path: %s"


def entries(vendor, *paths):
    return [{"vendor": vendor, "path": str(p)} for p in paths]


def test_explicit_path_is_the_only_source(scan, make_files, tmp_path, monkeypatch):
    single = make_files(tmp_path, "custom/producer.dll")[0]
    folder = tmp_path / "folder"
    a, b, d = make_files(folder, "b.cti", "a.cti", "x.cti/", "notes.txt", "sub/c.cti", "UPPER.CTI")[:3]
    # Other sources that would find something must not be asked.
    make_files(tmp_path, "env/e.cti", "vendor/v.cti")
    monkeypatch.setenv("GENICAM_GENTL64_PATH", str(tmp_path / "env"))
    monkeypatch.setattr(scan, "_VENDOR_GLOBS", {"V": [f"{tmp_path}/vendor/*.cti"]})

    # A file counts whatever its suffix; a folder gives its *.cti entries, sorted,
    # without looking into subfolders or testing the entries for being files.
    assert scan.discover_producers(str(single)) == entries("config", single)
    assert scan.discover_producers(cti_path=str(folder)) == entries("config", b, a, d)
    assert scan._from_explicit(str(folder)) == [("config", b), ("config", a), ("config", d)]


def test_relative_explicit_path_is_taken_from_the_current_folder(scan, make_files, tmp_path, monkeypatch):
    make_files(tmp_path, "here/p.cti", "top.cti")
    monkeypatch.chdir(tmp_path)
    assert scan.discover_producers("here") == entries("config", "here/p.cti")
    assert scan.discover_producers(".") == entries("config", "top.cti")


@pytest.mark.parametrize("kind", ["empty folder", "missing", "no cti inside"])
def test_explicit_path_without_producers_warns_once(scan, make_files, tmp_path, caplog, kind):
    given = tmp_path / "given"
    if kind == "empty folder":
        given.mkdir()
    elif kind == "no cti inside":
        make_files(given, "readme.txt", "deeper/p.cti")
    caplog.set_level(logging.WARNING, logger=LOGGER)

    assert scan.discover_producers(str(given)) == []

    records = [r for r in caplog.records if r.name == LOGGER]
    assert len(records) == 1
    assert records[0].levelno == logging.WARNING
    assert records[0].msg == WARNING and records[0].args == (str(given),)


@pytest.mark.parametrize("cti_path", [None, ""])
def test_no_explicit_path_searches_variable_then_table(scan, make_files, tmp_path, monkeypatch, cti_path):
    env_cti, vendor_cti = make_files(tmp_path, "env/e.cti", "vendor/v.cti")
    monkeypatch.setenv("GENICAM_GENTL64_PATH", str(tmp_path / "env"))
    monkeypatch.setattr(scan, "_VENDOR_GLOBS", {"V": [f"{tmp_path}/vendor/*.cti"]})
    assert scan.discover_producers(cti_path) == (
        entries("env:GENICAM_GENTL64_PATH", env_cti) + entries("V", vendor_cti)
    )


def test_variable_folders_quoted_blank_missing(scan, make_files, tmp_path, monkeypatch):
    one = make_files(tmp_path, "one/b.cti", "one/a.cti", "one/lib.so", "one/nested/n.cti")
    two = make_files(tmp_path, "two dir/t.cti", "two dir/d.cti/")
    value = f'  "{tmp_path / "two dir"}" ::{tmp_path / "missing"}:{one[2]}: {tmp_path / "one"} :'
    monkeypatch.setenv("GENICAM_GENTL64_PATH", value)
    monkeypatch.setenv("GENICAM_GENTL32_PATH", str(tmp_path / "one"))  # not read in a 64-bit process

    label = "env:GENICAM_GENTL64_PATH"
    assert scan._from_env() == [(label, two[1]), (label, two[0]), (label, one[1]), (label, one[0])]


@pytest.mark.parametrize(
    "maxsize, variable",
    [(2**31 - 1, "GENICAM_GENTL32_PATH"), (2**32, "GENICAM_GENTL32_PATH"),
     (2**32 + 1, "GENICAM_GENTL64_PATH"), (2**63 - 1, "GENICAM_GENTL64_PATH")],
)
def test_process_width_picks_the_variable(scan, make_files, tmp_path, monkeypatch, maxsize, variable):
    p64, p32 = make_files(tmp_path, "x64/p.cti", "x86/p.cti")
    monkeypatch.setenv("GENICAM_GENTL64_PATH", str(tmp_path / "x64"))
    monkeypatch.setenv("GENICAM_GENTL32_PATH", str(tmp_path / "x86"))
    monkeypatch.setattr(sys, "maxsize", maxsize)

    found = p64 if variable.endswith("64_PATH") else p32
    summary = scan.producer_summary()
    assert summary["producers"] == entries(f"env:{variable}", found)
    # The summary shows both variables whatever the width.
    assert summary["genicam_env"] == {
        "GENICAM_GENTL64_PATH": str(tmp_path / "x64"),
        "GENICAM_GENTL32_PATH": str(tmp_path / "x86"),
    }


def test_vendor_table_order_globbing_and_duplicates(scan, make_files, tmp_path, monkeypatch):
    b = tmp_path / "opt" / "b-sdk"
    files = make_files(
        b,
        "top.cti",            # "**" spans zero levels
        "a/z.cti",
        "c-d/y.cti",
        "c/z.cti",            # component order puts c/z.cti before c-d/y.cti
        ".hidden/h.cti",      # dot names are matched
        "deep/er/d.cti",
        "deep/er/not-a-producer.txt",
        "dir.cti/",           # a folder is not a producer file
    )
    a_dir = tmp_path / "opt" / "a-sdk"
    upper, lower, shared = make_files(a_dir, "X.cti", "x.cti", "shared.cti")
    monkeypatch.setenv("GENICAM_GENTL64_PATH", str(a_dir / "nowhere") + ":" + str(b / "a"))
    monkeypatch.setattr(scan, "_VENDOR_GLOBS", {
        "Zeta SDK": [f"{tmp_path}/opt/b-*/**/*.cti"],
        "Alpha SDK": [
            "C:/Program Files/Alpha/*.cti",   # a drive-letter pattern finds nothing here
            "relative/*.cti",                 # so does a relative one
            f"{a_dir}/*.cti",
            f"{a_dir}/shared.cti",            # already found: dropped
        ],
    })

    top, az, cdy, cz, hidden, deep = files[:6]
    assert scan.discover_producers() == (
        entries("env:GENICAM_GENTL64_PATH", az)          # the variable wins the duplicate
        + entries("Zeta SDK", hidden, cz, cdy, deep, top)  # table order, then sorted paths
        + entries("Alpha SDK", upper, shared)            # x.cti differs from X.cti only in case
    )
    assert [v for v, _ in scan._from_vendor_paths()].count("Zeta SDK") == 6


def test_failing_patterns_contribute_nothing(scan, make_files, tmp_path, monkeypatch):
    good = make_files(tmp_path, "ok/p.cti", "bad**/q.cti")[0]
    monkeypatch.setattr(scan, "_VENDOR_GLOBS", {"V": [
        "/",                              # nothing to glob: IndexError
        f"{tmp_path}/bad**/*.cti",        # "**" inside a name: ValueError
        f"{tmp_path}/ok/*.cti",
        f"{tmp_path}/\\x/*.cti",          # becomes a rooted pattern: nothing
        f"{tmp_path}/{'n' * 300}/*.cti",  # name too long: OSError
        "",
    ]})
    assert scan.discover_producers() == entries("V", good)


def test_rebound_functions_are_obeyed(scan, make_files, tmp_path, monkeypatch):
    monkeypatch.setattr(scan, "_VENDOR_GLOBS", {"V": ["pattern-1", "pattern-2"]})
    calls = []

    def fake_expand(pattern):
        calls.append(pattern)
        return [Path("/z/2.cti"), Path("/z/1.cti")] if pattern == "pattern-1" else [Path("/Z/1.CTI")]

    monkeypatch.setattr(scan, "_expand", fake_expand)
    assert scan.discover_producers() == entries("V", "/z/1.cti", "/z/2.cti")
    assert calls == ["pattern-1", "pattern-2"]

    monkeypatch.setattr(scan, "_from_env", lambda: [("mine", Path("/z/2.cti"))])
    assert scan.discover_producers()[0] == {"vendor": "mine", "path": "/z/2.cti"}

    monkeypatch.setattr(scan, "_from_vendor_paths", lambda: [("other", "/elsewhere.cti")])
    assert scan.discover_producers() == [
        {"vendor": "mine", "path": "/z/2.cti"}, {"vendor": "other", "path": "/elsewhere.cti"}]

    monkeypatch.setattr(scan, "_CTI_SUFFIX", ".dll")
    make_files(tmp_path, "p.dll", "p.cti")
    assert scan.discover_producers(str(tmp_path)) == entries("config", tmp_path / "p.dll")


def test_summary(scan, monkeypatch):
    monkeypatch.undo()  # the real vendor table, nothing set
    for var in ("GENICAM_GENTL64_PATH", "GENICAM_GENTL32_PATH"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setattr(scan, "discover_producers", lambda cti_path=None: [])

    summary = scan.producer_summary()
    assert list(summary) == ["producers", "count", "genicam_env", "known_vendors", "hint"]
    assert summary["producers"] == [] and summary["count"] == 0
    assert summary["genicam_env"] == {"GENICAM_GENTL64_PATH": None, "GENICAM_GENTL32_PATH": None}
    assert summary["known_vendors"] == [
        "Allied Vision Vimba", "Balluff / MATRIX VISION ImpactAcquire", "Basler pylon",
        "Baumer GAPI", "Daheng Galaxy", "Euresys eGrabber", "Hikrobot MVS", "IDS peak",
        "JAI SDK", "Lucid Vision Arena", "OMRON Sentech", "Teledyne FLIR Spinnaker",
    ]
    assert summary["hint"] == (
        "If there are no producers, install the camera vendor SDK (runtime). If it is still "
        "not found, add the folder holding the .cti to GENICAM_GENTL64_PATH, or set "
        "[io.camera] cti_path in the line file.")


def test_vendor_table_shape():
    from tavro.io.camera import producer_scan

    table = producer_scan._VENDOR_GLOBS
    assert isinstance(table, dict) and producer_scan._CTI_SUFFIX == ".cti"
    assert [(label, len(patterns)) for label, patterns in table.items()] == [
        ("Basler pylon", 3), ("Hikrobot MVS", 3), ("Teledyne FLIR Spinnaker", 3),
        ("Balluff / MATRIX VISION ImpactAcquire", 4), ("Baumer GAPI", 3),
        ("Allied Vision Vimba", 4), ("Daheng Galaxy", 2), ("IDS peak", 2), ("OMRON Sentech", 1),
        ("Euresys eGrabber", 2), ("JAI SDK", 2), ("Lucid Vision Arena", 2),
    ]
    recursive = [label for label, patterns in table.items() if any("**" in p for p in patterns)]
    assert recursive == ["IDS peak", "JAI SDK", "Lucid Vision Arena"]
