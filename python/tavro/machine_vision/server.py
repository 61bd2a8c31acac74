"""A ``VisionSystemType`` instance on an asyncua server, and the state machines behind its methods.

The node ids and browse names of types, methods, states and event fields are those of the official
OPC UA Machine Vision model (imported from the packaged NodeSet); the instance itself lives in the
server's own namespace, node id ``ns=<i>;s=VisionSystem`` with children ``VisionSystem.<path>``.

What a controller sees (the Basic Vision System Server profile):

- ``VisionStateMachine``: Preoperational (after start), Operational, Halted, Error; methods
  ``SelectModeAutomatic`` (Preoperational -> Operational), ``Halt`` (any -> Halted; a job in progress
  ends with a result) and ``Reset`` (Halted, Error or Operational -> Preoperational; out of Error only
  once its cause is gone).
- ``VisionStateMachine.AutomaticModeStateMachine`` (while Operational): Initialized (no recipe),
  Ready, SingleExecution, ContinuousExecution; methods ``StartSingleJob``, ``StartContinuous``,
  ``Stop``, ``Abort``. A single job returns to Ready as soon as its image is taken (an
  ``AcquisitionDoneEventType`` event says so: the part may move on); its result follows with its
  ResultReady event, so the next job can start while the last one is judged.
- ``RecipeManagement``: the recipes are the line's taught products (``GetRecipeListFiltered``);
  ``PrepareRecipe`` switches the line to one (Initialized -> Ready), ``UnprepareRecipe`` undoes it.
- ``ResultManagement``: every job result fires a ``ResultReadyEventType`` event from the instance
  (and the Server object), and the newest results are held for ``GetResultById``,
  ``GetResultComponentsById`` and ``GetResultListFiltered``.
- ``StateReason`` (our namespace): why the system is in Error (or Halted), "" otherwise.

A method that is not allowed in the current state answers ``BadInvalidState``; an unknown or
untaught recipe, or an unknown result, ``BadInvalidArgument``; the state does not change then.

The line is behind ``LineControl``: the vision system asks it to start, stop and prepare; the line
answers each job with its results through ``job_result``, and reports faults with ``set_fault``.
Every single job ends in exactly one result: should the line not answer within the job's timeout
plus ``grace_s``, the vision system ends the job itself with an ERROR result that says so.
"""

from __future__ import annotations

import asyncio
import collections
import dataclasses
import itertools
import logging
import math
import time
from dataclasses import dataclass, field
from datetime import datetime, timezone
from typing import Any, Awaitable, Callable, Protocol

from asyncua import Server, ua
from asyncua.common.instantiate_util import instantiate

from tavro.machine_vision import NAMESPACE_URI, nodeset_path

log = logging.getLogger("tavro.machine_vision")

# Numeric node ids of the official model (in its namespace).
VISION_SYSTEM_TYPE = 1003
RECIPE_MANAGEMENT_TYPE = 1004
RESULT_MANAGEMENT_TYPE = 1007
AUTOMATIC_MODE_TYPE = 1021
RESULT_READY_EVENT_TYPE = 1024
ACQUISITION_DONE_EVENT_TYPE = 1025
ERROR_EVENT_TYPE = 1019
ERROR_RESOLVED_EVENT_TYPE = 1020
SELECT_MODE_AUTOMATIC = 7095  # VisionStateMachineType.SelectModeAutomatic (optional: added by hand)
VISION_STATES = {"Preoperational": 5028, "Halted": 5029, "Error": 5030, "Operational": 5031}
AUTOMATIC_STATES = {"Initialized": 5056, "Ready": 5057, "SingleExecution": 5058, "ContinuousExecution": 5059}
# ResultState of a result: the line's verdict, with the codes of ``Line.VerdictCode``.
RESULT_STATES = {"OK": 1, "NG": 2, "ERROR": 3}
# TriStateBooleanDataType
_FALSE, _TRUE, _DONTCARE = 0, 1, 2

# The model's structures the vision system writes (asyncua makes their classes from the model).
_TYPE_NAMES = ("JobIdDataType", "MeasIdDataType", "PartIdDataType", "ProductIdDataType", "RecipeIdInternalDataType",
               "RecipeIdExternalDataType", "ConfigurationIdDataType", "ResultIdDataType", "ResultDataType",
               "ProcessingTimesDataType")

_BAD_STATE = ua.StatusCode(ua.StatusCodes.BadInvalidState)
_BAD_ARGUMENT = ua.StatusCode(ua.StatusCodes.BadInvalidArgument)


