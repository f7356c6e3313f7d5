#!/usr/bin/env python3
"""Behaviour cloning on the local track: a small convolutional network learns, from a dataset that
kva-export made, the action taken on seeing each frame (steering and throttle), then drives the
local track through kvaagent.env.TrackEnv; the example pilot (examples/ai_pilot.py's road finder)
drives the same number of steps after it, and both shares of steps on the road are printed.

    examples/train_pilot.py DATASET [--epochs 8] [--steps 600] [--out pilot.pt] [--no-drive]

DATASET: 160x80 pictures are what the bridge gives the network when it drives; with a split
(kva-export --split) it learns on "train" and reports its loss on "validation". Needs Debian's
python3-torch, python3-av (MP4 datasets) and a display for the drive (Xvfb will do).
"""
import argparse
import os
import sys
import time

import numpy as np
import torch
from torch import nn

# The package beside the examples in the source tree (installed, it is on Python's path).
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(1, os.path.join(HERE, "..", "python"))
sys.path.insert(1, HERE)
from ai_pilot import road_centre  # noqa: E402
from kvaagent import Dataset  # noqa: E402
from kvaagent.env import TrackEnv  # noqa: E402

TARGETS = ("action.steering", "action.throttle")


class Pilot(nn.Module):
    """Picture (3 x h x w, 0..1) -> steering (-1..1) and throttle (0..1)."""

    def __init__(self):
        super().__init__()
        self.features = nn.Sequential(
            nn.Conv2d(3, 16, 5, stride=2, padding=2), nn.ReLU(),
            nn.Conv2d(16, 32, 5, stride=2, padding=2), nn.ReLU(),
            nn.Conv2d(32, 32, 3, stride=2, padding=1), nn.ReLU(),
            nn.AdaptiveAvgPool2d((4, 8)), nn.Flatten())
        self.head = nn.Sequential(nn.Linear(32 * 4 * 8, 64), nn.ReLU(), nn.Linear(64, 2))

    def forward(self, pictures):
        out = self.head(self.features(pictures))
        return torch.stack([torch.tanh(out[:, 0]), torch.sigmoid(out[:, 1])], dim=1)


def rows_with_actions(data: Dataset, episodes):
    """The rows of these episodes whose frame was followed by a command."""
    return [index for index in data.rows_of(episodes) if data.frames[index].get(TARGETS[0]) is not None]


def train(dataset_path: str, epochs: int = 8, batch_size: int = 32, log=print) -> Pilot:
    """Trains a pilot on the dataset; logs each epoch's losses."""
    torch.manual_seed(0)
    data = Dataset(dataset_path)
    training = data.torch_dataset(rows_with_actions(data, data.split("train")), TARGETS)
    has_validation = bool(data.metadata.get("split"))
    validation = data.torch_dataset(rows_with_actions(data, data.split("validation")), TARGETS) if has_validation else None
    if len(training) == 0:
        raise ValueError(f"{dataset_path}: no frame with the action taken after it")
    loader = torch.utils.data.DataLoader(training, batch_size=batch_size, shuffle=True)
    pilot = Pilot()
    optimiser = torch.optim.Adam(pilot.parameters(), lr=1e-3)
    for epoch in range(epochs):
        pilot.train()
        losses = []
        for pictures, targets in loader:
            loss = nn.functional.mse_loss(pilot(pictures), targets)
            optimiser.zero_grad()
            loss.backward()
            optimiser.step()
            losses.append(loss.item())
        line = f"epoch {epoch + 1}: training loss {np.mean(losses):.4f}"
        if validation is not None and len(validation):
            line += f", validation loss {evaluate(pilot, validation):.4f}"
        log(line)
    return pilot


def evaluate(pilot: Pilot, dataset) -> float:
    pilot.eval()
    with torch.no_grad():
        losses = [nn.functional.mse_loss(pilot(pictures), targets).item()
                  for pictures, targets in torch.utils.data.DataLoader(dataset, batch_size=64)]
    return float(np.mean(losses))


def drive(env: TrackEnv, steps: int, act) -> dict:
    """Drives `steps` steps with act(obs) -> action; the share of steps on the road, the road
    gained and the episodes ended off it."""
    obs, _ = env.reset()
    on_road = ended = 0
    gained = 0.0
    for _ in range(steps):
        obs, reward, terminated, truncated, _ = env.step(act(obs))
        on_road += obs["onRoad"] == 1
        gained += max(reward, 0.0)
        if terminated or truncated:
            ended += terminated
            obs, _ = env.reset()
    return {"on_road": on_road / steps, "metres": gained, "ended_off_road": ended}


def network_act(pilot: Pilot):
    pilot.eval()

    def act(obs):
        with torch.no_grad():
            picture = torch.from_numpy(obs["image"]).permute(2, 0, 1).float().unsqueeze(0) / 255
            steering, throttle = pilot(picture)[0].tolist()
        return [steering, throttle, 0.0]
    return act


class ExamplePilot:
    """examples/ai_pilot.py's way: steer for the road's middle a little ahead."""

    def __init__(self):
        self.steering = 0.0

    def __call__(self, obs):
        centre = road_centre(obs["image"][..., ::-1])  # the road finder reads blue-green-red
        if centre is None:
            return [self.steering, 0.2, 0.0]  # lost: creep on, keeping the last steer
        self.steering = max(-1.0, min(1.0, 1.6 * centre))
        return [self.steering, 0.5 * (1.0 - 0.5 * min(1.0, abs(centre))), 0.0]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dataset")
    parser.add_argument("--epochs", type=int, default=8)
    parser.add_argument("--steps", type=int, default=600, help="steps each pilot drives")
    parser.add_argument("--out", help="save the trained network here")
    parser.add_argument("--agent", help="the agent TrackEnv runs (found by default)")
    parser.add_argument("--no-drive", action="store_true", help="train only")
    options = parser.parse_args()
    started = time.monotonic()
    pilot = train(options.dataset, options.epochs)
    print(f"trained in {time.monotonic() - started:.0f} s", flush=True)
    if options.out:
        torch.save(pilot.state_dict(), options.out)
    if options.no_drive:
        return 0
    with TrackEnv(agent=options.agent, seed=0, max_steps=options.steps) as env:
        for name, act in (("the trained pilot", network_act(pilot)), ("the example pilot", ExamplePilot())):
            result = drive(env, options.steps, act)
            print(f"{name}: on the road {result['on_road'] * 100:.1f} % of {options.steps} steps, "
                  f"{result['metres']:.1f} m along it, {result['ended_off_road']} episodes ended off it", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
