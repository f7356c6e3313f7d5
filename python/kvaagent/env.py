"""A learning program's environment over the local track: the Gymnasium API, without the
gymnasium package.

    from kvaagent.env import TrackEnv

    with TrackEnv(seed=1) as env:
        obs, info = env.reset()
        for _ in range(300):
            obs, reward, terminated, truncated, info = env.step([0.0, 0.4, 0.0])
            if terminated or truncated:
                obs, info = env.reset()

It runs the real agent against a track simulator of its own (kva-tracksim on a free loopback
port), the agent driven by the AI program through its bridge on free ports: what is trained drives
through the same bridge a real car's session uses. Each step sends the action and waits for the
next frame the agent shows after it (lock-step, in real time: the car does not wait for the
program). The episode is terminated once the car has been off the road for more than a second,
and truncated after max_steps steps.

- action: [steering -1..1 (right positive), throttle 0..1, braking 0..1], and optionally a gear
  (1 drive, 0 neutral, -1 reverse; drive when left out).
- obs: {"image": h x w x 3 uint8 RGB, and the car's report as numbers: "speed" (m/s), "steering",
  "gear", "onRoad" (1 or 0), "distance" (metres along the road), "offset" (metres right of its
  middle), "offRoadMs"}; a number the car did not report is NaN.
- reward: the metres gained along the road since the last step while on the road, OFF_ROAD_REWARD
  for a step off it.
- info: "telemetry" (the car's last report, parsed), "frame" (the agent's number of the frame),
  "episode" (the car's resets so far), "seed" (the start's seed, None for the plain start).

Needs a display (the agent shows its window; Xvfb does) and Debian's python3-zmq and numpy.
"""
import json
import math
import os
import pathlib
import random
import re
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request
from dataclasses import dataclass
from typing import Dict, Optional, Sequence, Tuple

import numpy as np

from .bridge import Bridge, BridgeFrame

TELEMETRY_FIELDS = ("speed", "steering", "gear", "onRoad", "distance", "offset", "offRoadMs")
OFF_ROAD_REWARD = -1.0
OFF_ROAD_LIMIT_MS = 1000
_API_KEY = "KvaTrackEnvWebApiKey00000000000000000000"
_ANNOUNCEMENT = re.compile(r"^kva-tracksim listening on (http://127\.0\.0\.1:\d+) "
                           r"\(demo account (\S+) / (\S+), track (\S+), car (\S+)\)$")


@dataclass(frozen=True)
class Box:
    """A space's description: its bounds, shape and type (as gymnasium.spaces.Box has them)."""
    low: object
    high: object
    shape: Tuple[int, ...]
    dtype: type


def find_agent(agent: Optional[str] = None) -> pathlib.Path:
    """The agent program: the one given, $KVA_AGENT, the build tree's beside this package's
    source, or the installed one."""
    source_build = pathlib.Path(__file__).resolve().parents[2] / "build" / "agent" / "KVAAgent"
    for candidate in (agent, os.environ.get("KVA_AGENT"), source_build, shutil.which("KVAAgent")):
        if candidate and os.access(candidate, os.X_OK):
            return pathlib.Path(candidate)
    raise FileNotFoundError("no KVAAgent: give its path, set KVA_AGENT, build the source tree or install it")


