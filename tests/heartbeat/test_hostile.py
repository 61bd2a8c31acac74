"""Hostile values for the heartbeat: each call works or raises a Python exception."""

from __future__ import annotations

import math

from hypothesis import given, settings
from hypothesis import strategies as st

from tavro.runtime.heartbeat import Heartbeat


class Raising:
    def __float__(self):
        raise RuntimeError("float")

    def __call__(self, stamp):
        raise RuntimeError("call")

    def __le__(self, other):
        raise RuntimeError("le")

    __ge__ = __eq__ = __le__
    __hash__ = object.__hash__


hostile = st.one_of(
    st.none(), st.booleans(),
    st.integers(min_value=-(2**80), max_value=2**80),
    st.floats(allow_nan=True, allow_infinity=True),
    st.text(max_size=12), st.binary(max_size=8),
    st.sampled_from(["nan", "inf", "1e400", "\0", "\ud800", "0x10", math.inf]),
    st.lists(st.integers(), max_size=2), st.builds(Raising), st.builds(object),
)


def attempt(fn, *args):
    try:
        return fn(*args)
    except Exception:
        return None


@settings(max_examples=200, deadline=None)
@given(interval=hostile, beat_fn=hostile, max_age=hostile, stamp=hostile)
def test_construct_and_watch(interval, beat_fn, max_age, stamp):
    hb = attempt(Heartbeat, interval, beat_fn)
    if hb is None:
        return
    assert hb._interval > 0.2 or hb._interval == 0.2
    assert attempt(hb.is_alive, max_age) in (True, False, None)
    hb._last_beat = stamp
    attempt(hb.is_alive)
    attempt(hb.is_alive, max_age)
    assert hb.last_beat is stamp
    hb.stop()


@settings(max_examples=25, deadline=None)
@given(beat_fn=st.one_of(st.none(), st.integers(), st.text(max_size=3), st.builds(Raising),
                         st.just(print), st.just(lambda *a: 1 / 0)))
def test_start_stop_with_any_callback(beat_fn):
    hb = Heartbeat(0.2, beat_fn)
    hb.start()
    hb.stop()
    assert not hb._thread.is_alive()
