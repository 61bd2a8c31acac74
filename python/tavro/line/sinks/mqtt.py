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
holds at most ``queue`` waiting results plus ``_WINDOW`` sent-but-unacknowledged ones.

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
import secrets
import select
import socket
import ssl
import subprocess
import threading
import time
from pathlib import Path
from typing import Any, Mapping

import orjson
import paho.mqtt.client as paho

from tavro.line.sinks._child import frame, reap, receive, spawn
from tavro.line.sinks.base import QueuedSink, SinkOptionError

log = logging.getLogger("tavro.line.sinks.mqtt")

# Results handed to the client and not yet acknowledged by the broker, at most.
_WINDOW = 1000
# Messages the client keeps on the wire before it waits for acknowledgements.
_INFLIGHT = 100
# Results handed to the client at once, at most: a lone result goes at once, and the results that
# queued up while the sink's thread was busy go out as one group.
_BATCH = 256
# The broker's acknowledgements of a lone result are read this long (seconds) after it was sent, so
# that one wake-up of the sink's thread counts the acknowledgements of several results. It delays
# nothing but the "delivered" count; a flush, a backlog or a stop reads them at once.
_ACK_DELAY = 0.02
# The longest the sink's thread sleeps without looking after the connection (keep-alive, reconnect).
_TICK = 1.0
# Reconnect back-off: first wait and longest wait, in seconds.
_RECONNECT_MIN = 0.5
_RECONNECT_MAX = 10.0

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


def _dumps(obj: Any) -> str:
    return json.dumps(obj, default=_json_default, separators=(",", ":"))


_ORJSON_OPTIONS = orjson.OPT_SERIALIZE_NUMPY | orjson.OPT_NON_STR_KEYS


def _encode(obj: Any) -> bytes | str:
    """One result as compact JSON: orjson (several times faster), the standard encoder for what orjson
    refuses (whole numbers beyond 64 bits, for example)."""
    try:
        return orjson.dumps(obj, default=_json_default, option=_ORJSON_OPTIONS)
    except (TypeError, ValueError):
        return _dumps(obj)


def _close_failed_tls_socket(exc: BaseException) -> None:
    """Closes the TLS socket of a failed handshake, which the MQTT client leaves to the garbage
    collector (and so to a ResourceWarning); it is a local of a frame in the exception's traceback."""
    tb = exc.__traceback__
    while tb is not None:
        for value in list(tb.tb_frame.f_locals.values()):
            if isinstance(value, ssl.SSLSocket):
                try:
                    value.close()
                except OSError:
                    pass
        tb = tb.tb_next


def _int_option(options: Mapping[str, Any], key: str, default: int, low: int, high: int) -> int:
    value = options.get(key, default)
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise SinkOptionError(key, f"must be a whole number from {low} to {high}, not {value!r}")
    return value


def _text_option(options: Mapping[str, Any], key: str, default: str | None) -> str | None:
    value = options.get(key, default)
    if value is None:
        return None
    if not isinstance(value, str) or not value.strip():
        raise SinkOptionError(key, f"must be a non-empty text, not {value!r}")
    return value


