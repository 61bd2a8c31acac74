"""image_path, delete and clear_logs, and the construction of the store."""

from __future__ import annotations

import threading
from pathlib import Path

import pytest
from journal_helpers import PRODUCT

from tavro.management.result_journal import ResultJournal


def test_constructor_touches_no_file(tmp_path):
    journal = ResultJournal(str(tmp_path / "absent"))
    assert journal._root == tmp_path / "absent" and isinstance(journal._root, Path)
    assert isinstance(journal._lock, type(threading.Lock()))
    with journal._lock:  # a plain, non-reentrant lock
        assert not journal._lock.acquire(blocking=False)
    assert not (tmp_path / "absent").exists()
    assert type(ResultJournal) is type and ResultJournal.__bases__ == (object,)


@pytest.mark.parametrize(
    "filename, found",
    [
        ("shot.jpg", True),
        ("../../other/shot.jpg", True),
        ("/etc/../shot.jpg", True),
        ("C:\\temp\\shot.jpg", True),
        ("C:shot.jpg", True),
        ("x\\..\\shot.jpg", True),
        ("missing.jpg", False),
        ("", False),
        (".", False),
        ("..", False),
        ("a/..", False),
        ("shot.jpg/", False),
        ("sub/", False),
        ("shot.jpg\x00", False),
        ("\udcff", False),
    ],
)
def test_image_path_is_confined_to_the_log_folder(journal, logs, filename, found):
    logs.mkdir(parents=True)
    (logs / "shot.jpg").write_bytes(b"jpeg")
    (logs / "sub").mkdir()
    got = journal.image_path(PRODUCT, filename)
    assert got == (logs / "shot.jpg" if found else None)


def test_image_path_creates_the_log_folder_only_for_a_real_name(journal, logs):
    assert journal.image_path(PRODUCT, "..") is None
    assert not logs.exists()
    assert journal.image_path(PRODUCT, "x.jpg") is None
    assert logs.is_dir()


def test_delete_removes_only_the_log_folder(journal, logs, tmp_path):
    definition = logs.parent / "product.json"
    assert journal.delete(PRODUCT) is False
    assert not logs.parent.exists()  # nothing created
    (logs / "deep").mkdir(parents=True)
    (logs / "deep" / "x.jpg").write_bytes(b"x")
    definition.write_text("{}")
    assert journal.delete(PRODUCT) is True
    assert not logs.exists() and definition.read_text() == "{}"
    assert journal.delete(PRODUCT) is False


@pytest.mark.parametrize("product", ["../x", "", "a/b", None, 5])
def test_delete_refused_identifier_is_false(journal, product):
    assert journal.delete(product) is False


def test_clear_logs_counts_images_and_keeps_the_folder(journal, logs):
    logs.mkdir(parents=True)
    for name in ["1_a_NG.jpg", "2_b_NG.jpg", "3_c_NG.jpg", "1_a_NG_heat.jpg", "2_b_NG_heat.jpg"]:
        (logs / name).write_bytes(b"x")
    (logs / "results.jsonl").write_text("{}\n")
    (logs / "notes.txt").write_text("kept")
    (logs / "upper.JPG").write_bytes(b"kept")
    (logs / "dir.jpg").mkdir()
    (logs / "dir.jpg" / "inner.jpg").write_bytes(b"kept")
    assert journal.clear_logs(PRODUCT) == 5
    assert sorted(p.name for p in logs.iterdir()) == ["dir.jpg", "notes.txt", "upper.JPG"]
    assert (logs / "dir.jpg" / "inner.jpg").exists()
    assert journal.clear_logs(PRODUCT) == 0


def test_clear_logs_without_folder_and_refused_identifier(journal, logs):
    assert journal.clear_logs(PRODUCT) == 0
    assert not logs.exists()
    with pytest.raises(ValueError):
        journal.clear_logs("../x")
