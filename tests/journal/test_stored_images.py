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


def test_several_results_are_journaled_in_one_write_whole_or_not_at_all(journal, logs, tmp_path):
    import subprocess
    import sys
    import textwrap

    first = journal.append_stored(PRODUCT, make_result(), None)
    stored = journal.store_images(PRODUCT, make_result(), JPEG, HEAT)
    records = journal.append_stored_many(PRODUCT, [(make_result(), stored), (make_result(Verdict.OK), None)])
    assert records == [journal.record(make_result()) | stored, journal.record(make_result(Verdict.OK))]
    lines = [json.loads(line) for line in (logs / "results.jsonl").read_text().splitlines()]
    assert lines[:3] == [first, *records]
    assert journal.append_stored_many(PRODUCT, []) == []
    with pytest.raises(ValueError):
        journal.append_stored_many(PRODUCT, [(make_result(),)])

    # A write that fails part-way (here the file size limit) leaves no line of the batch behind.
    size = (logs / "results.jsonl").stat().st_size
    script = textwrap.dedent(f"""
        import resource, signal, sys
        from tavro.management.result_journal import ResultJournal
        from tavro.schemas.common import InspectionResult, Verdict
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, ({size} + 300, resource.RLIM_INFINITY))
        result = InspectionResult(verdict=Verdict.OK, score=0.1, threshold=0.3, module="m", frame_id=1)
        try:
            ResultJournal({str(tmp_path)!r}).append_stored_many({PRODUCT!r}, [(result, None)] * 20)
        except OSError as exc:
            print("failed", exc.errno)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert out.startswith("failed") and (logs / "results.jsonl").stat().st_size == size
