"""The native glob against the host path library's own, on random trees and patterns."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tavro.io.camera import producer_scan

# Names that exercise the pattern syntax: dots, brackets, hyphens, a backslash,
# letter case and non-ASCII text.
NAMES = ["a", "b", "A", "ab", "a-b", ".h", "x.cti", "y.CTI", "[a]", "!", "]", "é", "a\\b", "**"]
PIECES = ["*", "?", "**", "*.cti", "a*", "*b", "[ab]", "[!a]*", "[a-c]*", "[]a]", "[!]", "[",
          "[z-a]", "[--0]*", "[!-]", "?-?", "x.cti", "a", ".h", "é", "a\\b", "", ".", "..",
          "[\\]", "[&|~]", "*[!.]*"]

name = st.sampled_from(NAMES) | st.text("ab.-[]!*?é\\", min_size=1, max_size=4).filter(
    lambda s: s not in (".", "..") and "/" not in s)
tree = st.lists(
    st.tuples(st.lists(name, min_size=1, max_size=3),
              st.sampled_from(["file", "dir", "link-dir", "link-file", "broken", "loop"])),
    max_size=14,
)
piece = st.sampled_from(PIECES) | st.text("ab.-[]!*?é\\", max_size=5)
pattern = st.tuples(st.lists(piece, min_size=0, max_size=4), st.booleans())


def build(root: Path, layout) -> None:
    for parts, kind in layout:
        path = root.joinpath(*parts)
        try:
            path.parent.mkdir(parents=True, exist_ok=True)
            if kind == "file":
                path.touch()
            elif kind == "dir":
                path.mkdir(exist_ok=True)
            elif kind == "link-dir":
                path.symlink_to(root)
            elif kind == "link-file":
                (root / "target.cti").touch()
                path.symlink_to(root / "target.cti")
            elif kind == "broken":
                path.symlink_to(root / "no-such-file")
            else:
                path.symlink_to(path)
        except OSError:
            pass  # a name already taken by another kind of entry


def reference_expand(text: str) -> list[Path]:
    p = Path(text)
    if not p.anchor:
        return []
    rel = str(p.relative_to(p.anchor)).replace("\\", "/")
    try:
        return [m for m in Path(p.anchor).glob(rel) if m.is_file()]
    except (OSError, ValueError, IndexError, NotImplementedError):
        # NotImplementedError: a remainder that became a rooted pattern, which
        # the native search treats as matching nothing.
        return []


def outcome(fn):
    try:
        return fn()
    except Exception as e:  # noqa: BLE001 - the kind of failure is compared
        return type(e)


@settings(max_examples=250, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(layout=tree, pat=pattern)
def test_expand_and_sort_match_pathlib(layout, pat):
    pieces, trailing = pat
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        build(root, layout)
        text = str(root) + "/" + "/".join(pieces) + ("/" if trailing else "")
        expected = reference_expand(text)

        got = producer_scan._expand(text)
        assert all(isinstance(p, Path) for p in got)
        assert sorted(map(str, got)) == sorted(map(str, expected))

        saved = producer_scan._VENDOR_GLOBS
        producer_scan._VENDOR_GLOBS = {"V": [text]}
        try:
            pairs = producer_scan._from_vendor_paths()
        finally:
            producer_scan._VENDOR_GLOBS = saved
        assert [p for _, p in pairs] == sorted(expected)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(layout=tree, suffix=piece)
def test_folder_scan_matches_pathlib(layout, suffix):
    """A folder scan is the glob "*" + _CTI_SUFFIX without the file test, sorted,
    and fails the way the host's glob fails."""
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        build(root, layout)
        saved = producer_scan._CTI_SUFFIX
        producer_scan._CTI_SUFFIX = suffix
        try:
            got = outcome(lambda: [p for _, p in producer_scan._from_explicit(str(root))])
        finally:
            producer_scan._CTI_SUFFIX = saved
        expected = outcome(lambda: sorted(root.glob("*" + suffix)))
        assert got == expected


PERMISSION_CHECK = """
import sys
from pathlib import Path
sys.path.insert(0, sys.argv[2])
from test_glob_equivalence import reference_expand
from tavro.io.camera import producer_scan
root = sys.argv[1]
for pat in ["**/*.cti", "*/*.cti", "noexec/*.cti", "shut/q.cti", "*/sub/*", "open/*.cti",
            "**/d.cti", "*/p.cti"]:
    text = root + "/" + pat
    got, want = sorted(producer_scan._expand(text)), sorted(reference_expand(text))
    assert got == want, (text, got, want)
for folder in ("noexec", "shut"):
    got = [p for _, p in producer_scan._from_explicit(root + "/" + folder)]
    assert got == sorted(Path(root, folder).glob("*.cti")), folder
print("same")
"""


def test_permission_errors_handled_like_pathlib():
    """A folder that cannot be listed stops only its own branch; one that can be
    listed but not entered makes a file test fail, and the pattern with it."""
    root = Path(tempfile.mkdtemp(prefix="tavro-perm-"))
    try:
        for name in ("open/p.cti", "open/deeper/d.cti", "shut/q.cti", "noexec/r.cti", "noexec/sub/s.cti"):
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).touch()
        os.chmod(root, 0o755)
        (root / "shut").chmod(0)
        (root / "noexec").chmod(0o644)
        command = [sys.executable, "-c", PERMISSION_CHECK, str(root), str(Path(__file__).parent)]
        if os.geteuid() == 0:
            # Permissions do not bind the superuser: check as an ordinary user.
            if not shutil.which("setpriv"):
                pytest.skip("no way to run as an ordinary user")
            command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *command]
        done = subprocess.run(command, capture_output=True, text=True, timeout=60)
        assert done.stdout.strip() == "same", done.stderr
    finally:
        for name in ("shut", "noexec"):
            (root / name).chmod(0o755)
        shutil.rmtree(root)
