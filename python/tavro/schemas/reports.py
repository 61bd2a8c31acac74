"""The fixed-shape reports of the native modules, as typed mappings.

The modules return plain dicts; these types let a type checker catch a wrong key
(``report["redy"]``) in code that reads them. They describe, they do not check:
nothing here runs when a report is made.
"""

from __future__ import annotations

from typing import Literal

# typing_extensions, not typing: the web app derives the JSON schema of GET /system from these types,
# and pydantic reads TypedDicts only from there before Python 3.12.
from typing_extensions import NotRequired, TypedDict


__all__ = [
    "WeightsFile", "WeightsModule", "WeightsStatus",
    "Producer", "GenicamEnv", "ProducerSummary",
    "OnnxReport", "TorchReport", "CameraReport", "ModelsReport", "AboutReport", "SystemReport",
]


class WeightsFile(TypedDict):
    """One file row of the weights status."""

    name: str
    size: int  # the manifest's value, unconverted
    present: bool
    path: str | None  # where it was found; None when absent


class WeightsModule(TypedDict):
    """One module of the weights status."""

    ready: bool
    files: list[WeightsFile]


# ``tavro.weights.status()``: module name -> its status, in sorted module order.
WeightsStatus = dict[str, WeightsModule]


class Producer(TypedDict):
    """One GenTL producer found: the vendor label ("config", "env:<VAR>" or a vendor) and its path."""

    vendor: str
    path: str


GenicamEnv = TypedDict("GenicamEnv", {"GENICAM_GENTL64_PATH": str | None, "GENICAM_GENTL32_PATH": str | None})


class ProducerSummary(TypedDict):
    """``producer_summary()``: what the producer discovery found, and what to do when it found nothing."""

    producers: list[Producer]
    count: int
    genicam_env: GenicamEnv
    known_vendors: list[str]
    hint: str


class OnnxReport(TypedDict):
    device: Literal["gpu", "cpu", "unknown"]
    provider: str
    version: str
    build: list[str]


class TorchReport(TypedDict):
    available: bool
    device: Literal["gpu", "cpu", "none", "broken"]
    version: str
    gpu_name: str
    error: NotRequired[str]  # only when device is "broken"


class CameraReport(TypedDict):
    driver: str
    configured: bool


class ModelsReport(TypedDict):
    ready: int
    total: int


class AboutReport(TypedDict):
    product: str
    version: str
    vendor: str
    contact: str
    homepage: str
    python: str
    platform: str
    executable: str


class SystemReport(TypedDict):
    """``GET /system``: the application's state in one report."""

    onnx: OnnxReport
    torch: TorchReport
    camera: CameraReport
    sinks: list[str | None]
    models: ModelsReport
    running: bool
    about: AboutReport
