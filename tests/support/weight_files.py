"""Weight files for tests: manifest entries that describe given bytes, and archives made in memory."""

from __future__ import annotations

import hashlib
import io
import zipfile


def digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def entry(data: bytes, **extra) -> dict:
    """A manifest file entry describing `data`."""
    return {"sha256": digest(data), "size": len(data), **extra}


def zip_bytes(members: dict[str, bytes]) -> bytes:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as zf:
        for name, data in members.items():
            zf.writestr(name, data)
    return buf.getvalue()
