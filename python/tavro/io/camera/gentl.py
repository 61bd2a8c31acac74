"""``gentl``: a GenICam camera through a GenTL producer, opened with harvesters.

Keys: ``cti_path`` (a producer file or folder; when empty the installed producers are discovered
through ``GENICAM_GENTL64_PATH`` and the vendors' installation folders), ``device`` (serial number,
device id or index; the first device when empty), ``exposure_us``, ``gain_db``, ``frame_rate``,
``pixel_format`` (set on the camera when given, where the camera offers them), ``timeout_s`` (how
long one grab may wait, 1.0), ``buffers`` (buffers announced to the producer, 16), ``trigger``
(``{ source = "Line1", activation = "RisingEdge" }``: one frame per pulse on the camera's trigger
input, with the SFNC names the camera uses; refused when opening if the camera does not offer them).

When the line grabs for a controller's jobs, the camera waits for its software trigger (SFNC
``TriggerSelector = FrameStart``, ``TriggerMode = On``, ``TriggerSource = Software``, one
``TriggerSoftware`` per frame) where it offers one and no hardware trigger is configured; otherwise
it runs free and a job takes the next frame that arrives.

Frames are converted to the host's arrays: Mono8 stays grey, RGB8, BGR8, RGBa8, BGRa8 and the 8-bit
Bayer formats become BGR. ``frame_id`` is the producer's frame counter (its time stamp, or a count
of our own, when it offers none).
"""

from __future__ import annotations

import logging
import os
import signal
import threading
import time
from contextlib import contextmanager
from typing import Any, Callable, Iterator, Mapping

import cv2
import numpy as np

from tavro.io import shared_frames
from tavro.io.camera import producer_scan
from tavro.io.camera.base import Camera, CameraError, CameraLost, CameraOptionError, Frame
from tavro.options import reject_unknown, take

log = logging.getLogger("tavro.camera.gentl")


@contextmanager
def _harvesters_quiet() -> Iterator[None]:
    """harvesters' own log lines (its handler writes to standard error) held back for a while."""
    logger = logging.getLogger("harvesters.core")
    disabled = logger.disabled
    logger.disabled = True
    try:
        yield
    finally:
        logger.disabled = disabled

# GenICam pixel format -> (channels, OpenCV conversion to BGR or None to keep as is)
_FORMATS: dict[str, tuple[int, str | None]] = {
    "Mono8": (1, None),
    "BGR8": (3, None),
    "RGB8": (3, "COLOR_RGB2BGR"),
    "RGBa8": (4, "COLOR_RGBA2BGR"),
    "BGRa8": (4, "COLOR_BGRA2BGR"),
    # A GenICam Bayer name gives the colours of the first two pixels of the first row.
    "BayerRG8": (1, "COLOR_BayerRGGB2BGR"),
    "BayerGR8": (1, "COLOR_BayerGRBG2BGR"),
    "BayerGB8": (1, "COLOR_BayerGBRG2BGR"),
    "BayerBG8": (1, "COLOR_BayerBGGR2BGR"),
}
PIXEL_FORMATS = tuple(_FORMATS)
# Pause between two looks for a filled buffer.
POLL_S = 0.001


def to_host_image(data: np.ndarray, width: int, height: int, pixel_format: str) -> np.ndarray:
    """The BGR (or grey, for Mono8) array of one buffer's flat 8-bit data; a new array."""
    spec = _FORMATS.get(pixel_format)
    if spec is None:
        raise CameraError(f"pixel format {pixel_format!r} is not supported; set pixel_format to one of "
                          f"{', '.join(PIXEL_FORMATS)}")
    channels, conversion = spec
    flat = np.asarray(data, dtype=np.uint8).reshape(-1)
    need = width * height * channels
    if flat.size < need:
        raise CameraError(f"short buffer: {flat.size} bytes for {width} x {height} {pixel_format}")
    image = flat[:need].reshape((height, width, channels) if channels > 1 else (height, width))
    # Copied (or converted) straight into a frame buffer in shared memory: the inspection workers
    # read it there, without a second copy.
    if conversion is None:
        out = shared_frames.frame_buffer(image.shape, np.uint8)
        np.copyto(out, image)
        return out
    out = shared_frames.frame_buffer((height, width, 3), np.uint8)
    return cv2.cvtColor(image, getattr(cv2, conversion), dst=out)


@contextmanager
def _undone_on_failure(undo: Callable[[], Any], message: Callable[[Exception], str]) -> Iterator[None]:
    """Calls ``undo`` when the block fails; a failure other than CameraError (or an interrupt)
    becomes a CameraError with ``message(exc)``."""
    try:
        yield
    except BaseException as exc:
        undo()
        if isinstance(exc, CameraError) or not isinstance(exc, Exception):
            raise
        raise CameraError(message(exc)) from None


