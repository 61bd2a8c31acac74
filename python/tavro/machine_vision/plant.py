"""The vision system inside the ``opcua`` sink: its line-file keys, what the sink hands its server
process, and the server process's side.

Keys of an ``[[io.sinks]] type = "opcua"`` table:

================= ======== ===========================================================================
key               default  meaning
================= ======== ===========================================================================
``machine_vision`` false   also serve the OPC UA Machine Vision vision system a controller drives
                           (needs ``[line] control = "plc"``)
``username``      none     the user a controller logs in as to call methods
``password_env``  none     the NAME of the environment variable holding that user's password
================= ======== ===========================================================================

Method calls drive the line, so they are open to every session only while the server listens on this
computer alone and no password is set; otherwise only to the logged-in user. An endpoint other than a
loopback address therefore needs ``username`` and ``password_env``. Reading, browsing and
subscribing stay open to all; nobody writes variables.
"""

from __future__ import annotations

import math
import os
from typing import Any, Mapping
from urllib.parse import urlsplit

from tavro.machine_vision.access import is_loopback
from tavro.options import OptionError

KEYS = ("machine_vision", "username", "password_env")


def check_options(options: Mapping[str, Any], endpoint: str) -> dict[str, Any]:
    """The vision system's keys, checked (``OptionError`` naming the key)."""
    enabled = options.get("machine_vision", False)
    if not isinstance(enabled, bool):
        raise OptionError("machine_vision", f"must be true or false (got {enabled!r})")
    out: dict[str, Any] = {"machine_vision": enabled}
    for key in ("username", "password_env"):
        value = options.get(key)
        if value is not None and (not isinstance(value, str) or not value.strip()):
            raise OptionError(key, f"must be a non-empty text (got {value!r})")
        out[key] = value
    if (out["username"] is None) != (out["password_env"] is None):
        missing = "password_env" if out["password_env"] is None else "username"
        raise OptionError(missing, "username and password_env go together: set both, or neither")
    if enabled and out["username"] is None and not is_loopback(urlsplit(endpoint).hostname):
        raise OptionError("machine_vision", f"the endpoint {endpoint} is reachable from other computers and the "
                            "vision system's methods drive the line: set username and password_env (the name of "
                            "the environment variable holding the password), or listen on 127.0.0.1")
    return out


class ControlError(RuntimeError):
    """The vision system cannot be served as the line file asks; the message says what to do."""


def password(options: Mapping[str, Any]) -> str | None:
    """The controller's password from the variable ``password_env`` names; ``ControlError`` when that
    variable is not set (checked when the line starts, so that it never runs undrivable)."""
    if not options.get("password_env"):
        return None
    name = str(options["password_env"])
    value = os.environ.get(name)
    if not value:
        raise ControlError(f"opcua sink {options.get('name', 'opcua')}: the environment variable {name} "
                           "(password_env) is not set; set it to the controller's password before starting the line")
    return value


def server_config(options: Mapping[str, Any], endpoint: str, jobs: Any, link_address: str | None) -> dict[str, Any]:
    """What the server process needs to serve the vision system (added to its configuration)."""
    return {
        "machine_vision": bool(options.get("machine_vision")) and jobs is not None,
        "loopback": is_loopback(urlsplit(endpoint).hostname),
        "username": options.get("username"),
        "password": password(options),
        "link": link_address,
        "recipe": getattr(jobs, "recipe", None),
        "job_timeout_s": float(getattr(jobs, "timeout_s", 2.0)),
    }


def job_of(record: Mapping[str, Any]) -> dict[str, Any] | None:
    """A result's job, with what its ResultReady event needs; None for a result outside jobs."""
    details = record.get("details")
    job = details.get("job") if isinstance(details, dict) else None
    if not isinstance(job, dict) or not job.get("job_id"):
        return None
    out = {k: v for k, v in job.items() if isinstance(v, (str, int, float)) and not isinstance(v, bool)}
    reason = details.get("error") or details.get("reason")
    if isinstance(reason, str):
        out["reason"] = reason
    elapsed = record.get("elapsed_ms")
    if isinstance(elapsed, (int, float)) and math.isfinite(elapsed):
        out["processing_ms"] = float(elapsed)
    return out


# -- in the server process ------------------------------------------------------------------------
class Plant:
    """The server process's side: the vision system on the line's server, fed the line's results."""

    def __init__(self, config: Mapping[str, Any]) -> None:
        self.config = dict(config)
        self.vision: Any = None

    @property
    def enabled(self) -> bool:
        return bool(self.config.get("machine_vision"))

    async def add_to(self, server: Any, namespace_index: int, line: str) -> None:
        """Before ``server.start``: the vision system and its access rules, when asked for."""
        from tavro.machine_vision.access import protect
        from tavro.machine_vision.link import ChildLine
        from tavro.machine_vision.server import VisionSystem

        c = self.config
        if not self.enabled:
            return
        protect(server, loopback=bool(c.get("loopback")), username=c.get("username"), password=c.get("password"))
        self.vision = VisionSystem(server, ChildLine(str(c["link"])), namespace_index=namespace_index,
                                   configuration=f"tavro:{line}", job_timeout_s=float(c.get("job_timeout_s") or 2.0))
        await self.vision.setup(recipe=c.get("recipe"))

    async def result(self, job: Mapping[str, Any] | None, verdict: str, score: float, ts: float | None) -> None:
        if self.vision is None or not job:
            return
        started, grabbed = job.get("started"), job.get("grabbed")
        acquisition = None
        if isinstance(started, (int, float)) and isinstance(grabbed, (int, float)):
            acquisition = max(0.0, (grabbed - started) * 1000.0)
        await self.vision.job_result(str(job["job_id"]), {
            "verdict": verdict, "score": score, "reason": job.get("reason"), "recipe": job.get("recipe"),
            "created": ts, "started": started, "ended": ts, "acquisition_ms": acquisition,
            "processing_ms": job.get("processing_ms")})

    async def fault(self, reason: str | None) -> None:
        if self.vision is not None and reason:
            await self.vision.set_fault(reason)
