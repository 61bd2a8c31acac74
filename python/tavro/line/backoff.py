"""Doubling waits between attempts at something that failed: a camera to reopen, a broker to reach,
a child process to restart."""

from __future__ import annotations


class Backoff:
    """The next wait is ``first`` seconds, then twice the last one, never more than ``longest``;
    ``reset`` after a success starts again from ``first``."""

    def __init__(self, first: float, longest: float) -> None:
        self.first = float(first)
        self.longest = float(longest)
        self.current = self.first

    def next(self) -> float:
        """The wait to make now; the one after it is doubled."""
        wait = self.current
        self.current = min(self.current * 2, self.longest)
        return wait

    def reset(self) -> None:
        self.current = self.first