class RecipeError(Exception):
    """A recipe that cannot be prepared (not taught, or its model does not load); the message says why."""


@dataclass
class Job:
    """One job as the controller started it."""

    id: str
    mode: str  # "single" or "continuous"
    recipe: str  # internal recipe id = the product
    timeout_s: float
    external_recipe: str | None = None
    product_id: str | None = None
    meas_id: str | None = None
    part_id: str | None = None
    started: float = field(default_factory=time.time)

    def fields(self) -> dict[str, Any]:
        """The identity the line carries into the result's details and payloads."""
        out: dict[str, Any] = {"job_id": self.id}
        for key in ("part_id", "meas_id", "product_id", "external_recipe"):
            value = getattr(self, key)
            if value:
                out[key] = value
        return out


class LineControl(Protocol):
    """What the vision system asks of the line."""

    async def recipes(self) -> list[str]:
        """The taught products (the recipes)."""

    async def prepare(self, recipe: str) -> None:
        """Switch the line to ``recipe``; ``RecipeError`` when it cannot (the line stays as it was)."""

    async def start_job(self, job: Job) -> None:
        """Start ``job``; its results come back through ``VisionSystem.job_result``."""

    async def stop_job(self, job_id: str, reason: str) -> None:
        """End ``job_id``: grab nothing more for it; a single job not yet answered is answered
        (with its frame's result if the frame was taken, else an ERROR with ``reason``)."""

    async def fault(self) -> str | None:
        """Why the line cannot work now (camera lost, journal failing, engine stopped), or None."""


@dataclass
class HeldResult:
    result_id: str
    job: Job
    recipe: str
    state: int
    created: datetime
    partial: bool
    processing: tuple[datetime, datetime, float | None, float | None] | None


# Subtypes of BinaryIdBaseDataType that add no field: asyncua would send them as the (abstract) base;
# they get classes of their own so that each goes out with its own encoding. (type, encoding)
_ID_SUBTYPES = {"RecipeIdExternalDataType": (3002, 5002), "RecipeIdInternalDataType": (3013, 5268),
                "ConfigurationIdDataType": (3008, 5090)}
_registered: dict[tuple[str, int], type] = {}


def register_id_types(mv: int) -> dict[str, type]:
    """The classes of the model's structures used here, once the model is imported (server or
    client); the id subtypes registered with their own encodings."""
    out = {name: getattr(ua, name) for name in _TYPE_NAMES if name not in _ID_SUBTYPES}
    base = ua.BinaryIdBaseDataType
    for name, (type_id, encoding) in _ID_SUBTYPES.items():
        cls = _registered.get((name, mv))
        if cls is None:
            cls = dataclasses.make_dataclass(name, [], bases=(base,))
            cls.data_type = ua.NodeId(type_id, mv)  # type: ignore[attr-defined]
            quiet = logging.getLogger("asyncua.ua.uatypes")
            was, quiet.disabled = quiet.disabled, True
            try:  # it would note that ua.<name> stays bound to the base class
                ua.register_extension_object(name, ua.NodeId(encoding, mv), cls, ua.NodeId(type_id, mv))
            finally:
                quiet.disabled = was
            _registered[(name, mv)] = cls
        out[name] = cls
    return out


def _text(value: Any) -> str | None:
    """The ``Id`` of an id structure (or a plain string) given by a client; None when empty."""
    if value is None:
        return None
    if isinstance(value, ua.Variant):
        value = value.Value
    if isinstance(value, str):
        text = value
    else:
        text = getattr(value, "Id", None)
    if not isinstance(text, str):
        return None
    text = text.strip()
    return text or None


def _utc(seconds: Any) -> datetime:
    try:
        if seconds is not None and math.isfinite(float(seconds)):
            return datetime.fromtimestamp(float(seconds), timezone.utc)
    except (TypeError, ValueError, OverflowError, OSError):
        pass
    return datetime.now(timezone.utc)


