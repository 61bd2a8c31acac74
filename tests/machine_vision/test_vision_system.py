"""The vision system's OPC UA model and state machines, driven by asyncua's client against a fake line."""

from __future__ import annotations

import asyncio
import csv
import time
from pathlib import Path

import pytest
from asyncua import Client, Server, ua
from mv_client import Controller, free_port

from tavro.machine_vision import nodeset_path
from tavro.machine_vision.access import is_loopback, protect
from tavro.machine_vision.server import RecipeError, VisionSystem

pytestmark = pytest.mark.filterwarnings("error")


class FakeLine:
    """Answers each job after ``delay`` seconds (never, when ``answer`` is False)."""

    def __init__(self) -> None:
        self.vs: VisionSystem | None = None
        self.products = ["board-a", "board-b", "broken"]
        self.product = "board-a"
        self.answer = True
        self.delay = 0.0
        self.problem: str | None = None
        self.pending: dict[str, object] = {}
        self.stops: list[tuple[str, str]] = []

    async def recipes(self):
        return list(self.products)

    async def prepare(self, recipe):
        if recipe == "broken":
            raise RecipeError("its model does not load")
        self.product = recipe

    async def start_job(self, job):
        self.pending[job.id] = job
        if self.answer:
            asyncio.get_running_loop().call_later(self.delay, self._answer, job.id, "OK", None)

    def _answer(self, job_id, verdict, reason):
        if self.pending.pop(job_id, None) is not None:
            now = time.time()
            asyncio.ensure_future(self.vs.job_result(job_id, {
                "verdict": verdict, "reason": reason, "score": 0.25, "recipe": self.product, "created": now,
                "started": now - 0.004, "ended": now, "acquisition_ms": 1.5, "processing_ms": 2.5}))

    async def stop_job(self, job_id, reason):
        self.stops.append((job_id, reason))
        job = self.pending.get(job_id)
        if job is not None and job.mode == "single":  # a continuous job without frames ends without one
            asyncio.get_running_loop().call_soon(self._answer, job_id, "ERROR", reason)

    async def fault(self):
        return self.problem


def run(scenario, **kwargs):
    """Runs ``scenario(controller, line, vision_system)`` against a server on a free loopback port."""

    async def main():
        port = free_port()
        server = Server()
        await server.init()
        server.set_endpoint(f"opc.tcp://127.0.0.1:{port}/tavro")
        protect(server, loopback=True, username=kwargs.pop("username", None), password=kwargs.pop("password", None))
        idx = await server.register_namespace("urn:plant:line-1")
        line = FakeLine()
        vs = VisionSystem(server, line, namespace_index=idx, **kwargs)
        line.vs = vs
        await vs.setup(recipe="board-a")
        async with server:
            await scenario(port, line, vs)

    asyncio.run(main())


def connected(port, **login):
    client = Client(f"opc.tcp://127.0.0.1:{port}/tavro")
    if login:
        client.set_user(login["user"])
        client.set_password(login["password"])
    return client


def test_the_model_has_the_official_node_ids_and_browse_names():
    assert "OPC Foundation MIT License" in nodeset_path().read_text()[:2000]  # shipped with its licence
    official = {}
    with open(Path(nodeset_path()).with_name("Opc.Ua.MachineVision.NodeIds.csv")) as f:
        for name, ident, _kind in csv.reader(f):
            official[name] = int(ident)

    async def scenario(port, line, vs):
        async with connected(port) as client:
            plc = await Controller(client).connect()
            mv = plc.mv
            # the type's methods and states carry their official ids
            for name in ("VisionAutomaticModeStateMachineType_StartSingleJob", "VisionStateMachineType_Halt",
                         "RecipeManagementType_PrepareRecipe", "ResultManagementType_GetResultById",
                         "VisionStateMachineType_Operational", "ResultReadyEventType_PartId"):
                node = client.get_node(ua.NodeId(official[name], mv))
                assert (await node.read_browse_name()).Name == name.rsplit("_", 1)[1]
            # the instance's parts are found by their browse names in the model's namespace
            for where, names in ((plc.state_machine, ["Halt", "Reset", "SelectModeAutomatic"]),
                                 (plc.automatic, ["StartSingleJob", "StartContinuous", "Stop", "Abort"]),
                                 (plc.recipes, ["PrepareRecipe", "UnprepareRecipe", "GetRecipeListFiltered"]),
                                 (plc.results, ["GetResultById", "GetResultComponentsById", "GetResultListFiltered"])):
                for name in names:
                    assert (await where.get_child(f"{mv}:{name}")).nodeid.NamespaceIndex != 0
            state_id = await (await plc.state_machine.get_child(["0:CurrentState", "0:Id"])).read_value()
            assert state_id == ua.NodeId(official["VisionStateMachineType_Preoperational"], mv)

    run(scenario)


