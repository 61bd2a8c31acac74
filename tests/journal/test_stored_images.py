"""store_images and append_stored: images encoded elsewhere, saved as they are, and the line."""

from __future__ import annotations

import json

import pytest
from journal_helpers import PRODUCT, make_result

from tavro.schemas.common import Verdict

JPEG, HEAT = b"\xff\xd8\xff image bytes", b"\xff\xd8\xff heat bytes"


def test_stored_images_are_named_in_the_line_as_append_would_name_them(journal, logs):
    first = journal.store_images(PRODUCT, make_result(), JPEG, HEAT)
    second = journal.store_images(PRODUCT, make_result(), JPEG, None)
    assert first == {"image": "12345_42_NG.jpg", "heatmap": "12345_42_NG_heat.jpg"}
    assert second == {"image": "12345_42_NG-2.jpg"}  # the taken stem is numbered, as append does
    assert (logs / "12345_42_NG.jpg").read_bytes() == JPEG
    assert (logs / "12345_42_NG_heat.jpg").read_bytes() == HEAT
    assert not (logs / "12345_42_NG-2_heat.jpg").exists()  # no heat-map: its placeholder is gone

    record = journal.append_stored(PRODUCT, make_result(), first)
    plain = journal.append_record(PRODUCT, make_result(), None)
    assert record == {**plain, **first} and list(record)[-2:] == ["image", "heatmap"]
    journaled = [json.loads(line) for line in (logs / "results.jsonl").read_text().splitlines()]
    assert journaled == [record, plain]


@pytest.mark.parametrize("verdict, image, heat", [
    (Verdict.OK, JPEG, HEAT),   # only NG and ERROR results keep images
    (Verdict.NG, None, HEAT),   # no image: no heat-map either, as with append
])
def test_nothing_is_stored_where_append_would_store_nothing(journal, logs, verdict, image, heat):
    assert journal.store_images(PRODUCT, make_result(verdict), image, heat) == {}
    assert not logs.exists() or list(logs.iterdir()) == []


def test_stored_names_other_than_the_images_are_ignored_and_errors_propagate(journal, logs):
    record = journal.append_stored(PRODUCT, make_result(Verdict.ERROR), {"image": "a.jpg", "score": 9, "heatmap": 3})
    assert record["image"] == "a.jpg" and "heatmap" not in record and record["score"] == 0.75
    assert journal.append_stored(PRODUCT, make_result(), None) == journal.record(make_result())
    with pytest.raises(TypeError):
        journal.store_images(PRODUCT, make_result(), "not bytes")