class VisionSystem:
    """The ``VisionSystemType`` instance and its state machines; see the module's description."""

    def __init__(self, server: Server, line: LineControl, *, namespace_index: int, configuration: str = "tavro",
                 job_timeout_s: float = 2.0, grace_s: float = 2.0, held_results: int = 1000,
                 name: str = "VisionSystem") -> None:
        self.server = server
        self.line = line
        self.idx = namespace_index
        self.configuration = configuration
        self.job_timeout_s = float(job_timeout_s)
        self.grace_s = float(grace_s)
        self.name = name
        self.mv = -1
        self.types: dict[str, type] = {}
        self.node: Any = None
        self.state = "Preoperational"
        self.mode: str | None = None  # the automatic mode's state while Operational
        self.reason = ""
        self.recipe: str | None = None  # the prepared recipe (internal id = product)
        self.external_recipe: str | None = None
        self.job: Job | None = None  # the job in execution
        self._jobs: collections.OrderedDict[str, Job] = collections.OrderedDict()  # results still expected
        self._watch: dict[str, asyncio.Task] = {}
        self._held: collections.OrderedDict[str, HeldResult] = collections.OrderedDict()
        self._held_max = max(1, int(held_results))
        self._run = format(int(time.time() * 1000), "x")
        self._job_numbers = itertools.count(1)
        self._result_numbers = itertools.count(1)
        self._handles = itertools.count(1)
        self._lock = asyncio.Lock()  # one state change at a time
        self._nodes: dict[str, Any] = {}
        self._tasks: set[asyncio.Task] = set()
        self._written: dict[str, Any] = {}  # the state values last written

    # -- building the address space -------------------------------------------------------------
    async def setup(self, *, recipe: str | None = None) -> None:
        """Imports the model (once per server), adds the instance and links its methods; ``recipe``
        is the product the line runs with at start (prepared already)."""
        server = self.server
        uris = await server.get_namespace_array()
        if NAMESPACE_URI not in uris:
            await server.import_xml(str(nodeset_path()))
        self.mv = await server.get_namespace_index(NAMESPACE_URI)
        self.types = register_id_types(self.mv)
        await self._complete_id_definitions()
        mv, idx = self.mv, self.idx
        objects = server.nodes.objects
        (root, *_) = await instantiate(objects, server.get_node(ua.NodeId(VISION_SYSTEM_TYPE, mv)),
                                       nodeid=ua.NodeId(self.name, idx), bname=ua.QualifiedName(self.name, idx),
                                       dname=ua.LocalizedText(self.name), instantiate_optional=False)
        self.node = root
        vsm = server.get_node(ua.NodeId(f"{self.name}.VisionStateMachine", idx))
        await instantiate(vsm, server.get_node(ua.NodeId(AUTOMATIC_MODE_TYPE, mv)),
                          nodeid=ua.NodeId(f"{self.name}.VisionStateMachine.AutomaticModeStateMachine", idx),
                          bname=ua.QualifiedName("AutomaticModeStateMachine", mv),
                          dname=ua.LocalizedText("AutomaticModeStateMachine"), instantiate_optional=False)
        await self._copy_method(vsm, SELECT_MODE_AUTOMATIC, "SelectModeAutomatic")
        for type_id, bname in ((RECIPE_MANAGEMENT_TYPE, "RecipeManagement"), (RESULT_MANAGEMENT_TYPE, "ResultManagement")):
            await instantiate(root, server.get_node(ua.NodeId(type_id, mv)),
                              nodeid=ua.NodeId(f"{self.name}.{bname}", idx), bname=ua.QualifiedName(bname, mv),
                              dname=ua.LocalizedText(bname), instantiate_optional=False)
        reason = await root.add_variable(ua.NodeId(f"{self.name}.StateReason", idx), ua.QualifiedName("StateReason", idx),
                                         "", varianttype=ua.VariantType.String)
        self._nodes["reason"] = reason.nodeid
        # the Server object notifies every event of the vision system too
        await server.nodes.server.add_reference(root.nodeid, ua.ObjectIds.HasNotifier)
        await self._link_methods()
        self._result_event = await server.get_event_generator(ua.NodeId(RESULT_READY_EVENT_TYPE, mv), root)
        # asyncua does not tell the variant type of every field of the model's events: name them
        kinds = self._result_event.event.data_types
        kinds.update(ResultState=ua.VariantType.Int32, CreationTime=ua.VariantType.DateTime,
                     IsPartial=ua.VariantType.Boolean, IsSimulated=ua.VariantType.Boolean)
        for name in ("InternalRecipeId", "ExternalRecipeId", "InternalConfigurationId", "ExternalConfigurationId"):
            kinds[name] = ua.VariantType.ExtensionObject
        self._error_event = await server.get_event_generator(ua.NodeId(ERROR_EVENT_TYPE, mv), root)
        self._acquired_event = await server.get_event_generator(ua.NodeId(ACQUISITION_DONE_EVENT_TYPE, mv), root)
        self._resolved_event = await server.get_event_generator(ua.NodeId(ERROR_RESOLVED_EVENT_TYPE, mv), root)
        for path, key in (("VisionStateMachine.CurrentState", "vision"),
                          ("VisionStateMachine.AutomaticModeStateMachine.CurrentState", "automatic")):
            self._nodes[key] = ua.NodeId(f"{self.name}.{path}", idx)
            self._nodes[key + "_id"] = ua.NodeId(f"{self.name}.{path}.Id", idx)
        self.recipe = recipe
        await self._publish_state()

    async def _complete_id_definitions(self) -> None:
        """The model declares the id subtypes of BinaryIdBaseDataType with empty definitions; a
        structure's definition lists every field, inherited ones too, and clients (asyncua's among
        them) build their classes from it: give them the base's fields and their own encoding."""
        mv = self.mv
        base = ua.NodeId(3019, mv)
        definition = await self.server.get_node(base).read_attribute(ua.AttributeIds.DataTypeDefinition)
        for type_id, encoding in _ID_SUBTYPES.values():
            full = dataclasses.replace(definition.Value.Value, DefaultEncodingId=ua.NodeId(encoding, mv), BaseDataType=base)
            await self.server.write_attribute_value(ua.NodeId(type_id, mv), ua.DataValue(ua.Variant(full)),
                                                    ua.AttributeIds.DataTypeDefinition)

    async def _copy_method(self, parent: Any, decl: int, bname: str) -> None:
        """Adds an optional method of the model to ``parent`` with the declaration's arguments."""
        source = self.server.get_node(ua.NodeId(decl, self.mv))
        args: dict[str, list] = {"InputArguments": [], "OutputArguments": []}
        for prop in await source.get_properties():
            name = (await prop.read_browse_name()).Name
            if name in args:
                args[name] = await prop.read_value()
        node_id = ua.NodeId(f"{parent.nodeid.Identifier}.{bname}", self.idx)
        await parent.add_method(node_id, ua.QualifiedName(bname, self.mv), None,
                                args["InputArguments"], args["OutputArguments"])

    async def _link_methods(self) -> None:
        """Links our handlers to the instance's methods and to the model's own method nodes (a client
        may call those with the instance as the object)."""
        handlers: dict[str, Callable[..., Awaitable[Any]]] = {
            "SelectModeAutomatic": self._select_mode_automatic, "Halt": self._halt, "Reset": self._reset,
            "StartSingleJob": self._start_single, "StartContinuous": self._start_continuous,
            "Stop": self._stop, "Abort": self._abort,
            "PrepareRecipe": self._prepare_recipe, "UnprepareRecipe": self._unprepare_recipe,
            "GetRecipeListFiltered": self._get_recipe_list,
            "GetResultById": self._get_result_by_id, "GetResultComponentsById": self._get_result_components,
            "GetResultListFiltered": self._get_result_list,
        }
        aspace = self.server.iserver.aspace
        for node_id in list(aspace.keys()):
            if node_id.NamespaceIndex not in (self.mv, self.idx):
                continue
            data = aspace.get(node_id)
            bname = data.attributes.get(ua.AttributeIds.BrowseName)
            nclass = data.attributes.get(ua.AttributeIds.NodeClass)
            if bname is None or nclass is None or nclass.value.Value.Value != ua.NodeClass.Method:
                continue
            if node_id.NamespaceIndex == self.idx and not str(node_id.Identifier).startswith(self.name + "."):
                continue
            handler = handlers.get(bname.value.Value.Value.Name)
            if handler is not None:
                self.server.link_method(self.server.get_node(node_id), self._guarded(handler))

    def _guarded(self, handler: Callable[..., Awaitable[Any]]) -> Callable[..., Awaitable[Any]]:
        async def call(parent: ua.NodeId, *args: Any) -> Any:
            values = [a.Value if isinstance(a, ua.Variant) else a for a in args]
            try:
                return await handler(*values)
            except Exception:
                log.exception("vision system: %s failed", handler.__name__)
                return ua.StatusCode(ua.StatusCodes.BadInternalError)
        return call

    # -- state ------------------------------------------------------------------------------------
    async def _publish_state(self) -> None:
        """Writes the states (only what changed: a job changes the automatic mode twice)."""
        mv = self.mv
        mode = self.mode if self.state == "Operational" else None
        values = {
            "vision": ua.Variant(ua.LocalizedText(self.state)),
            "vision_id": ua.Variant(ua.NodeId(VISION_STATES[self.state], mv)),
            "automatic": ua.Variant(ua.LocalizedText(mode or ""), ua.VariantType.LocalizedText),
            "automatic_id": ua.Variant(ua.NodeId(AUTOMATIC_STATES[mode], mv) if mode else ua.NodeId(),
                                       ua.VariantType.NodeId),
            "reason": ua.Variant(self.reason, ua.VariantType.String),
        }
        for key, value in values.items():
            if self._written.get(key) != value.Value:
                await self.server.write_attribute_value(self._nodes[key], ua.DataValue(value))
                self._written[key] = value.Value
        report = getattr(self.line, "report", None)
        if report is not None:  # the line shows the state on its status page; nothing waits for that
            self._tasks.add(task := asyncio.create_task(self._report(report, self.snapshot())))
            task.add_done_callback(self._tasks.discard)

    @staticmethod
    async def _report(report: Callable[[dict[str, Any]], Awaitable[None]], state: dict[str, Any]) -> None:
        try:
            await report(state)
        except Exception as exc:
            log.debug("the line did not take the vision system's state: %s", exc)

    def snapshot(self) -> dict[str, Any]:
        """The state for the line's status: state, automatic mode, reason, recipe and current job."""
        job = self.job
        return {"state": self.state, "mode": self.mode if self.state == "Operational" else None,
                "reason": self.reason, "recipe": self.recipe, "job": job.fields() if job else None}

    async def _end_current(self, reason: str) -> None:
        """Ends the job in execution (it still gets its result)."""
        job, self.job = self.job, None
        if job is not None:
            await self.line.stop_job(job.id, reason)

    async def set_fault(self, reason: str | None) -> None:
        """The line reports a fault (Error with ``reason``); None when the cause is gone (``Reset``
        then returns to Preoperational)."""
        if not reason:
            return
        async with self._lock:
            if self.state in ("Error", "Halted"):
                return
            await self._end_current(f"vision system error: {reason}")
            self.state, self.mode, self.reason = "Error", None, reason
            await self._publish_state()
        await self._error_event.trigger(message=reason)

    # -- VisionStateMachine ---------------------------------------------------------------------
    async def _select_mode_automatic(self) -> Any:
        async with self._lock:
            if self.state == "Operational":
                return [ua.Variant(0, ua.VariantType.Int32)]
            if self.state != "Preoperational":
                return _BAD_STATE
            self.state = "Operational"
            self.mode = "Ready" if self.recipe else "Initialized"
            await self._publish_state()
        return [ua.Variant(0, ua.VariantType.Int32)]

    async def _halt(self, cause: Any = None, description: Any = None) -> Any:
        async with self._lock:
            if self.state != "Halted":
                why = str(description or "") or "by the controller"
                await self._end_current(f"halted: {why}")
                self.state, self.mode, self.reason = "Halted", None, f"halted: {why}"
                await self._publish_state()
        return [ua.Variant(0, ua.VariantType.Int32)]

    async def _reset(self, cause: Any = None, description: Any = None) -> Any:
        resolved = False
        async with self._lock:
            if self.state == "Error":
                still = await self.line.fault()
                if still:
                    self.reason = still
                    await self._publish_state()
                    return _BAD_STATE
                resolved = True
            await self._end_current("reset")
            self.state, self.mode, self.reason = "Preoperational", None, ""
            await self._publish_state()
        if resolved:
            await self._resolved_event.trigger(message="the cause of the error is gone")
        return [ua.Variant(0, ua.VariantType.Int32)]

    # -- AutomaticModeStateMachine --------------------------------------------------------------
    async def _start_single(self, meas=None, part=None, recipe=None, product=None, parameters=None) -> Any:
        return await self._start("single", meas, part, recipe, product)

    async def _start_continuous(self, meas=None, part=None, recipe=None, product=None, parameters=None) -> Any:
        return await self._start("continuous", meas, part, recipe, product)

    async def _start(self, mode: str, meas: Any, part: Any, recipe: Any, product: Any) -> Any:
        async with self._lock:
            if self.state != "Operational" or self.mode not in ("Ready", "Initialized"):
                return _BAD_STATE
            wanted = _text(recipe) or _text(product)
            if wanted is not None and wanted != self.recipe:
                status = await self._prepare(wanted, _text(recipe))
                if status is not None:
                    return status
            if self.mode != "Ready" or self.recipe is None:
                return _BAD_STATE
            job = Job(id=f"{self._run}-{next(self._job_numbers)}", mode=mode, recipe=self.recipe,
                      timeout_s=self.job_timeout_s, external_recipe=_text(recipe) or self.external_recipe,
                      product_id=_text(product), meas_id=_text(meas), part_id=_text(part))
            self.job = job
            self._jobs[job.id] = job
            while len(self._jobs) > 1000:
                self._jobs.popitem(last=False)
            self.mode = "SingleExecution" if mode == "single" else "ContinuousExecution"
            await self._publish_state()
            if mode == "single":
                self._watch[job.id] = asyncio.create_task(self._watchdog(job))
            await self.line.start_job(job)
            if mode == "single" and hasattr(self.line, "acquired"):
                self._tasks.add(task := asyncio.create_task(self._await_acquisition(job)))
                task.add_done_callback(self._tasks.discard)
        return [ua.Variant(self.types["JobIdDataType"](Id=job.id)), ua.Variant(0, ua.VariantType.Int32)]

    async def _stop(self, cause: Any = None, description: Any = None) -> Any:
        return await self._end_job(str(description or "stopped by the controller"))

    async def _abort(self, cause: Any = None, description: Any = None) -> Any:
        return await self._end_job(str(description or "aborted by the controller"))

    async def _end_job(self, reason: str) -> Any:
        async with self._lock:
            if self.state != "Operational" or self.mode not in ("SingleExecution", "ContinuousExecution"):
                return _BAD_STATE
            await self._end_current(reason)
            self.mode = "Ready"
            await self._publish_state()
        return [ua.Variant(0, ua.VariantType.Int32)]

    async def _await_acquisition(self, job: Job) -> None:
        """Once the job's frame is taken the part may move on: AcquisitionDone, and back to Ready so
        that the next job can start while this one is judged (its result follows)."""
        try:
            taken = await self.line.acquired(job.id, job.timeout_s + self.grace_s)
        except Exception as exc:
            log.debug("job %s: no word of its acquisition: %s", job.id, exc)
            return
        async with self._lock:
            if self.job is job and self.state == "Operational" and self.mode == "SingleExecution":
                self.job = None
                self.mode = "Ready"
                await self._publish_state()
        if taken:
            self._acquired_event.event.JobId = self.types["JobIdDataType"](Id=job.id)
            await self._acquired_event.trigger(message=f"image of job {job.id} taken")

    async def _watchdog(self, job: Job) -> None:
        try:
            await asyncio.sleep(job.timeout_s + self.grace_s)
        except asyncio.CancelledError:
            return
        self._watch.pop(job.id, None)
        if job.id in self._jobs:
            why = f"no result from the line within {job.timeout_s + self.grace_s:.1f} s"
            log.warning("job %s: %s", job.id, why)
            try:
                await self.line.stop_job(job.id, why)
            except Exception as exc:
                log.warning("job %s: the line did not take the stop: %s", job.id, exc)
            await self.job_result(job.id, {"verdict": "ERROR", "reason": why})

    # -- recipes --------------------------------------------------------------------------------
    async def _prepare(self, recipe: str, external: str | None) -> ua.StatusCode | None:
        """Prepares ``recipe`` (with the lock held); a status when it cannot."""
        if recipe not in await self.line.recipes():
            log.warning("recipe %r is not a taught product", recipe)
            return _BAD_ARGUMENT
        try:
            await self.line.prepare(recipe)
        except RecipeError as exc:
            log.warning("recipe %r not prepared: %s", recipe, exc)
            return _BAD_ARGUMENT
        self.recipe, self.external_recipe = recipe, external
        if self.state == "Operational" and self.mode == "Initialized":
            self.mode = "Ready"
        await self._publish_state()
        return None

    async def _prepare_recipe(self, external: Any = None, internal: Any = None) -> Any:
        wanted = _text(internal) or _text(external)
        if wanted is None:
            return _BAD_ARGUMENT
        async with self._lock:
            if self.state == "Operational" and self.mode not in ("Initialized", "Ready"):
                return _BAD_STATE
            if self.state in ("Error", "Halted"):
                return _BAD_STATE
            status = await self._prepare(wanted, _text(external))
            if status is not None:
                return status
        return [ua.Variant(self.types["RecipeIdInternalDataType"](Id=wanted)), ua.Variant(True),
                ua.Variant(0, ua.VariantType.Int32)]

    async def _unprepare_recipe(self, external: Any = None, internal: Any = None) -> Any:
        wanted = _text(internal) or _text(external)
        async with self._lock:
            if self.state == "Operational" and self.mode not in ("Initialized", "Ready"):
                return _BAD_STATE
            if wanted is None or wanted != self.recipe:
                return _BAD_ARGUMENT
            self.recipe = self.external_recipe = None
            if self.state == "Operational":
                self.mode = "Initialized"
            await self._publish_state()
        return [ua.Variant(self.types["RecipeIdInternalDataType"](Id=wanted)), ua.Variant(0, ua.VariantType.Int32)]

    async def _get_recipe_list(self, external: Any = None, product: Any = None, prepared: Any = None,
                               max_results: Any = None, start: Any = None, timeout: Any = None) -> Any:
        names = sorted(await self.line.recipes())
        wanted = _text(external) or _text(product)
        if wanted is not None:
            names = [n for n in names if n == wanted]
        if prepared in (_TRUE, _FALSE):
            names = [n for n in names if (n == self.recipe) == (prepared == _TRUE)]
        return self._page(names, max_results, start,
                          lambda n: self.types["RecipeIdInternalDataType"](Id=n), "RecipeIdInternalDataType")

    def _page(self, items: list, max_results: Any, start: Any, make: Callable[[Any], Any], type_name: str) -> list:
        first = int(start or 0)
        count = int(max_results or 0) or len(items)
        page = items[first:first + count]
        complete = first + len(page) >= len(items)
        values = [make(x) for x in page]
        return [ua.Variant(complete), ua.Variant(len(items), ua.VariantType.UInt32),
                ua.Variant(0 if complete else next(self._handles), ua.VariantType.UInt32),
                ua.Variant(values, ua.VariantType.ExtensionObject, is_array=True) if values
                else ua.Variant([], ua.VariantType.ExtensionObject, is_array=True),
                ua.Variant(0, ua.VariantType.Int32)]

    # -- results --------------------------------------------------------------------------------
    async def job_result(self, job_id: str, result: dict[str, Any]) -> str | None:
        """A result of job ``job_id`` from the line: ``verdict`` ("OK", "NG", "ERROR"), and where known
        ``recipe`` (the product that judged it), ``reason``, ``score``, ``created``, ``started``,
        ``ended`` (seconds since the epoch), ``acquisition_ms``, ``processing_ms``, ``partial``.
        Fires ResultReady and holds the result; returns its ResultId (None for a job not known,
        or a single job already answered)."""
        async with self._lock:
            job = self._jobs.get(job_id)
            if job is None:
                log.info("result for job %s that is no longer open: dropped", job_id)
                return None
            if job.mode == "single":
                del self._jobs[job_id]
                watch = self._watch.pop(job_id, None)
                if watch is not None and watch is not asyncio.current_task():
                    watch.cancel()
                if self.job is job:
                    self.job = None
                    if self.state == "Operational" and self.mode == "SingleExecution":
                        self.mode = "Ready"
                        await self._publish_state()
        verdict = str(result.get("verdict") or "ERROR")
        state = RESULT_STATES.get(verdict, RESULT_STATES["ERROR"])
        created = _utc(result.get("created"))
        processing = None
        if result.get("started") is not None or result.get("ended") is not None:
            processing = (_utc(result.get("started", job.started)), _utc(result.get("ended", result.get("created"))),
                          result.get("acquisition_ms"), result.get("processing_ms"))
        held = HeldResult(result_id=f"{self._run}-r{next(self._result_numbers)}", job=job,
                          recipe=str(result.get("recipe") or job.recipe), state=state, created=created,
                          partial=bool(result.get("partial", False)), processing=processing)
        self._held[held.result_id] = held
        while len(self._held) > self._held_max:
            self._held.popitem(last=False)
        await self._fire(held, self._message(verdict, result))
        return held.result_id

    @staticmethod
    def _message(verdict: str, result: dict[str, Any]) -> str:
        text = verdict
        reason = result.get("reason")
        if reason:
            text += f": {reason}"
        score = result.get("score")
        if verdict != "ERROR" and isinstance(score, (int, float)) and math.isfinite(score):
            text += f" (score {score:.4g})"
        return text

    def _fields(self, held: HeldResult) -> dict[str, Any]:
        t, job = self.types, held.job
        out: dict[str, Any] = {
            "ResultId": t["ResultIdDataType"](Id=held.result_id),
            "IsPartial": held.partial,
            "ResultState": held.state,
            "InternalRecipeId": t["RecipeIdInternalDataType"](Id=held.recipe),
            "InternalConfigurationId": t["ConfigurationIdDataType"](Id=self.configuration),
            "JobId": t["JobIdDataType"](Id=job.id),
            "CreationTime": held.created,
            "MeasId": t["MeasIdDataType"](Id=job.meas_id) if job.meas_id else None,
            "PartId": t["PartIdDataType"](Id=job.part_id) if job.part_id else None,
            "ProductId": t["ProductIdDataType"](Id=job.product_id) if job.product_id else None,
            "ExternalRecipeId": t["RecipeIdExternalDataType"](Id=job.external_recipe) if job.external_recipe else None,
            "ProcessingTimes": None,
        }
        if held.processing is not None:
            start, end, acquisition, processing = held.processing
            times = t["ProcessingTimesDataType"](StartTime=start, EndTime=end)
            if acquisition is not None:
                times.AcquisitionDuration = float(acquisition)
            if processing is not None:
                times.ProcessingDuration = float(processing)
            out["ProcessingTimes"] = times
        return out

    async def _fire(self, held: HeldResult, message: str) -> None:
        gen = self._result_event
        event = gen.event
        for name, value in self._fields(held).items():
            setattr(event, name, value)
        await gen.trigger(time_attr=held.created, message=message)
        # The Server object is the root notifier: its subscribers get the same event.
        server_id = ua.NodeId(ua.ObjectIds.Server)
        own = event.emitting_node
        event.emitting_node = server_id
        try:
            await gen.isession.subscription_service.trigger_event(event)
        finally:
            event.emitting_node = own

    def _result_value(self, held: HeldResult) -> Any:
        fields = self._fields(held)
        value = self.types["ResultDataType"](
            ResultId=fields["ResultId"], IsPartial=fields["IsPartial"], ResultState=fields["ResultState"],
            InternalRecipeId=fields["InternalRecipeId"], InternalConfigurationId=fields["InternalConfigurationId"],
            JobId=fields["JobId"], CreationTime=fields["CreationTime"])
        for name in ("MeasId", "PartId", "ProductId", "ExternalRecipeId", "ProcessingTimes"):
            if fields[name] is not None:
                setattr(value, name, fields[name])
        return value

    async def _get_result_by_id(self, result_id: Any = None, timeout: Any = None) -> Any:
        held = self._held.get(_text(result_id) or "")
        if held is None:
            return _BAD_ARGUMENT
        return [ua.Variant(next(self._handles), ua.VariantType.UInt32), ua.Variant(self._result_value(held)),
                ua.Variant(0, ua.VariantType.Int32)]

    async def _get_result_components(self, result_id: Any = None, timeout: Any = None) -> Any:
        held = self._held.get(_text(result_id) or "")
        if held is None:
            return _BAD_ARGUMENT
        f = self._fields(held)
        t = self.types

        def ext(value: Any, kind: str) -> ua.Variant:
            return ua.Variant(value if value is not None else t[kind](Id=""))

        times = f["ProcessingTimes"]
        if times is None:
            times = t["ProcessingTimesDataType"](StartTime=held.created, EndTime=held.created)
        return [ua.Variant(False), ua.Variant(next(self._handles), ua.VariantType.UInt32), ua.Variant(held.partial),
                ua.Variant(False), ua.Variant(held.state, ua.VariantType.Int32),
                ext(f["MeasId"], "MeasIdDataType"), ext(f["PartId"], "PartIdDataType"),
                ext(f["ExternalRecipeId"], "RecipeIdExternalDataType"), ua.Variant(f["InternalRecipeId"]),
                ext(f["ProductId"], "ProductIdDataType"), ext(None, "ConfigurationIdDataType"),
                ua.Variant(f["InternalConfigurationId"]), ua.Variant(f["JobId"]),
                ua.Variant(held.created, ua.VariantType.DateTime), ua.Variant(times),
                ua.Variant([], ua.VariantType.Variant, is_array=True), ua.Variant(0, ua.VariantType.Int32)]

    async def _get_result_list(self, state: Any = None, meas: Any = None, part: Any = None, external: Any = None,
                               internal: Any = None, ext_config: Any = None, int_config: Any = None,
                               product: Any = None, job: Any = None, max_results: Any = None, start: Any = None,
                               timeout: Any = None) -> Any:
        checks = [
            (_text(meas), lambda h: h.job.meas_id), (_text(part), lambda h: h.job.part_id),
            (_text(external), lambda h: h.job.external_recipe), (_text(internal), lambda h: h.recipe),
            (_text(product), lambda h: h.job.product_id), (_text(job), lambda h: h.job.id),
            (_text(int_config), lambda h: self.configuration),
        ]
        wanted_state = state if isinstance(state, int) and state > 0 else None
        found = [h for h in self._held.values()
                 if (wanted_state is None or h.state == wanted_state)
                 and all(value is None or get(h) == value for value, get in checks)]
        return self._page(found, max_results, start, self._result_value, "ResultDataType")
