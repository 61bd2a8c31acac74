"""The line file: which product a line inspects, with which module, from which camera, to which sinks.

A TOML file read with the standard library. Every key is checked before anything is started; a bad
file raises ``LineFileError`` with one message naming the file, the key and what is allowed. The
complete example ``tavro/data/line.example.toml`` (``tavro run --example-config``) lists every key.
"""

from __future__ import annotations

import math
import os
import tomllib
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Iterator, Mapping

from tavro import paths, userdirs
from tavro.deps import AppConfig
from tavro.inspection import registry
from tavro.io.camera.base import CAMERA_DRIVERS, camera_class
from tavro.line.sinks import sink_class
from tavro.options import OptionError, reject_unknown, take

EXAMPLE_NAME = "line.example.toml"

_LINE_KEYS = ("product", "module", "workers", "name", "queue", "stall_after_s", "heartbeat_s", "data", "roi",
              "control", "job_timeout_s")
_ROI_KEYS = ("x", "y", "w", "h")
_TOP_KEYS = ("line", "teach", "io")
_IO_KEYS = ("camera", "sinks")


class LineFileError(OptionError):
    """A line file that cannot be used: ``file``, ``key`` (where it stands in the file) and what is
    allowed."""

    def __init__(self, file: str | os.PathLike[str] | None, key: str, message: str) -> None:
        super().__init__(key, message)
        where = f"{file}: " if file else ""
        self.args = (f"{where}{key}: {message}" if key else f"{where}{message}",)
        self.file = str(file) if file else None


@dataclass
class LineConfig:
    product: str
    module: str = "presence"
    workers: int = 1
    name: str = "line"
    queue: int = 8
    stall_after_s: float = 5.0
    heartbeat_s: float = 1.0
    data: Path | None = None
    roi: dict[str, int] | None = None
    teach_frames: int = 10
    teach_options: dict[str, Any] = field(default_factory=dict)
    camera: dict[str, Any] = field(default_factory=dict)  # checked, with "driver"
    sinks: list[dict[str, Any]] = field(default_factory=list)  # checked, the journal first
    control: str = "free"  # "plc": frames are grabbed for the controller's jobs only
    job_timeout_s: float = 2.0
    path: Path | None = None
    raw: dict[str, Any] = field(default_factory=dict)

    @property
    def root(self) -> Path:
        """The data folder that holds ``products/<id>`` (the per-user data folder by default)."""
        if self.data is not None:
            return self.data
        return userdirs.data_dir()

    def app_config(self) -> AppConfig:
        """The configuration as the application context holds it (``io`` with camera and sinks)."""
        camera = dict(self.camera)
        camera["params"] = {k: v for k, v in self.camera.items() if k != "driver"}
        return AppConfig(io={"camera": camera, "sinks": [dict(s) for s in self.sinks]}, raw=self.raw, line=self)


def example_text() -> str:
    """The complete example line file shipped in the package."""
    return (Path(__file__).resolve().parent.parent / "data" / EXAMPLE_NAME).read_text(encoding="utf-8")


class _Reader:
    def __init__(self, file: Path | None) -> None:
        self.file = file

    def fail(self, key: str, message: str) -> LineFileError:
        return LineFileError(self.file, key, message)

    @contextmanager
    def within(self, name: str) -> Iterator[None]:
        """Reads the table ``name``: an ``OptionError`` becomes a ``LineFileError`` at ``name.key``."""
        try:
            yield
        except LineFileError:
            raise
        except OptionError as exc:
            raise self.fail(f"{name}.{exc.key}" if exc.key else name, exc.message) from None

    def table(self, doc: Mapping[str, Any], key: str, name: str, allowed: tuple[str, ...], required: bool) -> dict:
        value = doc.get(key)
        if value is None:
            if required:
                raise self.fail(name, f"the [{name}] table is required")
            return {}
        if not isinstance(value, dict):
            raise self.fail(name, f"must be a table ([{name}])")
        with self.within(name):
            reject_unknown(value, allowed)
        return value


