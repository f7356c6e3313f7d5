#!/usr/bin/env python3
"""An example AI pilot for KVAAgent's ZeroMQ bridge: it keeps a car of the local track
simulator on its road.

It subscribes to the frames the agent publishes (three parts: [{"conn_time":T},<driver's
packet>], {"dtype":"uint8","shape":[h,w,3]}, then h*w*3 bytes, blue-green-red, top row first),
finds the grey road in the lower part of each picture, steers towards its middle a little
ahead of the car, and publishes command packets in the agent's format with its own rising "p"
and the current time "c". Tick "ZMQ" and "AI" in the agent to let it drive.

With --model it drives with a toy model that examples/toy_model.py trained on an exported
dataset instead.

Needs only Debian's python3-zmq and python3-numpy.

    examples/ai_pilot.py [--frames tcp://127.0.0.1:5551] [--commands tcp://127.0.0.1:5552]
                         [--throttle 0.5] [--seconds N] [--model model.npz]
"""
import argparse
import json
import sys
import time

import numpy as np
import zmq

import toy_model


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
    weights = np.load(options.model)["weights"] if options.model else None

    context = zmq.Context()
    frames = context.socket(zmq.SUB)
    frames.setsockopt(zmq.LINGER, 0)
    frames.setsockopt(zmq.RCVHWM, 2)  # an old frame is worth nothing
    frames.setsockopt_string(zmq.SUBSCRIBE, "")
    frames.connect(options.frames)
    commands = context.socket(zmq.PUB)
    commands.setsockopt(zmq.LINGER, 0)
    commands.bind(options.commands)
    print(f"ai_pilot: frames from {options.frames}, commands on {options.commands}", flush=True)

    packet = 0
    steering = 0.0
    started = time.monotonic()
    while not options.seconds or time.monotonic() - started < options.seconds:
        if not frames.poll(500):
            continue
        _, shape, pixels = frames.recv_multipart()[:3]
        height, width, channels = json.loads(shape)["shape"]
        picture = np.frombuffer(pixels, dtype=np.uint8).reshape(height, width, channels)
        centre = road_centre(picture) if weights is None else None
        if weights is not None:
            steering, throttle = toy_model.predict(weights, picture[..., ::-1])  # blue-green-red to RGB
        elif centre is None:
            throttle = 0.2  # lost: creep on, keeping the last steer
        else:
            steering = max(-1.0, min(1.0, 1.6 * centre))
            throttle = options.throttle * (1.0 - 0.5 * min(1.0, abs(centre)))
        packet += 1
        command = {"p": packet, "c": int(time.time() * 1000), "g": 1, "s": round(steering, 3),
                   "t": round(throttle, 3), "b": 0}
        commands.send_string(json.dumps(command, separators=(",", ":")))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(0)
