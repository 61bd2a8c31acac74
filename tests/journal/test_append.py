"""append: the journal record, the saved images and which failures propagate."""

from __future__ import annotations

import json
import math

import cv2
import numpy as np
import pytest
from journal_helpers import PRODUCT, image, make_result, overlay_text

from tavro.management import result_journal
from tavro.schemas.common import Verdict


def lines(logs):
    text = (logs / "results.jsonl").read_bytes().decode("utf-8")
    assert text.endswith("\n")
    return text[:-1].split("\n")


def files(logs):
    return sorted(p.name for p in logs.iterdir())


def test_record_members_order_and_encoding(journal, logs):
    result = make_result(
        Verdict.OK,
        score=0.75,
        threshold=1,
        module="presence",
        details={"z": 1, "overlay": "dropped", "a": "é ✓\u2028", "nan": math.nan},
        overlay="ignored for OK",
        inspected_at=12.3456,
        frame_id="f-1",
        elapsed_ms=12.345678,
    )
    journal.append(PRODUCT, result, image())
    (line,) = lines(logs)
    assert line == (
        '{"ts": 12.3456, "frame_id": "f-1", "verdict": "OK", "score": 0.75, "threshold": 1, '
        '"module": "presence", "elapsed_ms": 12.35, "details": {"z": 1, "a": "é ✓\u2028", '
        '"nan": NaN}}'
    )
    assert files(logs) == ["results.jsonl"]  # an OK result saves no image


@pytest.mark.parametrize(
    "elapsed, journaled", [(12.345678, "12.35"), (7, "7"), (2.675, "2.67"), (0.125, "0.12")]
)
def test_elapsed_ms_is_rounded_like_round(journal, logs, elapsed, journaled):
    journal.append(PRODUCT, make_result(Verdict.OK, elapsed_ms=elapsed))
    assert f'"elapsed_ms": {journaled},' in lines(logs)[0]


def test_error_result_saves_cropped_image_and_full_heatmap(journal, logs):
    picture = image(60, 80)
    result = make_result(
        Verdict.ERROR, inspected_at=12.3456, frame_id=42, overlay=overlay_text(30, 40),
        roi={"x": 10, "y": 5, "w": 20, "h": 15},
    )
    journal.append(PRODUCT, result, picture)
    record = json.loads(lines(logs)[0])
    assert (record["image"], record["heatmap"]) == ("12345_42_ERROR.jpg", "12345_42_ERROR_heat.jpg")
    assert list(record)[-2:] == ["image", "heatmap"]
    assert cv2.imread(str(logs / record["image"])).shape == (15, 20, 3)
    assert cv2.imread(str(logs / record["heatmap"])).shape == (30, 40, 3)


@pytest.mark.parametrize(
    "verdict, with_image, overlay",
    [(Verdict.NG, False, "overlay"), (Verdict.OK, True, "overlay")],
    ids=["ng-without-image", "ok-with-image"],
)
def test_no_files_without_image_or_for_ok(journal, logs, verdict, with_image, overlay):
    result = make_result(verdict, overlay=overlay_text() if overlay else None)
    journal.append(PRODUCT, result, image() if with_image else None)
    record = json.loads(lines(logs)[0])
    assert "image" not in record and "heatmap" not in record
    assert files(logs) == ["results.jsonl"]


@pytest.mark.parametrize("overlay", ["bm90IGFuIGltYWdl", "#", "=", "ü", b"\x00"])
def test_undecodable_overlay_keeps_the_image(journal, logs, overlay):
    journal.append(PRODUCT, make_result(overlay=overlay), image())
    record = json.loads(lines(logs)[0])
    assert record["image"] == "12345_42_NG.jpg" and "heatmap" not in record
    assert files(logs) == ["12345_42_NG.jpg", "results.jsonl"]


def test_base64_skips_characters_outside_the_alphabet(journal, logs):
    text = overlay_text()
    noisy = "\n".join(text[i : i + 60] for i in range(0, len(text), 60)) + "\n"
    journal.append(PRODUCT, make_result(overlay=noisy), image())
    assert json.loads(lines(logs)[0])["heatmap"] == "12345_42_NG_heat.jpg"


@pytest.mark.parametrize(
    "inspected_at, frame_id, stem",
    [
        (12.9999, None, "12999_None_NG"),
        (-1.5, 7, "-1500_7_NG"),
        (1700000000.123, "cam0/17", "1700000000123_cam0_17_NG"),
        (1, "../../x", "1000_.._.._x_NG"),
        (1, "C:\\evil\x00\n\x1f", "1000_C__evil____NG"),
        (1, "ok.-é\x7f", "1000_ok.-é\x7f_NG"),
    ],
)
def test_stem_is_truncated_milliseconds_and_safe(journal, logs, inspected_at, frame_id, stem):
    journal.append(PRODUCT, make_result(inspected_at=inspected_at, frame_id=frame_id), image())
    assert json.loads(lines(logs)[0])["image"] == stem + ".jpg"
    assert files(logs) == [stem + ".jpg", "results.jsonl"]


