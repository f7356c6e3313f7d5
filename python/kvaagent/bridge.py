"""The agent's AI bridge over ZeroMQ.

The agent publishes every frame it shows as three parts: the text
[{"conn_time":T,"frame":N,"telemetry":<the car's last text or null>},<the driver's packet>],
the text {"dtype":"uint8","shape":[h,w,3]}, and h*w*3 bytes of pixels, blue-green-red, top row
first. It takes command packets {"p","c","g","s","t","b"} from a publisher it subscribes to:
"p" rising, "c" the sender's clock in milliseconds since 1970 (UTC). The car sees every packet
number rise: a command's "p" reaches it as written when it is above the last number the car got
(and at most 2**30), the agent's own number otherwise. The "p" of the packet in a frame is at
least the car's last number, so a program that numbers from it has its numbers reach the car.
"""
import json
import time
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np
import zmq

DEFAULT_FRAMES = "tcp://127.0.0.1:5551"
DEFAULT_COMMANDS = "tcp://127.0.0.1:5552"


@dataclass
class BridgeFrame:
    """A frame as the agent published it."""
    image: np.ndarray          # rows x columns x 3, uint8, blue-green-red
    conn_time: int             # when the agent published it, milliseconds since 1970 (UTC)
    command: dict              # the driver's packet at that moment
    frame: Optional[int]       # the agent's count of frames shown this drive (None from older agents)
    telemetry: Any             # the car's last text: its JSON value, a string, or None

    @property
    def rgb(self) -> np.ndarray:
        """The picture in red-green-blue order (a view, no copy)."""
        return self.image[..., ::-1]


def parse_frame(parts) -> BridgeFrame:
    """Reads a published message (its list of parts); raises ValueError when it is not one."""
    if len(parts) < 3:
        raise ValueError(f"a frame has three parts, not {len(parts)}")
    try:
        header, command = json.loads(parts[0])
        shape = json.loads(parts[1])
    except (ValueError, TypeError) as error:
        raise ValueError(f"a frame's texts do not read: {error}") from None
    if not isinstance(header, dict) or not isinstance(shape, dict) or shape.get("dtype") != "uint8":
        raise ValueError("a frame's first part is no object or its pixels are not uint8")
    dims = shape.get("shape")
    if not (isinstance(dims, list) and len(dims) == 3 and all(isinstance(d, int) and d > 0 for d in dims)):
        raise ValueError(f"a frame's shape is {dims!r}")
    pixels = parts[2]
    if len(pixels) != dims[0] * dims[1] * dims[2]:
        raise ValueError(f"a frame of shape {dims} holds {len(pixels)} bytes")
    image = np.frombuffer(pixels, dtype=np.uint8).reshape(dims)
    return BridgeFrame(image=image, conn_time=header.get("conn_time"), command=command,
                       frame=header.get("frame"), telemetry=header.get("telemetry"))


def command_packet(packet: int, steering: float, throttle: float, braking: float = 0.0, gear: int = 1,
                   clock_ms: Optional[int] = None) -> str:
    """A command packet's compact text, the values clamped to what the car takes."""
    clamp = lambda value, low, high: max(low, min(high, float(value)))
    command = {"p": int(packet), "c": int(time.time() * 1000) if clock_ms is None else int(clock_ms),
               "g": max(-1, min(1, int(gear))), "s": round(clamp(steering, -1, 1), 4),
               "t": round(clamp(throttle, 0, 1), 4), "b": round(clamp(braking, 0, 1), 4)}
    return json.dumps(command, separators=(",", ":"))


class Bridge:
    """Subscribes to the agent's frames and publishes commands for it.

        with Bridge() as bridge:
            while True:
                frame = bridge.receive(timeout=0.5)
                if frame is not None:
                    bridge.send(steering=0.1, throttle=0.4)

    The agent connects to the commands endpoint, which this binds; tick "ZMQ" and "AI" in the
    agent (or give it --ai) to let it drive.
    """

    def __init__(self, frames: str = DEFAULT_FRAMES, commands: str = DEFAULT_COMMANDS, context=None):
        self._context = context or zmq.Context.instance()
        self._frames = self._context.socket(zmq.SUB)
        self._frames.setsockopt(zmq.LINGER, 0)
        self._frames.setsockopt(zmq.RCVHWM, 2)  # an old frame is worth nothing to a driver
        self._frames.setsockopt_string(zmq.SUBSCRIBE, "")
        self._frames.connect(frames)
        self._commands = self._context.socket(zmq.PUB)
        self._commands.setsockopt(zmq.LINGER, 0)
        self._commands.bind(commands)
        self.packet = 0
        self._agent_packet = 0  # the "p" of the agent's packet in the newest frame

    @property
    def commands_endpoint(self) -> str:
        """Where the commands are published: the endpoint given, its port filled in when it
        asked for any ("tcp://127.0.0.1:*")."""
        return self._commands.getsockopt_string(zmq.LAST_ENDPOINT)

    def receive(self, timeout: Optional[float] = None) -> Optional[BridgeFrame]:
        """The next frame; None when none came within timeout seconds (None: wait for one).
        A message that is no frame raises ValueError."""
        if not self._frames.poll(None if timeout is None else int(timeout * 1000)):
            return None
        frame = parse_frame(self._frames.recv_multipart())
        agent_packet = frame.command.get("p") if isinstance(frame.command, dict) else None
        if isinstance(agent_packet, int):
            self._agent_packet = agent_packet
        return frame

    def send(self, steering: float, throttle: float, braking: float = 0.0, gear: int = 1) -> str:
        """Publishes a command with the next packet number and the current time; its text.
        The numbers continue above the agent's, so that the car gets them as they are."""
        self.packet = max(self.packet + 1, self._agent_packet)
        text = command_packet(self.packet, steering, throttle, braking, gear)
        self._commands.send_string(text)
        return text

    def close(self):
        self._frames.close()
        self._commands.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
