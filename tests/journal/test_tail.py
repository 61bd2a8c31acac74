"""tail: the newest records, read backwards, equal to reading the whole file."""

from __future__ import annotations

import json

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from journal_helpers import PRODUCT, make_result, whole_file_tail

from tavro.management import result_journal
from tavro.schemas.common import Verdict


def write(logs, data: bytes):
    logs.mkdir(parents=True, exist_ok=True)
    (logs / "results.jsonl").write_bytes(data)


def test_newest_first_and_limits(journal):
    for n in range(1, 11):
        journal.append(PRODUCT, make_result(Verdict.OK, frame_id=n))
    assert [r["frame_id"] for r in journal.tail(PRODUCT, 3)] == [10, 9, 8]
    assert [r["frame_id"] for r in journal.tail(PRODUCT)] == list(range(10, 0, -1))
    assert len(journal.tail(PRODUCT, 10**30)) == 10
    assert journal.tail(PRODUCT, True) == journal.tail(PRODUCT, 1)
    for limit in (0, -1, -(10**30)):
        assert journal.tail(PRODUCT, limit) == []


def test_absent_journal_is_empty_and_leaves_the_folder(journal, logs):
    assert journal.tail(PRODUCT) == []
    assert logs.is_dir() and list(logs.iterdir()) == []


@pytest.mark.parametrize(
    "data, limit, frames",
    [
        (b'{"f": 1}\n{"f": 2}\n{"f": 3}', 2, [3, 2]),  # the last line needs no break
        (b'{"f": 1}\n{"f": 2}\n{"f": 3}', 5, [3, 2, 1]),
        (b'{"f": 1}\n{"f": 2}\n{"f"', 2, [2]),  # the torn line takes its place
        (b'{"f": 1}\r\n{"f": 2}\r{"f": 3}\n', 3, [3, 2, 1]),
        (b'{"f": 1}\n\n\r\n{"f": 2}\r\n', 3, [2]),  # two empty lines
        (b'{"f": 1}\n{"f": "\xe2\x80\xa8\xc2\x85"}\n', 1, ["\u2028\u0085"]),
        (b'{"f": 1}\n{"f": 2, "x": "\xe2\x80\n{"f": 3}\n', 3, [3, 1]),  # torn inside a character
        (b'{"f": 1}\n{"f": 2}\x1c{"f": 3}\n', 2, [1]),  # U+001C ends no line
        (b"\xef\xbb\xbf{\"f\": 1}\n", 1, []),
        (b"\n", 1, []),
        (b"", 1, []),
    ],
)
def test_lines_and_skipping(journal, logs, data, limit, frames):
    write(logs, data)
    got = journal.tail(PRODUCT, limit)
    assert [r["f"] for r in got] == frames
    assert got == whole_file_tail(data, limit)


@pytest.mark.parametrize("limit", [None, "3", 2.0])
def test_limit_must_be_an_integer(journal, logs, limit):
    write(logs, b"{}\n")
    with pytest.raises(TypeError):
        journal.tail(PRODUCT, limit)


def test_read_error_propagates(journal, logs):
    (logs / "results.jsonl").mkdir(parents=True)
    with pytest.raises(IsADirectoryError):
        journal.tail(PRODUCT)


_TEXT = st.text(
    alphabet=st.sampled_from(list("ab é\"\\{}") + ["\u2028", "\u2029", "\u0085", "\x1c", "\x1d", "\x0b", "\x0c", "😀"]),
    max_size=6,
)
_RECORD = st.builds(lambda n, t: json.dumps({"n": n, "t": t}, ensure_ascii=False).encode(), st.integers(0, 99), _TEXT)
_LINE = st.one_of(
    _RECORD,
    _RECORD.flatmap(lambda r: st.integers(0, len(r) - 1).map(lambda k: r[:k])),  # torn
    _RECORD.map(lambda r: r[:-1] + b"\xe2\x80}"),  # not UTF-8
    _TEXT.map(lambda t: t.encode()),  # raw text, special characters unescaped
    st.just(b""),
)
_BREAK = st.sampled_from([b"\n", b"\r\n", b"\r"])


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    pieces=st.lists(st.tuples(_LINE, _BREAK), max_size=12),
    last=st.one_of(st.none(), _LINE),
    limit=st.integers(-2, 15),
    block=st.integers(1, 9),
)
def test_equals_the_whole_file_algorithm(journal, logs, monkeypatch, pieces, last, limit, block):
    data = b"".join(line + brk for line, brk in pieces) + (last or b"")
    write(logs, data)
    monkeypatch.setattr(result_journal, "_TAIL_BLOCK", block)
    assert journal.tail(PRODUCT, limit) == whole_file_tail(data, limit)
