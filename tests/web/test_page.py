"""The status page in a real browser: headless Chromium from the system, driven by Playwright."""

from __future__ import annotations

import shutil
import threading
import time
from types import SimpleNamespace

import pytest

import tavro
import tavro.weights
from tavro.deps import AppConfig

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
sync_api = pytest.importorskip("playwright.sync_api", reason="Playwright for Python is not installed")
if CHROMIUM is None:
    pytest.skip("no system Chromium (apt-get install chromium)", allow_module_level=True)


class Engine:
    def is_running(self):
        return True


@pytest.fixture
def server(root):
    """The app served by uvicorn on a free loopback port, in a thread of this process."""
    import uvicorn

    from tavro.web import create_app

    srv = uvicorn.Server(uvicorn.Config(create_app(root), host="127.0.0.1", port=0, log_level="warning"))
    thread = threading.Thread(target=srv.run, daemon=True)
    thread.start()
    deadline = time.monotonic() + 10
    while not srv.started:
        assert thread.is_alive() and time.monotonic() < deadline, "uvicorn did not start"
        time.sleep(0.02)
    port = srv.servers[0].sockets[0].getsockname()[1]
    yield f"http://127.0.0.1:{port}"
    srv.should_exit = True
    thread.join(timeout=10)


@pytest.fixture
def browser():
    with sync_api.sync_playwright() as p:
        b = p.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
        yield b
        b.close()


def test_badges_show_the_report_and_ng_rows_their_thumbnails(
    server, browser, journaled, context, monkeypatch
):
    from tavro.inspection.detect import dfine_runner

    monkeypatch.setitem(dfine_runner._CACHE, "model", SimpleNamespace(provider="CUDAExecutionProvider"))
    monkeypatch.setattr(tavro.weights, "status", lambda model_set=None: {
        "a": {"ready": True}, "b": {"ready": True}, "c": {"ready": False}})
    context(AppConfig(io={"camera": {"driver": "gentl"}, "sinks": [{"type": "plc"}, {"x": 1}, "y"]}), Engine())

    page = browser.new_page()
    page.clock.install()
    page.goto(f"{server}/?product={journaled.product}")
    badge = lambda name: page.locator(f'[data-badge="{name}"]')  # noqa: E731
    sync_api.expect(badge("onnx")).to_have_text("ONNX: gpu")
    assert "CUDAExecutionProvider" in badge("onnx").get_attribute("title")
    sync_api.expect(badge("torch")).to_have_text("PyTorch: none")
    sync_api.expect(badge("camera")).to_have_text("Camera: gentl")
    sync_api.expect(badge("sinks")).to_have_text("Sinks: plc, ?")
    sync_api.expect(badge("models")).to_have_text("Weights: 2/3 ready")
    sync_api.expect(badge("engine")).to_have_text("Engine: running")
    sync_api.expect(badge("about")).to_have_text(f"{tavro.PRODUCT_NAME} {tavro.__version__}")
    assert badge("about").get_attribute("href") == tavro.HOMEPAGE

    rows = page.locator("#results tbody tr")
    sync_api.expect(rows).to_have_count(3)
    assert rows.nth(2).get_attribute("data-verdict") == "OK"
    assert rows.nth(2).locator("img").count() == 0
    ng = rows.nth(1)
    assert ng.get_attribute("data-verdict") == "NG"
    thumbs = ng.locator("img.thumb")
    sync_api.expect(thumbs).to_have_count(2)
    for i in range(2):
        thumbs.nth(i).scroll_into_view_if_needed()
        page.wait_for_function("img => img.complete && img.naturalWidth > 0", arg=thumbs.nth(i).element_handle())
    size = thumbs.nth(0).evaluate("img => [img.naturalWidth, img.naturalHeight]")
    assert size == [60, 40]

    # The badges follow the report every 30 seconds.
    context(None, None)
    page.clock.run_for(29_000)
    sync_api.expect(badge("engine")).to_have_text("Engine: running")
    page.clock.run_for(1_500)
    sync_api.expect(badge("engine")).to_have_text("Engine: stopped")
    sync_api.expect(badge("camera")).to_have_text("Camera: file (not configured)")


def test_page_tells_an_unknown_product_and_a_failed_status(server, browser, monkeypatch):
    import tavro.deps

    def broken():
        raise RuntimeError("context unavailable")

    monkeypatch.setattr(tavro.deps, "get_context", broken)
    page = browser.new_page()
    page.goto(f"{server}/?product=ghost")
    sync_api.expect(page.locator("#status-error")).to_contain_text("500")
    sync_api.expect(page.locator("#results-note")).to_contain_text("unknown product")
