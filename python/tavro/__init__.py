"""tavro: machine-vision inspection for production lines.

The package holds the host side of the application (records, folders, the
command line and the web app) and six native modules: ``tavro.weights``,
``tavro.management.result_journal``, ``tavro.api.system``,
``tavro.inspection.modules.presence.inspector``, ``tavro.io.camera.producer_scan``
and ``tavro.runtime.heartbeat``.
"""

import os as _os
import signal as _signal
import sys as _sys


def _quiet_interrupt(signum, frame):  # pragma: no cover - timing dependent
    """Ctrl-C while the ``tavro`` command is still starting: end quietly with the shell's status 130."""
    try:
        _os.write(2, b"interrupted\n")
    except OSError:
        pass
    _os._exit(130)


# Run as the `tavro` command (not imported as a library): from the very first import on, Ctrl-C ends
# the command quietly until the command line has loaded (``tavro._entry``, ``tavro.cli``).
if (_os.path.basename(_sys.argv[0] if _sys.argv else "") in ("tavro", "tavro.exe", "tavro-script.py")
        and _signal.getsignal(_signal.SIGINT) is _signal.default_int_handler):
    _signal.signal(_signal.SIGINT, _quiet_interrupt)
del _signal, _sys

__version__ = "0.1.0"

PRODUCT_NAME = "tavro"
VENDOR_NAME = "tavro developers"
CONTACT_EMAIL = "support@tavro.invalid"
HOMEPAGE = "https://tavro.invalid/"


def _close_native_exit_gate() -> None:
    # Registered when the package is first imported, so that it runs after the
    # exit hooks a host registers later (hooks run last-registered first): the
    # native modules stop other threads at a safe point only once those hooks
    # have had their turn. The first native module imported sets the closer.
    close = globals().get("_native_exit_gate_close")
    if close is not None:
        close()


import atexit as _atexit  # noqa: E402
import logging as _logging  # noqa: E402

# A library leaves logging to its host: without a handler of the host's, records
# of the package's loggers go nowhere instead of to logging's last-resort
# handler on standard error.
_logging.getLogger(__name__).addHandler(_logging.NullHandler())
del _logging


_atexit.register(_close_native_exit_gate)
del _atexit
