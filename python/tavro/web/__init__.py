"""The web app: the status page, the status report, product result logs and the camera summary.

``create_app(root)`` builds it over a data folder (the one that holds
``products/<product id>``); ``tavro serve`` runs it with uvicorn.
"""

from tavro.web.app import create_app

__all__ = ["create_app"]
