"""The ``mqtt`` sink: every result to an MQTT broker, and the line's state as a retained message.

Line file keys (``[[io.sinks]]`` with ``type = "mqtt"``):

=============== ============ =========================================================================
key             default      meaning
=============== ============ =========================================================================
``host``        "127.0.0.1"  the broker's host name or address
``port``        1883 (8883   the broker's port
                with TLS)
``topic``       (required)   prefix: results go to ``<topic>/results``, the state to ``<topic>/state``
``qos``         1            QoS of the results (0, 1 or 2); the state is always sent with QoS 1
``queue``       10000        results kept while the broker is away; older ones beyond it are dropped
                             and counted (health "dropped")
``client_id``   generated    the MQTT client id ("tavro-<line>-<random>" when absent)
``username``    none         user name for the broker
``password_env`` none        NAME of the environment variable that holds the password (never the
                             password itself: a line file with a ``password`` key is refused)
``keepalive``   30           seconds between keep-alive pings; the broker declares the line offline
                             after 1.5 times this without a word from it
``tls``         false        connect with TLS (the system's trusted certificates unless ``ca_file``)
``ca_file``     none         PEM file of the certificate authority that signed the broker's certificate
``cert_file``,  none         client certificate and key (PEM) for brokers that ask for one
``key_file``
``name``        "mqtt"       the sink's name in health reports
=============== ============ =========================================================================

Messages:

- ``<topic>/results``: one JSON object per result, in frame order (``ResultEvent.to_json()``: ts,
  frame_id, verdict, score, threshold, module, elapsed_ms, details, image and heatmap file names when
  saved, product, line, seq, latency_ms).
- ``<topic>/state``, retained, QoS 1: ``{"online": true, "ts": ..., "line": ..., "product": ...}``
  plus the engine's stats (running, heartbeat, counters, camera, sinks), sent on every
  ``update_state`` and on every (re)connection; ``{"online": false, "reason": "stopped", ...}`` when the
  line stops; the broker itself publishes ``{"online": false, "reason": "connection lost", ...}`` (the
  last will) when the process dies or its connection breaks.

Delivery: results are handed to the client in order and counted as delivered when the broker has
acknowledged them (QoS 1 or 2). While the broker is away the client reconnects by itself; results that
were sent but not acknowledged are sent again first (a subscriber may therefore see a result twice,
never out of order), and no new result is sent before they are acknowledged. Each result is sent as
soon as the sink's thread takes it; results that queued up meanwhile go out as one group. The sink
holds at most ``queue`` waiting results plus ``WINDOW`` sent-but-unacknowledged ones.

The MQTT client (``MqttPublisher``) runs in a process of its own (``_mqtt_client``), started by the
sink and ending with the line's process: killed, the line leaves it no clean disconnect, so the
broker publishes the last will. The sink encodes each result once and forwards the results that
queued up as one message; while the client reports no connection to the broker, results wait in the
sink's queue. A client process that ends unexpectedly is started again (after a wait that grows while
it keeps failing) and given the results it had not yet reported delivered.
"""

from __future__ import annotations

import collections
import json
import logging
import os
import re
import socket
import subprocess
import threading
import time
from pathlib import Path
from typing import Any, Mapping

import orjson

from tavro.line.sinks._child import ChildSink, frame, receive
from tavro.options import OptionError, reject_unknown, take, take_text

log = logging.getLogger("tavro.line.sinks.mqtt")

# Results handed to the client and not yet acknowledged by the broker, at most.
WINDOW = 1000

_KEYS = {
    "type", "name", "host", "port", "topic", "qos", "queue", "client_id", "username",
    "password_env", "keepalive", "tls", "ca_file", "cert_file", "key_file",
}
_ENV_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")


def _json_default(value: Any) -> Any:
    item = getattr(value, "item", None)  # NumPy scalars
    if callable(item):
        try:
            return item()
        except (TypeError, ValueError):
            pass
    if isinstance(value, (set, frozenset, tuple)):
        return list(value)
    if isinstance(value, Path):
        return str(value)
    return repr(value)


def dumps(obj: Any) -> str:
    return json.dumps(obj, default=_json_default, separators=(",", ":"))


_ORJSON_OPTIONS = orjson.OPT_SERIALIZE_NUMPY | orjson.OPT_NON_STR_KEYS


def encode(obj: Any) -> bytes | str:
    """One result as compact JSON: orjson (several times faster), the standard encoder for what orjson
    refuses (whole numbers beyond 64 bits, for example)."""
    try:
        return orjson.dumps(obj, default=_json_default, option=_ORJSON_OPTIONS)
    except (TypeError, ValueError):
        return dumps(obj)


