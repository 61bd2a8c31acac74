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
from tavro.web import create_app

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
    assert chart_points(page, "score-chart") == [36, 4, 0, 2, 0]  # threshold: one line at 1x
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
    engine.publish({"ts": time.time(), "frame_id": 1001, "verdict": "OK", "score": 0.2, "threshold": 0.5,
                    "details": {"job": {"job_id": "J-12", "part_id": "P-0042", "started": time.time() - 0.1}}})
    expect(rows.first.locator("td").nth(1)).to_have_text("1001")  # another product's result is not shown
    expect(page.locator("#identity")).to_have_text("Job J-12 · Part P-0042")  # the controller's part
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
    engine.running = False  # the run ended: told, in no alarm colour
    expect(badge("engine")).to_have_text("Engine: stopped")
    expect(page.locator("#total-title")).to_contain_text("Last run, stopped")
    expect(badge("engine")).to_have_attribute("data-state", "muted")
    expect(page.locator("#engine-banner")).to_contain_text("The line has stopped")
    expect(page.locator("#engine-banner")).to_have_attribute("data-state", "info")
    engine.counters["fault"] = "the journal could not be written: no space left on device"
    expect(badge("engine")).to_have_text("Engine: stopped on a fault")
    expect(badge("engine")).to_have_attribute("data-state", "bad")
    expect(page.locator("#engine-banner")).to_contain_text("no space left on device")
    expect(page.locator("#engine-banner")).to_have_attribute("data-state", "bad")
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
    # Viewing history is no fault: no alarm colours.
    expect(badge("engine")).to_have_text("Engine: none here")
    expect(badge("engine")).to_have_attribute("data-state", "muted")
    expect(page.locator("#engine-banner")).to_contain_text("Viewing history")
    expect(page.locator("#engine-banner")).to_have_attribute("data-state", "info")
    for name in ("engine", "heartbeat", "camera", "sinks"):
        assert badge(name).get_attribute("data-state") in ("muted", "info", "ok"), name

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
    # At a glance: this shift's counts, the NG reasons ranked, the last NG.
    expect(page.locator("#shifts tbody tr")).to_have_count(3)
    # On a narrower screen the shift table (yield column included) stays inside its panel.
    page.set_viewport_size({"width": 1280, "height": 1000})
    inside = "t => t.getBoundingClientRect().right <= t.closest('.panel').getBoundingClientRect().right"
    assert page.locator("#shifts").evaluate(inside)
    page.set_viewport_size({"width": 1440, "height": 1000})
    expect(page.locator("#pareto .pareto-row")).to_have_count(1)
    expect(page.locator("#pareto .reason-name")).to_have_text("absent or changed")
    expect(page.locator("#last-ng .last-reason")).to_have_text("absent or changed")
    expect(page.locator("#empty-hint")).to_be_hidden()
    page.wait_for_function("() => [...document.querySelectorAll('#gallery img')].every(i => i.complete && i.naturalWidth > 0)")
    shots(page, "screen-history")

    # Picking another product from the list shows its (empty) history and keeps it in the address.
    page.locator("#product").select_option("board-b")
    expect(rows).to_have_count(0)
    expect(page.locator("#empty-hint")).to_contain_text("No results of board-b yet")
    expect(page.locator("#charts")).to_be_hidden()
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


@pytest.fixture
def large_scores(root):
    """A product whose scores run to 600,000 against a threshold of 20,000 (as on the virtual GenTL
    camera): two runs, an hour apart, twenty results each, every fifth NG."""
    from tavro.management.result_journal import ResultJournal
    from tavro.schemas.common import InspectionResult, Verdict

    product = "gentl-board"
    (root / "products" / product).mkdir()
    journal = ResultJournal(root)
    rng = np.random.default_rng(3)
    now = time.time()
    starts = (now - 4000, now - 600)
    for run, start in enumerate(starts):
        for i in range(20):
            ng = i % 5 == 3
            img = board(rng, ng)
            score = float(rng.uniform(300_000, 600_000) if ng else rng.uniform(2_000, 15_000))
            journal.append(product, InspectionResult(
                verdict=Verdict.NG if ng else Verdict.OK, score=score, threshold=20_000.0, module="presence",
                details={"reason": "absent_or_changed" if ng else "present",
                         "position": {"dx": 1.25, "dy": -0.5, "rotation": 0.12}, "PartId": f"P-{run}-{i}"},
                overlay=heat_of(img, ng) if ng else None, inspected_at=start + 15 * i, frame_id=1000 * run + i,
                elapsed_ms=30.0), img)
    return SimpleNamespace(product=product, second_run=starts[1], folder=root / "products" / product / "logs")


