"""Ctrl-C at the terminal reaches the sinks' processes only through the line's own stop."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sinks"))

from mqtt_broker import Broker, Recorder, free_port, mosquitto_exe  # noqa: E402

TAVRO = Path(sys.executable).parent / "tavro"


def test_ctrl_c_gives_one_stopped_state_and_no_traceback(tmp_path):
    if mosquitto_exe() is None:
        pytest.skip("mosquitto is not installed (apt-get install -y mosquitto; .ci/run installs it)")
    broker = Broker(tmp_path / "broker")
    broker.start()
    rec = None
    try:
        line = tmp_path / "line.toml"
        line.write_text(f"""
[line]
product = "board-a"
data = "{tmp_path / 'data'}"
[io.camera]
driver = "synthetic"
width = 256
height = 192
rate = 30.0
[[io.sinks]]
type = "mqtt"
port = {broker.port}
topic = "plant/line-1"
[[io.sinks]]
type = "opcua"
endpoint = "opc.tcp://127.0.0.1:{free_port()}/tavro"
""")
        assert subprocess.run([str(TAVRO), "teach", "--config", str(line), "--frames", "3"],
                              capture_output=True, timeout=60).returncode == 0
        rec = Recorder(broker, "plant/line-1/state", client_id="tavro-test-ctrl-c", clean=True)
        # A terminal's Ctrl-C goes to the whole foreground process group: the line runs in a group
        # of its own here, and the signal is sent to that group.
        proc = subprocess.Popen([str(TAVRO), "run", "--config", str(line)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, process_group=0)
        assert rec.wait_for(lambda m: any(b'"online": true' in x.payload or b'"online":true' in x.payload
                                          for x in m), 30)
        time.sleep(1.5)
        os.killpg(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        assert rec.wait_for(lambda m: any(b'"stopped"' in x.payload for x in m), 10)
        time.sleep(1.0)  # anything the broker would publish after the stop (a last will) arrives now
        states = rec.payloads("plant/line-1/state")
    finally:
        if rec is not None:
            rec.close()
        broker.stop()
    assert proc.returncode == 0, err
    assert "Traceback" not in err and "KeyboardInterrupt" not in err, err
    reasons = [s.get("reason") for s in states if not s.get("online")]
    assert reasons == ["stopped"], states
    assert not states[-1]["online"] and states[-1]["reason"] == "stopped"
    assert "sink mqtt" in out and "sink opcua" in out
