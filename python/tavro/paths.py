"""Where the application keeps each product's files."""

from __future__ import annotations

from pathlib import Path

_MAX_ID_BYTES = 128
_FORBIDDEN = set('/\\:*?"<>|')


def check_product_id(product_id: object) -> str:
    """Return ``product_id`` if it is one plain, safe file name; raise ValueError otherwise.

    Refused: anything that is not text, the empty text, "." and "..", names with
    path separators, drive or wildcard characters, control characters, leading or
    trailing blanks, and names over 128 bytes of UTF-8.

    The plain text is checked and returned: a ``str`` subclass may override the
    comparisons and iteration the checks use, and the ``str()`` that path objects
    are built from, so what it shows the checks is not what it would put in a path.
    """
    if not isinstance(product_id, str):
        raise ValueError(f"product id must be text, not {type(product_id).__name__}")
    product_id = str.__str__(product_id)
    if product_id in ("", ".", ".."):
        raise ValueError(f"invalid product id: {product_id!r}")
    if product_id != product_id.strip() or product_id.endswith("."):
        raise ValueError(f"invalid product id (leading or trailing blank or dot): {product_id!r}")
    for ch in product_id:
        if ord(ch) < 32 or ord(ch) == 127 or ch in _FORBIDDEN:
            raise ValueError(f"invalid character {ch!r} in product id {product_id!r}")
    try:
        encoded = product_id.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"invalid product id (not encodable): {product_id!r}") from None
    if len(encoded) > _MAX_ID_BYTES:
        raise ValueError(f"product id is longer than {_MAX_ID_BYTES} bytes")
    return product_id


def product_dir(product_id: str, root: Path) -> Path:
    """``<root>/products/<product id>``."""
    return Path(root) / "products" / check_product_id(product_id)


def product_logs_dir(product_id: str, root: Path) -> Path:
    """``<root>/products/<product id>/logs``; ValueError for an unsafe identifier."""
    return product_dir(product_id, root) / "logs"
