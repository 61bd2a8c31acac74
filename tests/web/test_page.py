"""The operator's screen in a real browser: headless Chromium from the system, driven by Playwright.

Set TAVRO_SCREENSHOTS to a folder to keep the screenshots the tests take (else they go to the
test's temporary folder).
"""

from __future__ import annotations

import base64
import os
import shutil
import time
from pathlib import Path
from types import SimpleNamespace

import cv2
import numpy as np
import pytest

import tavro
import tavro.weights
from tavro.deps import AppConfig

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
sync_api = pytest.importorskip("playwright.sync_api", reason="Playwright for Python is not installed")
if CHROMIUM is None:
    pytest.skip("no system Chromium (apt-get install chromium)", allow_module_level=True)
expect = sync_api.expect


@pytest.fixture
def browser():
    with sync_api.sync_playwright() as p:
        b = p.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
        yield b
        b.close()


@pytest.fixture
def open_page(browser, server):
    """``open_page(query)``: the page at ``/?query``; the JavaScript errors it logs are collected
    and must stay empty."""
    errors = []

    def open_(query=""):
        page = browser.new_page(viewport={"width": 1440, "height": 1000})
        page.on("pageerror", lambda exc: errors.append(f"pageerror: {exc}"))
        # Answers such as 404 for an unknown product are the page's to tell; the browser logs them too.
        page.on("console", lambda msg: msg.type == "error" and not msg.text.startswith("Failed to load resource")
                and errors.append(f"console: {msg.text}"))
        page.goto(f"{server}/{query}")
        return page

    yield open_
    assert errors == []


@pytest.fixture
def shots(tmp_path):
    folder = Path(os.environ.get("TAVRO_SCREENSHOTS") or tmp_path / "screenshots")
    folder.mkdir(parents=True, exist_ok=True)
    return lambda page, name, full_page=True: page.screenshot(path=str(folder / f"{name}.png"), full_page=full_page)


def board(rng, missing):
    """A small picture of a circuit board; ``missing`` leaves one part out."""
    img = np.full((240, 320, 3), (60, 110, 40), np.uint8)
    cv2.rectangle(img, (20, 20), (300, 220), (40, 80, 30), 3)
    for i, (x, y) in enumerate([(70, 70), (160, 70), (250, 70), (70, 170), (160, 170), (250, 170)]):
        if missing and i == 4:
            continue
        cv2.rectangle(img, (x - 25, y - 18), (x + 25, y + 18), (30, 30, 30), -1)
        cv2.putText(img, f"U{i + 1}", (x - 12, y + 6), cv2.FONT_HERSHEY_SIMPLEX, 0.5, (220, 220, 220), 1)
    noise = rng.normal(0, 6, img.shape)
    return np.clip(img + noise, 0, 255).astype(np.uint8)


def heat_of(img, missing):
    heat = np.zeros(img.shape[:2], np.uint8)
    if missing:
        cv2.circle(heat, (160, 170), 40, 255, -1)
        heat = cv2.GaussianBlur(heat, (0, 0), 12)
    colour = cv2.applyColorMap(heat, cv2.COLORMAP_JET)
    ok, png = cv2.imencode(".png", cv2.addWeighted(img, 0.5, colour, 0.5, 0))
    assert ok
    return base64.b64encode(png.tobytes()).decode()


@pytest.fixture
def busy(root, product):
    """Forty results of the product every two minutes until twelve minutes ago, four of them NG with
    pictures; sixteen are older than an hour."""
    from tavro.management.result_journal import ResultJournal
    from tavro.schemas.common import InspectionResult, Verdict

    journal = ResultJournal(root)
    rng = np.random.default_rng(7)
    now = time.time()
    for i in range(40):
        ng = i % 9 == 4
        img = board(rng, ng)
        score = float(rng.uniform(0.55, 0.8) if ng else rng.uniform(0.05, 0.4))
        journal.append(product, InspectionResult(
            verdict=Verdict.NG if ng else Verdict.OK, score=score, threshold=0.5, module="presence",
            details={"similarity": round(1 - score, 4), "reason": "absent_or_changed" if ng else "present"},
            overlay=heat_of(img, ng) if ng else None, inspected_at=now - 5430 + 120 * i, frame_id=100 + i,
            elapsed_ms=float(rng.uniform(20, 60))), img)
    return SimpleNamespace(product=product, folder=root / "products" / product / "logs")


def newest_ng(folder):
    """The file names of the newest stored NG image and its heat-map."""
    heat = sorted(folder.glob("*_heat.jpg"))[-1]
    return heat.name.replace("_heat", ""), heat.name


def chart_points(page, canvas_id):
    return page.evaluate(
        f"() => Chart.getChart('{canvas_id}').data.datasets.map(d => d.data.filter(p => p.y > 0).length)")


