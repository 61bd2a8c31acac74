"""The routes the operator's screen lives on: products, the line's counters and its live results,
the offline API docs, and who may change data once the app listens on the network."""

from __future__ import annotations

import asyncio
import json
import math
import re

import pytest
from fastapi.testclient import TestClient

from tavro.deps import get_context
from tavro.web import create_app
from tavro.web import live
from tavro.web.access import TOKEN_ENV, is_loopback


def test_products_lists_usable_folders_with_journal_time_and_the_running_product(client, root, context,
                                                                                  journaled, fake_engine):
    (root / "products" / "empty").mkdir()
    (root / "products" / "trailing.").mkdir()  # a name the app refuses as a product id
    (root / "products" / "loose-file").write_text("x")
    assert [p["id"] for p in client.get("/products").json()] == ["bracket-7", "empty"]

    context(None, fake_engine(product="new-board"))  # the engine's product has no folder yet
    listed = {p["id"]: p for p in client.get("/products").json()}
    assert set(listed) == {"bracket-7", "empty", "new-board"}
    assert listed["bracket-7"]["last_result_at"] == 102.0  # the newest result's time
    assert listed["empty"]["last_result_at"] is None
    assert not (root / "products" / "empty" / "logs").exists()  # listing creates no log folder
    assert [k for k, p in listed.items() if p["running"]] == ["new-board"]

    context(None, fake_engine(product="empty", running=False))
    assert not any(p["running"] for p in client.get("/products").json())


def test_products_without_a_products_folder(tmp_path):
    with TestClient(create_app(tmp_path / "nothing-here")) as c:
        assert c.get("/products").json() == []


def test_line_reports_the_engine_stats_as_json(client, context, fake_engine):
    assert client.get("/line").json() == {"running": False}
    engine = fake_engine()
    engine.counters["latency_ms"] = {"p50": math.nan, "p99": None}
    context(None, engine)
    body = client.get("/line").json()
    assert body["running"] is True and body["sinks"][1]["last_error"] == "connection refused"
    assert body["latency_ms"] == {"p50": None, "p99": None}
    engine.running = False
    assert client.get("/line").json()["running"] is False


def parse(message):
    """One server-sent event as (event, id, data)."""
    fields = dict(line.split(": ", 1) for line in message.strip().splitlines() if not line.startswith(":"))
    return fields.get("event"), fields.get("id"), json.loads(fields["data"]) if "data" in fields else None


def test_event_stream_follows_the_engine_and_tells_lost_results(context, fake_engine, monkeypatch):
    monkeypatch.setattr(live, "QUEUE_SIZE", 3)
    monkeypatch.setattr(live, "POLL_SECONDS", 0)
    closed = []

    async def run():
        gone = False

        async def is_disconnected():
            return gone

        stream = live.result_stream(get_context(), is_disconnected)
        assert (await anext(stream)).startswith("retry: ")
        assert parse(await anext(stream))[0] == "engine"  # no engine yet: {"attached": false}

        engine = fake_engine()
        context(None, engine)
        assert parse(await anext(stream)) == ("engine", None, {"attached": True})
        engine.publish({"ts": 1.0, "frame_id": 1, "verdict": "NG", "score": math.nan, "image": "a.jpg"})
        event, event_id, data = parse(await anext(stream))
        assert (event, event_id) == ("result", "1")
        assert data["score"] is None and data["image"] == "a.jpg" and data["latency_ms"] == 12.346
        assert (data["product"], data["line"], data["seq"]) == ("bracket-7", "line-1", 1)

        # Five results while the listener is away: it gets the newest three and hears of the two lost.
        for i in range(2, 7):
            engine.publish({"ts": float(i), "frame_id": i, "verdict": "OK", "score": 0.1})
        got = [parse(await anext(stream)) for _ in range(4)]
        assert [e[1] for e in got if e[0] == "result"] == ["4", "5", "6"]
        assert ("gap", None, {"dropped": 2}) in got

        # A new broadcaster on the same engine (a restart) is followed as well.
        from tavro.line.events import Broadcaster

        old_events, engine.events = engine.events, Broadcaster()
        assert parse(await anext(stream)) == ("engine", None, {"attached": True})
        assert old_events._subs == [] and len(engine.events._subs) == 1

        # The engine goes: its subscription is closed, and the page is told.
        sub = engine.events._subs[0]
        context(None, None)
        assert parse(await anext(stream)) == ("engine", None, {"attached": False})
        closed.append(sub.closed)
        assert engine.events._subs == []

        replacement = fake_engine()
        context(None, replacement)
        await anext(stream)
        gone = True
        with pytest.raises(StopAsyncIteration):
            await anext(stream)
        assert replacement.events._subs == []  # a closed page leaves no subscription behind

    asyncio.run(run())
    assert closed == [True]


