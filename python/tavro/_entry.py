"""The ``tavro`` command's entry point.

Ctrl-C in the first moments, while the interpreter still loads the command line, ends the command
quietly with status 130 (as a shell reports an interrupt) instead of a traceback from whatever module
was being imported. From the moment the command line is loaded, Ctrl-C is Python's usual
``KeyboardInterrupt`` again, which the commands handle themselves (``tavro run`` stops its line).
"""

import os
import signal


def _early_interrupt(signum, frame):  # pragma: no cover - timing dependent
    try:
        os.write(2, b"interrupted\n")
    except OSError:
        pass
    os._exit(130)


# Only where Ctrl-C would raise: a job started in the background with SIGINT ignored keeps it ignored.
if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
    signal.signal(signal.SIGINT, _early_interrupt)


def main() -> int:
    from tavro import cli

    return cli.main()  # which restores Ctrl-C's KeyboardInterrupt once the command line is loaded
