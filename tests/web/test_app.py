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