def parse(doc: Mapping[str, Any], file: str | os.PathLike[str] | None = None) -> LineConfig:
    """A checked ``LineConfig`` from a decoded line file; ``LineFileError`` for the first bad key."""
    file_path = Path(file) if file else None
    r = _Reader(file_path)
    _refuse_non_finite(doc, r)
    for key in doc:
        if key not in _TOP_KEYS:
            raise r.fail(key, f"unknown table; allowed: {', '.join('[' + k + ']' for k in _TOP_KEYS)}")
    line = r.table(doc, "line", "line", _LINE_KEYS, required=True)
    with r.within("line"):
        product = take(line, "product", str)
        try:
            paths.check_product_id(product)
        except ValueError as exc:
            raise OptionError("product", f"must be a plain name usable as a folder name ({exc})") from None
        module = take(line, "module", str, "presence")
        try:
            registry.inspector_class(module)
        except LookupError as exc:
            raise OptionError("module", str(exc)) from None
        cfg = LineConfig(
            product=product,
            module=module,
            workers=_workers(line),
            name=take(line, "name", str, product) or product,
            queue=take(line, "queue", int, 8, low=1, high=10000),
            stall_after_s=take(line, "stall_after_s", float, 5.0, low=0.1, high=86400),
            heartbeat_s=take(line, "heartbeat_s", float, 1.0, low=0.2, high=3600),
            path=file_path,
            raw=dict(doc),
        )
        data = take(line, "data", str, "")
        roi = take(line, "roi", dict, None)
    if data:
        folder = Path(data).expanduser()
        if not folder.is_absolute() and file_path is not None:
            folder = file_path.resolve().parent / folder
        cfg.data = folder
    if roi is not None:
        with r.within("line.roi"):
            reject_unknown(roi, _ROI_KEYS)
            cfg.roi = {k: take(roi, k, int, low=0 if k in "xy" else 1) for k in _ROI_KEYS}

    # [teach]: how many frames, and the keys the inspection module declares for itself.
    teach = r.table(doc, "teach", "teach", ("frames", *registry.teach_keys(module)), required=False)
    with r.within("teach"):
        cfg.teach_frames = take(teach, "frames", int, 10, low=1, high=10000)
        cfg.teach_options = registry.teach_options(module, {k: v for k, v in teach.items() if k != "frames"})

    io = r.table(doc, "io", "io", _IO_KEYS, required=False)
    cfg.camera = _camera(r, io)
    cfg.sinks = _sinks(r, io, product=cfg.product, line=cfg.name)
    with r.within("line"):
        _control(line, cfg)
    return cfg


def _control(line: Mapping[str, Any], cfg: LineConfig) -> None:
    """``[line] control``: "free" (the camera runs, every frame judged) or "plc" (frames for the
    controller's jobs only, which needs the vision system of an opcua sink)."""
    cfg.control = take(line, "control", str, "free")
    if cfg.control not in ("free", "plc"):
        raise OptionError("control", f'must be "free" or "plc" (got {cfg.control!r})')
    cfg.job_timeout_s = take(line, "job_timeout_s", float, 2.0, low=0.01, high=3600)
    driven = any(s.get("type") == "opcua" and s.get("machine_vision") for s in cfg.sinks)
    if cfg.control == "plc" and not driven:
        raise OptionError("control", 'is "plc" but no [[io.sinks]] type = "opcua" has machine_vision = true: '
                          "nothing could start a job")
    if cfg.control == "free" and driven:
        raise OptionError("control", 'is "free" (the default) but an opcua sink has machine_vision = true: '
                          'set control = "plc", the controller then starts the jobs')


def _camera(r: _Reader, io: Mapping[str, Any]) -> dict[str, Any]:
    camera = io.get("camera")
    if camera is None:
        raise r.fail("io.camera", f"the [io.camera] table is required (driver = {' | '.join(map(repr, CAMERA_DRIVERS))})")
    if not isinstance(camera, dict):
        raise r.fail("io.camera", "must be a table ([io.camera])")
    if "driver" not in camera:
        raise r.fail("io.camera.driver", f"is required; allowed: {', '.join(sorted(CAMERA_DRIVERS))}")
    with r.within("io.camera"):
        cls = camera_class(camera["driver"])
        options = cls.check_options({k: v for k, v in camera.items() if k != "driver"})
    return {"driver": camera["driver"], **options}


