"""The mqtt sink against a real mosquitto broker on loopback."""

from __future__ import annotations

import signal
import subprocess
import sys
import textwrap
import threading

import pytest
from mqtt_broker import Recorder, make_certificates
from sink_helpers import VERDICTS, make_event, wait_until

from tavro.line.sinks import SinkOptionError, make_sink
from tavro.line.sinks.mqtt import MqttSink

pytestmark = pytest.mark.filterwarnings("error")

TOPIC = "plant/line-1"


def sink_for(broker_or_port, **options) -> MqttSink:
    port = broker_or_port if isinstance(broker_or_port, int) else broker_or_port.port
    opts = {"type": "mqtt", "host": "127.0.0.1", "port": port, "topic": TOPIC, **options}
    sink = make_sink(opts, product="board-a", line="line-1")
    assert isinstance(sink, MqttSink)
    return sink


@pytest.fixture
def sinks():
    made: list[MqttSink] = []
    yield made
    for s in made:
        s.close(2)


def first_seen(payloads: list[dict]) -> list[int]:
    """The seq numbers in the order they first arrived (QoS 1 may repeat a message after a reconnect)."""
    seen: set[int] = set()
    out = []
    for p in payloads:
        if p["seq"] not in seen:
            seen.add(p["seq"])
            out.append(p["seq"])
    return out


def test_options_defaults():
    opts = MqttSink.check_options({"type": "mqtt", "topic": TOPIC})
    assert (opts["host"], opts["port"], opts["qos"], opts["tls"]) == ("127.0.0.1", 1883, 1, False)
    assert opts["queue"] == MqttSink.default_queue
    assert MqttSink.check_options({"topic": TOPIC, "tls": True})["port"] == 8883


@pytest.mark.parametrize("options, key, words", [
    ({}, "topic", "required"),
    ({"topic": "plant/#"}, "topic", "wildcards"),
    ({"topic": "plant/line-1/"}, "topic", 'end with "/"'),
    ({"topic": TOPIC, "port": 70000}, "port", "1 to 65535"),
    ({"topic": TOPIC, "port": "1883"}, "port", "whole number"),
    ({"topic": TOPIC, "qos": 3}, "qos", "0 to 2"),
    ({"topic": TOPIC, "queue": 0}, "queue", "1 to"),
    ({"topic": TOPIC, "keepalive": True}, "keepalive", "whole number"),
    ({"topic": TOPIC, "tls": "yes"}, "tls", "true or false"),
    ({"topic": TOPIC, "ca_file": "/etc/hostname"}, "ca_file", "tls = true"),
    ({"topic": TOPIC, "tls": True, "ca_file": "/no/such/ca.pem"}, "ca_file", "no such file"),
    ({"topic": TOPIC, "hots": "x"}, "hots", "unknown key"),
    ({"topic": TOPIC, "username": "u", "password": "s3cret"}, "password", "environment variable"),
    ({"topic": TOPIC, "password_env": "TAVRO_TEST_PW"}, "password_env", "username"),
    ({"topic": TOPIC, "username": "u", "password_env": "1-bad"}, "password_env", "name of an environment"),
    ({"topic": TOPIC, "username": "u", "password_env": "TAVRO_TEST_UNSET_PW"}, "password_env", "is not set"),
])
def test_options_refused_with_the_key_and_what_to_do(options, key, words, monkeypatch):
    monkeypatch.setenv("TAVRO_TEST_PW", "x")
    monkeypatch.delenv("TAVRO_TEST_UNSET_PW", raising=False)
    with pytest.raises(SinkOptionError) as err:
        MqttSink.check_options({"type": "mqtt", **options})
    assert err.value.key == key
    assert words in err.value.message
    assert "s3cret" not in str(err.value)


