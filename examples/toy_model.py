#!/usr/bin/env python3
"""A toy driving model trained on a dataset that kva-export made: it learns steering and
throttle from small grey pictures by ridge regression, with nothing but NumPy.

    examples/toy_model.py DATASET [--out model.npz]

DATASET was exported with --png (at 160x80, say): frames.csv and the images it names. The
model file holds the weights; examples/ai_pilot.py --model model.npz drives with it.
"""
import argparse
import csv
import os
import struct
import sys
import zlib

import numpy as np

FEATURE_SIZE = (16, 32)  # rows, columns of the grey picture the model looks at


def read_png(path):
    """An 8-bit RGB or RGBA PNG without interlacing, as kva-export writes them: rows x columns x 3."""
    with open(path, "rb") as file:
        data = file.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: not a PNG file")
    position, compressed = 8, b""
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour not in (2, 6) or interlace:
                raise ValueError(f"{path}: not 8-bit RGB without interlacing")
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            compressed += body
        position += 12 + length
    raw = np.frombuffer(zlib.decompress(compressed), dtype=np.uint8).reshape(height, 1 + width * channels)
    stride, rows = width * channels, np.zeros((height, width * channels), dtype=np.int32)
    for y in range(height):
        kind, line = raw[y, 0], raw[y, 1:].astype(np.int32)
        above = rows[y - 1] if y else np.zeros(stride, dtype=np.int32)
        if kind == 0:
            rows[y] = line
        elif kind == 2:
            rows[y] = (line + above) & 255
        else:  # sub, average and Paeth depend on the byte to the left: byte by byte
            row = rows[y]
            for x in range(stride):
                left = row[x - channels] if x >= channels else 0
                upper_left = above[x - channels] if x >= channels else 0
                if kind == 1:
                    predicted = left
                elif kind == 3:
                    predicted = (left + above[x]) // 2
                else:
                    p = left + above[x] - upper_left
                    pa, pb, pc = abs(p - left), abs(p - above[x]), abs(p - upper_left)
                    predicted = left if pa <= pb and pa <= pc else above[x] if pb <= pc else upper_left
                row[x] = (line[x] + predicted) & 255
    return rows.reshape(height, width, channels)[..., :3].astype(np.uint8)


def features(picture_rgb):
    """The picture as the model sees it: grey, averaged down to FEATURE_SIZE, from 0 to 1, and a 1."""
    grey = picture_rgb.astype(np.float32).mean(axis=2)
    rows, columns = FEATURE_SIZE
    height, width = grey.shape
    grey = grey[:height - height % rows, :width - width % columns]
    small = grey.reshape(rows, grey.shape[0] // rows, columns, grey.shape[1] // columns).mean(axis=(1, 3))
    return np.append(small.ravel() / 255.0, 1.0)


def predict(weights, picture_rgb):
    """Steering (-1..1) and throttle (0..1) for a picture."""
    steering, throttle = features(picture_rgb) @ weights
    return float(np.clip(steering, -1, 1)), float(np.clip(throttle, 0, 1))


def train(dataset, ridge=1.0):
    inputs, targets = [], []
    with open(os.path.join(dataset, "frames.csv"), newline="") as table:
        for row in csv.DictReader(table):
            if not row["steering"] or not row.get("image"):
                continue  # no command in force yet, or a dataset of MP4s
            inputs.append(features(read_png(os.path.join(dataset, row["image"]))))
            targets.append([float(row["steering"]), float(row["throttle"])])
    if not inputs:
        raise SystemExit(f"{dataset}: no frame with a command and an image (export with --png)")
    x, y = np.array(inputs), np.array(targets)
    weights = np.linalg.solve(x.T @ x + ridge * np.eye(x.shape[1]), x.T @ y)
    error = np.sqrt(((x @ weights - y) ** 2).mean(axis=0))
    return weights, len(inputs), error


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dataset")
    parser.add_argument("--out", default="model.npz")
    options = parser.parse_args()
    weights, frames, error = train(options.dataset)
    np.savez(options.out, weights=weights)
    print(f"toy_model: {frames} frames, RMS error steering {error[0]:.3f}, throttle {error[1]:.3f}; "
          f"weights in {options.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
