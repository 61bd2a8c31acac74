"""Archive extraction: entries checked before anything is written, a digest marker."""

from __future__ import annotations

import io
import os
import tarfile
import zipfile
from pathlib import Path

import pytest

import tavro.weights as w

DIGEST = "ab" * 32


def make_zip(path: Path, members: dict[str, bytes]) -> Path:
    with zipfile.ZipFile(path, "w") as zf:
        for name, data in members.items():
            zf.writestr(zipfile.ZipInfo(name), data)
    return path


def tar_member(name: str, kind: bytes = tarfile.REGTYPE, data: bytes = b"", link: str = "") -> tuple:
    return name, kind, data, link


def make_tar(path: Path, members: list[tuple], mode: str = "w") -> Path:
    with tarfile.open(path, mode) as tf:
        for name, kind, data, link in members:
            info = tarfile.TarInfo(name)
            info.type, info.linkname, info.mode = kind, link, 0o644
            info.size = len(data) if kind == tarfile.REGTYPE else 0
            tf.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
    return path


@pytest.fixture(params=["data filter", "no data filter"])
def tar_reader(request, monkeypatch):
    """Runs a test with the host's tar reader, and as an old reader without the "data" filter."""
    if request.param == "no data filter":
        original = tarfile.TarFile.extractall

        def old_extractall(self, path=".", members=None, **kwargs):
            if "filter" in kwargs:
                raise TypeError("extractall() got an unexpected keyword argument 'filter'")
            return original(self, path, members, **kwargs)

        monkeypatch.setattr(tarfile.TarFile, "extractall", old_extractall)
    return request.param


def files_under(folder: Path) -> dict[str, bytes]:
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def test_zip_unpacks_once_per_digest(tmp_path, capsys):
    src = make_zip(tmp_path / "images.zip", {"a/1.png": b"one", "b.txt": b"two"})
    dest = tmp_path / "cache"
    w._extract_archive(src, dest, {"extract_to": "imgs", "sha256": DIGEST}, True)
    assert files_under(dest / "imgs") == {"a/1.png": b"one", "b.txt": b"two"}
    assert (dest / "imgs.extracted").read_bytes() == DIGEST.encode()
    assert capsys.readouterr().err == f"    extracting -> {dest / 'imgs'}\n"

    # The marker, not the folder, decides: a deleted folder is not unpacked again,
    # and a marker with a trailing line break still matches.
    (dest / "imgs.extracted").write_text(DIGEST + "\n")
    (dest / "imgs" / "b.txt").unlink()
    w._extract_archive(src, dest, {"extract_to": "imgs", "sha256": DIGEST}, True)
    assert not (dest / "imgs" / "b.txt").exists()
    assert capsys.readouterr().err == f"    already extracted -> {dest / 'imgs'}\n"

    # A new digest unpacks again over the old folder and rewrites the marker.
    (dest / "imgs" / "extra.txt").write_text("kept")
    w._extract_archive(src, dest, {"extract_to": "imgs", "sha256": "cd" * 32}, False)
    assert (dest / "imgs" / "b.txt").read_bytes() == b"two"
    assert (dest / "imgs" / "extra.txt").exists()
    assert (dest / "imgs.extracted").read_text() == "cd" * 32
    assert capsys.readouterr().err == ""


def test_default_folder_is_the_name_without_its_last_suffix_and_empty_digest(tmp_path):
    src = make_tar(tmp_path / "data.tar.gz", [tar_member("x.txt", data=b"x")], mode="w:gz")
    w._extract_archive(src, tmp_path / "c", {}, False)
    assert (tmp_path / "c" / "data.tar" / "x.txt").read_bytes() == b"x"
    assert (tmp_path / "c" / "data.tar.extracted").read_bytes() == b""
    # An empty marker matches a spec without digest: nothing happens.
    (tmp_path / "c" / "data.tar" / "x.txt").unlink()
    w._extract_archive(src, tmp_path / "c", {"sha256": ""}, False)
    assert not (tmp_path / "c" / "data.tar" / "x.txt").exists()


def test_content_decides_zip_or_tar(tmp_path):
    src = make_zip(tmp_path / "looks.tar", {"inside.txt": b"zip!"})
    w._extract_archive(src, tmp_path / "c", {"sha256": DIGEST}, False)
    assert (tmp_path / "c" / "looks" / "inside.txt").read_bytes() == b"zip!"


def test_not_an_archive_fails_with_the_tar_reader_error(tmp_path):
    src = tmp_path / "junk.tar"
    src.write_bytes(b"not an archive at all" * 100)
    with pytest.raises(tarfile.ReadError):
        w._extract_archive(src, tmp_path / "c", {"sha256": DIGEST}, False)
    assert not (tmp_path / "c" / "junk.extracted").exists()