class MqttPublisher(QueuedSink):
    """The MQTT client itself: publishes results (``ResultEvent`` or their encoded JSON) and the
    line's state to the broker. It runs in the client process (``_mqtt_client``); ``MqttSink`` is
    what the line uses."""

    type = "mqtt"

    @classmethod
    def check_options(cls, options: Mapping[str, Any]) -> dict[str, Any]:
        if "password" in options:
            raise SinkOptionError(
                "password", "a password never goes in the line file: put it in an environment variable "
                "and name that variable in password_env")
        unknown = sorted(set(options) - _KEYS)
        if unknown:
            raise SinkOptionError(unknown[0], f"unknown key for an mqtt sink; allowed: {', '.join(sorted(_KEYS))}")
        out = dict(options)
        out["name"] = _text_option(options, "name", "mqtt")
        out["host"] = _text_option(options, "host", "127.0.0.1")

        topic = options.get("topic")
        if not isinstance(topic, str) or not topic.strip("/ "):
            raise SinkOptionError("topic", 'required: the topic prefix of this line, for example "plant/line-1"')
        if "+" in topic or "#" in topic or "\0" in topic:
            raise SinkOptionError("topic", f"must not contain the wildcards + or #: {topic!r}")
        if topic.startswith("/") or topic.endswith("/"):
            raise SinkOptionError("topic", f'must not begin or end with "/": {topic!r}')
        out["topic"] = topic

        tls = options.get("tls", False)
        if not isinstance(tls, bool):
            raise SinkOptionError("tls", f"must be true or false, not {tls!r}")
        out["tls"] = tls
        for key in ("ca_file", "cert_file", "key_file"):
            path = _text_option(options, key, None)
            if path is not None:
                if not tls:
                    raise SinkOptionError(key, "only used with tls = true; add it or remove this key")
                if not Path(path).is_file():
                    raise SinkOptionError(key, f"no such file: {path}")
            out[key] = path
        if (out["cert_file"] is None) != (out["key_file"] is None):
            raise SinkOptionError("key_file" if out["key_file"] is None else "cert_file",
                                  "cert_file and key_file go together")

        out["port"] = _int_option(options, "port", 8883 if tls else 1883, 1, 65535)
        out["qos"] = _int_option(options, "qos", 1, 0, 2)
        out["queue"] = _int_option(options, "queue", cls.default_queue, 1, 10_000_000)
        out["keepalive"] = _int_option(options, "keepalive", 30, 5, 65535)
        out["client_id"] = _text_option(options, "client_id", None)

        out["username"] = _text_option(options, "username", None)
        env = options.get("password_env")
        if env is not None:
            if not isinstance(env, str) or not _ENV_NAME.match(env):
                raise SinkOptionError("password_env", f"must be the name of an environment variable, not {env!r}")
            if out["username"] is None:
                raise SinkOptionError("password_env", "needs a username as well")
            if env not in os.environ:
                raise SinkOptionError(
                    "password_env", f"the environment variable {env} is not set; set it to the broker's "
                    "password before starting the line")
        out["password_env"] = env
        return out

    def __init__(self, options: Mapping[str, Any], *, product: str, line: str) -> None:
        super().__init__(options, product=product, line=line)
        prefix = self.options["topic"]
        self.results_topic = f"{prefix}/results"
        self.state_topic = f"{prefix}/state"
        self._qos = int(self.options.get("qos", 1))
        self._client: paho.Client | None = None
        # mids of sent results not yet acknowledged, in order; mids the broker acknowledged but
        # not yet matched; mids of state messages (never counted as results).
        self._unacked: collections.deque[int] = collections.deque()
        self._acked: set[int] = set()
        self._state_mids: set[int] = set()
        self._hold = False  # after a reconnect: the earlier results go first
        self.connections = 0
        # The client's network work runs on the sink's own thread (no thread of the client's): the
        # thread sleeps in select() on the broker's socket and on _wake_r, which _wake() writes to.
        self._wake_r: socket.socket | None = None
        self._wake_w: socket.socket | None = None
        self._sleeping = False
        self._ack_due: float | None = None
        self._reconnect_at = 0.0
        self._reconnect_wait = _RECONNECT_MIN

    # -- the client -----------------------------------------------------------------------
    def _state_payload(self, online: bool, reason: str | None = None) -> str:
        body: dict[str, Any] = dict(self._state or {}) if online or reason == "stopped" else {}
        body.update({"online": online, "line": self.line, "product": self.product})
        if reason != "connection lost":  # the last will is written at connection time, not when used
            body["ts"] = time.time()
        if reason is not None:
            body["reason"] = reason
            body["running"] = False
        return _dumps(body)

    def _open(self) -> None:
        o = self.options
        client_id = o.get("client_id") or f"tavro-{self.line}-{secrets.token_hex(4)}"
        client = paho.Client(paho.CallbackAPIVersion.VERSION2, client_id=client_id,
                             protocol=paho.MQTTv311, clean_session=True)
        client.max_inflight_messages_set(_INFLIGHT)
        client.max_queued_messages_set(0)
        client.will_set(self.state_topic, self._state_payload(False, "connection lost"), qos=1, retain=True)
        if o.get("username"):
            password = None
            if o.get("password_env"):
                password = os.environ.get(o["password_env"])
                if password is None:
                    raise RuntimeError(f"the environment variable {o['password_env']} (password_env) is not set")
            client.username_pw_set(o["username"], password)
        if o.get("tls"):
            client.tls_set(ca_certs=o.get("ca_file"), certfile=o.get("cert_file"), keyfile=o.get("key_file"))
        client.on_connect = self._on_connect
        client.on_disconnect = self._on_disconnect
        client.on_publish = self._on_publish
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._wake_w.setblocking(False)
        self._client = client
        client.connect_async(o.get("host", "127.0.0.1"), int(o.get("port", 1883)), int(o.get("keepalive", 30)))
        self._connect()

    # -- the network, on the sink's thread --------------------------------------------------
    def _wait(self, timeout: float | None) -> None:  # called with the lock held
        self._sleeping = True
        self._cond.release()
        try:
            self._network(timeout)
        finally:
            self._cond.acquire()
            self._sleeping = False

    def _wake(self) -> None:  # called with the lock held
        if self._sleeping:
            self._sleeping = False
            try:
                self._wake_w.send(b"\0")  # type: ignore[union-attr]
            except (BlockingIOError, OSError, AttributeError):
                pass  # a wake-up is pending already, or the sink has stopped
        self._cond.notify_all()

    def _connect(self) -> None:
        """Opens the connection (the broker's answer arrives through _network)."""
        try:
            self._client.reconnect()  # type: ignore[union-attr]
        except Exception as exc:
            self._connect_failed(exc)
            self._reconnect_at = time.monotonic() + self._reconnect_wait
            self._reconnect_wait = min(self._reconnect_wait * 2, _RECONNECT_MAX)

    def _network(self, timeout: float | None) -> None:
        """One round of the client's network work: waits at most ``timeout`` seconds (None: until
        something happens) for the broker or for ``_wake``, then reads, writes and keeps alive."""
        client = self._client
        if client is None or self._wake_r is None:
            if timeout is None or timeout > 0:
                time.sleep(_TICK if timeout is None else min(timeout, _TICK))
            return
        now = time.monotonic()
        sock = client.socket()
        if sock is None and now >= self._reconnect_at and not self._stopping:
            self._connect()
            sock = client.socket()
        limit = _TICK if sock is not None else max(0.0, min(_TICK, self._reconnect_at - now))
        timeout = limit if timeout is None else min(timeout, limit)
        rlist: list = [self._wake_r]
        wlist: list = []
        decrypted = False
        if sock is not None:
            urgent = (not self._connected or self._items or self._flushing or self._stopping or self._hold
                      or len(self._unacked) > _INFLIGHT)
            if urgent or self._ack_due is None or now >= self._ack_due:
                rlist.append(sock)
            else:
                timeout = min(timeout, self._ack_due - now)
            if client.want_write():
                wlist.append(sock)
            pending = getattr(sock, "pending", None)  # TLS: data already decrypted and waiting
            if pending is not None and pending() > 0:
                decrypted = True
                timeout = 0.0
        try:
            readable, writable, _ = select.select(rlist, wlist, [], max(0.0, timeout))
        except (OSError, ValueError):  # the socket was closed meanwhile
            readable = writable = []
        if self._wake_r in readable:
            try:
                while self._wake_r.recv(4096):
                    pass
            except (BlockingIOError, OSError):
                pass
        if sock is None or client.socket() is not sock:
            return
        if sock in readable or (decrypted and sock in rlist):
            self._ack_due = None
            client.loop_read()
        if sock in writable and client.socket() is sock:
            client.loop_write()
        if client.socket() is sock:
            client.loop_misc()
        if self._unacked and self._ack_due is None:
            self._ack_due = time.monotonic() + _ACK_DELAY

    # The client's callbacks run on the sink's thread, within _network or a publish.
    def _on_connect(self, client, userdata, flags, reason_code, properties) -> None:
        with self._cond:
            if reason_code.is_failure:
                self._connected = False
                hint = "check username and the password in the environment variable named by password_env"
                self._note_error(f"the broker refused the connection: {reason_code}; {hint}")
            else:
                self._connected = True
                self.connections += 1
                self._reconnect_wait = _RECONNECT_MIN
                self._hold = bool(self._unacked)
                self._state_due = True
            self._cond.notify_all()

    def _connect_failed(self, cause: BaseException) -> None:
        o = self.options
        if isinstance(cause, ssl.SSLError):
            _close_failed_tls_socket(cause)
        why = f" ({cause})"
        hint = ("are the broker's certificate and ca_file right?" if isinstance(cause, ssl.SSLError)
                else "is the broker running, and are host and port right?")
        self._note_error(f"cannot connect to the broker at {o.get('host')}:{o.get('port')}{why}; retrying ({hint})")

    def _on_disconnect(self, client, userdata, flags, reason_code, properties) -> None:
        with self._cond:
            was = self._connected
            self._connected = False
            self._reconnect_at = time.monotonic() + self._reconnect_wait
            self._reconnect_wait = min(self._reconnect_wait * 2, _RECONNECT_MAX)
            if was and not self._stopping:
                self._note_error(f"connection to the broker lost ({reason_code}); reconnecting")
                log.warning("mqtt sink %s: connection to the broker lost (%s); reconnecting",
                            self.name, reason_code)
            self._cond.notify_all()

    def _on_publish(self, client, userdata, mid, reason_code, properties) -> None:
        with self._cond:
            self._acked.add(mid)

    # -- the sink's thread (hooks of QueuedSink, called with the lock held) --------------------
    def _settle(self) -> None:
        """Counts the acknowledged results (in order)."""
        if self._state_mids and self._acked:
            done = self._state_mids & self._acked
            self._state_mids -= done
            self._acked -= done
        count = 0
        while self._unacked and self._unacked[0] in self._acked:
            self._acked.discard(self._unacked.popleft())
            count += 1
        if count:
            self.delivered += count
            self._cond.notify_all()  # flush() waits for these
        if self._hold and not self._unacked:
            self._hold = False

    def _pending(self) -> int:
        return len(self._unacked)

    def _can_deliver(self) -> bool:
        return self._client is not None and self._connected and not self._hold

    def _room(self) -> int:
        return min(_BATCH, _WINDOW - len(self._unacked))

    def _can_stop(self) -> bool:
        return (not (self._items or self._unacked) or not self._connected
                or (self._deadline is not None and time.monotonic() >= self._deadline - 0.5))

    # -- the sink's thread ----------------------------------------------------------------
    def _deliver_state(self, state: Mapping[str, Any]) -> None:
        self._send_state(self._state_payload(True))

    def _send_state(self, payload: str) -> None:
        try:
            info = self._client.publish(self.state_topic, payload, qos=1, retain=True)  # type: ignore[union-attr]
        except Exception as exc:
            self._note_error(exc)
            return
        with self._cond:
            self._state_mids.add(info.mid)
            self._cond.notify_all()

    def _deliver_many(self, events: list) -> int:
        """Publishes the results in order; returns how many were handed to the client (the rest wait
        for the connection). Results count as delivered when the broker acknowledges them."""
        client = self._client
        topic, qos = self.results_topic, self._qos
        mids: list[int] = []
        sent = bad = 0
        try:
            for event in events:
                if not self._can_deliver():
                    break  # disconnected meanwhile: the rest waits for the resent ones
                try:
                    payload = event if isinstance(event, (bytes, str)) else _encode(event.to_json())
                    info = client.publish(topic, payload, qos=qos)  # type: ignore[union-attr]
                except (ValueError, TypeError) as exc:  # a result the client cannot send at all
                    self._note_error(exc)
                    bad += 1
                else:
                    mids.append(info.mid)
                sent += 1
        finally:
            with self._cond:
                if qos == 0:
                    self.delivered += len(mids)
                else:
                    self._unacked.extend(mids)
                self.dropped += bad
                backlog = bool(self._items)
        if backlog:  # more to send: take the acknowledgements that came meanwhile
            self._network(0.0)
        elif self._ack_due is None and mids:
            self._ack_due = time.monotonic() + _ACK_DELAY
        return sent

    def _shutdown(self) -> None:
        client = self._client
        with self._cond:
            self._settle()
            lost = len(self._items) + len(self._unacked)
            self._items.clear()
            self._unacked.clear()
            self.dropped += lost
        if lost:
            self._note_error(f"{lost} results not delivered: the broker was not reachable when the line stopped")
            log.warning("mqtt sink %s: %d results not delivered (broker not reachable at stop)", self.name, lost)
        if client is None:
            return
        try:
            if self._connected:
                info = client.publish(self.state_topic, self._state_payload(False, "stopped"), qos=1, retain=True)
                left = 1.0 if self._deadline is None else self._deadline - time.monotonic()
                until = time.monotonic() + max(0.1, min(2.0, left))
                while not info.is_published() and self._connected and time.monotonic() < until:
                    self._network(until - time.monotonic())
            client.disconnect()
        except Exception as exc:
            self._note_error(exc)
        finally:
            self._connected = False
            for sock in (self._wake_r, self._wake_w):
                if sock is not None:
                    sock.close()
            self._wake_r = self._wake_w = None


