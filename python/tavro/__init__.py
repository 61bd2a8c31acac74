"""tavro: machine-vision inspection for production lines.

The package holds the host side of the application (records, folders, the
command line and the web app) and six native modules: ``tavro.weights``,
``tavro.management.result_journal``, ``tavro.api.system``,
``tavro.inspection.modules.presence.inspector``, ``tavro.io.camera.producer_scan``
and ``tavro.runtime.heartbeat``.
"""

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
