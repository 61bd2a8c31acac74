"""Base class of inspection modules and the record of a taught model."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any


@dataclass
class ModelState:
    """A taught model of one product for one inspection module."""

    module: str
    product_id: str
    threshold: float
    params: dict[str, Any] = field(default_factory=dict)
    arrays: dict[str, Any] = field(default_factory=dict)


class BaseInspector:
    """Base of every inspection module.

    A module sets ``name`` and provides ``teach``, ``inspect`` and optionally
    ``calibrate_threshold``; it is registered with ``tavro.inspection.registry``.
    """

    name: str = ""

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {self.name!r}>"