_CLIENT_MODULE = "tavro.line.sinks._mqtt_client"
# Restart of a client process that ended: first wait and longest wait, in seconds.
_RESTART_FIRST = 0.5
_RESTART_MAX = 30.0


class MqttSink(QueuedSink):
    """Publishes results and the line's state to an MQTT broker; see the module's description.

    The MQTT client runs in a process of its own (``_mqtt_client``); this side encodes each result
    once and forwards the results that queued up as one message. Results forwarded and not yet
    reported delivered (or dropped) by the client are kept here, so that a client process that ends
    unexpectedly is started again (after a wait that grows while it keeps failing) and given them
    again: a subscriber may then see a result twice, never lose one."""

    type = "mqtt"
    check_options = MqttPublisher.check_options

    def __init__(self, options: Mapping[str, Any], *, product: str, line: str) -> None:
        super().__init__(options, product=product, line=line)
        prefix = self.options["topic"]
        self.results_topic = f"{prefix}/results"
        self.state_topic = f"{prefix}/state"
        self.connections = 0
        self._proc: subprocess.Popen | None = None
        self._conn: socket.socket | None = None
        self._send_lock = threading.Lock()
        self._forwarded: collections.deque[bytes | str] = collections.deque()  # not yet reported done
        self._seen = (0, 0, 0)  # the client's last report: delivered, dropped, connections
        self._stopped = threading.Event()
        self._gone: str | None = None
        self._restart_at = 0.0
        self._restart_wait = _RESTART_FIRST
        # The client holds at most ``queue`` waiting results and _WINDOW unacknowledged ones; this
        # side forwards no more than that, and keeps the rest in its own queue.
        self._limit = self._maxsize + _WINDOW

    # -- the client process -----------------------------------------------------------------
    def _open(self) -> None:
        self._spawn()

    def _spawn(self) -> None:
        try:
            proc, ours = spawn(_CLIENT_MODULE)
        except OSError as exc:
            self._restart_at = time.monotonic() + self._restart_wait
            self._restart_wait = min(self._restart_wait * 2, _RESTART_MAX)
            self._gone = f"the MQTT client process could not be started: {exc}"
            raise RuntimeError(self._gone) from exc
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

    def _end_client(self, timeout: float) -> None:
        with self._cond:
            conn, proc = self._conn, self._proc
            self._conn = self._proc = None
            self._connected = False
        if conn is not None:
            conn.close()  # the client process ends when its end of the socket closes
        if proc is not None:
            reap(proc, timeout)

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
            now = time.monotonic()
            if now < self._restart_at:
                self._cond.wait(self._restart_at - now if timeout is None else min(timeout, self._restart_at - now))
                return
            self._restart_at = now + self._restart_wait
            self._restart_wait = min(self._restart_wait * 2, _RESTART_MAX)
            self._cond.release()
            try:
                self._end_client(1.0)
                self._spawn()
            except Exception as exc:
                self._note_error(exc)
            finally:
                self._cond.acquire()
            return
        self._cond.wait(timeout)

    # -- the sink's thread ------------------------------------------------------------------
    def _deliver_state(self, state: Mapping[str, Any]) -> None:
        self._send(("state", _encode(state)))

    def _deliver_many(self, events: list) -> int:
        payloads = [_encode(event.to_json()) for event in events]
        with self._cond:
            self._forwarded.extend(payloads)
        self._send(("results", payloads))  # on failure they go to the next client process
        return len(payloads)

    def _shutdown(self) -> None:
        left = 1.0 if self._deadline is None else max(0.1, self._deadline - time.monotonic())
        if self._conn is not None and self._gone is None and self._send(("stop", left)):
            self._stopped.wait(left + 2.0)
        self._end_client(1.0)
        with self._cond:
            lost = len(self._forwarded) + len(self._items)
            self._forwarded.clear()
            self._items.clear()
            self.dropped += lost
            self._cond.notify_all()
        if lost:
            self._note_error(f"{lost} results not delivered: the broker was not reachable when the line stopped")
            log.warning("mqtt sink %s: %d results not delivered (broker not reachable at stop)", self.name, lost)
