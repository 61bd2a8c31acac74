"""Jobs driven by a controller over OPC UA, at 1280 x 1024 on the synthetic camera.

A line under ``control = "plc"`` runs in `tavro run` (its own process, as on a plant); asyncua's client
plays the PLC on loopback: SelectModeAutomatic, PrepareRecipe, then single jobs one at a time.

1. Job round trip: from the client's StartSingleJob call to its ResultReady event, p50 and p99.
   Goal: p99 <= 30 ms.
2. Jobs per second back to back (the next job started as soon as the last one's image was taken:
   its AcquisitionDone event) against the free line's frames per second on one worker, measured in
   the same run. Goal: ratio >= 0.8.
3. Changeover: PrepareRecipe between two taught presence products while idle, p50 and max.
   Goal: <= 200 ms.

    python bench/bench_jobs.py [--jobs 500] [--frames 300]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import signal
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from _bench import scratch  # noqa: E402

from asyncua import Client, ua  # noqa: E402

from tavro.line.config import parse  # noqa: E402
from tavro.line.engine import Engine  # noqa: E402
from tavro.line.teach import frames_from_camera, teach_product  # noqa: E402

SIZE = (1280, 1024)
MV = "http://opcfoundation.org/UA/MachineVision"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def camera() -> dict:
    return {"driver": "synthetic", "width": SIZE[0], "height": SIZE[1], "seed": 3}


def teach(root: Path, product: str) -> None:
    config = parse({"line": {"product": product, "data": str(root)}, "io": {"camera": camera()}})
    teach_product(config, frames_from_camera(config, 6), source="bench")


def free_fps(root: Path, frames: int) -> float:
    """Frames per second of the free line on one worker (from the first result to the last)."""
    config = parse({"line": {"product": "bench-a", "data": str(root), "workers": 1}, "io": {"camera": camera()}})
    engine = Engine(config, max_frames=frames)
    events = engine.events.subscribe(frames + 10)
    engine.start()
    times = []
    while len(times) < frames:
        event = events.get(30)
        if event is None:
            break
        times.append(time.perf_counter())
    engine.wait(60)
    return (len(times) - 1) / (times[-1] - times[0])


def line_file(root: Path, port: int) -> Path:
    path = root / "plc.toml"
    path.write_text(f"""