def test_live_results_charts_gallery_and_health(open_page, busy, context, fake_engine, shots):
    engine = fake_engine()
    context(AppConfig(io={"camera": {"driver": "synthetic"}, "sinks": [{"type": "journal"}, {"type": "mqtt"}]}),
            engine)
    page = open_page()  # the running product is chosen by itself

    expect(page.locator("#product")).to_have_value(busy.product)
    rows = page.locator("#results tbody tr")
    expect(rows).to_have_count(40)
    badge = lambda name: page.locator(f'[data-badge="{name}"]')  # noqa: E731
    for name, text, state in [("engine", "Engine: running", "ok"), ("heartbeat", "Heartbeat: alive", "ok"),
                              ("camera", "Camera: synthetic connected", "ok"),
                              ("sink-0", "journal: connected", "ok"),
                              ("sink-1", "mqtt plant: down · 12 queued", "bad")]:
        expect(badge(name)).to_have_text(text)
        expect(badge(name)).to_have_attribute("data-state", state)
    assert "connection refused" in badge("sink-1").get_attribute("title")
    expect(badge("sinks")).to_be_hidden()
    expect(page.locator("#engine-banner")).to_be_hidden()
    expect(page.locator('[data-stat="total.inspected"]')).to_have_text("1200")
    expect(page.locator('[data-stat="total.yield"]')).to_have_text("98.3 %")
    expect(page.locator('[data-stat="total.dropped"]')).to_have_text("10")
    expect(page.locator('[data-stat="total.fps"]')).to_have_text("2.0")
    expect(page.locator("#live")).to_be_visible()

    # Score chart: OK, NG, ERROR points and the threshold; histogram: OK and NG bars.
    page.wait_for_function("() => Chart.getChart('score-chart').data.datasets[0].data.length === 36")
    assert chart_points(page, "score-chart") == [36, 4, 0, 40]
    assert chart_points(page, "histogram") and sum(
        page.evaluate("() => Chart.getChart('histogram').data.datasets.map(d => d.data.reduce((a, p) => a + p.y, 0))")
    ) == 40
    assert page.evaluate("() => Chart.getChart('histogram').options.plugins.thresholdMarker.value") == 0.5
    tiles = page.locator("#gallery .tile")
    expect(tiles).to_have_count(4)
    shots(page, "screen-running")

    # A result arrives: it shows up without a reload, in the table, the chart and the gallery.
    image, heatmap = newest_ng(busy.folder)
    page.evaluate("() => { window.notReloaded = true; }")
    engine.publish({"ts": time.time(), "frame_id": 999, "verdict": "NG", "score": 0.93, "threshold": 0.5,
                    "module": "presence", "elapsed_ms": 33.0, "image": image, "heatmap": heatmap,
                    "details": {"similarity": 0.07, "reason": "absent_or_changed", "ratio_over_threshold": 1.86}})
    expect(rows.first).to_have_attribute("data-verdict", "NG")
    expect(rows.first.locator("td").nth(1)).to_have_text("999")
    expect(tiles).to_have_count(5)
    page.wait_for_function("() => Chart.getChart('score-chart').data.datasets[1].data.length === 5")
    engine.publish({"ts": time.time(), "frame_id": 1000, "verdict": "OK", "score": 0.2}, product="other")
    engine.publish({"ts": time.time(), "frame_id": 1001, "verdict": "OK", "score": 0.2, "threshold": 0.5})
    expect(rows.first.locator("td").nth(1)).to_have_text("1001")  # another product's result is not shown
    expect(rows.nth(1).locator("td").nth(1)).to_have_text("999")
    assert page.evaluate("() => window.notReloaded") is True

    # The gallery opens the result: image and heat-map side by side, large, with the reason.
    tiles.first.click()
    dialog = page.locator("#detail")
    expect(dialog).to_be_visible()
    expect(page.locator("#detail-reason")).to_contain_text("absent or changed")
    expect(page.locator("#detail-title")).to_contain_text("frame 999")
    expect(page.locator("#detail-facts")).to_contain_text("ratio over threshold")
    boxes = []
    for which in ("#detail-image", "#detail-heatmap"):
        page.wait_for_function("img => img.complete && img.naturalWidth === 320",
                               arg=page.locator(which).element_handle())
        boxes.append(page.locator(which).bounding_box())
    assert boxes[0]["width"] >= 400 and boxes[1]["width"] >= 400
    assert abs(boxes[0]["y"] - boxes[1]["y"]) < 2 and boxes[1]["x"] >= boxes[0]["x"] + boxes[0]["width"]
    shots(page, "screen-gallery", full_page=False)
    page.locator("#detail-close").click()
    expect(dialog).to_be_hidden()

    # A table row opens the same view; an OK result has no pictures to show.
    rows.first.click()
    expect(page.locator("#detail-title")).to_contain_text("OK · frame 1001")
    expect(page.locator("#detail-image")).to_be_hidden()
    page.keyboard.press("Escape")

    # The line's health turns: camera lost, heartbeat stale, engine stopped.
    engine.counters["camera"] = dict(engine.counters["camera"], state="lost", losses=3)
    engine.counters["heartbeat"] = {"alive": False, "last_beat": time.time() - 40}
    expect(badge("camera")).to_have_attribute("data-state", "bad")
    expect(badge("heartbeat")).to_have_text("Heartbeat: stale")
    engine.counters["ok"] += 1
    expect(page.locator('[data-stat="total.inspected"]')).to_have_text("1201")
    engine.running = False
    expect(badge("engine")).to_have_text("Engine: stopped")
    expect(page.locator("#total-title")).to_contain_text("Last run, stopped")
    expect(badge("engine")).to_have_attribute("data-state", "bad")
    expect(page.locator("#engine-banner")).to_contain_text("Engine stopped")
    shots(page, "screen-stopped")


