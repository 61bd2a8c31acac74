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
