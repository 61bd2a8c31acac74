"""Status lines on a terminal or pipe that may have gone away."""

from __future__ import annotations

import os
from typing import TextIO


def tell(stream: TextIO, text: str) -> None:
    """Writes one line to ``stream``. A terminal or pipe that has gone away does not turn into a
    failure: with ``tavro run | tee run.log`` the same Ctrl-C also ends ``tee``, and the frames
    already grabbed must still be finished and the command must still say how it ended through its
    exit status. The stream then writes to the null device, so that Python's own flush at exit
    does not fail on it either."""
    try:
        stream.write(text + "\n")
        stream.flush()
    except (BrokenPipeError, ConnectionResetError):
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, stream.fileno())
            os.close(devnull)
        except (OSError, ValueError):
            pass
