"""A controller's side of the vision system, with asyncua's client: find it by type, call by browse name,
collect ResultReady events."""

from __future__ import annotations

import asyncio
import socket
from typing import Any

from asyncua import Client, ua

MV_URI = "http://opcfoundation.org/UA/MachineVision"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Events:
    """ResultReady (and other) events as they arrive."""

    def __init__(self) -> None:
        self.items: list[Any] = []
        self._changed = asyncio.Event()

    def event_notification(self, event: Any) -> None:
        self.items.append(event)
        self._changed.set()

    async def wait_for(self, count: int, timeout: float = 10.0) -> list[Any]:
        async def until() -> None:
            while len(self.items) < count:
                self._changed.clear()
                await self._changed.wait()
        await asyncio.wait_for(until(), timeout)
        return self.items


class Controller:
    """The vision system seen from a PLC: nodes found by the official browse names."""

    def __init__(self, client: Client) -> None:
        self.client = client

    async def connect(self) -> "Controller":
        client = self.client
        await client.load_data_type_definitions()
        self.mv = mv = await client.get_namespace_index(MV_URI)
        vision_type = ua.NodeId(1003, mv)
        self.system = None
        for child in await client.nodes.objects.get_children():
            if (await child.read_type_definition()) == vision_type:
                self.system = child
        assert self.system is not None, "no VisionSystemType instance under Objects"
        self.state_machine = await self.system.get_child(f"{mv}:VisionStateMachine")
        self.automatic = await self.state_machine.get_child(f"{mv}:AutomaticModeStateMachine")
        self.recipes = await self.system.get_child(f"{mv}:RecipeManagement")
        self.results = await self.system.get_child(f"{mv}:ResultManagement")
        return self

    def t(self, name: str, ident: str = "") -> Any:
        return getattr(ua, name)(Id=ident)

    async def state(self) -> tuple[str, str]:
        vision = await (await self.state_machine.get_child("0:CurrentState")).read_value()
        mode = await (await self.automatic.get_child("0:CurrentState")).read_value()
        return vision.Text, mode.Text or ""

    async def call(self, where: Any, name: str, *args: Any) -> Any:
        return await where.call_method(f"{self.mv}:{name}", *args)

    async def select_automatic(self) -> None:
        await self.call(self.state_machine, "SelectModeAutomatic")

    async def prepare(self, recipe: str) -> Any:
        return await self.call(self.recipes, "PrepareRecipe", self.t("RecipeIdExternalDataType", recipe),
                               self.t("RecipeIdInternalDataType"))

    async def start_single(self, part: str = "", meas: str = "", recipe: str = "", product: str = "") -> str:
        out = await self.call(self.automatic, "StartSingleJob", self.t("MeasIdDataType", meas),
                              self.t("PartIdDataType", part), self.t("RecipeIdExternalDataType", recipe),
                              self.t("ProductIdDataType", product), ua.Variant([], ua.VariantType.Variant, is_array=True))
        return out[0].Id

    async def start_continuous(self, part: str = "") -> str:
        out = await self.call(self.automatic, "StartContinuous", self.t("MeasIdDataType"), self.t("PartIdDataType", part),
                              self.t("RecipeIdExternalDataType"), self.t("ProductIdDataType"),
                              ua.Variant([], ua.VariantType.Variant, is_array=True))
        return out[0].Id

    async def end(self, where: Any, name: str, why: str = "") -> None:
        await self.call(where, name, ua.Variant(0, ua.VariantType.Int32), ua.Variant(why, ua.VariantType.String))

    async def subscribe(self, event_type: int = 1024, interval: float = 0) -> Events:
        events = Events()
        sub = await self.client.create_subscription(interval, events)
        await sub.subscribe_events(self.system, ua.NodeId(event_type, self.mv), queuesize=100000)
        return events