def find_simulator(agent: pathlib.Path) -> pathlib.Path:
    """The simulator of that agent: beside it (installed), or in its build tree's sim folder."""
    for candidate in (agent.parent / "kva-tracksim", agent.parent.parent / "sim" / "kva-tracksim"):
        if os.access(candidate, os.X_OK):
            return candidate
    raise FileNotFoundError(f"no kva-tracksim beside {agent}")


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _stop(process: Optional[subprocess.Popen]) -> None:
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class TrackEnv:
    """The local track as an environment; see the module's text."""

    def __init__(self, agent: Optional[str] = None, track: Optional[str] = None, car: Optional[str] = None,
                 size: Tuple[int, int] = (160, 80), fps: Optional[int] = None, seed: Optional[int] = None,
                 max_steps: int = 1000, video: Tuple[int, int] = (640, 360), timeout: float = 60.0):
        """size: the image's width and height; fps: the car's camera rate (30 when None); seed:
        the starts' random sequence (None: every episode starts at the road's start); video:
        the car's picture; timeout: for the agent's first picture, in seconds."""
        width, height = size
        if width < 8 or height < 8 or width > 1280 or height > 720:
            raise ValueError(f"size {size}: 8x8 to 1280x720")
        self.max_steps = max_steps
        self.action_space = Box(low=np.array([-1.0, 0.0, 0.0], np.float32), high=np.array([1.0, 1.0, 1.0], np.float32),
                                shape=(3,), dtype=np.float32)
        self.observation_space = {"image": Box(0, 255, (height, width, 3), np.uint8),
                                  **{name: Box(-math.inf, math.inf, (), np.float64) for name in TELEMETRY_FIELDS}}
        self._rng = random.Random(seed) if seed is not None else None
        self._timeout = timeout
        self._steps = 0
        self._distance = 0.0
        self._episode = None
        self._processes = []
        self._bridge = None
        self._agent_log = None
        self._work = pathlib.Path(tempfile.mkdtemp(prefix="kva-env-"))
        try:
            program = find_agent(agent)
            self._start_simulator(find_simulator(program), fps or 30, video)
            self._frames = f"tcp://127.0.0.1:{_free_port()}"
            self._bridge = Bridge(self._frames, "tcp://127.0.0.1:*")
            self._start_agent(program, track or self._track, car or self._car, size)
            self._await(lambda frame: isinstance(frame.telemetry, dict), timeout, "its first picture with the car's report")
        except BaseException:
            self.close()
            raise

    # --- the Gymnasium API

    def reset(self, seed: Optional[int] = None, options: Optional[dict] = None) -> Tuple[Dict, Dict]:
        """Puts the car back at its start, stopped, and answers the first frame shown after."""
        if seed is not None:
            self._rng = random.Random(seed)
        start_seed = self._rng.randrange(2 ** 32) if self._rng is not None else None
        # Released first, so that no command of the last episode reaches the car after its reset.
        self._bridge.send(steering=0.0, throttle=0.0, braking=1.0, gear=0)
        released = self._bridge.packet
        self._await(lambda frame: self._report(frame).get("p", -1) >= released, self._timeout,
                    "the car's report of its controls released")
        answer = self._post(f"/_sim/cars/{self._car}/reset", {} if start_seed is None else {"seed": start_seed})
        self._episode = answer["episode"]
        # The picture comes a little after the report that says the car is back: the first one
        # shown a tenth of a second later shows it there.
        reported = self._await(lambda frame: self._report(frame).get("episode") == self._episode,
                               self._timeout, "the car's report of its reset")
        settled = reported.conn_time + 100
        frame = self._await(lambda frame: frame.conn_time >= settled, self._timeout, "a picture after the reset")
        self._steps = 0
        self._distance = float(self._report(frame).get("distance", 0.0))
        return self._observation(frame), {**self._info(frame), "seed": start_seed}

    def step(self, action: Sequence[float]):
        """Sends the action; answers (obs, reward, terminated, truncated, info) of the next frame."""
        if self._episode is None:
            raise RuntimeError("reset() first")
        values = [float(value) for value in action]
        if len(values) not in (3, 4) or not all(math.isfinite(value) for value in values):
            raise ValueError(f"an action is [steering, throttle, braking] and maybe a gear, not {action!r}")
        gear = int(values[3]) if len(values) == 4 else 1
        self._bridge.send(steering=values[0], throttle=values[1], braking=values[2], gear=gear)
        sent = time.time() * 1000
        frame = self._await(lambda frame: frame.conn_time > sent, 5.0, "a picture after the action")
        report = self._report(frame)
        self._steps += 1
        distance = float(report.get("distance", self._distance))
        on_road = bool(report.get("onRoad", True))
        reward = distance - self._distance if on_road else OFF_ROAD_REWARD
        self._distance = distance
        terminated = float(report.get("offRoadMs", 0)) > OFF_ROAD_LIMIT_MS
        truncated = self._steps >= self.max_steps
        return self._observation(frame), reward, terminated, truncated, self._info(frame)

    def close(self) -> None:
        """Stops the agent and the simulator and removes what they wrote; safe to call twice."""
        for process in reversed(self._processes):
            _stop(process)
        self._processes.clear()
        if self._bridge is not None:
            self._bridge.close()
            self._bridge = None
        shutil.rmtree(self._work, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- the programs

    def _start_simulator(self, program: pathlib.Path, fps: int, video: Tuple[int, int]) -> None:
        argv = [str(program), "--port", "0", "--stun-port", "-1", "--api-key", _API_KEY, "--assign-after", "0",
                "--video", f"{video[0]}x{video[1]}@{fps}", "--telemetry-ms", "20"]
        with open(self._work / "sim.log", "wb") as log:
            simulator = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=log, text=True)
        self._processes.append(simulator)
        line = simulator.stdout.readline().strip()
        match = _ANNOUNCEMENT.match(line)
        if not match:
            raise RuntimeError(f"kva-tracksim did not start: {line or (self._work / 'sim.log').read_text()}")
        self._url, self._email, self._password, self._track, self._car = match.groups()

    def _start_agent(self, program: pathlib.Path, track: str, car: str, size: Tuple[int, int]) -> None:
        self._car = car
        config = self._work / "KVAAgent.cfg"
        config.write_text(json.dumps({"zmqEnabled": True, "zmqDataQueue": self._frames,
                                      "zmqControlsQueue": self._bridge.commands_endpoint,
                                      "zmqFrameWidth": size[0], "zmqFrameHeight": size[1]}))
        environment = dict(os.environ, KVA_IDENTITY_HOST=self._url, KVA_SECURE_TOKEN_HOST=self._url,
                           KVA_QUEUE_HOST=self._url, KVA_DATABASE_URL=self._url + "/db/", KVA_STUN_SERVER="",
                           KVA_WEB_API_KEY=_API_KEY, XDG_STATE_HOME=str(self._work / "state"))
        argv = [str(program), "-d", "--config", str(config), "--email", self._email, "--password-stdin",
                "--track", track, "--car", car, "--drive", "86400", "--ai", "--rec-dir", str(self._work / "rec")]
        self._agent_log = self._work / "agent.log"
        with open(self._agent_log, "wb") as log:
            agent = subprocess.Popen(argv, env=environment, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=log, text=True)
        self._processes.append(agent)
        agent.stdin.write(self._password + "\n")
        agent.stdin.close()

    def _post(self, path: str, body: dict) -> dict:
        request = urllib.request.Request(self._url + path, data=json.dumps(body).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.loads(answer.read())

    # --- frames

    def _await(self, wanted, timeout: float, what: str) -> BridgeFrame:
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            for process in self._processes:
                if process.poll() is not None:
                    raise RuntimeError(f"{pathlib.Path(process.args[0]).name} ended ({process.returncode}) while "
                                       f"waiting for {what}: {self._log_tail()}")
            if left <= 0:
                raise TimeoutError(f"no {what} within {timeout:g} s: {self._log_tail()}")
            frame = self._bridge.receive(timeout=min(left, 0.5))
            if frame is not None and wanted(frame):
                return frame

    def _log_tail(self) -> str:
        log = self._agent_log
        if log is None or not log.exists():
            return "no log"
        return " | ".join(log.read_text(errors="replace").splitlines()[-8:])

    @staticmethod
    def _report(frame: BridgeFrame) -> dict:
        return frame.telemetry if isinstance(frame.telemetry, dict) else {}

    def _observation(self, frame: BridgeFrame) -> Dict:
        report = self._report(frame)
        observation = {"image": np.ascontiguousarray(frame.rgb)}
        for name in TELEMETRY_FIELDS:
            value = report.get(name)
            observation[name] = float(value) if isinstance(value, (int, float)) else math.nan
        return observation

    def _info(self, frame: BridgeFrame) -> Dict:
        return {"telemetry": frame.telemetry, "frame": frame.frame, "episode": self._episode}
