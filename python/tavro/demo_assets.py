"""The weight files of the ``demo`` module, made byte for byte from code.

The demo module lets a machine without any published weights exercise the whole
procurement path: a tiny ONNX model, an archive of sample shots that the mirror
publishes in two parts, and a training-only file. Every byte is produced here
deterministically (no timestamps, no library whose output may drift), so the
digests in the packaged manifest are the digests of these files and of nothing
else; ``write_mirror`` lays them out as a mirror folder that
``TAVRO_WEIGHTS_BASE_URL=file://...`` can point at.
"""

from __future__ import annotations

import hashlib
import struct
import zlib
from pathlib import Path

MODULE = "demo"

ONNX_NAME = "presence_demo.onnx"
ARCHIVE_NAME = "sample_shots.zip"
TRAINING_NAME = "training_extra.bin"
# The mirror publishes the archive in parts of at most this many bytes.
PART_SIZE = 4096


# -- a minimal protobuf writer, enough for a one-node ONNX graph -------------------


def _varint(value: int) -> bytes:
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def _field_varint(number: int, value: int) -> bytes:
    return _varint(number << 3) + _varint(value)


def _field_bytes(number: int, payload: bytes | str) -> bytes:
    if isinstance(payload, str):
        payload = payload.encode("utf-8")
    return _varint((number << 3) | 2) + _varint(len(payload)) + payload


def _tensor_value_info(name: str, dims: list[int]) -> bytes:
    shape = b"".join(_field_bytes(1, _field_varint(1, d)) for d in dims)  # Dimension.dim_value
    tensor = _field_varint(1, 1) + _field_bytes(2, shape)  # elem_type FLOAT, shape
    type_proto = _field_bytes(1, tensor)  # TypeProto.tensor_type
    return _field_bytes(1, name) + _field_bytes(2, type_proto)


def onnx_model() -> bytes:
    """An ONNX model with one Identity node: float[1, 4] in, the same out."""
    node = _field_bytes(1, "x") + _field_bytes(2, "y") + _field_bytes(3, "identity") + _field_bytes(4, "Identity")
    graph = (
        _field_bytes(1, node)
        + _field_bytes(2, "tavro_demo")
        + _field_bytes(11, _tensor_value_info("x", [1, 4]))
        + _field_bytes(12, _tensor_value_info("y", [1, 4]))
    )
    opset = _field_bytes(1, "") + _field_varint(2, 13)
    return (
        _field_varint(1, 8)  # ir_version
        + _field_bytes(2, "tavro")  # producer_name
        + _field_bytes(7, graph)
        + _field_bytes(8, opset)
    )


# -- a stored (uncompressed) zip archive with fixed metadata ----------------------

_DOS_TIME = 0  # 00:00:00
_DOS_DATE = (0 << 9) | (1 << 5) | 1  # 1980-01-01


def _zip_stored(members: list[tuple[str, bytes]]) -> bytes:
    body = bytearray()
    central = bytearray()
    for name, data in members:
        raw_name = name.encode("utf-8")
        crc = zlib.crc32(data) & 0xFFFFFFFF
        offset = len(body)
        body += struct.pack(
            "<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, _DOS_TIME, _DOS_DATE, crc, len(data), len(data), len(raw_name), 0
        )
        body += raw_name + data
        central += struct.pack(
            "<IHHHHHHIIIHHHHHII",
            0x02014B50,
            (3 << 8) | 20,  # made by: Unix, version 2.0
            20,
            0,
            0,
            _DOS_TIME,
            _DOS_DATE,
            crc,
            len(data),
            len(data),
            len(raw_name),
            0,
            0,
            0,
            0,
            (0o100644 << 16),
            offset,
        )
        central += raw_name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members), len(central), len(body), 0)
    return bytes(body + central + end)


def _pgm(width: int, height: int, seed: int) -> bytes:
    """A small grey image in binary PGM: stripes and a square, varied by ``seed``."""
    pixels = bytearray()
    for y in range(height):
        for x in range(width):
            v = ((x * 7 + y * 3 + seed * 29) % 64) + 96
            if width // 4 <= x < 3 * width // 4 and height // 4 <= y < 3 * height // 4 and seed % 2 == 0:
                v = 230
            pixels.append(v)
    return f"P5\n{width} {height}\n255\n".encode("ascii") + bytes(pixels)


def sample_archive() -> bytes:
    """A zip of six small sample shots (good_*.pgm, ng_*.pgm) under ``shots/``."""
    members = []
    for i in range(6):
        kind = "good" if i % 2 == 0 else "ng"
        members.append((f"shots/{kind}_{i}.pgm", _pgm(40, 30, i)))
    members.append(("shots/README.txt", b"Sample shots of the tavro demo product.\n"))
    return _zip_stored(members)


def training_blob(size: int = 65536) -> bytes:
    """``size`` bytes of a fixed xorshift sequence, standing in for training data."""
    state = 0x2545F4914F6CDD1D
    out = bytearray()
    while len(out) < size:
        state ^= (state << 13) & 0xFFFFFFFFFFFFFFFF
        state ^= state >> 7
        state ^= (state << 17) & 0xFFFFFFFFFFFFFFFF
        out += state.to_bytes(8, "little")
    return bytes(out[:size])


# -- the module's files, their manifest entries and a mirror folder ------------------


def files() -> dict[str, bytes]:
    """File name -> content of every file of the demo module, in manifest order."""
    return {ONNX_NAME: onnx_model(), ARCHIVE_NAME: sample_archive(), TRAINING_NAME: training_blob()}


def _parts(name: str, data: bytes) -> list[tuple[str, bytes]]:
    chunks = [data[i : i + PART_SIZE] for i in range(0, len(data), PART_SIZE)]
    return [(f"{name}.{n:03d}", chunk) for n, chunk in enumerate(chunks, 1)]


def _digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def manifest_entries() -> dict[str, dict]:
    """The manifest's ``files`` mapping for the demo module, computed from the bytes."""
    content = files()
    onnx, archive, training = content[ONNX_NAME], content[ARCHIVE_NAME], content[TRAINING_NAME]
    return {
        ONNX_NAME: {
            "sha256": _digest(onnx),
            "size": len(onnx),
            "needs": "inference",
            "license": {
                "name": "Apache-2.0",
                "source": "generated by tavro.demo_assets",
                "notice": "Demo model of the tavro developers.",
            },
        },
        ARCHIVE_NAME: {
            "sha256": _digest(archive),
            "size": len(archive),
            "parts": [
                {"name": n, "sha256": _digest(chunk), "size": len(chunk)} for n, chunk in _parts(ARCHIVE_NAME, archive)
            ],
            "archive": {"extract_to": "sample_shots"},
            "license": {"name": "CC0-1.0", "source": "generated by tavro.demo_assets"},
        },
        TRAINING_NAME: {
            "sha256": _digest(training),
            "size": len(training),
            "needs": "training",
        },
    }


def write_mirror(folder: Path) -> Path:
    """Lay out the demo module's assets as a mirror folder: whole files and parts."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in files().items():
        (folder / name).write_bytes(data)
        if name == ARCHIVE_NAME:
            for part_name, chunk in _parts(name, data):
                (folder / part_name).write_bytes(chunk)
    return folder