def _create_acquirer(harvester: Any, index: int) -> Any:
    """``harvester.create(index)``, keeping the process's SIGINT handler.

    Created on the main thread, a harvesters acquirer puts in a SIGINT handler of its own that
    destroys the acquirer: Ctrl-C would then pull the device from under the grabbing thread (the
    line would count a camera loss and reopen it) instead of reaching the command's own handler.
    """
    in_main = threading.current_thread() is threading.main_thread()
    previous = signal.getsignal(signal.SIGINT) if in_main else None
    try:
        return harvester.create(index)
    finally:
        if previous is not None and signal.getsignal(signal.SIGINT) is not previous:
            signal.signal(signal.SIGINT, previous)


class GenTLCamera(Camera):
    driver = "gentl"
    _keys = ("cti_path", "device", "exposure_us", "gain_db", "frame_rate", "pixel_format", "timeout_s", "buffers",
             "trigger")

    @classmethod
    def check_options(cls, options: Mapping[str, Any]) -> dict[str, Any]:
        reject_unknown(options, cls._keys)
        device = options.get("device", "")
        if isinstance(device, bool) or not isinstance(device, (str, int)):
            raise CameraOptionError("device", f"must be a serial number, device id or index (got {device!r})")
        pixel_format = take(options, "pixel_format", str, "")
        if pixel_format and pixel_format not in _FORMATS:
            raise CameraOptionError("pixel_format", f"must be one of {', '.join(PIXEL_FORMATS)} (got {pixel_format!r})")
        trigger = take(options, "trigger", dict, None)
        if trigger is not None:
            for key in trigger:
                if key not in ("source", "activation"):
                    raise CameraOptionError(f"trigger.{key}", "unknown key; allowed: source, activation")
            source = take(trigger, "source", str, what='the SFNC trigger source, for example "Line1"')
            if not source.strip() or source == "Software":
                raise CameraOptionError("trigger.source", f'must name the camera\'s trigger input, for example "Line1" '
                                        f'(got {source!r}; the software trigger is used by itself for jobs)')
            trigger = {"source": source, "activation": take(trigger, "activation", str, "")}
        return {
            "trigger": trigger,
            "cti_path": take(options, "cti_path", str, ""),
            "device": str(device),
            "exposure_us": take(options, "exposure_us", float, None, low=0.0),
            "gain_db": take(options, "gain_db", float, None),
            "frame_rate": take(options, "frame_rate", float, None, low=0.0),
            "pixel_format": pixel_format,
            "timeout_s": take(options, "timeout_s", float, 1.0, low=0.01, high=60.0),
            "buffers": take(options, "buffers", int, 16, low=1, high=1024),
        }

    def __init__(self, options: Mapping[str, Any]) -> None:
        super().__init__(self.check_options(options))
        self._harvester: Any = None
        self._acquirer: Any = None
        self._info: dict[str, Any] = {}
        self._count = 0
        self.producers: list[dict[str, str]] = []
        self._for_jobs = False
        # Set while the camera waits for the software trigger (jobs of the controller): fires it.
        self.software_trigger: Callable[[], None] | None = None

    def use_jobs(self) -> None:
        """The line grabs for a controller's jobs: use the camera's software trigger where it has one
        (and no hardware trigger is configured)."""
        self._for_jobs = True

    # -- opening ------------------------------------------------------------------------------
    def open(self) -> None:
        try:  # an optional dependency: only this driver needs it
            from harvesters.core import Harvester
        except ImportError as exc:
            raise CameraError(f"the gentl driver needs harvesters and genicam ({exc}); "
                              "run: pip install harvesters genicam") from None
        cti_path = self.options["cti_path"]
        if cti_path and not os.path.exists(cti_path):
            raise CameraError(f"[io.camera] cti_path: {cti_path} does not exist; set it to the GenTL producer "
                              "file (.cti) of the camera maker's SDK, or the folder holding it")
        self.producers = producer_scan.discover_producers(cti_path or None)
        if not self.producers:
            where = f"in {cti_path}" if cti_path else "in GENICAM_GENTL64_PATH or the camera makers' folders"
            raise CameraError(f"no GenTL producer (.cti) found {where}; install the camera maker's SDK (runtime), "
                              "add the folder holding its .cti to GENICAM_GENTL64_PATH, or set [io.camera] cti_path "
                              "in the line file")
        harvester = Harvester()
        with _undone_on_failure(harvester.reset,
                                lambda exc: f"the GenTL producers could not be used ({type(exc).__name__}: {exc})"):
            refused = []
            for producer in self.producers:
                try:
                    with _harvesters_quiet():  # it logs a refused file with a traceback; we say why below
                        harvester.add_file(producer["path"], check_existence=True, check_validity=True)
                except Exception as exc:
                    refused.append(f"{producer['path']} ({exc})")
                    log.warning("producer %s not usable: %s", producer["path"], exc)
            if len(refused) == len(self.producers):
                what = f"[io.camera] cti_path = {cti_path!r} is" if cti_path else "the producers found are"
                raise CameraError(f"{what} not a usable GenTL producer: {'; '.join(refused)}; set cti_path to the "
                                  ".cti file of the camera maker's SDK")
            harvester.update()
            devices = list(harvester.device_info_list)
            if not devices:
                raise CameraError(f"no camera found by the producers {', '.join(p['path'] for p in self.producers)}; "
                                  "check the cable and power, and that no other program holds the camera")
            index = self._pick_device(devices)
            label = self._label(devices[index])
            try:
                acquirer = _create_acquirer(harvester, index)
            except Exception as exc:
                raise CameraError(f"camera {label} could not be opened ({exc}); another program may hold it") from None
            self._info = {"id": getattr(devices[index], "id_", ""), "serial": getattr(devices[index], "serial_number", ""),
                          "model": getattr(devices[index], "model", ""), "vendor": getattr(devices[index], "vendor", "")}
            with _undone_on_failure(acquirer.destroy, lambda exc: f"camera {label} could not start acquiring ({exc})"):
                self._configure(acquirer)
                acquirer.num_buffers = max(self.options["buffers"], acquirer.min_num_buffers)
                acquirer.num_filled_buffers_to_hold = acquirer.num_buffers
                acquirer.timeout_period_on_update_event_data_call = 0  # look, never wait (see grab)
                acquirer.start()
        self._harvester, self._acquirer = harvester, acquirer

    @staticmethod
    def _label(info: Any) -> str:
        return f"{getattr(info, 'serial_number', '?')} ({getattr(info, 'id_', '?')})"

    def _pick_device(self, devices: list[Any]) -> int:
        wanted = self.options["device"]
        if not wanted:
            return 0
        for i, info in enumerate(devices):
            if wanted in (str(getattr(info, "serial_number", "")), str(getattr(info, "id_", ""))):
                return i
        if wanted.isdigit() and int(wanted) < len(devices):
            return int(wanted)
        found = ", ".join(self._label(d) for d in devices)
        raise CameraError(f"camera {wanted!r} not found; [io.camera] device may be one of: {found}, or an index")

    def _configure(self, acquirer: Any) -> None:
        nodes = acquirer.remote_device.node_map
        o = self.options
        if o["pixel_format"]:
            self._set(nodes, ("PixelFormat",), o["pixel_format"], "pixel_format")
        if o["exposure_us"] is not None:
            self._set(nodes, ("ExposureAuto",), "Off", None)
            self._set(nodes, ("ExposureTime", "ExposureTimeAbs"), o["exposure_us"], "exposure_us")
        if o["gain_db"] is not None:
            self._set(nodes, ("GainAuto",), "Off", None)
            self._set(nodes, ("Gain", "GainAbs"), o["gain_db"], "gain_db")
        if o["frame_rate"] is not None:
            self._set(nodes, ("AcquisitionFrameRateEnable",), True, None)
            self._set(nodes, ("AcquisitionFrameRate", "AcquisitionFrameRateAbs"), o["frame_rate"], "frame_rate")
        self.software_trigger = None
        if o["trigger"] is not None:
            self._hardware_trigger(nodes, o["trigger"])
        elif self._for_jobs:
            self._software_trigger(nodes)

    @staticmethod
    def _offers(nodes: Any, name: str, value: str | None = None) -> bool:
        node = getattr(nodes, name, None)
        if node is None:
            return False
        return value is None or value in (getattr(node, "symbolics", None) or ())

    def _hardware_trigger(self, nodes: Any, trigger: dict[str, str]) -> None:
        """Each frame on the camera's trigger input (SFNC FrameStart trigger); refused with what the
        camera offers when it has no such input or activation."""
        source, activation = trigger["source"], trigger["activation"]
        if not (self._offers(nodes, "TriggerSelector", "FrameStart") and self._offers(nodes, "TriggerMode", "On")):
            raise CameraError("[io.camera] trigger: this camera has no frame start trigger (SFNC TriggerSelector = "
                              "FrameStart, TriggerMode); remove the trigger table to let it run free")
        if not self._offers(nodes, "TriggerSource", source):
            offered = ", ".join(getattr(nodes.TriggerSource, "symbolics", ()) or ()) if self._offers(nodes, "TriggerSource") else "none"
            raise CameraError(f"[io.camera] trigger.source = {source!r} is not offered by this camera; it offers: {offered}")
        if activation and not self._offers(nodes, "TriggerActivation", activation):
            offered = (", ".join(getattr(nodes.TriggerActivation, "symbolics", ()) or ())
                       if self._offers(nodes, "TriggerActivation") else "none")
            raise CameraError(f"[io.camera] trigger.activation = {activation!r} is not offered by this camera; "
                              f"it offers: {offered}")
        self._set(nodes, ("TriggerSelector",), "FrameStart", "trigger")
        self._set(nodes, ("TriggerMode",), "On", "trigger")
        self._set(nodes, ("TriggerSource",), source, "trigger.source")
        if activation:
            self._set(nodes, ("TriggerActivation",), activation, "trigger.activation")

    def _software_trigger(self, nodes: Any) -> None:
        """One frame per ``software_trigger()`` where the camera offers the SFNC software trigger;
        otherwise it runs free and a job takes the next frame that arrives."""
        if not all((self._offers(nodes, "TriggerSelector", "FrameStart"), self._offers(nodes, "TriggerMode", "On"),
                    self._offers(nodes, "TriggerSource", "Software"), self._offers(nodes, "TriggerSoftware"))):
            log.info("the camera has no software trigger: a job takes the next frame that arrives")
            return
        nodes.TriggerSelector.value = "FrameStart"
        nodes.TriggerMode.value = "On"
        nodes.TriggerSource.value = "Software"
        command = nodes.TriggerSoftware

        def fire() -> None:
            try:
                command.execute()
            except Exception as exc:
                raise CameraLost(f"the software trigger failed ({type(exc).__name__}: {exc})") from exc

        self.software_trigger = fire

    @staticmethod
    def _set(nodes: Any, names: tuple[str, ...], value: Any, key: str | None) -> None:
        for name in names:
            node = getattr(nodes, name, None)
            if node is None:
                continue
            try:
                node.value = value
            except Exception as exc:
                if key is None:
                    return
                allowed = getattr(node, "symbolics", None)
                hint = f"; the camera offers {', '.join(allowed)}" if allowed else ""
                raise CameraError(f"[io.camera] {key} = {value!r} refused by the camera ({exc}){hint}") from None
            return
        if key is not None:
            log.warning("the camera has no %s setting; [io.camera] %s ignored", names[0], key)

    # -- grabbing -----------------------------------------------------------------------------
    def grab(self, timeout: float) -> Frame | None:
        if self._acquirer is None:
            raise CameraLost("camera is not open")
        deadline = time.monotonic() + max(0.0, min(timeout, self.options["timeout_s"]))
        try:
            while True:
                # One wait-free look for a filled buffer. The producer's own wait would hold the
                # interpreter lock for its whole duration and stall the inspection threads, so the
                # waiting is done here, in sleeps that let them run.
                buffer = self._acquirer.try_fetch(timeout=1e-6)
                if buffer is not None:
                    break
                if time.monotonic() >= deadline:
                    self._check_alive()
                    return None
                time.sleep(POLL_S)
            with buffer:
                received = time.monotonic()
                component = buffer.payload.components[0]
                image = to_host_image(component.data, int(component.width), int(component.height),
                                      str(component.data_format))
                frame_id = self._frame_id(buffer)
        except CameraError:
            raise
        except Exception as exc:
            raise CameraLost(f"{type(exc).__name__}: {exc}") from exc
        return Frame(image=image, frame_id=frame_id, grabbed_at=received)

    def _check_alive(self) -> None:
        """After a grab that timed out: CameraLost unless the camera still acquires and answers."""
        acquirer = self._acquirer
        if not acquirer.is_acquiring():
            raise CameraLost("the camera stopped acquiring")
        try:
            acquirer.remote_device.node_map.PixelFormat.value
        except Exception as exc:
            raise CameraLost(f"the camera does not answer ({type(exc).__name__}: {exc})") from None

    def _frame_id(self, buffer: Any) -> Any:
        self._count += 1
        for read in (lambda: buffer.module.frame_id, lambda: buffer.timestamp_ns):
            try:
                value = read()
            except Exception:
                continue
            if value is not None:
                return int(value)
        return self._count

    def close(self) -> None:
        acquirer, harvester = self._acquirer, self._harvester
        self._acquirer = self._harvester = None
        if acquirer is not None:
            try:
                acquirer.stop()
            finally:
                acquirer.destroy()
        if harvester is not None:
            harvester.reset()

    def describe(self) -> str:
        i = self._info
        if not i:
            return f"GenTL camera {self.options['device'] or '(first found)'}"
        return f"{i.get('vendor', '')} {i.get('model', '')} serial {i.get('serial', '')} ({i.get('id', '')})".strip()
