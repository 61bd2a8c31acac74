"""GET /system against a trivial route of the same app, served by uvicorn on loopback.

The status page polls GET /system; after the first request (which pays for the
PyTorch probe once) one report should cost about as much as any small route.
Both routes are plain (blocking) handlers, so both run on the server's worker
threads; they are measured alternately in one run and the ratio printed.

    .venv/bin/python bench/bench_system.py [--rounds 10] [--requests 200]
"""

from __future__ import annotations

import argparse
import statistics
import tempfile
import threading
import time

import httpx
import uvicorn

from tavro.deps import AppConfig, set_context
from tavro.web import create_app


def serve(app):
    server = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=0, log_level="warning"))
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    deadline = time.monotonic() + 10
    while not server.started:
        if time.monotonic() > deadline or not thread.is_alive():
            raise SystemExit("uvicorn did not start")
        time.sleep(0.01)
    port = server.servers[0].sockets[0].getsockname()[1]
    return server, thread, f"http://127.0.0.1:{port}"


def per_request(client, url, n):
    start = time.perf_counter()
    for _ in range(n):
        r = client.get(url)
        r.raise_for_status()
    return (time.perf_counter() - start) / n


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--requests", type=int, default=200)
    args = ap.parse_args()

    set_context(AppConfig(io={"camera": {"driver": "gentl"}, "sinks": [{"type": "plc"}, {"type": "mqtt"}]}), None)
    with tempfile.TemporaryDirectory() as root:
        app = create_app(root)

        @app.get("/bench/ping")
        def ping() -> dict:
            return {"ok": True}

        server, thread, base = serve(app)
        try:
            with httpx.Client(base_url=base) as client:
                client.get("/system").raise_for_status()  # the first request probes PyTorch once
                for _ in range(3):  # warm both paths
                    per_request(client, "/system", 50)
                    per_request(client, "/bench/ping", 50)
                ours, base_times = [], []
                for _ in range(args.rounds):
                    ours.append(per_request(client, "/system", args.requests))
                    base_times.append(per_request(client, "/bench/ping", args.requests))
        finally:
            server.should_exit = True
            thread.join(timeout=10)

    ours_ms = statistics.median(ours) * 1e3
    base_ms = statistics.median(base_times) * 1e3
    print(f"GET /system      {ours_ms:.3f} ms/request (median of {args.rounds} x {args.requests})")
    print(f"GET /bench/ping  {base_ms:.3f} ms/request")
    print(f"ratio = system / trivial route = {ours_ms / base_ms:.2f} (target <= 1.30)")


if __name__ == "__main__":
    main()
