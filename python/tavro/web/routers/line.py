"""The line running in this process: its counters and health, and its results as they are journaled."""

from __future__ import annotations

from typing import Any

from fastapi import APIRouter, Depends, Request
from fastapi.responses import StreamingResponse

from tavro.deps import AppContext
from tavro.web.context import app_context
from tavro.web.live import line_stats, result_stream

router = APIRouter(prefix="/line", tags=["line"])


@router.get("")
def line(ctx: AppContext = Depends(app_context)) -> dict[str, Any]:
    """The engine's counters since start and for the last hour, frames/s, latency, queue, camera,
    heartbeat and the health of each sink; ``{"running": false}`` without an engine."""
    return line_stats(ctx)


@router.get("/events", response_class=StreamingResponse)
async def line_events(request: Request, ctx: AppContext = Depends(app_context)) -> StreamingResponse:
    """Server-sent events: ``result`` for each journaled result (the journal record with product,
    line, seq and latency_ms), ``engine`` when an engine comes or goes, ``gap`` when this listener
    fell behind and lost results."""
    return StreamingResponse(
        result_stream(ctx, request.is_disconnected, request.app.state.stopping),
        media_type="text/event-stream",
        headers={"Cache-Control": "no-cache", "X-Accel-Buffering": "no"},
    )
