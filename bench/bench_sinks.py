"""Plant sinks: the MQTT sink against a plain paho loop, on a private mosquitto broker (loopback).

1. Throughput: results per second through ``MqttSink`` (put, then flush until the broker has
   acknowledged every one) against a plain loop that JSON-encodes the same results and publishes
   them with paho at QoS 1 on a client with the same settings, waiting for every acknowledgement.
   Rounds alternate; medians. Goal: >= 0.9x.
2. Latency from the journal to the broker: results are put at a line's pace (default 200/s) and
   timed from ``put`` to their arrival at a subscriber on the same broker (an upper bound of the
   journal-to-broker time: it includes the broker-to-subscriber hop). p50 and p99, against the
   same measurement for a plain paho publish at the same pace.
3. The engine on the synthetic camera (1280x1024, 2 workers): frames/s with the journal alone
   against the journal plus the mqtt sink, plus the opcua sink, and plus both; rounds alternate,
   medians. Measured from the moment every sink is connected (the OPC UA server takes a second or
   two to start) to the last frame journaled; the whole run is printed beside it. The clock reads
   the journal's and the sinks' health only (``engine.stats()`` every few milliseconds would
   itself compete with the engine). Goal for both sinks: >= 0.95x.

Run: python bench/bench_sinks.py [--quick] [--engine] [--pair]   (needs mosquitto)
     --engine: part 3 only; --pair: part 3 with the journal alone and with both plant sinks only
"""

from __future__ import annotations

import json
import os
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

import paho.mqtt.client as paho

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "sinks"))
from mqtt_broker import Broker, Recorder, free_port, mosquitto_exe  # noqa: E402

from tavro.line.events import ResultEvent  # noqa: E402
from tavro.line.sinks import make_sink  # noqa: E402
from tavro.line.sinks import _mqtt_client as mqtt_client  # noqa: E402

QUICK = "--quick" in sys.argv
ENGINE_ONLY = "--engine" in sys.argv
PAIR_ONLY = "--pair" in sys.argv  # part 3 with the journal alone and with both plant sinks only
N = 5_000 if QUICK else 20_000
ROUNDS = 3 if QUICK else 5
PACE = 200  # results per second for the latency run
LATENCY_N = 400 if QUICK else 2_000


def event(seq: int) -> ResultEvent:
    verdict = "NG" if seq % 10 == 0 else "OK"
    record = {
        "ts": time.time(), "frame_id": seq, "verdict": verdict, "score": 0.123456 + seq * 1e-6,
        "threshold": 0.5, "module": "presence", "elapsed_ms": 4.21,
        "details": {"changed_fraction": 0.0123, "reason": "part missing" if verdict == "NG" else ""},
    }
    if verdict == "NG":
        record.update(image=f"{seq:08d}.jpg", heatmap=f"{seq:08d}_heat.jpg")
    return ResultEvent(seq, "board-a", "line-1", record, latency_ms=5.0)


def plain_client(broker: Broker) -> tuple[paho.Client, threading.Event]:
    connected = threading.Event()
    client = paho.Client(paho.CallbackAPIVersion.VERSION2, client_id=f"plain-{free_port()}",
                         protocol=paho.MQTTv311, clean_session=True)
    client.max_inflight_messages_set(mqtt_client._INFLIGHT)
    client.max_queued_messages_set(0)
    client.on_connect = lambda *a: connected.set()
    client.connect(broker.host, broker.port, 30)
    client.loop_start()
    if not connected.wait(10):
        raise RuntimeError("the plain client did not connect")
    return client, connected


def new_sink(broker: Broker, topic: str, queue: int):
    sink = make_sink({"type": "mqtt", "port": broker.port, "topic": topic, "queue": queue},
                     product="board-a", line="line-1")
    sink.start()
    deadline = time.monotonic() + 10
    while not sink.health()["connected"]:
        if time.monotonic() > deadline:
            raise RuntimeError(f"the sink did not connect: {sink.health()}")
        time.sleep(0.01)
    return sink