def test_jobs_give_one_result_each_in_order_with_the_part_identity():
    async def scenario(port, line, vs):
        async with connected(port) as client:
            plc = await Controller(client).connect()
            events = await plc.subscribe()
            assert await plc.state() == ("Preoperational", "")
            await plc.select_automatic()
            assert await plc.state() == ("Operational", "Ready")  # the line's product is prepared at start
            out = await plc.prepare("board-b")
            assert out[0].Id == "board-b" and out[1] is True
            jobs = []
            for i in range(50):
                jobs.append(await plc.start_single(part=f"P{i:04d}", meas=f"M{i}"))
                await events.wait_for(i + 1)  # one at a time, as a PLC does
                assert (await plc.state())[1] == "Ready"
            got = events.items
            assert [e.PartId.Id for e in got] == [f"P{i:04d}" for i in range(50)]
            assert [e.JobId.Id for e in got] == jobs and len(set(jobs)) == 50
            last = got[-1]
            assert last.ResultState == 1 and last.IsPartial is False
            assert last.InternalRecipeId.Id == "board-b" and last.MeasId.Id == "M49"
            assert last.InternalConfigurationId.Id and last.CreationTime is not None
            assert last.ProcessingTimes.AcquisitionDuration == 1.5 and last.ProcessingTimes.ProcessingDuration == 2.5
            assert last.ProductId is None  # the job named no product
            # the held result is the event's
            handle, result, error = await plc.call(plc.results, "GetResultById", last.ResultId,
                                                   ua.Variant(1000, ua.VariantType.Int32))
            assert (result.PartId.Id, result.JobId.Id, result.ResultState, error) == ("P0049", jobs[-1], 1, 0)
            listed = await plc.call(plc.results, "GetResultListFiltered", ua.Variant(0, ua.VariantType.Int32),
                                    plc.t("MeasIdDataType"), plc.t("PartIdDataType", "P0007"),
                                    plc.t("RecipeIdExternalDataType"), plc.t("RecipeIdInternalDataType"),
                                    plc.t("ConfigurationIdDataType"), plc.t("ConfigurationIdDataType"),
                                    plc.t("ProductIdDataType"), plc.t("JobIdDataType"),
                                    ua.Variant(0, ua.VariantType.UInt32), ua.Variant(0, ua.VariantType.UInt32),
                                    ua.Variant(1000, ua.VariantType.Int32))
            assert [r.JobId.Id for r in listed[3]] == [jobs[7]]
            # a job naming another taught product changes over first
            await plc.start_single(part="X", product="board-a")
            await events.wait_for(51)
            assert got[-1].InternalRecipeId.Id == "board-a" and got[-1].ProductId.Id == "board-a"

    run(scenario)


def test_refusals_leave_the_state_as_it_was():
    async def scenario(port, line, vs):
        async with connected(port) as client:
            plc = await Controller(client).connect()
            with pytest.raises(ua.uaerrors.BadInvalidState):
                await plc.start_single(part="too early")  # Preoperational
            await plc.select_automatic()
            for recipe in ("not-taught", "broken"):
                with pytest.raises(ua.uaerrors.BadInvalidArgument):
                    await plc.prepare(recipe)
                assert line.product == "board-a" and vs.recipe == "board-a"
            with pytest.raises(ua.uaerrors.BadInvalidArgument):
                await plc.start_single(part="P", recipe="not-taught")
            assert await plc.state() == ("Operational", "Ready")
            with pytest.raises(ua.uaerrors.BadInvalidArgument):
                await plc.call(plc.results, "GetResultById", plc.t("ResultIdDataType", "nope"),
                               ua.Variant(0, ua.VariantType.Int32))
            listed = await plc.call(plc.recipes, "GetRecipeListFiltered", plc.t("RecipeIdExternalDataType"),
                                    plc.t("ProductIdDataType"), ua.Variant(1, ua.VariantType.Int32),
                                    ua.Variant(0, ua.VariantType.UInt32), ua.Variant(0, ua.VariantType.UInt32),
                                    ua.Variant(1000, ua.VariantType.Int32))
            assert [r.Id for r in listed[3]] == ["board-a"]  # prepared only
            # UnprepareRecipe: Initialized, where jobs are refused
            await plc.call(plc.recipes, "UnprepareRecipe", plc.t("RecipeIdExternalDataType"),
                           plc.t("RecipeIdInternalDataType", "board-a"))
            assert await plc.state() == ("Operational", "Initialized")
            with pytest.raises(ua.uaerrors.BadInvalidState):
                await plc.start_single(part="P")
            # a job while one runs
            await plc.prepare("board-a")
            line.answer = False
            await plc.start_single(part="first")
            with pytest.raises(ua.uaerrors.BadInvalidState):
                await plc.start_single(part="second")

    run(scenario)


