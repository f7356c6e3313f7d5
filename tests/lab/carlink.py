"""A car program's side of the track simulator's car link (/_sim/cars/CAR/link), and what the lab's
cars draw into their pictures.

The link is an event stream of "session" {"session","agentOffers"}, "message" {"session","message"}
and "ended" {"session"} events; the car posts {"session","message"} back. The picture code is
the simulator's (sim/PictureCode.h): two bands of 32 black or white cells, 24 bits and an 8-bit
check each, the frame number and the last command's "p", at the top of the picture and, for the
lab's cars, again at its bottom, so that the screen tells a picture whole from top to bottom.
"""
import http.client
import json
import threading
import time
import urllib.parse
import urllib.request
from typing import Callable, Optional

import numpy as np

CELLS = 32
MODULO = 1 << 24
BLACK, WHITE = 16, 235  # limited-range luma


def _check(value: int) -> int:
    return ((value ^ (value >> 8) ^ (value >> 16)) & 0xFF) ^ 0x5A


def _band(value: int) -> int:
    value %= MODULO
    return (value << 8) | _check(value)


def code_height(height: int) -> int:
    return 2 * max(1, height // 24)


def draw_code(luma: np.ndarray, frame: int, packet: int, bottom: bool = False) -> None:
    """Draws the two bands into a luma plane (rows x columns, uint8), at its top or its bottom."""
    height, width = luma.shape
    band = max(1, height // 24)
    top = height - 2 * band if bottom else 0
    edges = [cell * width // CELLS for cell in range(CELLS + 1)]
    for index, value in enumerate((_band(frame), _band(packet))):
        rows = luma[top + index * band: top + (index + 1) * band]
        for cell in range(CELLS):
            one = (value >> (CELLS - 1 - cell)) & 1
            rows[:, edges[cell]:edges[cell + 1]] = WHITE if one else BLACK


class CarLink:
    """The link of one car: `listen` calls `on_event(event, data)` on a thread of its own for every
    event until `close`; `send` posts a message of a session."""

    def __init__(self, base_url: str, car: str, on_event: Callable[[str, dict], None]):
        self._url = urllib.parse.urlsplit(f"{base_url.rstrip('/')}/_sim/cars/{car}/link")
        self._on_event = on_event
        self._closed = threading.Event()
        self._connection: Optional[http.client.HTTPConnection] = None
        self._thread = threading.Thread(target=self._listen, daemon=True)

    def start(self) -> "CarLink":
        self._thread.start()
        return self

    def _listen(self) -> None:
        while not self._closed.is_set():
            try:
                self._connection = http.client.HTTPConnection(self._url.hostname, self._url.port, timeout=90)
                self._connection.request("GET", self._url.path, headers={"Accept": "text/event-stream"})
                response = self._connection.getresponse()
                if response.status != 200:
                    raise RuntimeError(f"the car link answered {response.status}")
                event, data = "", []
                while not self._closed.is_set():
                    line = response.readline()
                    if not line:
                        break
                    line = line.decode().rstrip("\r\n")
                    if line.startswith("event:"):
                        event = line[6:].strip()
                    elif line.startswith("data:"):
                        data.append(line[5:].strip())
                    elif not line and event:
                        if event != "keep-alive":
                            self._on_event(event, json.loads("\n".join(data)))
                        event, data = "", []
            except (OSError, http.client.HTTPException, RuntimeError, ValueError):
                if not self._closed.is_set():
                    time.sleep(0.2)  # the simulator is not up yet, or the stream broke: again

    def send(self, session: str, message: dict) -> None:
        body = json.dumps({"session": session, "message": message}).encode()
        request = urllib.request.Request(urllib.parse.urlunsplit(self._url), data=body, method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as response:
            response.read()

    def close(self) -> None:
        self._closed.set()
        if self._connection is not None and self._connection.sock is not None:
            try:
                self._connection.sock.shutdown(2)
            except OSError:
                pass


class FrameLog:
    """Lines "FRAME UNIX_MICROSECONDS", one as each picture is made, as the simulator writes them."""

    def __init__(self, path: Optional[str]):
        self._file = open(path, "w", buffering=1) if path else None

    def captured(self, frame: int) -> None:
        if self._file:
            self._file.write(f"{frame} {time.time_ns() // 1000}\n")

    def close(self) -> None:
        if self._file:
            self._file.close()
