"""The commands' console: time-stamped warnings with repeats summarised, and the periodic status line."""

from __future__ import annotations

import io
import logging
import re
import time

from tavro._console import StatusLine, install_logging, uninstall_logging


def test_repeated_failures_are_summarised_not_one_line_each():
    out = io.StringIO()
    install_logging(stream=out)
    try:
        log = logging.getLogger("tavro.line.journal")
        for frame in range(500):
            log.error("journal write failed for frame %s: %s", frame, "No space left on device")
        logging.getLogger("tavro.line.sinks").warning("sink %s unreachable", "mqtt")
        logging.getLogger("tavro.line").info("not shown")
    finally:
        uninstall_logging()
    lines = out.getvalue().splitlines()
    assert len(lines) == 3, lines
    assert re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ERROR tavro.line.journal: journal write failed for frame 0", lines[0])
    assert "sink mqtt unreachable" in lines[1]
    assert "frame 499" in lines[2] and "499 more like it" in lines[2]
    assert not logging.getLogger("tavro").handlers or all(
        isinstance(h, logging.NullHandler) for h in logging.getLogger("tavro").handlers)


class _Tty(io.StringIO):
    def isatty(self):
        return True


def test_status_line_redraws_on_a_terminal_and_appends_otherwise():
    stats = {"frames": 40, "ng": 8, "error": 0, "fps": 19.5, "dropped": 1,
             "sinks": [{"type": "journal", "name": "journal", "connected": True},
                       {"type": "mqtt", "name": "mqtt", "connected": False, "queued": 12, "dropped": 3}]}
    for stream, tty in ((_Tty(), True), (io.StringIO(), False)):
        status = StatusLine(lambda: stats, stream, every_s=0.05)
        status.start()
        time.sleep(0.3)
        status.stop()
        text = stream.getvalue()
        assert "inspected 40, NG 8" in text and "19.5 frames/s" in text and "dropped 1" in text
        assert "mqtt DOWN 12 queued 3 lost" in text
        if tty:
            assert "\r" in text and "\n" not in text
        else:
            assert "\r" not in text and text.count("\n") >= 2


def test_a_stop_message_starts_on_a_line_of_its_own_after_the_redrawn_status():
    from tavro import _console

    stream = _Tty()
    status = StatusLine(lambda: {"frames": 5, "ng": 0, "error": 0, "fps": 1.0, "dropped": 0, "sinks": []},
                        stream, every_s=0.02)
    status.start()
    try:
        deadline = time.monotonic() + 5
        while "inspected 5" not in stream.getvalue() and time.monotonic() < deadline:
            time.sleep(0.01)
        status._stop.set()  # no redraw after this point
        status._thread.join(5)
        _console.end_status_row()  # what the line's signal handler does before "stopping: ..."
        assert stream.getvalue().endswith("\n")
    finally:
        status.stop()
    assert stream.getvalue().count("\n") == 1  # the row is not also wiped afterwards