def test_halt_stop_and_a_silent_line_each_end_the_job_with_a_result():
    async def scenario(port, line, vs):
        async with connected(port) as client:
            plc = await Controller(client).connect()
            events = await plc.subscribe()
            await plc.select_automatic()
            line.answer = False
            await plc.start_single(part="halted")
            await plc.end(plc.state_machine, "Halt", "door open")
            assert await plc.state() == ("Halted", "")
            (ev,) = await events.wait_for(1)
            assert ev.PartId.Id == "halted" and ev.ResultState == 3 and ev.Message.Text == "ERROR: halted: door open"
            with pytest.raises(ua.uaerrors.BadInvalidState):
                await plc.start_single(part="P")
            await plc.end(plc.state_machine, "Reset")
            assert await plc.state() == ("Preoperational", "")
            await plc.select_automatic()
            await plc.start_continuous(part="run")
            assert (await plc.state())[1] == "ContinuousExecution"
            await plc.end(plc.automatic, "Stop")
            assert (await plc.state())[1] == "Ready"
            # the line never answers: the job still ends, with an ERROR that says why
            line.stops.clear()
            await plc.start_single(part="silent")
            line.pending.clear()
            started = time.monotonic()
            got = await events.wait_for(2)
            assert got[1].PartId.Id == "silent" and got[1].ResultState == 3
            assert "no result from the line" in got[1].Message.Text
            assert time.monotonic() - started < 2.0
            assert (await plc.state())[1] == "Ready"
            assert len(got) == 2  # the continuous job had no frame: no result

    run(scenario, job_timeout_s=0.2, grace_s=0.2)


def test_a_fault_is_an_error_with_its_reason_until_reset_after_the_cause_is_gone():
    async def scenario(port, line, vs):
        async with connected(port) as client:
            plc = await Controller(client).connect()
            errors = await plc.subscribe(1019)
            await plc.select_automatic()
            line.answer = False
            job = await plc.start_single(part="in flight")
            line.problem = "camera lost"
            await vs.set_fault("camera lost")
            assert await plc.state() == ("Error", "")
            reason = await plc.system.get_child(f"{vs.idx}:StateReason")
            assert await reason.read_value() == "camera lost"
            assert (await errors.wait_for(1))[0].Message.Text == "camera lost"
            assert line.stops and line.stops[0][0] == job  # the job in flight was ended
            with pytest.raises(ua.uaerrors.BadInvalidState):
                await plc.end(plc.state_machine, "Reset")
            assert await plc.state() == ("Error", "")
            line.problem = None
            await plc.end(plc.state_machine, "Reset")
            assert await plc.state() == ("Preoperational", "")
            assert await reason.read_value() == ""

    run(scenario)


def test_methods_need_the_login_when_one_is_set_and_nobody_writes():
    async def scenario(port, line, vs):
        async with connected(port) as client:
            plc = await Controller(client).connect()  # reading and browsing stay open
            with pytest.raises(ua.uaerrors.BadUserAccessDenied):
                await plc.select_automatic()
            reason = await plc.system.get_child(f"{vs.idx}:StateReason")
            with pytest.raises(ua.uaerrors.BadUserAccessDenied):
                await reason.write_value("x")
        with pytest.raises(ua.uaerrors.BadUserAccessDenied):
            async with connected(port, user="plc", password="wrong"):
                pass
        async with connected(port, user="plc", password="s3cret") as client:
            plc = await Controller(client).connect()
            await plc.select_automatic()
            assert await plc.state() == ("Operational", "Ready")

    run(scenario, username="plc", password="s3cret")


@pytest.mark.parametrize("host, loopback", [("127.0.0.1", True), ("::1", True), ("localhost", True),
                                            ("0.0.0.0", False), ("192.168.0.10", False)])
def test_loopback_hosts(host, loopback):
    assert is_loopback(host) is loopback
