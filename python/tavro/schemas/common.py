"""Inspection records: the verdict and the result of one inspection."""

from __future__ import annotations

import enum
import time
from dataclasses import dataclass, field
from typing import Any


class Verdict(str, enum.Enum):
    """Outcome of one inspection. The value is written into journals and file names."""

    OK = "OK"
    NG = "NG"
    ERROR = "ERROR"

    def __str__(self) -> str:  # the value, as in file names
        return self.value


@dataclass
class InspectionResult:
    """One inspection result.

    The inspection module fills ``verdict`` to ``overlay``; the run engine fills
    ``inspected_at``, ``frame_id``, ``elapsed_ms`` and ``roi`` before the result
    is journaled.
    """

    verdict: Verdict = Verdict.OK
    score: float = 0.0
    threshold: float = 0.0
    module: str = ""
    details: dict[str, Any] = field(default_factory=dict)
    overlay: str | None = None
    inspected_at: float = field(default_factory=time.time)
    frame_id: Any = None
    elapsed_ms: float = 0.0
    roi: dict[str, int] | None = None
    message: str | None = None

    @classmethod
    def error(cls, module: str, message: str) -> "InspectionResult":
        """A result reporting that ``module`` could not judge, with ``message``."""
        return cls(verdict=Verdict.ERROR, module=module, details={"error": message}, message=message)

    @property
    def ok(self) -> bool:
        return self.verdict == Verdict.OK