@pytest.mark.parametrize("bad", ["../evil.txt", "/abs/evil.txt", "a/../../evil.txt", "./../x"])
def test_zip_entry_outside_refuses_whole_archive(tmp_path, bad):
    src = make_zip(tmp_path / "m.zip", {"good.txt": b"g", bad: b"evil"})
    with pytest.raises(w.WeightsError) as err:
        w._extract_archive(src, tmp_path / "c", {"sha256": DIGEST}, False)
    assert str(err.value) == (f"archive entry escapes the destination folder: {bad!r}\n"
                              "        refusing to extract. This archive is not safe.")
    assert files_under(tmp_path / "c") == {}
    assert not (tmp_path / "evil.txt").exists()


@pytest.mark.parametrize("members", [
    [tar_member("../evil.txt", data=b"e")],
    [tar_member("/tmp/evil-tavro.txt", data=b"e")],
])
def test_tar_entry_outside_refuses_whole_archive(tmp_path, members, tar_reader):
    src = make_tar(tmp_path / "m.tar", [tar_member("good.txt", data=b"g")] + members)
    with pytest.raises(w.WeightsError, match="escapes the destination folder"):
        w._extract_archive(src, tmp_path / "c", {"sha256": DIGEST}, False)
    assert files_under(tmp_path / "c") == {}


@pytest.mark.parametrize("members", [
    pytest.param([tar_member("up", tarfile.SYMTYPE, link="../../outside")], id="symlink-outside"),
    pytest.param([tar_member("abs", tarfile.SYMTYPE, link="/etc/passwd")], id="symlink-absolute"),
    pytest.param([tar_member("d", tarfile.SYMTYPE, link="../.."),
                  tar_member("d/evil.txt", data=b"e")], id="file-through-link"),
    pytest.param([tar_member("hard", tarfile.LNKTYPE, link="../../outside")], id="hardlink-outside"),
    pytest.param([tar_member("dev", tarfile.CHRTYPE)], id="char-device"),
    pytest.param([tar_member("blk", tarfile.BLKTYPE)], id="block-device"),
    pytest.param([tar_member("fifo", tarfile.FIFOTYPE)], id="fifo"),
])
def test_tar_links_outside_and_special_members_are_refused(tmp_path, members, tar_reader):
    outside = tmp_path / "outside"
    src = make_tar(tmp_path / "m.tar", members)
    dest = tmp_path / "deep" / "cache"
    with pytest.raises((tarfile.FilterError, w.WeightsError)) as err:
        w._extract_archive(src, dest, {"sha256": DIGEST}, False)
    assert members[0][0] in str(err.value) or "escapes" in str(err.value)
    assert not outside.exists() and not (tmp_path / "evil.txt").exists()
    assert not (dest / "m.extracted").exists()
    leftovers = [p for p in (dest / "m").rglob("*")] if (dest / "m").exists() else []
    assert not any(p.is_symlink() or p.is_char_device() or p.is_block_device() or p.is_fifo()
                   for p in leftovers)


def test_tar_with_links_inside_unpacks(tmp_path, tar_reader):
    src = make_tar(tmp_path / "ok.tar", [
        tar_member("dir/", tarfile.DIRTYPE),
        tar_member("dir/a.txt", data=b"a"),
        tar_member("dir/alias", tarfile.SYMTYPE, link="a.txt"),
        tar_member("hard", tarfile.LNKTYPE, link="dir/a.txt"),
    ])
    w._extract_archive(src, tmp_path / "c", {"sha256": DIGEST}, False)
    out = tmp_path / "c" / "ok"
    assert (out / "dir" / "alias").read_bytes() == b"a" and (out / "hard").read_bytes() == b"a"
    assert (tmp_path / "c" / "ok.extracted").read_text() == DIGEST


def test_safe_members_follows_links_already_on_disk(tmp_path):
    dest = tmp_path / "dest"
    (dest / "sub").mkdir(parents=True)
    os.symlink(tmp_path, dest / "escape")
    os.symlink(dest / "sub", dest / "inner")
    w._safe_members(["a/../b.txt", "./", "", "inner/x", "sub/../sub/y", "new/dir/z"], dest)
    with pytest.raises(w.WeightsError, match="'escape/x'"):
        w._safe_members(["ok.txt", "escape/x", "never/checked/../../../.."], dest)
    # A destination reached through a link is judged by where it resolves to.
    os.symlink(dest, tmp_path / "alias")
    w._safe_members(["inner/x"], tmp_path / "alias")
    with pytest.raises(w.WeightsError):
        w._safe_members(["../dest2/x"], tmp_path / "alias")


def test_safe_members_symlink_loop_is_refused(tmp_path):
    dest = tmp_path / "dest"
    dest.mkdir()
    os.symlink("loop2", dest / "loop1")
    os.symlink("loop1", dest / "loop2")
    with pytest.raises(w.WeightsError):
        w._safe_members(["loop1/x"], dest)


def test_relative_destination_is_taken_from_the_working_folder(tmp_path, monkeypatch):
    (tmp_path / "work").mkdir()
    monkeypatch.chdir(tmp_path / "work")
    w._safe_members(["a.txt"], "dest")
    w._safe_members(["../dest/a.txt"], "dest")
    with pytest.raises(w.WeightsError):
        w._safe_members(["../../x"], "dest")