def test_taken_stem_gets_a_number_for_both_files(journal, logs):
    (logs / "12345_42_NG_heat.jpg").parent.mkdir(parents=True)
    (logs / "12345_42_NG_heat.jpg").write_bytes(b"older heat-map")
    for _ in range(3):
        journal.append(PRODUCT, make_result(overlay=overlay_text()), image())
    names = [(r["image"], r["heatmap"]) for r in map(json.loads, lines(logs))]
    assert names == [(f"12345_42_NG-{n}.jpg", f"12345_42_NG-{n}_heat.jpg") for n in (2, 3, 4)]
    assert (logs / "12345_42_NG_heat.jpg").read_bytes() == b"older heat-map"
    assert not (logs / "12345_42_NG.jpg").exists()  # the taken stem was given back whole


def test_image_that_imwrite_refuses_is_not_named(journal, logs, monkeypatch):
    real = cv2.imwrite
    monkeypatch.setattr(cv2, "imwrite", lambda path, img: False if path.endswith("NG.jpg") else real(path, img))
    journal.append(PRODUCT, make_result(overlay=overlay_text()), image())
    record = json.loads(lines(logs)[0])
    assert "image" not in record and record["heatmap"] == "12345_42_NG_heat.jpg"
    assert files(logs) == ["12345_42_NG_heat.jpg", "results.jsonl"]


@pytest.mark.parametrize(
    "id_length, saved",
    [(240, ["image"]), (300, [])],  # 240: "<stem>.jpg" fits in 255 bytes, "<stem>_heat.jpg" does not
    ids=["only the image name fits", "no name fits"],
)
def test_names_too_long_save_what_fits_and_journal(journal, logs, id_length, saved):
    frame_id = "x" * id_length
    journal.append(PRODUCT, make_result(frame_id=frame_id, overlay=overlay_text()), image())
    record = json.loads(lines(logs)[0])
    names = {"image": f"12345_{frame_id}_NG.jpg", "heatmap": f"12345_{frame_id}_NG_heat.jpg"}
    assert {k: record[k] for k in names if k in record} == {k: names[k] for k in saved}
    assert files(logs) == sorted([names[k] for k in saved] + ["results.jsonl"])


@pytest.mark.parametrize(
    "roi, picture",
    [({"x": "ten"}, image()), ([1, 2], image()), ({"x": 1}, np.zeros(5, np.uint8)), (None, "no array")],
    ids=["bad-int", "not-mapping", "one-dimension", "not-an-image"],
)
def test_crop_or_write_failure_only_drops_the_image(journal, logs, roi, picture):
    journal.append(PRODUCT, make_result(roi=roi, overlay=overlay_text()), picture)
    record = json.loads(lines(logs)[0])
    assert "image" not in record and record["heatmap"] == "12345_42_NG_heat.jpg"
    assert files(logs) == ["12345_42_NG_heat.jpg", "results.jsonl"]


def test_interrupt_in_crop_propagates_and_leaves_no_placeholder(journal, logs, monkeypatch):
    def interrupted(img, roi):
        raise KeyboardInterrupt

    monkeypatch.setattr(result_journal, "_crop", interrupted)
    with pytest.raises(KeyboardInterrupt):
        journal.append(PRODUCT, make_result(), image())
    assert files(logs) == []


@pytest.mark.parametrize(
    "members, error",
    [
        ({"details": None}, AttributeError),
        ({"details": {"set": {1}}}, TypeError),
        ({"details": {"text": "\ud800"}}, UnicodeEncodeError),
        ({"inspected_at": "12.5"}, TypeError),
        ({"inspected_at": math.nan}, ValueError),
    ],
)
def test_record_errors_propagate_and_write_no_line(journal, logs, members, error):
    with pytest.raises(error):
        journal.append(PRODUCT, make_result(**members), image())
    assert not (logs / "results.jsonl").exists()


def test_unsafe_product_id_is_refused(journal, tmp_path):
    with pytest.raises(ValueError):
        journal.append("../escape", make_result(Verdict.OK))
    assert not (tmp_path / "escape").exists()


def test_journal_write_error_propagates(journal, logs):
    (logs / "results.jsonl").mkdir(parents=True)
    with pytest.raises(IsADirectoryError):
        journal.append(PRODUCT, make_result(Verdict.OK))


def test_append_after_a_torn_line_starts_a_new_line(journal, logs):
    journal.append(PRODUCT, make_result(Verdict.OK, frame_id=1))
    with open(logs / "results.jsonl", "ab") as f:
        f.write(b'{"ts": 1, "frame_id": 2, "verd\xc3')  # torn inside a record and a character
    journal.append(PRODUCT, make_result(Verdict.OK, frame_id=3))
    assert [r["frame_id"] for r in journal.tail(PRODUCT)] == [3, 1]
    journal.append(PRODUCT, make_result(Verdict.OK, frame_id=4))
    assert (logs / "results.jsonl").read_bytes().count(b"\n") == 4  # no empty line for a clean end
