"""tavro used as a library, the way an application's code calls it.

Never run: ``mypy --strict`` checks it against the installed type stubs, so that
the stubs accept what works at run time and reject what cannot.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np
import numpy.typing as npt

import tavro.weights as weights
from tavro.api.system import system
from tavro.inspection.base import ModelState
from tavro.inspection.modules.presence.inspector import PresenceInspector
from tavro.io.camera.producer_scan import discover_producers, producer_summary
from tavro.management.result_journal import ResultJournal
from tavro.runtime.heartbeat import Heartbeat
from tavro.schemas.common import InspectionResult
from tavro.schemas.reports import Producer, ProducerSummary, SystemReport, WeightsModule, WeightsStatus

Image = npt.NDArray[np.uint8]


def missing_weights() -> list[str]:
    status: WeightsStatus = weights.status()
    module: WeightsModule = status["demo"]
    names = [row["name"] for row in module["files"] if not row["present"]]
    where: list[str | None] = [row["path"] for row in module["files"]]
    return names + [p for p in where if p is not None]


def procure(stick: str) -> int:
    fetched: list[Path] = weights.download_module("demo", show=False, needs="inference")
    imported = weights.import_module_files("demo", stick, force=True)
    imported += weights.import_module_files("demo", Path(stick))
    try:
        weights.ensure("demo", download=False)
    except weights.WeightsNotFound as exc:
        print(exc)
    except weights.WeightsError:
        raise
    first: Path = weights.model_path("demo", "presence_demo.onnx")
    return len(fetched) + len(imported) + weights.purge(("demo",)) + len(str(first))


def journal(root: str, result: InspectionResult, image: Image) -> int:
    for store in (ResultJournal(root), ResultJournal(Path(root))):
        store.append("demo", result, image)
        newest = store.tail("demo", 10)
        found: Path | None = store.image_path("demo", str(newest[0].get("image", "")))
        if found is not None:
            return store.clear_logs("demo")
    return 0


def teach(images: tuple[Image, ...], more: list[Image]) -> bool:
    inspector = PresenceInspector()
    state: ModelState = inspector.teach(images, {"sigma": 3.0})
    state = inspector.teach(more, {})
    result: InspectionResult = inspector.inspect(images[0], state, with_overlay=False)
    return result.verdict is not None


def cameras(cti_path: str | None) -> list[str]:
    summary: ProducerSummary = producer_summary(cti_path)
    found: list[Producer] = discover_producers()
    env = summary["genicam_env"]["GENICAM_GENTL64_PATH"]
    return [p["path"] for p in found] + [summary["hint"], env or ""] + summary["known_vendors"]


def report() -> bool:
    state: SystemReport = system()
    torch_error = state["torch"].get("error", "")
    return state["running"] and state["models"]["ready"] == state["models"]["total"] and not torch_error


def beat(seen: list[float]) -> bool:
    hb = Heartbeat(0.5, seen.append)
    hb.start()
    alive = hb.is_alive(2.0) and hb.last_beat >= 0.0
    hb.stop()
    return alive
