"""The web app's routes, through FastAPI's test client."""

from __future__ import annotations

import os

import pytest

from tavro.deps import AppConfig


def test_status_page_and_its_assets(client):
    page = client.get("/")
    assert page.status_code == 200 and page.headers["content-type"].startswith("text/html")
    for name in ("onnx", "torch", "camera", "sinks", "models", "engine", "about"):
        assert f'data-badge="{name}"' in page.text
    for asset, kind in (("/static/app.js", "javascript"), ("/static/app.css", "text/css")):
        r = client.get(asset)
        assert r.status_code == 200 and kind in r.headers["content-type"]
    assert client.get("/static/../app.py").status_code == 404


def test_status_report_is_mounted(client):
    r = client.get("/system")
    assert r.status_code == 200 and r.json()["camera"] == {"driver": "file", "configured": False}
    assert "/system" in client.get("/openapi.json").json()["paths"]


def test_logs_newest_first_with_limit_and_nan_as_null(client, journaled):
    r = client.get(f"/products/{journaled.product}/logs")
    assert r.status_code == 200
    records = r.json()
    assert [rec["frame_id"] for rec in records] == [3, 2, 1]
    assert records[0]["score"] is None  # NaN is not JSON
    assert records[1]["image"] and records[1]["heatmap"]
    assert "image" not in records[2]
    assert [rec["frame_id"] for rec in client.get(f"/products/{journaled.product}/logs?limit=2").json()] == [3, 2]
    for bad in ("0", "-1", "100000", "x"):
        assert client.get(f"/products/{journaled.product}/logs?limit={bad}").status_code == 422
    # A damaged journal: a line that is JSON but no record, and a torn last line.
    with open(journaled.folder / "results.jsonl", "a", encoding="utf-8") as f:
        f.write('5\n{"ts": 1')
    r = client.get(f"/products/{journaled.product}/logs?limit=3")
    assert r.status_code == 200 and r.json()[0] == 5


def test_stored_images_are_served_and_nothing_else(client, journaled):
    ng = client.get(f"/products/{journaled.product}/logs").json()[1]
    for name in (ng["image"], ng["heatmap"]):
        r = client.get(f"/products/{journaled.product}/logs/{name}")
        assert r.status_code == 200 and r.headers["content-type"] == "image/jpeg"
        assert r.content == (journaled.folder / name).read_bytes()
    (journaled.folder / "sub.jpg").mkdir()
    for name in ("results.jsonl", "missing.jpg", "sub.jpg", "..", "%2E%2E", "..%2F..%2Fsecret.jpg"):
        assert client.get(f"/products/{journaled.product}/logs/{name}").status_code == 404, name


def test_links_and_other_entries_in_the_log_folder_are_not_served(client, journaled, tmp_path):
    secret = tmp_path.parent / f"{tmp_path.name}-secret.txt"  # outside the data root
    secret.write_text("not an image")
    stored = client.get(f"/products/{journaled.product}/logs").json()[1]["image"]
    (journaled.folder / "outside.jpg").symlink_to(secret)
    (journaled.folder / "alias.jpg").symlink_to(journaled.folder / stored)
    os.mkfifo(journaled.folder / "pipe.jpg")
    for name in ("outside.jpg", "alias.jpg", "pipe.jpg"):
        assert client.get(f"/products/{journaled.product}/logs/{name}").status_code == 404, name
    assert client.get(f"/products/{journaled.product}/logs/{stored}").status_code == 200


def test_image_removed_while_it_is_answered_is_404_or_whole(client, journaled, monkeypatch):
    # A concurrent DELETE removes the image right after the route's first look at
    # it, whatever that look is (a test, a stat, an open).
    name = client.get(f"/products/{journaled.product}/logs").json()[1]["image"]
    data = (journaled.folder / name).read_bytes()
    removed = []

    def removing_after(call):
        def wrapper(path, *args, **kwargs):
            result = call(path, *args, **kwargs)
            if not removed and os.path.basename(os.fspath(path)) == name:
                removed.append(name)
                os.remove(journaled.folder / name)
            return result

        return wrapper

    for call in ("stat", "lstat", "open"):
        monkeypatch.setattr(os, call, removing_after(getattr(os, call)))
    r = client.get(f"/products/{journaled.product}/logs/{name}")
    assert removed and not (journaled.folder / name).exists()
    assert r.status_code == 404 or (r.status_code, r.content) == (200, data), r.text


def test_delete_clears_results_and_images(client, journaled):
    r = client.delete(f"/products/{journaled.product}/logs")
    assert r.status_code == 200 and r.json() == {"removed": 3}  # two images, one heat-map
    assert client.get(f"/products/{journaled.product}/logs").json() == []
    assert client.delete(f"/products/{journaled.product}/logs").json() == {"removed": 0}
    assert journaled.folder.is_dir()