[line]
product = "bench-a"
data = "{root}"
control = "plc"
[io.camera]
driver = "synthetic"
width = {SIZE[0]}
height = {SIZE[1]}
seed = 3
[[io.sinks]]
type = "opcua"
endpoint = "opc.tcp://127.0.0.1:{port}/tavro"
machine_vision = true
""")
    return path


class Events:
    def __init__(self) -> None:
        self.arrived: list[float] = []
        self.parts: list[tuple[float, float]] = []  # (acquisition, inspection) ms of each result
        self.flag = asyncio.Event()

    def event_notification(self, event) -> None:
        self.arrived.append(time.perf_counter())
        times = getattr(event, "ProcessingTimes", None)
        if times is not None and times.AcquisitionDuration is not None:
            self.parts.append((times.AcquisitionDuration, times.ProcessingDuration or 0.0))
        self.flag.set()


async def drive(port: int, jobs: int) -> dict:
    until = time.monotonic() + 120
    while True:
        client = Client(f"opc.tcp://127.0.0.1:{port}/tavro", timeout=10)
        try:
            await client.connect()
            break
        except (OSError, asyncio.TimeoutError):
            if time.monotonic() > until:
                raise
            await asyncio.sleep(0.2)
    try:
        await client.load_data_type_definitions()
        mv = await client.get_namespace_index(MV)
        system = None
        for child in await client.nodes.objects.get_children():
            if await child.read_type_definition() == ua.NodeId(1003, mv):
                system = child
        sm = await system.get_child(f"{mv}:VisionStateMachine")
        auto = await sm.get_child(f"{mv}:AutomaticModeStateMachine")
        recipes = await system.get_child(f"{mv}:RecipeManagement")
        events, taken = Events(), Events()
        sub = await client.create_subscription(0, events)
        await sub.subscribe_events(system, ua.NodeId(1024, mv), queuesize=10000)
        sub2 = await client.create_subscription(0, taken)
        await sub2.subscribe_events(system, ua.NodeId(1025, mv), queuesize=10000)
        await sm.call_method(f"{mv}:SelectModeAutomatic")

        async def prepare(name: str) -> float:
            t0 = time.perf_counter()
            await recipes.call_method(f"{mv}:PrepareRecipe", ua.RecipeIdExternalDataType(Id=name),
                                      ua.RecipeIdInternalDataType(Id=""))
            return time.perf_counter() - t0

        async def start(i: int) -> None:
            await auto.call_method(f"{mv}:StartSingleJob", ua.MeasIdDataType(Id=""), ua.PartIdDataType(Id=f"P{i}"),
                                   ua.RecipeIdExternalDataType(Id=""), ua.ProductIdDataType(Id=""),
                                   ua.Variant([], ua.VariantType.Variant, is_array=True))

        async def until(source: Events, count: int) -> None:
            while len(source.arrived) < count:
                source.flag.clear()
                await asyncio.wait_for(source.flag.wait(), 10)

        async def job(i: int) -> float:
            count = len(events.arrived)
            t0 = time.perf_counter()
            await start(i)
            await until(events, count + 1)
            return events.arrived[count] - t0

        for i in range(20):  # warm-up
            await job(i)
        trips = [await job(i) for i in range(jobs)]
        # back to back: the next job as soon as the last one's image is taken
        first_result, first_taken = len(events.arrived), len(taken.arrived)
        t0 = time.perf_counter()
        for i in range(jobs):
            await start(i)
            await until(taken, first_taken + i + 1)
        await until(events, first_result + jobs)
        total = time.perf_counter() - t0
        changeovers = []
        for i in range(10):
            changeovers.append(await prepare("bench-b" if i % 2 == 0 else "bench-a"))
        return {"trips": trips, "jobs_per_s": jobs / total, "changeovers": changeovers, "parts": events.parts}
    finally:
        await client.disconnect()


def pct(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(round(q / 100 * len(ordered))) - 1))]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--jobs", type=int, default=500)
    parser.add_argument("--frames", type=int, default=300)
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs; {SIZE[0]} x {SIZE[1]} synthetic")
    with scratch() as root:
        for product in ("bench-a", "bench-b"):
            teach(root, product)
        fps = free_fps(root, args.frames)
        port = free_port()
        proc = subprocess.Popen([sys.executable, "-m", "tavro", "run", "--config", str(line_file(root, port))],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            got = asyncio.run(drive(port, args.jobs))
        finally:
            proc.send_signal(signal.SIGINT)
            proc.wait(60)
    trips = [t * 1000 for t in got["trips"]]
    changes = [t * 1000 for t in got["changeovers"]]
    print(f"job round trip (start call -> ResultReady), {len(trips)} jobs one at a time: "
          f"p50 {statistics.median(trips):.1f} ms, p99 {pct(trips, 99):.1f} ms (goal p99 <= 30 ms)")
    acquisition = statistics.median(p[0] for p in got["parts"])
    inspection = statistics.median(p[1] for p in got["parts"])
    print(f"  of which (medians): start to image taken {acquisition:.1f} ms, inspection {inspection:.1f} ms")
    print(f"jobs/s back to back {got['jobs_per_s']:.1f}; free line on one worker {fps:.1f} frames/s; "
          f"ratio {got['jobs_per_s'] / fps:.2f} (goal >= 0.8)")
    print(f"changeover (PrepareRecipe while idle, presence products): p50 {statistics.median(changes):.1f} ms, "
          f"max {max(changes):.1f} ms (goal <= 200 ms)")


if __name__ == "__main__":
    main()