def test_without_an_engine_the_page_works_from_the_journal(open_page, busy, root, context, fake_engine,
                                                           monkeypatch, shots):
    from tavro.inspection.detect import dfine_runner

    monkeypatch.setitem(dfine_runner._CACHE, "model", SimpleNamespace(provider="CUDAExecutionProvider"))
    monkeypatch.setattr(tavro.weights, "status", lambda model_set=None: {
        "a": {"ready": True}, "b": {"ready": True}, "c": {"ready": False}})
    context(AppConfig(io={"camera": {"driver": "gentl"}, "sinks": [{"type": "plc"}, {"x": 1}, "y"]}), None)
    (root / "products" / "board-b").mkdir()

    page = open_page()  # the product with the newest results is chosen by itself
    expect(page.locator("#product")).to_have_value(busy.product)
    assert page.locator("#product option").all_inner_texts() == ["board-b", busy.product]
    badge = lambda name: page.locator(f'[data-badge="{name}"]')  # noqa: E731
    expect(badge("onnx")).to_have_text("ONNX: gpu")
    assert "CUDAExecutionProvider" in badge("onnx").get_attribute("title")
    expect(badge("torch")).to_have_text("PyTorch: none")
    expect(badge("camera")).to_have_text("Camera: gentl")
    expect(badge("sinks")).to_have_text("Sinks: plc, ?")
    expect(badge("models")).to_have_text("Weights: 2/3 ready")
    expect(badge("about")).to_have_text(f"{tavro.PRODUCT_NAME} {tavro.__version__}")
    assert badge("about").get_attribute("href") == tavro.HOMEPAGE
    expect(badge("engine")).to_have_text("Engine: stopped")
    expect(badge("engine")).to_have_attribute("data-state", "bad")
    expect(page.locator("#engine-banner")).to_be_visible()
    expect(page.locator("#engine-banner")).to_contain_text("Engine stopped")

    # Counters, charts, table and gallery over the journal.
    expect(page.locator('[data-stat="total.inspected"]')).to_have_text("40")
    expect(page.locator('[data-stat="total.ng"]')).to_have_text("4")
    expect(page.locator('[data-stat="hour.inspected"]')).to_have_text("24")
    expect(page.locator('[data-stat="hour.ng"]')).to_have_text("2")
    rows = page.locator("#results tbody tr")
    expect(rows).to_have_count(40)
    thumbs = page.locator('#results tbody tr[data-verdict="NG"]').first.locator("img.thumb")
    expect(thumbs).to_have_count(2)
    for i in range(2):
        thumbs.nth(i).scroll_into_view_if_needed()
        page.wait_for_function("img => img.complete && img.naturalWidth > 0", arg=thumbs.nth(i).element_handle())
    assert thumbs.nth(0).evaluate("img => [img.naturalWidth, img.naturalHeight]") == [320, 240]
    page.wait_for_function("() => Chart.getChart('score-chart').data.datasets[0].data.length === 36")
    expect(page.locator("#gallery .tile")).to_have_count(4)
    expect(page.locator("#live")).to_be_hidden()
    shots(page, "screen-journal")

    # Picking another product from the list shows its (empty) history and keeps it in the address.
    page.locator("#product").select_option("board-b")
    expect(rows).to_have_count(0)
    expect(page.locator("#gallery")).to_contain_text("No NG result")
    assert page.url.endswith("?product=board-b")

    # An engine that starts later is seen without a reload; the product picked stays on screen.
    context(AppConfig(io={"camera": {"driver": "synthetic"}}), fake_engine())
    expect(badge("engine")).to_have_text("Engine: running")
    expect(page.locator("#engine-banner")).to_contain_text(f"The line inspects {busy.product}")
    expect(page.locator("#product")).to_have_value("board-b")


def test_page_tells_an_unknown_product_and_a_failed_status(open_page, monkeypatch):
    import tavro.deps

    def broken():
        raise RuntimeError("context unavailable")

    monkeypatch.setattr(tavro.deps, "get_context", broken)
    page = open_page("?product=ghost")
    expect(page.locator("#status-error")).to_contain_text("500")
    expect(page.locator("#results-note")).to_contain_text("unknown product")
    expect(page.locator("#product")).to_have_value("ghost")
