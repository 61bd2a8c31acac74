"""Hostile values for every entry point: each call works or raises a Python exception."""

from __future__ import annotations

import math
import os

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tavro.io.camera import producer_scan


class Raising:
    """Every protocol a function might use on it fails."""

    def __fspath__(self):
        raise RuntimeError("fspath")

    def __bool__(self):
        raise RuntimeError("bool")

    def __str__(self):
        raise RuntimeError("str")

    def __iter__(self):
        raise RuntimeError("iter")

    def __len__(self):
        raise RuntimeError("len")


class FsPath:
    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value


hostile = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.floats(allow_nan=True, allow_infinity=True),
    st.just(math.inf),
    st.text(max_size=30),
    st.text(alphabet=st.characters(min_codepoint=0xD800, max_codepoint=0xDFFF), max_size=4),
    st.sampled_from(["\0", "/\0/x.cti", "/", "//", "///x", "C:/x/*.cti", "/**", "/[", "x" * 5000,
                     "/" + "n" * 300 + "/*.cti", "/\udcff/*.cti", "/\ud800*"]),
    st.binary(max_size=20),
    st.lists(st.text(max_size=5), max_size=3),
    st.builds(Raising),
    st.builds(FsPath, st.one_of(st.text(max_size=10), st.binary(max_size=10), st.none())),
)


def survives(fn, *args):
    try:
        fn(*args)
    except Exception:
        pass


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(value=hostile)
def test_entry_points_never_crash(scan, value):
    # `scan` only clears the variables and empties the table: nothing to reset.
    for fn in (scan.discover_producers, scan.producer_summary, scan._expand, scan._from_explicit):
        survives(fn, value)


@settings(max_examples=100, deadline=None)
@given(table=st.one_of(hostile, st.dictionaries(hostile.filter(lambda v: v.__hash__ is not None),
                                                hostile, max_size=3)),
       suffix=hostile, env=st.one_of(st.text(max_size=40), st.sampled_from([":::", '""', " : "])))
def test_rebound_constants_never_crash(tmp_path_factory, table, suffix, env):
    folder = tmp_path_factory.getbasetemp()
    saved = producer_scan._VENDOR_GLOBS, producer_scan._CTI_SUFFIX
    producer_scan._VENDOR_GLOBS, producer_scan._CTI_SUFFIX = table, suffix
    old = os.environ.get("GENICAM_GENTL64_PATH")
    try:
        os.environ["GENICAM_GENTL64_PATH"] = env.replace("\0", "") + ":" + str(folder)
        survives(producer_scan.discover_producers)
        survives(producer_scan.discover_producers, str(folder))
        survives(producer_scan.producer_summary)
    finally:
        producer_scan._VENDOR_GLOBS, producer_scan._CTI_SUFFIX = saved
        if old is None:
            os.environ.pop("GENICAM_GENTL64_PATH", None)
        else:
            os.environ["GENICAM_GENTL64_PATH"] = old
