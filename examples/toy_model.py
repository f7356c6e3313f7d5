#!/usr/bin/env python3
"""A toy driving model trained on a dataset that kva-export made: it learns steering and
throttle from small grey pictures and the car's speed by ridge regression, with nothing but
NumPy.

    examples/toy_model.py DATASET [--out model.npz]

DATASET is an export of MP4 videos (read through PyAV, Debian's python3-av) or of --png images;
160x80 is plenty. Where the dataset holds the car's speed ("state.speed", from the car's
reports) the model sees it too, scaled by the dataset's statistics. The model file holds the
weights; examples/ai_pilot.py --model model.npz drives with it.
"""
import argparse
import os
import sys

import numpy as np

# The package beside the examples in the source tree (installed, it is on Python's path).
sys.path.insert(1, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from kvaagent import Dataset  # noqa: E402

FEATURE_SIZE = (16, 32)  # rows, columns of the grey picture the model looks at


def features(picture_rgb, speed=None):
    """The picture as the model sees it: grey, averaged down to FEATURE_SIZE, from 0 to 1; then
    the scaled speed when the model uses it, and a 1."""
    grey = picture_rgb.astype(np.float32).mean(axis=2)
    rows, columns = FEATURE_SIZE
    height, width = grey.shape
    grey = grey[:height - height % rows, :width - width % columns]
    small = grey.reshape(rows, grey.shape[0] // rows, columns, grey.shape[1] // columns).mean(axis=(1, 3))
    extra = [] if speed is None else [speed]
    return np.concatenate([small.ravel() / 255.0, extra, [1.0]])


def load(path):
    """A model file as predict takes it."""
    with np.load(path) as model:
        return {name: model[name] for name in model.files}


def scaled_speed(model, telemetry):
    """The car's speed from its last report, as the model was trained on it; None when the
    model does not use it."""
    if "speed_mean" not in model:
        return None
    speed = telemetry.get("speed") if isinstance(telemetry, dict) else None
    speed = float(model["speed_mean"]) if not isinstance(speed, (int, float)) else float(speed)
    return (speed - float(model["speed_mean"])) / float(model["speed_std"])


def predict(model, picture_rgb, telemetry=None):
    """Steering (-1..1) and throttle (0..1) for a picture and the car's last report."""
    steering, throttle = features(picture_rgb, scaled_speed(model, telemetry)) @ model["weights"]
    return float(np.clip(steering, -1, 1)), float(np.clip(throttle, 0, 1))


def train(dataset_path, ridge=1.0):
    data = Dataset(dataset_path)
    speed = data.statistics.get("state.speed")
    model = {}
    if speed and speed["count"] > 0:
        model = {"speed_mean": np.float64(speed["mean"]), "speed_std": np.float64(speed["std"] or 1.0)}
    inputs, targets = [], []
    for row, picture in data.pictures():
        if row["steering"] is None:
            continue  # no command in force yet
        telemetry = {"speed": row.get("state.speed")} if model else None
        inputs.append(features(picture, scaled_speed(model, telemetry)))
        targets.append([row["steering"], row["throttle"]])
    if not inputs:
        raise SystemExit(f"{dataset_path}: no frame with a command in force")
    x, y = np.array(inputs), np.array(targets)
    model["weights"] = np.linalg.solve(x.T @ x + ridge * np.eye(x.shape[1]), x.T @ y)
    error = np.sqrt(((x @ model["weights"] - y) ** 2).mean(axis=0))
    return model, len(inputs), error


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dataset")
    parser.add_argument("--out", default="model.npz")
    options = parser.parse_args()
    model, frames, error = train(options.dataset)
    np.savez(options.out, **model)
    uses = "pictures and speed" if "speed_mean" in model else "pictures"
    print(f"toy_model: {frames} frames ({uses}), RMS error steering {error[0]:.3f}, throttle {error[1]:.3f}; "
          f"weights in {options.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