def check_options(options: Mapping[str, Any], default_queue: int) -> dict[str, Any]:
    """The checked options of an mqtt sink, defaults filled in; ``OptionError`` naming the bad key."""
    if "password" in options:
        raise OptionError(
            "password", "a password never goes in the line file: put it in an environment variable "
            "and name that variable in password_env")
    reject_unknown(options, sorted(_KEYS), "an mqtt sink")
    out = dict(options)
    out["name"] = take_text(options, "name", "mqtt")
    out["host"] = take_text(options, "host", "127.0.0.1")

    topic = options.get("topic")
    if not isinstance(topic, str) or not topic.strip("/ "):
        raise OptionError("topic", 'required: the topic prefix of this line, for example "plant/line-1"')
    if "+" in topic or "#" in topic or "\0" in topic:
        raise OptionError("topic", f"must not contain the wildcards + or #: {topic!r}")
    if topic.startswith("/") or topic.endswith("/"):
        raise OptionError("topic", f'must not begin or end with "/": {topic!r}')
    out["topic"] = topic

    tls = out["tls"] = take(options, "tls", bool, False)
    for key in ("ca_file", "cert_file", "key_file"):
        path = take_text(options, key, None)
        if path is not None:
            if not tls:
                raise OptionError(key, "only used with tls = true; add it or remove this key")
            if not Path(path).is_file():
                raise OptionError(key, f"no such file: {path}")
        out[key] = path
    if (out["cert_file"] is None) != (out["key_file"] is None):
        raise OptionError("key_file" if out["key_file"] is None else "cert_file", "cert_file and key_file go together")

    out["port"] = take(options, "port", int, 8883 if tls else 1883, low=1, high=65535)
    out["qos"] = take(options, "qos", int, 1, low=0, high=2)
    out["queue"] = take(options, "queue", int, default_queue, low=1, high=10_000_000)
    out["keepalive"] = take(options, "keepalive", int, 30, low=5, high=65535)
    out["client_id"] = take_text(options, "client_id", None)

    out["username"] = take_text(options, "username", None)
    env = options.get("password_env")
    if env is not None:
        if not isinstance(env, str) or not _ENV_NAME.match(env):
            raise OptionError("password_env", f"must be the name of an environment variable, not {env!r}")
        if out["username"] is None:
            raise OptionError("password_env", "needs a username as well")
        if env not in os.environ:
            raise OptionError(
                "password_env", f"the environment variable {env} is not set; set it to the broker's "
                "password before starting the line")
    out["password_env"] = env
    return out


