"""``tavro serve``: its options and a real server on the loopback interface."""

from __future__ import annotations

import os
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

from tavro import userdirs
from tavro.cli import build_parser, main
from tavro.web.access import TOKEN_ENV


def test_options_default_to_the_loopback_address(monkeypatch, tmp_path, capsys):
    args = build_parser().parse_args(["serve"])
    assert (args.host, args.port, args.root) == ("127.0.0.1", 8000, None)
    for bad in ("70000", "-1", "http"):
        with pytest.raises(SystemExit):
            build_parser().parse_args(["serve", "--port", bad])

    capsys.readouterr()
    served = {}
    import uvicorn

    def run(server):
        served.update(app=server.config.app, host=server.config.host, port=server.config.port)

    monkeypatch.setattr(uvicorn.Server, "run", run)
    monkeypatch.delenv(TOKEN_ENV, raising=False)
    assert main(["serve", "--port", "8123"]) == 0
    assert (served["host"], served["port"]) == ("127.0.0.1", 8123)
    assert served["app"].state.root == userdirs.data_dir()  # the per-user data folder
    assert served["app"].state.on_network is False
    assert capsys.readouterr().err == ""
    assert main(["serve", "--host", "0.0.0.0", "--root", str(tmp_path)]) == 0
    assert served["host"] == "0.0.0.0" and served["app"].state.root == tmp_path
    assert served["app"].state.on_network is True
    assert TOKEN_ENV in capsys.readouterr().err  # told that changes are refused until the token is set
    monkeypatch.setenv(TOKEN_ENV, "t0ken")
    assert main(["serve", "--host", "0.0.0.0"]) == 0
    assert capsys.readouterr().err == ""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_serve_runs_the_app_with_uvicorn(tmp_path):
    port = free_port()
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    proc = subprocess.Popen(
        [sys.executable, "-m", "tavro", "serve", "--port", str(port), "--root", str(tmp_path)],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
    )
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/system", timeout=2) as r:
                    assert r.status == 200 and b'"onnx"' in r.read()
                    break
            except OSError:
                assert proc.poll() is None, proc.stderr.read().decode(errors="replace")
                assert time.monotonic() < deadline, "the server did not answer"
                time.sleep(0.1)
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=2) as r:
            assert b'data-badge="onnx"' in r.read()
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        proc.stderr.close()