@pytest.mark.parametrize("product_id", ["%2E%2E", "%2E", "a%5Cb", "a:b", "%20x", "x%00y", "a" * 200])
def test_unsafe_product_ids_are_refused(client, root, product_id):
    before = sorted(p for p in root.rglob("*"))
    for method, url in (("GET", f"/products/{product_id}/logs"), ("GET", f"/products/{product_id}/logs/x.jpg"),
                        ("DELETE", f"/products/{product_id}/logs")):
        assert client.request(method, url).status_code == 400, (method, url)
    assert sorted(root.rglob("*")) == before


def test_unknown_product_is_404_and_creates_nothing(client, root):
    for method, url in (("GET", "/products/ghost/logs"), ("GET", "/products/ghost/logs/x.jpg"),
                        ("DELETE", "/products/ghost/logs")):
        assert client.request(method, url).status_code == 404
    assert not (root / "products" / "ghost").exists()


def test_cameras_summary_uses_the_configured_producer_path(client, context, tmp_path):
    pytest.importorskip("tavro.io.camera.producer_scan")
    producers = tmp_path / "cti"
    producers.mkdir()
    (producers / "vendor.cti").write_bytes(b"")
    context(AppConfig(io={"camera": {"driver": "gentl", "params": {"cti_path": str(producers)}}}), None)
    summary = client.get("/io/cameras").json()
    assert summary["count"] == 1 and summary["producers"][0]["vendor"] == "config"
    context(None, None)
    summary = client.get("/io/cameras").json()
    assert set(summary) >= {"producers", "count", "genicam_env", "known_vendors", "hint"}
    assert "[io.camera]" in summary["setup"] and "GENICAM_GENTL64_PATH" in summary["setup"]


def test_images_and_tiles_answer_head_and_are_cached(client, journaled):
    ng = client.get(f"/products/{journaled.product}/logs").json()[1]
    for url in (f"/products/{journaled.product}/logs/{ng['image']}",
                f"/products/{journaled.product}/tiles/{ng['image']}?heatmap={ng['heatmap']}"):
        got = client.get(url)
        assert got.status_code == 200 and got.headers["content-type"] == "image/jpeg"
        assert "max-age" in got.headers["cache-control"] and got.headers["etag"]
        head = client.head(url)
        assert head.status_code == 200 and head.content == b"" and head.headers["etag"] == got.headers["etag"]
        again = client.get(url, headers={"If-None-Match": got.headers["etag"]})
        assert again.status_code == 304 and again.content == b""
    # A tile of a missing picture, or of something that is no picture, is not found.
    (journaled.folder / "broken.jpg").write_bytes(b"not a jpeg")
    for name in ("missing.jpg", "broken.jpg", "results.jsonl"):
        assert client.get(f"/products/{journaled.product}/tiles/{name}").status_code == 404, name
    assert client.head(f"/products/{journaled.product}/logs/missing.jpg").status_code == 404


def test_tiles_are_small_and_box_the_hottest_region_of_the_heatmap(client, root, product):
    import base64

    import cv2
    import numpy as np

    from tavro.management.result_journal import ResultJournal
    from tavro.schemas.common import InspectionResult, Verdict
    from tavro.web.images import hot_region

    # A large grey image; its heat-map is blue with a red spot right of centre, below the middle,
    # and a red frame and label along the edges as the presence overlay draws them.
    image = np.full((960, 1280, 3), 128, np.uint8)
    heat = np.zeros((300, 400), np.uint8)
    cv2.circle(heat, (300, 200), 25, 255, -1)
    heat = cv2.applyColorMap(cv2.GaussianBlur(heat, (0, 0), 8), cv2.COLORMAP_JET)
    cv2.rectangle(heat, (0, 0), (399, 299), (0, 0, 230), 4)
    cv2.putText(heat, "NG 0.93", (10, 24), cv2.FONT_HERSHEY_SIMPLEX, 0.6, (0, 0, 230), 2)
    region = hot_region(heat)
    assert region is not None
    x, y, w, h = region
    assert x < 0.75 < x + w and y < 0.67 < y + h and w < 0.3 and h < 0.4
    assert hot_region(np.full((300, 400, 3), (255, 0, 0), np.uint8)) is None  # all cool: nothing to box

    ok, png = cv2.imencode(".png", heat)
    ResultJournal(root).append(product, InspectionResult(
        verdict=Verdict.NG, score=0.9, threshold=0.5, module="presence", inspected_at=5.0, frame_id=1,
        overlay=base64.b64encode(png.tobytes()).decode()), image)
    record = client.get(f"/products/{product}/logs").json()[0]
    tile = client.get(f"/products/{product}/tiles/{record['image']}?heatmap={record['heatmap']}")
    picture = cv2.imdecode(np.frombuffer(tile.content, np.uint8), cv2.IMREAD_COLOR)
    assert picture.shape[:2] == (240, 320) and len(tile.content) < 30000
    reddish = (picture[:, :, 2].astype(int) - picture[:, :, 0]) > 100
    ys, xs = np.nonzero(reddish)  # the box drawn around the hot spot, nothing elsewhere
    assert len(xs) and 0.6 < xs.mean() / 320 < 0.9 and 0.5 < ys.mean() / 240 < 0.85
    plain = client.get(f"/products/{product}/tiles/{record['image']}")
    assert not ((cv2.imdecode(np.frombuffer(plain.content, np.uint8), cv2.IMREAD_COLOR)[:, :, 2].astype(int) - 128) > 60).any()


