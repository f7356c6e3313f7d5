#!/usr/bin/env python3
"""An example AI pilot for KVAAgent's ZeroMQ bridge: it keeps a car of the local track
simulator on its road.

Through the kvaagent package's Bridge it takes each frame the agent shows, finds the grey road
in the lower part of the picture, steers towards its middle a little ahead of the car, and
sends a command. Tick "ZMQ" and "AI" in the agent to let it drive.

With --model it drives with a toy model that examples/toy_model.py trained on an exported
dataset instead.

Needs only Debian's python3-zmq and python3-numpy.

    examples/ai_pilot.py [--frames tcp://127.0.0.1:5551] [--commands tcp://127.0.0.1:5552]
                         [--throttle 0.5] [--seconds N] [--model model.npz]
"""
import argparse
import os
import sys
import time

import numpy as np

# The package beside the examples in the source tree (installed, it is on Python's path).
sys.path.insert(1, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import toy_model  # noqa: E402
from kvaagent import Bridge  # noqa: E402


def road_centre(picture):
    """Where the road is a little ahead, from -1 (left edge) to 1 (right edge); None when
    no road is in sight."""
    height, width, _ = picture.shape
    band = picture[int(height * 0.55):int(height * 0.8)].astype(np.int16)
    blue, green, red = band[..., 0], band[..., 1], band[..., 2]
    # Asphalt and its white lines are grey: the three channels close together; grass is
    # green and the sky blue.
    grey = (np.abs(red - green) < 24) & (np.abs(green - blue) < 24)
    columns = np.nonzero(grey)[1]
    if columns.size < width * 0.02 * band.shape[0]:
        return None
    return (columns.mean() - (width - 1) / 2) / ((width - 1) / 2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", default="tcp://127.0.0.1:5551", help="the agent's frame publisher")
    parser.add_argument("--commands", default="tcp://127.0.0.1:5552", help="where the agent takes commands from")
    parser.add_argument("--throttle", type=float, default=0.5)
    parser.add_argument("--seconds", type=float, default=0, help="stop after this long (0: never)")
    parser.add_argument("--model", help="drive with this toy model (examples/toy_model.py)")
    options = parser.parse_args()
    model = toy_model.load(options.model) if options.model else None

    with Bridge(options.frames, options.commands) as bridge:
        print(f"ai_pilot: frames from {options.frames}, commands on {options.commands}", flush=True)
        steering = 0.0
        started = time.monotonic()
        while not options.seconds or time.monotonic() - started < options.seconds:
            frame = bridge.receive(timeout=0.5)
            if frame is None:
                continue
            if model is not None:
                steering, throttle = toy_model.predict(model, frame.rgb, frame.telemetry)
            else:
                centre = road_centre(frame.image)
                if centre is None:
                    throttle = 0.2  # lost: creep on, keeping the last steer
                else:
                    steering = max(-1.0, min(1.0, 1.6 * centre))
                    throttle = options.throttle * (1.0 - 0.5 * min(1.0, abs(centre)))
            bridge.send(steering=round(steering, 3), throttle=round(throttle, 3))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(0)
