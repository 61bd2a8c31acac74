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
from tavro.web.server import WebServer


def test_options_default_to_the_loopback_address(monkeypatch, tmp_path, capsys):
    args = build_parser().parse_args(["serve"])
    assert (args.host, args.port, args.root) == ("127.0.0.1", 8000, None)
    for bad in ("70000", "-1", "http"):
        with pytest.raises(SystemExit):
            build_parser().parse_args(["serve", "--port", bad])

    capsys.readouterr()
    served = {}

    def run(web):  # stands in for listening: a test listens on the loopback interface only
        served.update(app=web.app, host=web.host, port=web.port)
        web.warn_if_open()

    monkeypatch.setattr(WebServer, "run", run)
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


@pytest.fixture
def loopback_only(monkeypatch):
    """Whatever address a command asks for, the server listens on the loopback interface (tests never
    listen elsewhere), and uvicorn does not serve: what it would serve is recorded."""
    import uvicorn

    from tavro.web import server

    served = {}
    real_listen = server._listen

    def run(self, sockets=None):
        served.update(app=self.config.app, host=self.config.host)

    monkeypatch.setattr(uvicorn.Server, "run", run)
    monkeypatch.setattr(server, "_listen", lambda host, port: real_listen("127.0.0.1", 0))
    monkeypatch.delenv(TOKEN_ENV, raising=False)
    return served


def test_every_command_that_serves_guards_changes_on_a_network_address(loopback_only, monkeypatch, tmp_path,
                                                                       capsys):
    from types import SimpleNamespace

    import tavro.demo
    from tavro.line.runner import run_line

    class Idle:
        def is_running(self):
            return False

    # tavro run --serve --host 0.0.0.0: the app knows its host (uvicorn is not really started here, so
    # the start reports that the server did not come up).
    config = SimpleNamespace(root=tmp_path, app_config=lambda: None)
    with pytest.raises(OSError):
        run_line(config, serve=True, host="0.0.0.0", port=8000, engine=Idle())
    assert loopback_only["app"].state.on_network is True
    assert TOKEN_ENV in capsys.readouterr().err

    # tavro demo --serve --host 0.0.0.0
    loopback_only.clear()
    monkeypatch.setattr(tavro.demo, "run", lambda **kw: SimpleNamespace(root=tmp_path, lines=lambda url=None: []))
    assert main(["demo", "--serve", "--host", "0.0.0.0"]) == 0
    assert loopback_only["app"].state.on_network is True and loopback_only["app"].state.root == tmp_path
    assert TOKEN_ENV in capsys.readouterr().err


def test_serve_on_a_taken_port_says_to_choose_another(tmp_path, capsys):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        assert main(["serve", "--port", str(port), "--root", str(tmp_path)]) == 1
    err = capsys.readouterr().err
    assert f"port {port}" in err and "--port" in err


def test_serve_takes_the_data_folder_from_a_line_file_and_tells_a_folder_one_level_too_deep(
        loopback_only, tmp_path, capsys):
    data = tmp_path / "data"
    (data / "products" / "board-a" / "logs").mkdir(parents=True)
    line = tmp_path / "line.toml"
    line.write_text(f'[line]\nproduct = "board-a"\ndata = "{data}"\n\n[io.camera]\ndriver = "synthetic"\n')
    assert main(["serve", "--config", str(line)]) == 0
    assert loopback_only["app"].state.root == data
    assert capsys.readouterr().err == ""
    with pytest.raises(SystemExit):  # one or the other
        build_parser().parse_args(["serve", "--config", str(line), "--root", str(data)])

    for deep, parent in ((data / "products", data), (data / "products" / "board-a", data)):
        assert main(["serve", "--root", str(deep)]) == 0
        assert f"--root {parent}" in capsys.readouterr().err