def test_summary_counts_shifts_ranks_reasons_and_names_the_part(client, root, product, monkeypatch):
    import datetime as dt

    from tavro.management.result_journal import ResultJournal
    from tavro.schemas.common import InspectionResult, Verdict

    today = dt.date.today()
    at = lambda h, m=0: dt.datetime.combine(today, dt.time(h, m)).timestamp()  # noqa: E731
    now = at(15)
    monkeypatch.setattr("tavro.web.routers.products.time.time", lambda: now)
    journal = ResultJournal(root)
    plan = [(at(7), "OK", None), (at(8), "NG", "absent_or_changed"), (at(13), "NG", "absent_or_changed"),
            (at(13, 30), "ERROR", None), (at(14, 10), "OK", None), (at(14, 20), "NG", "scratch"),
            (at(14, 40), "OK", None)]
    for i, (ts, verdict, reason) in enumerate(plan):
        details = {"reason": reason} if reason else {}
        if verdict == "ERROR":
            details = {"error": "camera timeout"}
        if i == len(plan) - 1:  # the controller's job, as the line puts it into the details
            details["job"] = {"job_id": "J-7", "part_id": f"P-{i}", "meas_id": None, "started": ts - 0.2}
        journal.append(product, InspectionResult(verdict=Verdict[verdict], score=0.1, threshold=0.5, module="presence",
                                                 details=details, inspected_at=ts, frame_id=i))
    answer = client.get(f"/products/{product}/summary?shifts=14:00, 06:00 ,22:00").json()
    current, before = answer["shifts"][0], answer["shifts"][1]
    assert (current["start"], current["end"]) == (at(14), at(22))
    assert (current["inspected"], current["ok"], current["ng"], current["error"]) == (3, 2, 1, 0)
    assert (before["start"], before["inspected"], before["ng"], before["error"]) == (at(6), 4, 2, 1)
    assert before["yield"] == 0.25 and before["complete"] is True
    reasons = answer["pareto"]["reasons"]  # since the oldest shift shown, most frequent first
    assert reasons[0] == {"reason": "absent_or_changed", "count": 2}
    assert sorted((r["reason"], r["count"]) for r in reasons[1:]) == [("camera timeout", 1), ("scratch", 1)]
    assert answer["last_ng"]["frame_id"] == 5 and answer["last_ng"]["reason"] == "scratch"
    assert answer["identity"] == {"JobId": "J-7", "PartId": "P-6"}
    for bad in ("25:00", "6", "", "a,b"):
        assert client.get(f"/products/{product}/summary", params={"shifts": bad}).status_code == 422, bad


def test_a_record_nested_deeper_than_any_the_line_writes_is_skipped(client, journaled):
    with open(journaled.folder / "results.jsonl", "a", encoding="utf-8") as f:
        f.write('{"ts": 150.0, "details": ' + "[" * 900 + "]" * 900 + "}\n")
    assert [r["frame_id"] for r in client.get(f"/products/{journaled.product}/logs").json()] == [3, 2, 1]
    assert client.get(f"/products/{journaled.product}/summary").status_code == 200


def test_a_deeply_nested_journal_line_is_skipped_like_any_bad_line(client, journaled):
    with open(journaled.folder / "results.jsonl", "a", encoding="utf-8") as f:
        f.write("[" * 100000 + "]" * 100000 + "\n" + '{"ts": 200.0, "frame_id": 9, "verdict": "OK"}\n')
    for url in (f"/products/{journaled.product}/logs", f"/products/{journaled.product}/summary", "/products"):
        assert client.get(url).status_code == 200, url
    assert [r["frame_id"] for r in client.get(f"/products/{journaled.product}/logs").json()] == [9, 3, 2, 1]
