"""Heartbeat with real threads and real time: interval 0.2 s (the shortest), few waits."""

from __future__ import annotations

import logging
import math
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest

from tavro.runtime.heartbeat import Heartbeat

LOGGER = "tavro.heartbeat"
MESSAGE = "하트비트 콜백 오류"
PATIENCE = 10.0  # upper bound of any wait for a thread; never reached when things work


def beat_threads():
    return [t for t in threading.enumerate() if t.name == "heartbeat"]


class Recorder:
    """A callback that records its calls and lets a test wait for the n-th one."""

    def __init__(self, action=None):
        self.stamps = []
        self.threads = []
        self.action = action
        self._cond = threading.Condition()

    def __call__(self, stamp):
        with self._cond:
            self.stamps.append(stamp)
            self.threads.append(threading.current_thread())
            self._cond.notify_all()
        if self.action:
            self.action(stamp)

    def wait_for(self, n):
        with self._cond:
            assert self._cond.wait_for(lambda: len(self.stamps) >= n, PATIENCE), self.stamps


@pytest.fixture
def make():
    """Heartbeats made by a test are stopped after it."""
    made = []

    def factory(*args, **kwargs):
        hb = Heartbeat(*args, **kwargs)
        made.append(hb)
        return hb

    yield factory
    for hb in made:
        hb._stop.set()
        if hb._thread is not None:
            hb._thread.join(PATIENCE)


def test_new_heartbeat_is_stopped_and_plain(make):
    hb = make()
    assert vars(hb) == {"_interval": 2.0, "_beat_fn": None, "_thread": None,
                        "_stop": hb._stop, "_last_beat": 0.0}
    assert isinstance(hb._stop, threading.Event) and not hb._stop.is_set()
    assert hb.last_beat == 0.0 and hb.is_alive() is False

    hb.stop()  # without start: only sets the event
    assert hb._stop.is_set() and hb._thread is None and beat_threads() == []

    # Behaves like a plain class: assignable attributes, weak references, subclasses.
    hb.extra = 1
    hb._interval = 5.0
    assert hb.extra == 1 and weakref.ref(hb)() is hb

    class Custom(Heartbeat):
        def __init__(self):
            super().__init__(interval_s=1.0)
            self.note = "mine"

    assert Custom()._interval == 1.0 and Custom().note == "mine"
    with pytest.raises(AttributeError):
        hb.last_beat = 3.0


@pytest.mark.parametrize("given, interval", [
    (0.05, 0.2), (0, 0.2), (-3, 0.2), (math.nan, 0.2), (-math.inf, 0.2), (0.2, 0.2),
    ("1.5", 1.5), (" 2 ", 2.0), (True, 1.0), (10**3, 1000.0), (math.inf, math.inf),
])
def test_interval_conversion(make, given, interval):
    hb = make(given)
    assert type(hb._interval) is float and hb._interval == interval


@pytest.mark.parametrize("given, error", [("fast", ValueError), (None, TypeError), ([1], TypeError),
                                          ("\0", ValueError), (10**400, OverflowError)])
def test_interval_that_is_no_number(given, error):
    with pytest.raises(error):
        Heartbeat(given)


def test_watchdog_limits(make, monkeypatch):
    import time

    hb = make()  # interval 2.0: default limit 6.0 s
    clock = [1000.0]
    monkeypatch.setattr(time, "time", lambda: clock[0])
    hb._last_beat = 1000.0
    for age, alive in [(0.0, True), (6.0, True), (6.01, False)]:
        clock[0] = 1000.0 + age
        assert hb.is_alive() is alive
        assert hb.is_alive(max_age_s=1.0) is (age <= 1.0)  # replaces the default limit
        assert hb.is_alive(100) is True and hb.is_alive(-1) is False


def test_beats_on_a_daemon_thread_until_stopped(make):
    rec = Recorder()
    hb = make(0.05, rec)
    hb.start()
    first = hb._thread
    hb.start()  # still running: no second thread
    rec.wait_for(2)

    assert hb._thread is first and beat_threads() == [first]
    assert first.daemon and first is not threading.current_thread()
    assert set(rec.threads) == {first}
    assert rec.stamps == sorted(rec.stamps) and hb.last_beat >= rec.stamps[1]
    assert hb.is_alive() is True

    hb.stop()
    assert not first.is_alive() and hb._thread is first and beat_threads() == []
    # The watchdog watches the time stamp only: still fresh right after stop.
    assert hb.is_alive() is True and hb.is_alive(max_age_s=-1) is False
    beats = len(rec.stamps)

    hb.start()  # a new thread, fresh beats
    rec.wait_for(beats + 1)
    assert hb._thread is not first and hb._thread.name == "heartbeat"
    assert rec.stamps[beats] > rec.stamps[beats - 1]
    hb.stop()


