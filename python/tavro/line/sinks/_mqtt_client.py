"""The MQTT client of the ``mqtt`` sink, in a process of its own.

The MQTT client library does its per-message work (publishing, acknowledgements) in Python; in a
process of its own that work never competes with the inspection for the line's interpreter. The
sink starts this module as ``python -m tavro.line.sinks._mqtt_client FD`` where FD is its end of a
socket pair; the broker's password, when there is one, is read from the environment variable named
by ``password_env`` (inherited from the line's process). Messages are ``marshal``-encoded values
(both ends run the same interpreter), each preceded by its length as 4 bytes, big-endian.

From the line's process:

    {"options": ..., "product": ..., "line": ...}     first, once
    ("results", [JSON bytes, ...])                     published in order
    ("state", JSON bytes)                              the line's latest state (retained)
    ("stop", seconds)                                  flush within that time, publish the "stopped"
                                                       state, disconnect cleanly, then end

To the line's process, whenever something changed (at most every ``_REPORT`` seconds):

    ("health", connected, delivered, dropped, last_error, connections)

and ``("stopped",)`` last after "stop". When the line's process ends without "stop" (it was killed),
the socket reaches its end and this process ends at once, without a clean disconnect, so that the
broker publishes the last will.
"""

from __future__ import annotations

import collections
import logging
import os
import secrets
import select
import socket
import ssl
import sys
import threading
import time
from typing import Any, Mapping

import orjson
import paho.mqtt.client as paho

from tavro.line.backoff import Backoff
from tavro.line.sinks._child import frame, receive
from tavro.line.sinks.base import QueuedSink
from tavro.line.sinks.mqtt import WINDOW, dumps, encode

log = logging.getLogger("tavro.line.sinks.mqtt")

# Messages the client keeps on the wire before it waits for acknowledgements.
_INFLIGHT = 100
# Results handed to the client at once, at most: a lone result goes at once, and the results that
# queued up while the sink's thread was busy go out as one group.
_BATCH = 256
# The broker's acknowledgements of a lone result are read this long (seconds) after it was sent, so
# that one wake-up of the sink's thread counts the acknowledgements of several results. It delays
# nothing but the "delivered" count; a flush, a backlog or a stop reads them at once.
_ACK_DELAY = 0.02
# The broker's answer to the MQTT handshake is waited for this long (seconds) after the TCP connection.
_HANDSHAKE_TIMEOUT = 5.0
# The longest the sink's thread sleeps without looking after the connection (keep-alive, reconnect).
_TICK = 1.0
# Reconnect back-off: first wait and longest wait, in seconds.
_RECONNECT_MIN = 0.5
_RECONNECT_MAX = 10.0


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


class MqttPublisher(QueuedSink):
    """The MQTT client itself: publishes results (``ResultEvent`` or their encoded JSON) and the
    line's state to the broker, from checked options (``mqtt.check_options``). ``MqttSink`` is what
    the line uses; this runs in the client process."""

    type = "mqtt"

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
        self._handshake_since: float | None = None  # when the TCP connection was made, until CONNACK
        self._reconnects = Backoff(_RECONNECT_MIN, _RECONNECT_MAX)

    # -- the client -----------------------------------------------------------------------
    def _state_payload(self, online: bool, reason: str | None = None) -> str:
        body: dict[str, Any] = dict(self._state or {}) if online or reason == "stopped" else {}
        body.update({"online": online, "line": self.line, "product": self.product})
        if reason != "connection lost":  # the last will is written at connection time, not when used
            body["ts"] = time.time()
        if reason is not None:
            body["reason"] = reason
            body["running"] = False
        return dumps(body)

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
            self._reconnect_at = time.monotonic() + self._reconnects.next()
        else:
            self._handshake_since = time.monotonic()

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
        self._check_handshake(client, sock)

    def _check_handshake(self, client: paho.Client, sock: Any) -> None:
        """A broker (or anything else on its port) that takes the TCP connection but never answers
        the MQTT handshake is as unreachable as one that refuses it: say so, and try again later."""
        since = self._handshake_since
        if self._connected or since is None or client.socket() is not sock:
            self._handshake_since = None if self._connected else since
            return
        if time.monotonic() - since < _HANDSHAKE_TIMEOUT:
            return
        self._handshake_since = None
        o = self.options
        self._note_error(f"the broker at {o.get('host')}:{o.get('port')} took the connection but did not answer "
                         f"the MQTT handshake within {_HANDSHAKE_TIMEOUT:g} s; retrying (is it an MQTT broker, "
                         "and does it expect TLS?)")
        # paho has no public call that drops a connection still in its handshake: close its socket the
        # way it does itself; it then has none, and this side reconnects after the back-off.
        try:
            client._sock_close()
        except (AttributeError, OSError):
            try:
                sock.close()
            except OSError:
                pass
        self._reconnect_at = time.monotonic() + self._reconnects.next()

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
                self._reconnects.reset()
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
            self._reconnect_at = time.monotonic() + self._reconnects.next()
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
        return min(_BATCH, WINDOW - len(self._unacked))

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
                    payload = event if isinstance(event, (bytes, str)) else encode(event.to_json())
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


_REPORT = 0.01


def serve(sock: socket.socket) -> None:
    config = receive(sock)
    if config is None:
        return
    publisher = MqttPublisher(config["options"], product=config["product"], line=config["line"])
    send_lock = threading.Lock()
    done = threading.Event()

    def snapshot() -> tuple:
        h = publisher.health()
        return ("health", h["connected"], h["delivered"], h["dropped"], h["last_error"], publisher.connections)

    def send(message) -> None:
        with send_lock:
            sock.sendall(frame(message))

    def report() -> None:
        last = None
        while not done.wait(_REPORT):
            now = snapshot()
            if now != last:
                try:
                    send(now)
                except OSError:
                    os._exit(0)
                last = now

    publisher.start()
    threading.Thread(target=report, name="tavro-mqtt-report", daemon=True).start()
    while True:
        message = receive(sock)
        if message is None:
            # The line's process is gone: end without a clean disconnect (the broker then
            # publishes the last will).
            os._exit(0)
        kind = message[0]
        if kind == "results":
            for payload in message[1]:
                publisher.put(payload)
        elif kind == "state":
            publisher.update_state(orjson.loads(message[1]))
        elif kind == "stop":
            publisher.close(float(message[1]))
            done.set()
            send(snapshot())
            send(("stopped",))
            return


def main(argv: list[str]) -> int:
    logging.basicConfig(level=logging.WARNING, format="tavro MQTT client: %(levelname)s %(name)s: %(message)s")
    sock = socket.socket(fileno=int(argv[1]))
    try:
        serve(sock)
    except (ConnectionError, OSError):  # the line's process is gone
        os._exit(0)
    finally:
        sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
