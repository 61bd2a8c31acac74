"""Who may change data through the web app.

On a loopback address only this computer reaches the app, and every route is open to it. Once the
app listens on the network (``--host`` names another address), or a request arrives from another
computer anyway, the routes that change data need the token set in the server's environment
(``TAVRO_API_TOKEN``), sent with the request as ``Authorization: Bearer <token>``. Without a token in
the environment those routes refuse every such request. The token is read at each request and
compared in constant time; it is never logged or echoed.
"""

from __future__ import annotations

import hmac
import ipaddress
import os

from fastapi import HTTPException, Request

TOKEN_ENV = "TAVRO_API_TOKEN"


def is_loopback(host: str | None) -> bool:
    """True for "localhost" and the loopback addresses (127.0.0.0/8, ::1, ::ffff:127.x.y.z)."""
    if not host:
        return False  # an empty host means every interface
    text = host.strip("[]")
    if text.lower() == "localhost":
        return True
    try:
        address = ipaddress.ip_address(text)
    except ValueError:
        return False
    mapped = getattr(address, "ipv4_mapped", None)
    return bool(address.is_loopback or (mapped is not None and mapped.is_loopback))


def _bytes(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")


def _presented_token(request: Request) -> str | None:
    scheme, _, value = request.headers.get("authorization", "").partition(" ")
    return value.strip() if scheme.lower() == "bearer" and value.strip() else None


def check_write_access(request: Request) -> None:
    """Raises 403 unless this request may change data (see the module's text)."""
    on_network = bool(getattr(request.app.state, "on_network", False))
    client = request.client.host if request.client else None
    if not on_network and is_loopback(client):
        return
    expected = os.environ.get(TOKEN_ENV, "")
    if not expected:
        raise HTTPException(
            status_code=403,
            detail=f"this server is reachable from the network, so changes need a token: start it with "
            f"{TOKEN_ENV} set in its environment and send the token as 'Authorization: Bearer <token>'",
        )
    presented = _presented_token(request)
    if presented is None or not hmac.compare_digest(_bytes(presented), _bytes(expected)):
        raise HTTPException(
            status_code=403,
            detail=f"missing or wrong token: send the server's {TOKEN_ENV} as 'Authorization: Bearer <token>'",
        )
