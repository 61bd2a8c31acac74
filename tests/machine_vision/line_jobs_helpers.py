"""A judge for lines whose product need not be taught: everything is OK."""

from __future__ import annotations

from tavro.schemas.common import InspectionResult, Verdict


class Judge:
    name = "fake"

    def inspect(self, image, state):
        return InspectionResult(verdict=Verdict.OK, score=0.0, threshold=1.0, module="fake")
