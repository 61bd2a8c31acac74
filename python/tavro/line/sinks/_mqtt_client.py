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

import logging
import os
import socket
import sys
import threading

import orjson

from tavro.line.sinks._child import frame, receive

_REPORT = 0.01


def serve(sock: socket.socket) -> None:
    from tavro.line.sinks.mqtt import MqttPublisher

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
