"""Hostile inputs: every call works as specified or raises a Python exception."""

from __future__ import annotations

import math

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hostile import Disguised, Raising
from journal_helpers import PRODUCT, make_result, overlay_text

from tavro.management.result_journal import ResultJournal, _crop
from tavro.schemas.common import Verdict

SETTINGS = settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


TEXT = st.text(alphabet=st.characters(codec=None, categories=None), max_size=40) | st.sampled_from(
    ["", ".", "..", "\x00", "\ud800", "a/../b", "C:", "\\\\srv\\share", "x" * 5000]
)
SCALAR = st.one_of(
    st.none(), st.booleans(), st.integers(), st.integers(min_value=2**63), st.floats(), TEXT, st.binary(max_size=20),
    st.just(math.nan), st.just(-math.inf), st.builds(Raising),
)
VALUE = st.recursive(SCALAR, lambda inner: st.lists(inner, max_size=3) | st.dictionaries(TEXT, inner, max_size=3), max_leaves=6)
ROI = st.one_of(SCALAR, st.dictionaries(st.sampled_from(["x", "y", "w", "h", "z"]), SCALAR, max_size=4))
IMAGE = st.one_of(
    st.none(),
    SCALAR,
    st.tuples(st.integers(0, 6), st.integers(0, 6), st.sampled_from([None, 1, 3, 4])).map(
        lambda s: np.full(s[:2] if s[2] is None else s, 128, np.uint8)
    ),
    st.sampled_from([np.zeros(4, np.uint8), np.zeros((3, 3), np.float64) + np.nan, np.zeros((2, 2, 2, 2), np.uint8),
                     np.zeros((4, 4), object), np.zeros((3, 3), bool)]),
)


class Result:
    def __init__(self, **members):
        self.__dict__.update(members)


RESULT = st.one_of(
    st.builds(Raising),
    SCALAR,
    st.builds(
        Result,
        verdict=st.sampled_from(list(Verdict)) | SCALAR,
        score=VALUE, threshold=VALUE, module=VALUE,
        details=st.dictionaries(TEXT | st.integers(), VALUE, max_size=4) | SCALAR,
        overlay=st.sampled_from([None, "", "@@@", overlay_text(4, 4)]) | SCALAR,
        inspected_at=SCALAR, frame_id=VALUE, elapsed_ms=SCALAR, roi=ROI,
    ),
)
PRODUCT_ID = st.one_of(st.just(PRODUCT), SCALAR)


def survives(call, *args):
    try:
        call(*args)
    except Exception:
        pass


@SETTINGS
@given(product=PRODUCT_ID, result=RESULT, image=IMAGE)
def test_append(journal, product, result, image):
    survives(journal.append, product, result, image)


@SETTINGS
@given(product=PRODUCT_ID, limit=SCALAR | st.integers(-3, 3), filename=TEXT | SCALAR)
def test_readers_and_removal(journal, product, limit, filename):
    survives(journal.append, PRODUCT, Result(verdict=Verdict.OK, score=1, threshold=1, module="m", details={},
                                            overlay=None, inspected_at=1, frame_id=1, elapsed_ms=1, roi=None))
    survives(journal.tail, product, limit)
    survives(journal.image_path, product, filename)
    survives(journal.clear_logs, product)
    survives(journal.delete, product)


@SETTINGS
@given(image=IMAGE, roi=ROI)
def test_crop(image, roi):
    survives(_crop, image, roi)


@SETTINGS
@given(root=SCALAR)
def test_constructor(tmp_path, monkeypatch, root):
    monkeypatch.chdir(tmp_path)
    survives(ResultJournal, root)


@pytest.mark.parametrize("attribute", ["_root", "_lock"])
@pytest.mark.parametrize("value", [None, Raising(), 5], ids=["none", "hostile", "int"])
def test_rebound_state_raises(journal, attribute, value):
    journal.append(PRODUCT, make_result())
    setattr(journal, attribute, value)
    for call, args in [(journal.append, (PRODUCT, make_result())), (journal.tail, (PRODUCT,)),
                       (journal.delete, (PRODUCT,)), (journal.clear_logs, (PRODUCT,))]:
        with pytest.raises(Exception):
            call(*args)


class _Anything:
    def __add__(self, other):
        return self


class _TextAddingNonsense(str):
    def __radd__(self, other):
        return _Anything()

    def __add__(self, other):
        return _Anything()


class _FrameId(str):
    """JSON-encodable, but its text form is a str subclass whose "+" returns anything."""

    def __str__(self):
        return _TextAddingNonsense("frame")


def test_stem_is_built_from_plain_texts(journal, tmp_path):
    result = make_result(Verdict.NG)
    result.frame_id = _FrameId("f")
    journal.append(PRODUCT, result, np.zeros((4, 4, 3), np.uint8))
    (record,) = journal.tail(PRODUCT)
    assert record["image"].endswith("_frame_NG.jpg")


@pytest.mark.parametrize("block", [0, -1, 2**64, 1.5, "64", None])
def test_bad_tail_block_setting_is_a_value_or_type_error(journal, monkeypatch, block):
    import tavro.management.result_journal as rj

    journal.append(PRODUCT, make_result(Verdict.OK))
    monkeypatch.setattr(rj, "_TAIL_BLOCK", block)
    with pytest.raises((ValueError, TypeError)):
        journal.tail(PRODUCT)


def test_unreadable_roi_costs_only_the_image(journal):
    class Result(type(make_result())):
        @property
        def roi(self):
            raise RuntimeError("roi unreadable")

        @roi.setter
        def roi(self, value):
            pass

    result = make_result(Verdict.NG)
    result.__class__ = Result
    journal.append(PRODUCT, result, np.zeros((4, 4, 3), np.uint8))
    (record,) = journal.tail(PRODUCT)
    assert "image" not in record and record["verdict"] == "NG"


class _DisguisedSlices(str):
    """A harmless file name whose slices (which a final-component search takes) are disguised."""

    def __getitem__(self, index):
        return Disguised(str.__getitem__(self, index), "../../../victim/logs/keep.jpg")


def test_disguised_texts_stay_in_the_product_folder(tmp_path):
    from tavro.paths import product_logs_dir

    root = tmp_path / "data"
    victim = root / "victim" / "logs"
    victim.mkdir(parents=True)
    (victim / "keep.jpg").write_bytes(b"jpeg")
    (victim / "results.jsonl").write_text("{}\n")
    journal = ResultJournal(root)
    product = Disguised(PRODUCT, "../victim")

    assert product_logs_dir(product, root) == root / "products" / PRODUCT / "logs"
    assert journal.clear_logs(product) == 0
    assert journal.delete(product) is False
    journal.append(product, make_result(Verdict.OK))
    assert journal.tail(product)[0]["verdict"] == "OK"
    assert journal.image_path(PRODUCT, _DisguisedSlices("keep.jpg")) is None
    assert journal.delete(product) is True
    assert sorted(p.name for p in victim.iterdir()) == ["keep.jpg", "results.jsonl"]
    assert not (root / "products" / PRODUCT).joinpath("logs").exists()