def test_no_callback_only_stamps(make):
    hb = make(0.2, None)
    hb.start()
    pause = threading.Event()
    for _ in range(int(PATIENCE / 0.01)):
        if hb.last_beat:
            break
        pause.wait(0.01)
    assert hb.is_alive()
    hb.stop()


def test_failing_callback_is_logged_each_beat(make, caplog):
    caplog.set_level(logging.ERROR, logger=LOGGER)

    def fail(stamp):
        raise ValueError(f"no line at {stamp}")

    rec = Recorder(fail)
    hb = make(0.2, rec)
    hb.start()
    rec.wait_for(2)
    assert hb.is_alive()  # a failing callback still counts as a beat
    hb.stop()

    records = [r for r in caplog.records if r.name == LOGGER]
    assert len(records) == len(rec.stamps)
    for record in records:
        assert record.levelno == logging.ERROR and record.getMessage() == MESSAGE
        assert record.exc_info[0] is ValueError and record.exc_info[2] is not None


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_exit_request_in_callback_ends_the_thread(make, caplog):
    def leave(stamp):
        raise SystemExit

    rec = Recorder(leave)
    hb = make(0.2, rec)
    hb.start()
    hb._thread.join(PATIENCE)
    assert not hb._thread.is_alive() and len(rec.stamps) == 1
    assert not [r for r in caplog.records if r.name == LOGGER]
    assert hb.is_alive()  # until the last beat is older than the limit


def test_stop_from_inside_the_callback(make):
    errors = []

    def stop_myself(stamp):
        try:
            hb.stop()  # must neither wait for its own thread nor raise
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    rec = Recorder(stop_myself)
    hb = make(0.2, rec)
    hb.start()
    hb._thread.join(PATIENCE)
    assert errors == [] and not hb._thread.is_alive() and len(rec.stamps) == 1
    assert hb._stop.is_set()

    hb.start()  # and it can be started again
    rec.wait_for(2)
    hb._thread.join(PATIENCE)


def test_start_while_the_stopped_thread_is_still_in_its_callback(make):
    gate = threading.Event()
    rec = Recorder(lambda stamp: gate.wait(PATIENCE))
    hb = make(0.2, rec)
    hb.start()
    rec.wait_for(1)
    old = hb._thread

    stopper = threading.Thread(target=hb.stop)  # waits up to 2.0 s for the thread
    stopper.start()
    assert hb._stop.wait(PATIENCE)
    hb.start()  # the old thread still runs: nothing happens
    assert hb._thread is old and beat_threads() == [old]

    gate.set()  # the callback returns; the set event ends the loop at once
    stopper.join(PATIENCE)
    old.join(PATIENCE)
    assert not old.is_alive() and beat_threads() == [] and len(rec.stamps) == 1


def test_other_python_threads_run_while_it_waits(make):
    rec = Recorder()
    hb = make(60.0, rec)  # one beat, then a long wait
    hb.start()
    rec.wait_for(1)

    done = threading.Event()
    worker = threading.Thread(target=lambda: done.set() if sum(range(100_000)) else None)
    worker.start()
    worker.join(PATIENCE)
    assert done.is_set() and len(rec.stamps) == 1  # ran during the wait

    hb.stop()  # wakes the wait at once
    assert not hb._thread.is_alive()


def test_endless_interval_waits_until_stopped(make):
    # Too long for a timed wait (which would raise and end the thread): the
    # beat thread waits for stop instead.
    rec = Recorder()
    hb = make(math.inf, rec)
    hb.start()
    rec.wait_for(1)
    hb._thread.join(0.3)
    assert hb._thread.is_alive() and len(rec.stamps) == 1
    hb.stop()
    assert not hb._thread.is_alive()


def test_subclass_run_is_the_thread_body(make):
    ran = []

    class Custom(Heartbeat):
        def _run(self):
            ran.append(threading.current_thread().name)

    hb = Custom()
    hb.start()
    hb._thread.join(PATIENCE)
    assert ran == ["heartbeat"]


SHUTDOWN = textwrap.dedent("""
    import gc, os, time
    from tavro.runtime.heartbeat import Heartbeat

    gc.disable()

    class SlowTeardown:
        # Collected while the interpreter finalises; sleeping frees the GIL,
        # so the beat thread wakes into a finalising interpreter.
        def __del__(self, sleep=time.sleep):
            sleep(0.4)

    def beat(stamp, sleep=time.sleep):
        sleep(0.05)

    Heartbeat(0.2, beat).start()
    time.sleep(0.1)
    cycle = SlowTeardown()
    cycle.me = cycle
    del cycle
    print("exiting", flush=True)
""")


def test_interpreter_exit_with_a_running_heartbeat():
    done = subprocess.run([sys.executable, "-c", SHUTDOWN], capture_output=True, text=True,
                          timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "exiting\n", "")