def _sinks(r: _Reader, io: Mapping[str, Any], *, product: str, line: str) -> list[dict[str, Any]]:
    sinks = io.get("sinks", [])
    if not isinstance(sinks, list):
        raise r.fail("io.sinks", "must be a list of tables ([[io.sinks]])")
    checked: list[dict[str, Any]] = []
    for i, table in enumerate(sinks):
        key = f"io.sinks[{i}]"
        if not isinstance(table, dict):
            raise r.fail(key, "must be a table ([[io.sinks]])")
        if "type" not in table:
            raise r.fail(f"{key}.type", "is required; allowed: journal, mqtt, opcua")
        try:
            with r.within(key):
                cls = sink_class(table["type"])
                options = cls.check_options(table)
        except ImportError as exc:
            raise r.fail(f"{key}.type", f"sink type {table['type']!r} is not available here ({exc})") from None
        options["type"] = table["type"]
        checked.append(options)
    journals = [s for s in checked if s["type"] == "journal"]
    if len(journals) > 1:
        raise r.fail("io.sinks", "at most one sink of type 'journal'")
    # The journal is the record: the line always has one, and hands it every result first. What
    # the line file shows (the context, GET /system) says so too.
    rest = [s for s in checked if s["type"] != "journal"]
    journal = journals[0] if journals else {"type": "journal", **sink_class("journal").check_options({})}
    return [journal] + rest


def load(path: str | os.PathLike[str]) -> LineConfig:
    """Reads and checks a line file; ``LineFileError`` naming the file and the key otherwise."""
    file = Path(path)
    try:
        text = file.read_bytes()
    except FileNotFoundError:
        raise LineFileError(file, "", "no such line file; `tavro run --example-config > line.toml` writes an example") from None
    except OSError as exc:
        raise LineFileError(file, "", f"cannot be read ({exc.strerror or exc})") from None
    try:
        # "utf-8-sig": a byte-order mark that some editors write at the start is not part of the text.
        doc = tomllib.loads(text.decode("utf-8-sig"))
    except UnicodeDecodeError:
        raise LineFileError(file, "", "is not UTF-8 text") from None
    except tomllib.TOMLDecodeError as exc:
        raise LineFileError(file, "", f"not valid TOML: {exc}") from None
    except RecursionError:
        raise LineFileError(file, "", "not a usable line file: its arrays or tables are nested too deeply") from None
    return parse(doc, file)


def _refuse_non_finite(doc: Mapping[str, Any], r: "_Reader") -> None:
    """A line file's numbers are all finite: ``nan`` would pass every range check (``nan < low`` is
    false) and ``inf`` means nothing as a setting. The whole document is walked, without recursion."""
    stack: list[tuple[str, Any]] = [("", doc)]
    while stack:
        where, value = stack.pop()
        if isinstance(value, float) and not math.isfinite(value):
            raise r.fail(where, f"must be a finite number (got {value!r})")
        if isinstance(value, Mapping):
            stack.extend((f"{where}.{k}" if where else str(k), v) for k, v in value.items())
        elif isinstance(value, list):
            stack.extend((f"{where}[{i}]", v) for i, v in enumerate(value))


#: Most workers "auto" chooses. Each worker is a process of its own (a few hundred MB with its
#: module); one thread of the line's process feeds them all, which tops out at a few thousand
#: frames/s: beyond 8 workers more only add memory.
AUTO_WORKERS_MAX = 8


def _workers(line: Mapping[str, Any]) -> int:
    """``workers``: a number from 1 to 64, or "auto" (the default): one per core this process may
    run on, at most ``AUTO_WORKERS_MAX``."""
    if line.get("workers", "auto") == "auto":
        return auto_workers()
    return take(line, "workers", int, 1, low=1, high=64, what='a whole number or "auto"')


def auto_workers() -> int:
    """One inspection worker per core this process may run on, at most ``AUTO_WORKERS_MAX``."""
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    return max(1, min(AUTO_WORKERS_MAX, cores))