def throughput(broker: Broker) -> None:
    events = [event(i) for i in range(1, N + 1)]
    client, _ = plain_client(broker)
    sink = new_sink(broker, "bench/sink", N + 1)

    def plain() -> float:
        acked = threading.Semaphore(0)
        client.on_publish = lambda *a: acked.release()
        start = time.perf_counter()
        for e in events:
            client.publish("bench/plain/results",
                           json.dumps(e.to_json(), default=str, separators=(",", ":")), qos=1)
        for _ in range(N):
            acked.acquire()
        return time.perf_counter() - start

    def ours() -> float:
        start = time.perf_counter()
        for e in events:
            sink.put(e)
        if not sink.flush(120):
            raise RuntimeError(f"flush timed out: {sink.health()}")
        return time.perf_counter() - start

    plain(), ours()  # warm-up
    t_plain, t_ours = [], []
    for _ in range(ROUNDS):
        t_plain.append(plain())
        t_ours.append(ours())
    sink.close(5)
    client.disconnect()
    client.loop_stop()
    h = sink.health()
    assert h["dropped"] == 0 and h["delivered"] == N * (ROUNDS + 1), h
    rp, ro = N / statistics.median(t_plain), N / statistics.median(t_ours)
    print(f"1. throughput, {N} results x {ROUNDS} rounds, QoS 1, in-flight window {mqtt_client._INFLIGHT}")
    print(f"   plain paho loop : {rp:10,.0f} results/s")
    print(f"   MqttSink        : {ro:10,.0f} results/s")
    print(f"   ratio           : {ro / rp:.2f}x   (goal >= 0.9x)")


def latency(broker: Broker) -> None:
    def run(publish, topic: str) -> list[float]:
        rec = Recorder(broker, topic, client_id=f"lat-{free_port()}", clean=True)
        sent: dict[int, float] = {}
        arrived: dict[int, float] = {}
        rec.client.on_message = lambda c, u, m: arrived.setdefault(json.loads(m.payload)["seq"], time.perf_counter())
        start = time.perf_counter()
        for i in range(1, LATENCY_N + 1):
            target = start + i / PACE
            while (now := time.perf_counter()) < target:
                time.sleep(min(0.001, target - now))
            e = event(i)
            sent[i] = time.perf_counter()
            publish(e)
        deadline = time.monotonic() + 30
        while len(arrived) < LATENCY_N and time.monotonic() < deadline:
            time.sleep(0.01)
        rec.close()
        if len(arrived) < LATENCY_N:
            raise RuntimeError(f"only {len(arrived)} of {LATENCY_N} results arrived")
        return sorted((arrived[i] - sent[i]) * 1000 for i in sent)

    def pct(xs: list[float], p: float) -> float:
        return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]

    client, _ = plain_client(broker)
    plain_ms = run(lambda e: client.publish("bench/plain-lat/results", json.dumps(
        e.to_json(), default=str, separators=(",", ":")), qos=1), "bench/plain-lat/results")
    client.disconnect()
    client.loop_stop()
    sink = new_sink(broker, "bench/sink-lat", LATENCY_N + 1)
    sink_ms = run(sink.put, "bench/sink-lat/results")
    sink.close(5)
    print(f"2. latency put -> subscriber, {LATENCY_N} results at {PACE}/s")
    print(f"   plain paho publish : p50 {pct(plain_ms, 50):6.2f} ms   p99 {pct(plain_ms, 99):6.2f} ms")
    print(f"   MqttSink           : p50 {pct(sink_ms, 50):6.2f} ms   p99 {pct(sink_ms, 99):6.2f} ms"
          f"   (p99 ratio {pct(sink_ms, 99) / pct(plain_ms, 99):.2f}x)")


