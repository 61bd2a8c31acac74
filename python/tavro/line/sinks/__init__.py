"""Where results go. Each ``[[io.sinks]]`` entry of a line file names a ``type`` from ``SINK_TYPES``.

A sink type is a class in its own module, imported only when a line file uses it, so that a line
without MQTT or OPC UA never imports their client libraries.
"""

from __future__ import annotations

import importlib
from typing import Any, Mapping

from tavro.line.sinks.base import QueuedSink, Sink, SinkOptionError

__all__ = ["SINK_TYPES", "QueuedSink", "Sink", "SinkOptionError", "make_sink", "sink_class"]

# type -> "module:Class"
SINK_TYPES: dict[str, str] = {
    "journal": "tavro.line.sinks.journal:JournalSink",
    "mqtt": "tavro.line.sinks.mqtt:MqttSink",
    "opcua": "tavro.line.sinks.opcua:OpcUaSink",
}


def sink_class(kind: str) -> type[Sink]:
    """The class of sink type ``kind``; ``SinkOptionError`` on the "type" key for an unknown one."""
    target = SINK_TYPES.get(kind) if isinstance(kind, str) else None
    if target is None:
        allowed = ", ".join(sorted(SINK_TYPES))
        raise SinkOptionError("type", f"unknown sink type {kind!r}; allowed: {allowed}")
    modname, _, clsname = target.partition(":")
    return getattr(importlib.import_module(modname), clsname)


def make_sink(options: Mapping[str, Any], *, product: str, line: str) -> Sink:
    """A sink made from one ``[[io.sinks]]`` table (checked by its class)."""
    cls = sink_class(options.get("type"))
    return cls(cls.check_options(options), product=product, line=line)