def test_results_arrive_in_order_as_json(broker, sinks):
    rec = Recorder(broker, f"{TOPIC}/results")
    sink = sink_for(broker)
    sinks.append(sink)
    sink.start()
    n = 300
    for seq in range(1, n + 1):
        sink.put(make_event(seq, VERDICTS[seq % 3]))
    assert sink.flush(20)
    assert rec.wait_for(lambda m: len(m) >= n)
    got = rec.payloads()
    assert [p["seq"] for p in got] == list(range(1, n + 1))
    ng = got[0]  # seq 1 is NG
    assert ng == {**make_event(1, "NG").to_json()}
    assert {"verdict", "score", "threshold", "frame_id", "ts", "product", "line", "image", "heatmap"} <= set(ng)
    assert all(m.qos == 1 for m in rec.messages)
    health = sink.health()
    assert health | {"last_error": None} == {
        "type": "mqtt", "name": "mqtt", "connected": True, "queued": 0, "delivered": n, "dropped": 0,
        "last_error": None}
    rec.close()


def test_state_is_retained_and_marked_offline_at_stop(broker, sinks):
    sink = sink_for(broker)
    sinks.append(sink)
    sink.start()
    sink.update_state({"running": True, "frames": 12, "ok": 10, "ng": 2, "heartbeat": {"alive": True}})
    assert wait_until(lambda: sink.health()["connected"])
    # a subscriber that comes later still gets the line's state (retained)
    late = Recorder(broker, f"{TOPIC}/state", client_id="late", clean=True)
    assert late.wait_for(lambda m: any(b"frames" in x.payload for x in m))
    state = late.payloads()[-1]
    assert state["online"] is True and state["running"] is True
    assert (state["frames"], state["ok"], state["ng"], state["line"]) == (12, 10, 2, "line-1")
    assert late.messages[-1].retain
    sink.update_state({"running": False, "frames": 13, "ok": 11, "ng": 2})
    assert sink.flush(5)
    sink.close(5)
    assert late.wait_for(lambda m: m and not __import__("json").loads(m[-1].payload)["online"])
    last = late.payloads()[-1]
    assert (last["reason"], last["running"], last["frames"]) == ("stopped", False, 13)
    late.close()
    again = Recorder(broker, f"{TOPIC}/state", client_id="again", clean=True)
    assert again.wait_for(lambda m: len(m) >= 1)
    assert again.payloads()[-1]["online"] is False
    again.close()


def test_last_will_marks_the_line_offline_when_the_process_dies(broker):
    script = textwrap.dedent(f"""
        import time
        from tavro.line.sinks import make_sink
        sink = make_sink({{"type": "mqtt", "port": {broker.port}, "topic": "{TOPIC}"}},
                         product="board-a", line="line-1")
        sink.start()
        sink.update_state({{"running": True, "frames": 5}})
        while not sink.health()["connected"]:
            time.sleep(0.01)
        print("connected", flush=True)
        time.sleep(60)
    """)
    rec = Recorder(broker, f"{TOPIC}/state", client_id="watch", clean=True)
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "connected"
        assert rec.wait_for(lambda m: any(b'"online":true' in x.payload for x in m))
        proc.send_signal(signal.SIGKILL)
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
    assert rec.wait_for(lambda m: b'"online":false' in m[-1].payload)
    assert rec.payloads()[-1]["reason"] == "connection lost"
    rec.close()


def test_broker_restart_mid_run_loses_nothing_and_keeps_order(broker, sinks):
    rec = Recorder(broker, f"{TOPIC}/results")
    sink = sink_for(broker)
    sinks.append(sink)
    sink.start()
    n = 3000
    produced = threading.Event()

    def produce():  # faster than the broker acknowledges: results are in flight when it stops
        for seq in range(1, n + 1):
            sink.put(make_event(seq, VERDICTS[seq % 3]))
            if seq % 100 == 0:
                produced.wait(0.005)
        produced.set()

    t = threading.Thread(target=produce)
    t.start()
    try:
        assert wait_until(lambda: sink.health()["delivered"] >= 500)
        broker.stop()
        assert wait_until(lambda: not sink.health()["connected"], 10)
        assert wait_until(lambda: sink.health()["queued"] > 0, 10)
        broker.start()
    finally:
        t.join()
    assert sink.flush(30), sink.health()
    assert rec.wait_for(lambda m: len({x.payload for x in m}) >= n, 30)
    assert first_seen(rec.payloads()) == list(range(1, n + 1))
    health = sink.health()
    assert (health["delivered"], health["dropped"], health["connected"]) == (n, 0, True)
    assert sink.connections == 2  # it did lose the broker and come back
    rec.close()


