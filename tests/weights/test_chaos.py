"""Several processes download the same module from a server that cuts, stalls and sends
wrong ranges, while some of them are killed: every final name holds a verified file, and
the next download leaves nothing of the dead ones behind."""

from __future__ import annotations

import os
import random
import signal
import subprocess
import sys
import time

import chaos_http

import tavro.weights as w
from weight_files import entry

MiB = 1 << 20
WORKERS = 5
ROUNDS = 20
BUDGET_S = 25.0  # the rounds stop early when they take longer than this

# Downloads the module until it succeeds; each failed attempt is reported as one line.
CHILD = """
import pathlib, sys, time
import tavro.weights as w
w._MANIFEST_PATH = pathlib.Path(sys.argv[1])
w._RESUME_MIN = 4 << 20
deadline = time.monotonic() + 20
while True:
    try:
        w.download_module("m", show=False)
        sys.exit(0)
    except Exception as e:
        print("failed", type(e).__name__, str(e).splitlines()[0][:200], file=sys.stderr, flush=True)
        if time.monotonic() > deadline:
            sys.exit(3)
"""

# Failures a misbehaving server may cause; a race between the processes causes none.
EXPECTED = {"IncompleteRead", "ConnectionResetError", "RemoteDisconnected", "ChecksumMismatch",
            "WeightsError", "URLError", "TimeoutError", "ProtocolError", "BadStatusLine"}


def misbehaving(rng: random.Random):
    def plan(name: str, start: int) -> chaos_http.Act:
        roll = rng.random()
        if roll < 0.25:
            return chaos_http.Act(cut_after=rng.randrange(0, 3 * MiB), reset=rng.random() < 0.5)
        if roll < 0.55:
            return chaos_http.Act(stall_at=rng.randrange(0, 2 * MiB), stall_for=rng.uniform(0.05, 0.4))
        if roll < 0.65:
            return chaos_http.Act(shift=rng.choice([-1, 1]) * rng.randrange(1, MiB))
        if roll < 0.7:
            return chaos_http.Act(ignore_range=True)
        return chaos_http.Act()
    return plan


def test_concurrent_downloads_with_kills_leave_only_verified_files(install_manifest, monkeypatch):
    plain, big = os.urandom(2 * MiB + 11), os.urandom(6 * MiB + 5)
    pieces = [os.urandom(MiB + i) for i in range(3)]
    split = b"".join(pieces)
    parts = [{"name": f"split.bin.{i}", **entry(p)} for i, p in enumerate(pieces)]
    finals = {"plain.bin": plain, "big.bin": big, "split.bin": split}
    manifest = install_manifest({"m": {"plain.bin": entry(plain), "big.bin": entry(big),
                                       "split.bin": entry(split, parts=parts)}})
    served = {"assets/plain.bin": plain, "assets/big.bin": big,
              **{f"assets/{p['name']}": d for p, d in zip(parts, pieces)}}
    rng = random.Random(1517)
    cache = w.cache_dir("m")
    rounds = kills = damaged = 0
    failures: dict[str, int] = {}
    gave_up: list[str] = []   # stderr of processes that did not end with the module in place
    leftovers: list[str] = []  # what the next download did not clear
    started = time.monotonic()

    with chaos_http.serve(served) as srv:
        monkeypatch.setenv("TAVRO_WEIGHTS_BASE_URL", srv.url("assets") + "/")
        while rounds < ROUNDS and time.monotonic() - started < BUDGET_S:
            rounds += 1
            w.purge(["m"])
            srv.plan = misbehaving(rng)
            spawn = lambda: subprocess.Popen([sys.executable, "-X", "faulthandler", "-c", CHILD, str(manifest)],  # noqa: E731
                                             stderr=subprocess.PIPE, text=True)
            live = [spawn() for _ in range(WORKERS)]
            finished = []
            round_end = time.monotonic() + 20
            killed_this_round = 0
            while live and time.monotonic() < round_end:
                time.sleep(rng.uniform(0.05, 0.3))
                for c in [c for c in live if c.poll() is not None]:
                    live.remove(c)
                    finished.append(c)
                if live and killed_this_round < 4 and rng.random() < 0.6:
                    victim = rng.choice(live)
                    victim.send_signal(signal.SIGKILL)
                    victim.wait()
                    victim.stderr.close()
                    live.remove(victim)
                    live.append(spawn())
                    killed_this_round += 1
            kills += killed_this_round
            for c in live:  # out of time: not a result, but never left running
                c.kill()
                c.wait()
            assert not live, "a round did not finish in time"
            for c in finished:
                err = c.stderr.read()
                c.stderr.close()
                for line in err.splitlines():
                    if line.startswith("failed "):
                        kind = line.split()[1]
                        failures[kind] = failures.get(kind, 0) + 1
                if c.returncode != 0:
                    gave_up.append(err[-2000:] or f"exit status {c.returncode}")
            for name, data in finals.items():
                try:
                    w.verify(cache / name, entry(data)["sha256"], len(data))
                except (w.ChecksumMismatch, FileNotFoundError):
                    damaged += 1

            # The next download finds everything and clears what the killed processes left.
            srv.plan = lambda name, start: chaos_http.Act()
            assert w.download_module("m", show=False) == [cache / n for n in finals]
            leftovers += sorted(p.name for p in cache.iterdir() if p.name not in finals)

    print(f"\nchaos: {rounds} rounds, {kills} processes killed, {damaged} damaged finals, "
          f"failed attempts by kind {dict(sorted(failures.items()))}")
    assert damaged == 0
    assert not gave_up, gave_up[0]
    assert set(failures) <= EXPECTED, failures
    assert not leftovers, leftovers
    assert kills > 0