class MqttSink(ChildSink):
    """Publishes results and the line's state to an MQTT broker; see the module's description.

    The MQTT client runs in a process of its own (``_mqtt_client``); this side encodes each result
    once and forwards the results that queued up as one message. Results forwarded and not yet
    reported delivered (or dropped) by the client are kept here, so that a client process that ends
    unexpectedly is started again (after a wait that grows while it keeps failing) and given them
    again: a subscriber may then see a result twice, never lose one."""

    type = "mqtt"
    child_module = "tavro.line.sinks._mqtt_client"
    child_name = "the MQTT client process"
    restart_first = 0.5
    restart_max = 30.0

    @classmethod
    def check_options(cls, options: Mapping[str, Any]) -> dict[str, Any]:
        return check_options(options, cls.default_queue)

    def __init__(self, options: Mapping[str, Any], *, product: str, line: str) -> None:
        super().__init__(options, product=product, line=line)
        prefix = self.options["topic"]
        self.results_topic = f"{prefix}/results"
        self.state_topic = f"{prefix}/state"
        self.connections = 0
        self._send_lock = threading.Lock()
        self._forwarded: collections.deque[bytes | str] = collections.deque()  # not yet reported done
        self._seen = (0, 0, 0)  # the client's last report: delivered, dropped, connections
        self._stopped = threading.Event()
        # The client holds at most ``queue`` waiting results and WINDOW unacknowledged ones; this
        # side forwards no more than that, and keeps the rest in its own queue.
        self._limit = self._maxsize + WINDOW

    # -- the client process -----------------------------------------------------------------
    def _open(self) -> None:
        self._spawn()

    def _spawn(self) -> None:
        try:
            proc, ours = self._start_child()
        except RuntimeError as exc:
            self._gone = str(exc)
            raise
        with self._cond:
            self._proc, self._conn = proc, ours
            self._seen = (0, 0, 0)
            self._gone = None
            self._stopped.clear()
            resend = list(self._forwarded)
        threading.Thread(target=self._read, args=(ours, proc), name=f"tavro-sink-{self.name}-client",
                         daemon=True).start()
        self._send({"options": self.options, "product": self.product, "line": self.line})
        if resend:
            self._send(("results", resend))
        if self._state is not None:
            self._state_due = True

    def _send(self, message: Any) -> bool:
        conn = self._conn
        if conn is None:
            return False
        data = frame(message)
        try:
            with self._send_lock:
                conn.sendall(data)
        except OSError as exc:
            with self._cond:
                self._lose(conn, f"the MQTT client process ended unexpectedly ({exc}); starting it again")
            return False
        return True

    def _read(self, conn: socket.socket, proc: subprocess.Popen) -> None:
        """The client process's reports, on a thread of their own."""
        while True:
            message = receive(conn)
            if message is None:
                code = proc.poll()
                status = f" (exit status {code})" if code is not None else ""
                with self._cond:
                    self._lose(conn, f"the MQTT client process ended unexpectedly{status}; "
                                     "see the line's log for its messages; starting it again")
                return
            if message[0] == "health":
                _, connected, delivered, dropped, error, connections = message
                with self._cond:
                    if self._conn is not conn:
                        return
                    seen_delivered, seen_dropped, seen_connections = self._seen
                    done_delivered = max(0, delivered - seen_delivered)
                    done_dropped = max(0, dropped - seen_dropped)
                    self._seen = (delivered, dropped, connections)
                    self.delivered += done_delivered
                    self.dropped += done_dropped
                    self.connections += max(0, connections - seen_connections)
                    for _ in range(min(len(self._forwarded), done_delivered + done_dropped)):
                        self._forwarded.popleft()
                    self._connected = bool(connected)
                    if error is not None:
                        self.last_error = error
                    self._cond.notify_all()
            elif message[0] == "stopped":
                self._stopped.set()
                with self._cond:
                    self._cond.notify_all()
                return

    def _lose(self, conn: socket.socket, why: str) -> None:  # called with the lock held
        if self._conn is not conn or self._stopped.is_set():
            return
        self._connected = False
        if self._stopping:
            self._stopped.set()
        else:
            self._gone = why
            self.last_error = why
            log.warning("mqtt sink %s: %s", self.name, why)
        self._cond.notify_all()

    # -- the sink's thread (hooks of QueuedSink, called with the lock held) -------------------
    def _pending(self) -> int:
        return len(self._forwarded)

    def _can_deliver(self) -> bool:
        return self._conn is not None and self._gone is None and self._connected

    def _room(self) -> int:
        return min(self.batch, self._limit - len(self._forwarded))

    def _can_stop(self) -> bool:
        return (not (self._items or self._forwarded) or not self._connected
                or (self._deadline is not None and time.monotonic() >= self._deadline - 0.5))

    def _wait(self, timeout: float | None) -> None:
        if self._gone is not None and not self._stopping:
            due = self._restart_due()
            if due > 0:
                self._cond.wait(due if timeout is None else min(timeout, due))
                return
            self._schedule_restart()
            self._cond.release()
            try:
                self._end_child(1.0)
                self._spawn()
            except Exception as exc:
                self._note_error(exc)
            finally:
                self._cond.acquire()
            return
        self._cond.wait(timeout)

    # -- the sink's thread ------------------------------------------------------------------
    def _deliver_state(self, state: Mapping[str, Any]) -> None:
        self._send(("state", encode(state)))

    def _deliver_many(self, events: list) -> int:
        payloads = [encode(event.to_json()) for event in events]
        with self._cond:
            self._forwarded.extend(payloads)
        self._send(("results", payloads))  # on failure they go to the next client process
        return len(payloads)

    def _shutdown(self) -> None:
        left = 1.0 if self._deadline is None else max(0.1, self._deadline - time.monotonic())
        if self._conn is not None and self._gone is None and self._send(("stop", left)):
            self._stopped.wait(left + 2.0)
        self._end_child(1.0)
        with self._cond:
            lost = len(self._forwarded) + len(self._items)
            self._forwarded.clear()
            self._items.clear()
            self.dropped += lost
            self._cond.notify_all()
        if lost:
            self._note_error(f"{lost} results not delivered: the broker was not reachable when the line stopped")
            log.warning("mqtt sink %s: %d results not delivered (broker not reachable at stop)", self.name, lost)