def test_overflow_while_the_broker_is_away_is_counted_and_the_rest_sent_in_order(broker_factory, sinks):
    broker = broker_factory()
    broker.start()
    rec = Recorder(broker, f"{TOPIC}/results")  # its session outlives the broker's absence
    broker.stop()
    sink = sink_for(broker, queue=5)
    sinks.append(sink)
    sink.start()
    for seq in range(1, 21):
        sink.put(make_event(seq))
    assert wait_until(lambda: sink.health()["last_error"] is not None, 5)
    health = sink.health()
    assert (health["connected"], health["queued"], health["dropped"]) == (False, 5, 15)
    assert "cannot connect" in health["last_error"]
    broker.start()
    assert sink.flush(20)
    assert rec.wait_for(lambda m: len(m) >= 5)
    assert first_seen(rec.payloads()) == [16, 17, 18, 19, 20]
    assert sink.health()["delivered"] == 5
    rec.close()


@pytest.mark.parametrize("case, delivered, error_words", [
    ("password", True, ()),
    ("wrong password", False, ("refused", "password_env")),
    ("ca", True, ()),
    ("other ca", False, ("CERTIFICATE_VERIFY_FAILED", "ca_file")),
])
def test_the_broker_is_reached_only_with_the_right_password_or_certificate(
        broker_factory, sinks, monkeypatch, tmp_path, case, delivered, error_words):
    if "password" in case:  # the password comes from the environment variable named in the file
        password = "s3cret-pw" if case == "password" else "wrong-pw"
        monkeypatch.setenv("TAVRO_TEST_MQTT_PASSWORD", password)
        broker = broker_factory(users={"line1": "s3cret-pw"})
        broker.start()
        rec = Recorder(broker, f"{TOPIC}/results", auth=("line1", "s3cret-pw"))
        sink = sink_for(broker, username="line1", password_env="TAVRO_TEST_MQTT_PASSWORD")
    else:  # TLS: the broker's certificate is checked against ca_file
        certs = make_certificates(tmp_path / "certs")
        broker = broker_factory(tls=(certs["cert"], certs["key"]))
        broker.start()
        rec = Recorder(broker, f"{TOPIC}/results")  # on the plain listener
        sink = sink_for(broker.tls_port, tls=True, ca_file=str(certs["ca" if case == "ca" else "other_ca"]))
    sinks.append(sink)
    sink.start()
    sink.put(make_event(1))
    if delivered:
        assert sink.flush(10)
        assert rec.wait_for(lambda m: len(m) == 1)
        assert rec.payloads()[0]["seq"] == 1
    else:
        assert wait_until(lambda: sink.health()["last_error"] is not None, 10)
        health = sink.health()
        assert not health["connected"] and health["delivered"] == 0
        assert all(words in health["last_error"] for words in error_words), health["last_error"]
    if "password" in case:
        assert password not in repr(sink.health()) + repr(sink.options)
    rec.close()


def test_a_client_process_that_dies_is_started_again_and_nothing_is_lost(broker, sinks):
    rec = Recorder(broker, f"{TOPIC}/results")
    sink = sink_for(broker)
    sinks.append(sink)
    sink.start()
    n = 2000
    for seq in range(1, n // 2 + 1):
        sink.put(make_event(seq))
    assert wait_until(lambda: sink.health()["delivered"] > 0)
    first = sink._proc
    first.send_signal(signal.SIGKILL)
    for seq in range(n // 2 + 1, n + 1):
        sink.put(make_event(seq))
    assert wait_until(lambda: sink._proc is not None and sink._proc is not first and sink.health()["connected"], 10)
    assert "ended unexpectedly" in sink.health()["last_error"]
    assert sink.flush(20), sink.health()
    assert rec.wait_for(lambda m: len({x.payload for x in m}) >= n, 20)
    assert first_seen(rec.payloads()) == list(range(1, n + 1))
    health = sink.health()
    assert (health["delivered"], health["dropped"], health["queued"]) == (n, 0, 0)
    rec.close()