def test_event_stream_over_http(server, context, fake_engine):
    import http.client

    engine = fake_engine()
    context(None, engine)
    host, port = server.removeprefix("http://").split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    try:
        conn.request("GET", "/line/events")
        r = conn.getresponse()
        assert r.status == 200 and r.getheader("content-type").startswith("text/event-stream")
        assert r.getheader("cache-control") == "no-cache"
        text = ""
        while "event: engine" not in text:
            text += r.read1(4096).decode()
        engine.publish({"ts": 5.0, "frame_id": 9, "verdict": "OK", "score": 0.2})
        while "event: result" not in text:
            text += r.read1(4096).decode()
        assert '"frame_id":9' in text
    finally:
        conn.close()


@pytest.mark.parametrize("host, expected", [
    ("127.0.0.1", True), ("127.8.9.10", True), ("localhost", True), ("::1", True), ("[::1]", True),
    ("::ffff:127.0.0.1", True), ("0.0.0.0", False), ("::", False), ("", False), ("192.168.1.20", False),
    ("plant-pc", False),
])
def test_loopback_addresses(host, expected):
    assert is_loopback(host) is expected


@pytest.mark.parametrize("host, client_ip, token, sent, status", [
    ("127.0.0.1", "127.0.0.1", None, None, 200),                    # this computer only: open
    ("0.0.0.0", "127.0.0.1", None, None, 403),                      # on the network, no token set
    ("0.0.0.0", "192.0.2.7", "s3cret-token", None, 403),            # token set, none sent
    ("0.0.0.0", "192.0.2.7", "s3cret-token", "Bearer s3cret-tokeX", 403),
    ("0.0.0.0", "192.0.2.7", "s3cret-token", "Basic s3cret-token", 403),
    ("0.0.0.0", "192.0.2.7", "s3cret-token", "Bearer s3cret-token", 200),
    ("127.0.0.1", "192.0.2.7", None, None, 403),                    # a request from elsewhere anyway
    ("127.0.0.1", "192.0.2.7", "s3cret-token", "bearer s3cret-token", 200),
])
def test_clearing_results_needs_the_token_once_on_the_network(root, journaled, monkeypatch,
                                                               host, client_ip, token, sent, status):
    if token is None:
        monkeypatch.delenv(TOKEN_ENV, raising=False)
    else:
        monkeypatch.setenv(TOKEN_ENV, token)
    headers = {"Authorization": sent} if sent else {}
    with TestClient(create_app(root, host=host), client=(client_ip, 5000)) as c:
        assert c.get(f"/products/{journaled.product}/logs").status_code == 200  # reading stays open
        r = c.delete(f"/products/{journaled.product}/logs", headers=headers)
        assert r.status_code == status, r.text
        assert (status == 200) != (journaled.folder / "results.jsonl").exists()
        if status == 403:
            assert TOKEN_ENV in r.json()["detail"]
            assert token is None or token not in r.text
            # Refused before the product is even looked at.
            assert c.delete("/products/ghost/logs", headers=headers).status_code == 403


def test_docs_work_offline(client):
    for page in ("/docs", "/redoc"):
        html = client.get(page)
        assert html.status_code == 200
        assets = re.findall(r'(?:src|href)="([^"]+)"', html.text)
        assert assets and all(a.startswith("/") for a in assets), assets
        for asset in assets:
            assert client.get(asset).status_code == 200, asset
    assert "/line/events" in client.get("/openapi.json").json()["paths"]


def test_page_assets_are_all_served_by_the_app(client):
    page = client.get("/").text
    assets = re.findall(r'(?:src|href)="([^"]+)"', page)
    assert "/static/vendor/chart.min.js" in assets
    for asset in assets:
        assert asset.startswith("/static/") and client.get(asset).status_code == 200, asset
    assert "MIT License" in client.get("/static/vendor/chart.js.LICENSE.txt").text