def test_large_scores_are_charted_around_the_threshold(open_page, large_scores, context, fake_engine, shots):
    engine = fake_engine(product=large_scores.product)
    engine.counters["started_at"] = large_scores.second_run - 5
    context(AppConfig(io={"camera": {"driver": "gentl"}}), engine)
    page = open_page()
    expect(page.locator("#product")).to_have_value(large_scores.product)
    page.wait_for_function("() => Chart.getChart('score-chart').data.datasets[0].data.length === 32")
    chart = page.evaluate("""() => {
        const c = Chart.getChart('score-chart'), h = Chart.getChart('histogram');
        return { ymin: c.scales.y.min, ymax: c.scales.y.max, ok: c.data.datasets[0].data.map(p => p.y),
                 above: c.data.datasets[4].data.length, threshold: c.data.datasets[3].data.map(p => p.y),
                 runs: c.$runStarts.length, earlier: c.data.datasets[0].data.filter(p => p.earlier).length,
                 hmin: h.scales.x.min, hmax: h.scales.x.max, at: h.options.plugins.thresholdMarker.at,
                 bars: h.data.datasets.map(d => d.data.reduce((a, p) => a + p.y, 0)) };
    }""")
    # Scaled by the threshold: OK points spread below 1, the threshold at 1, NG far above on the top edge.
    assert chart["ymin"] == 0 and 1.5 <= chart["ymax"] <= 4 and chart["threshold"] == [1, 1]
    assert all(0.05 < y < 1 for y in chart["ok"]) and max(chart["ok"]) - min(chart["ok"]) > 0.4
    assert chart["above"] == 8
    assert chart["hmin"] == 0 and chart["hmax"] == chart["ymax"] and chart["at"] == 1 and chart["bars"] == [32, 8]
    assert chart["runs"] == 1 and chart["earlier"] == 16  # the earlier run is set apart
    expect(page.locator("#score-note")).to_contain_text("threshold 20,000")
    expect(page.locator("#results tbody tr").first.locator("td").nth(4)).to_have_text("20,000")
    expect(page.locator("#identity")).to_have_text("Part P-1-19")
    tiles = page.locator("#gallery .tile")
    expect(tiles).to_have_count(8)
    expect(page.locator("#gallery-note")).to_contain_text("8 NG results with a picture among the 40 newest")
    page.wait_for_function("() => [...document.querySelectorAll('#gallery img, #last-ng img')]"
                           ".every(i => i.complete && i.naturalWidth > 0)")
    shots(page, "screen-large-scores")

    # A new NG result adds one tile; the tiles already there stay (their pictures are not loaded again).
    page.evaluate("() => { window.firstTile = document.querySelector('#gallery .tile'); }")
    image, heatmap = newest_ng(large_scores.folder)
    engine.publish({"ts": time.time(), "frame_id": 5000, "verdict": "NG", "score": 450_000.0, "threshold": 20_000.0,
                    "module": "presence", "image": image, "heatmap": heatmap,
                    "details": {"reason": "absent_or_changed", "position": {"dx": 1.25, "dy": -0.5, "rotation": 0.12}}})
    expect(tiles).to_have_count(9)
    assert page.evaluate("() => document.querySelectorAll('#gallery .tile')[1] === window.firstTile")

    # The detail view: the position as words, the score against the threshold readable.
    tiles.first.click()
    expect(page.locator("#detail-facts")).to_contain_text("shift x +1.3 px, y −0.5 px · rotation +0.12°")
    assert "{" not in page.locator("#detail-facts").inner_text()
    expect(page.locator("#detail-reason")).to_contain_text("score 450,000 against threshold 20,000 (22.50× the threshold)")
    page.keyboard.press("Escape")


def test_an_empty_data_folder_says_what_to_run(browser, serve_app, tmp_path, context, shots):
    context(None, None)
    base = serve_app(create_app(tmp_path / "fresh"))
    page = browser.new_page(viewport={"width": 1440, "height": 900})
    errors = []
    page.on("pageerror", lambda exc: errors.append(str(exc)))
    page.goto(base + "/")
    hint = page.locator("#empty-hint")
    expect(hint).to_be_visible()
    expect(hint).to_contain_text("No products in this data folder yet")
    expect(hint).to_contain_text("tavro demo")
    expect(hint).to_contain_text("tavro teach")
    expect(page.locator("#charts")).to_be_hidden()
    expect(page.locator("#glance")).to_be_hidden()
    expect(page.locator('[data-badge="engine"]')).to_have_attribute("data-state", "muted")
    expect(page.locator('[data-badge="camera"]')).to_have_text("Camera: not configured")
    assert page.locator('#badges [data-state="bad"], #badges [data-state="warn"]').count() == 0
    shots(page, "screen-empty")
    assert errors == []
