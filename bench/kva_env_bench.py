#!/usr/bin/python3
"""The learning loop's rate: TrackEnv's steps a second (each waits for the next frame shown after
its action), its start and its resets, against the build's agent. A display is needed:

    xvfb-run -a bench/kva_env_bench.py [--steps N] [--fps F] [--agent PATH]
"""
import argparse
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))

from kvaagent.env import TrackEnv  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("--steps", type=int, default=300)
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--agent")
    args = parser.parse_args()
    started = time.monotonic()
    with TrackEnv(agent=args.agent, fps=args.fps, seed=1, max_steps=args.steps) as env:
        ready = time.monotonic() - started
        resets, steps = [], []
        for _ in range(3):
            begun = time.monotonic()
            env.reset()
            resets.append(time.monotonic() - begun)
            truncated = terminated = False
            while not (truncated or terminated):
                begun = time.monotonic()
                _, _, terminated, truncated, _ = env.step([0.0, 0.4, 0.0])
                steps.append(time.monotonic() - begun)
    print(f"camera {args.fps} fps: {len(steps) / sum(steps):.1f} steps/s (p50 {statistics.median(steps) * 1000:.1f} ms, "
          f"slowest {max(steps) * 1000:.1f} ms), reset {statistics.median(resets):.2f} s, start {ready:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
