"""The ``tavro`` command's entry point.

Ctrl-C in the first moments, while the interpreter still loads the command line, ends the command
quietly with status 130 (as a shell reports an interrupt) instead of a traceback from whatever module
was being imported. Once the command line is loaded, Ctrl-C is Python's usual ``KeyboardInterrupt``
again, which the commands handle themselves; ``tavro run`` keeps the quiet exit until its line's own
stop takes over.
"""

import signal

import tavro

# Only where Ctrl-C would raise: a job started in the background with SIGINT ignored keeps it ignored.
if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
    signal.signal(signal.SIGINT, tavro._quiet_interrupt)


def main() -> int:
    from tavro import cli

    return cli.main()