def engine_frames(broker: Broker, tmp: Path) -> None:
    from tavro.io.camera import make_camera
    from tavro.line.config import parse
    from tavro.line.engine import Engine
    from tavro.line.teach import frames_from_camera, teach_product

    frames = 3000 if QUICK else 5000
    workers = 2
    root = tmp / "line"

    variants = {"journal alone": (), "journal + mqtt": ("mqtt",), "journal + opcua": ("opcua",),
                "journal + mqtt + opcua": ("mqtt", "opcua")}
    if PAIR_ONLY:
        variants = {k: v for k, v in variants.items() if len(v) != 1}

    def config(plant: tuple[str, ...]):
        sinks: list[dict] = [{"type": "journal"}]
        if "mqtt" in plant:
            sinks.append({"type": "mqtt", "port": broker.port, "topic": "bench/line-1"})
        if "opcua" in plant:
            sinks.append({"type": "opcua", "endpoint": f"opc.tcp://127.0.0.1:{free_port()}/tavro",
                          "namespace": "urn:bench:line-1"})
        return parse({
            "line": {"product": "bench", "workers": workers, "data": str(root), "queue": 8},
            "io": {"camera": {"driver": "synthetic", "width": 1280, "height": 1024, "seed": 3, "ng_share": 0.2},
                   "sinks": sinks},
        })

    def run(plant: tuple[str, ...], state) -> tuple[float, float]:
        """Steady frames/s (from the moment every sink is connected to the last frame journaled)
        and frames/s over the whole run."""
        cfg = config(plant)
        camera = make_camera(cfg.camera)
        camera.open()  # shots made before the clock starts
        engine = Engine(cfg, camera=camera, model_state=state, max_frames=frames)
        journal, others = engine.journal, engine.sinks[1:]
        started = time.perf_counter()
        engine.start()
        steady: tuple[float, int] | None = None
        while True:
            done = journal.health()["delivered"]
            if steady is None and all(s.health()["connected"] for s in others):
                steady = (time.perf_counter(), done)
            if done >= frames:
                ended = time.perf_counter()
                break
            if engine.wait(0.005) and journal.health()["delivered"] < frames:
                raise RuntimeError(f"the engine stopped early: {engine.error or engine.stats()}")
        engine.wait(60)
        assert steady is not None
        if frames - steady[1] < frames // 3:
            raise RuntimeError("the sinks took more than a third of the run to connect; raise the frame count")
        for sink in others:
            h = sink.health()
            if h["delivered"] != frames or h["dropped"]:
                raise RuntimeError(f"the {sink.type} sink lost results: {h}")
        return (frames - steady[1]) / (ended - steady[0]), frames / (ended - started)

    state = teach_product(config(()), frames_from_camera(config(()), 10), source="bench")
    for plant in variants.values():  # warm-up
        run(plant, state)
    steady: dict[str, list[float]] = {k: [] for k in variants}
    whole: dict[str, list[float]] = {k: [] for k in variants}
    for _ in range(ROUNDS):
        for name, plant in variants.items():
            fps, all_fps = run(plant, state)
            steady[name].append(fps)
            whole[name].append(all_fps)
    alone = steady["journal alone"]
    base = statistics.median(alone)
    print(f"3. engine on the synthetic camera, 1280x1024, {workers} workers, {frames} frames x {ROUNDS} rounds"
          f" (load average {' '.join(f'{x:.1f}' for x in os.getloadavg())})")
    print("   frames/s: median, its ratio to the journal alone, the median of the ratios within each round")
    for name in variants:
        fps = statistics.median(steady[name])
        paired = statistics.median(x / a for x, a in zip(steady[name], alone))
        print(f"   {name:23s}: {fps:7.1f}  {fps / base:.2f}x  {paired:.2f}x   rounds {' '.join(f'{x:.0f}' for x in steady[name])}"
              f"   (whole run incl. start {statistics.median(whole[name]):.1f})")
    print("   goal for journal + mqtt + opcua: >= 0.95x; every result delivered by every sink")


def main() -> None:
    if mosquitto_exe() is None:
        sys.exit("mosquitto is not installed: apt-get install -y mosquitto")
    with tempfile.TemporaryDirectory(prefix="tavro-bench-") as tmp:
        broker = Broker(Path(tmp) / "broker")
        broker.start()
        try:
            if not ENGINE_ONLY:
                throughput(broker)
                latency(broker)
            engine_frames(broker, Path(tmp))
        finally:
            broker.stop()


if __name__ == "__main__":
    main()
