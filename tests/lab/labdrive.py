"""One drive in the network lab, measured from the screen.

A car (the track simulator's own, an aiortc car, one that never retransmits, or a Chromium car)
sits in a network of its own with the track simulator (netlab.Lab), behind a link that loses a
share of its UDP packets and may be narrowed. A receiver on this side drives it through the
simulator's service: the agent (a copy of the build's, with a configuration of its own), or
Chromium showing the video in a window (the libwebrtc receiver the rows are held against). The
screen meter (kva_screen_meter) reads the codes the car draws at the top and bottom of each
picture from the receiver's window; the car's frame log gives each picture's capture time.

Figures of a drive:
- whole pictures a second: new pictures on the screen whose two codes read the same frame;
- readable: of every picture put on the screen, the share that is whole (a broken picture, data
  missing in part of it, shows a code that does not read, or two that disagree);
- the longest time without a new whole picture;
- glass-to-glass p50 and p95: the car's capture of a picture to the screen showing it;
- per second: whole pictures, glass-to-glass median, the car's bitrate on the wire and what its
  uplink's queue dropped.
Root and a display (Xvfb) needed.
"""
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from devtools import Browser  # noqa: E402
from netlab import Lab, Relay  # noqa: E402
from service_client import Session  # noqa: E402

TRACK, CAR = "molvik", "molvik_i8_01"
EMAIL, PASSWORD = "demo@kelvara.local", "demo-driver"
API_KEY = "KvaLocalTrackSimulatorWebApiKey00000000"
CARS = ("sim", "aiortc", "aiortc-noretransmit", "chromium")
STRIP = 118  # the agent's strip above its picture, in pixels
SIM_PORT = 8787  # in the car's network, which is the lab's own


@dataclass
class Row:
    car: str                      # one of CARS
    receiver: str = "agent"       # "agent" or "chromium"
    agent_offers: bool = False    # the car offers unless the agent does
    loss: float = 0.0             # of the car's UDP packets, on the wire
    busy: bool = False            # new detail in every frame: a few Mbit/s
    car_stalls_ms: int = 0        # the aiortc car's event loop stalls this long once a second
    seconds: int = 20             # measured
    uplink: List[Tuple[float, Optional[int]]] = field(default_factory=list)  # (second, kbit/s or None)
    agent: Optional[str] = None   # the agent program; the build's by default

    def label(self) -> str:
        car = self.car + (" busy" if self.busy else "") + (f" stalling {self.car_stalls_ms} ms" if self.car_stalls_ms else "")
        parts = [car, "agent offers" if self.agent_offers else "car offers", f"{self.loss * 100:g} % loss"]
        if self.uplink:
            parts.append(" -> ".join("free" if kbit is None else f"{kbit / 1000:g} Mbit/s" for _, kbit in self.uplink))
        return ", ".join(parts)


@dataclass
class Figures:
    whole_per_second: float = 0.0
    readable: float = 0.0               # share of shown pictures that are whole
    broken_shown: int = 0
    longest_gap_ms: float = 0.0
    g2g_p50_ms: float = float("nan")
    g2g_p95_ms: float = float("nan")
    per_second: List[Dict] = field(default_factory=list)
    receiver: Dict = field(default_factory=dict)  # the receiver's own figures

    def line(self) -> str:
        return (f"{self.whole_per_second:5.1f}/s  {self.readable * 100:5.1f} % read  gap {self.longest_gap_ms:6.0f} ms  "
                f"g2g {self.g2g_p50_ms:5.1f}/{self.g2g_p95_ms:5.1f} ms")


def _percentile(values: List[float], share: float) -> float:
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * (len(ordered) - 1) + 0.5))]


def read_frame_log(path: pathlib.Path) -> Dict[int, int]:
    """Frame number (modulo 2^24) -> capture time, Unix microseconds."""
    times = {}
    if path.exists():
        for line in path.read_text().splitlines():
            parts = line.split()
            if len(parts) == 2:
                times[int(parts[0]) % (1 << 24)] = int(parts[1])
    return times


def figures_of(lines: List[str], captured: Dict[int, int], seconds: int) -> Figures:
    """The figures of the meter's output (its lines after the first) over `seconds`."""
    seen = []
    for line in lines:
        at, top, bottom = (int(v) for v in line.split())
        seen.append((at, top, bottom))
    figures = Figures()
    if not seen:
        figures.longest_gap_ms = seconds * 1000.0
        return figures
    start = seen[0][0]
    end = start + seconds * 1_000_000
    shown = whole = 0
    last_whole_frame, last_whole_at = None, start
    previous = None
    g2g, gaps = [], []
    buckets: Dict[int, List[float]] = {}
    wholes_per_second: Dict[int, int] = {}
    for at, top, bottom in seen:
        if (top, bottom) == previous:
            continue
        previous = (top, bottom)
        shown += 1
        if top < 0 or top != bottom:
            continue
        whole += 1
        if top == last_whole_frame:
            continue
        gaps.append((at - last_whole_at) / 1000)
        last_whole_frame, last_whole_at = top, at
        second = (at - start) // 1_000_000
        wholes_per_second[second] = wholes_per_second.get(second, 0) + 1
        if top in captured:
            delay = (at - captured[top]) / 1000
            if 0 <= delay < 10_000:
                g2g.append(delay)
                buckets.setdefault(second, []).append(delay)
    gaps.append((end - last_whole_at) / 1000)
    new_wholes = sum(wholes_per_second.values())
    figures.whole_per_second = new_wholes / seconds
    figures.readable = whole / shown if shown else 0.0
    figures.broken_shown = shown - whole
    figures.longest_gap_ms = max(gaps)
    figures.g2g_p50_ms, figures.g2g_p95_ms = _percentile(g2g, 0.5), _percentile(g2g, 0.95)
    figures.per_second = [{"second": s, "pictures": wholes_per_second.get(s, 0),
                           "g2g_ms": statistics.median(buckets[s]) if s in buckets else None}
                          for s in range(seconds)]
    return figures


class LabDrive:
    """Runs one row; `build` is the build tree (its sim/, bench/ and agent/ programs)."""

    def __init__(self, build: pathlib.Path, row: Row, verbose: bool = False):
        self.build, self.row, self.verbose = pathlib.Path(build), row, verbose
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="kva-lab-"))
        self.processes: List[subprocess.Popen] = []
        self.logs = []  # the programs' log files, closed as the row ends

    def log_file(self, name: str):
        self.logs.append(open(self.work / name, "w"))
        return self.logs[-1]

    def log(self, text: str) -> None:
        if self.verbose:
            print(f"  [{time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)

    def _start_simulator(self, lab: Lab, relay: Relay) -> None:
        argv = [str(self.build / "sim" / "kva-tracksim"), "--host", lab.car_address, "--port", str(SIM_PORT),
                "--stun-port", "-1", "--public-url", f"http://127.0.0.1:{relay.port}", "--assign-after", "0",
                "--queue-keep-alive", "5", "--video", "1280x720@30"]
        if not self.row.agent_offers:
            argv.append("--car-offers")
        if self.row.car == "sim":
            argv += ["--frame-log", str(self.work / "frames.log"), "--code-at-bottom"]
        else:
            argv += ["--linked-car", CAR]
        simulator = lab.start_in_car(argv, stdout=subprocess.PIPE, stderr=self.log_file("sim.log"), text=True)
        self.processes.append(simulator)
        line = simulator.stdout.readline()
        if "listening" not in line:
            raise RuntimeError(f"the simulator did not start: {line!r}")

    def _start_car(self, lab: Lab) -> None:
        if self.row.car == "sim":
            return
        program = "chromium_car.py" if self.row.car == "chromium" else "aiortc_car.py"
        argv = ["/usr/bin/python3", str(HERE / program), "--link", f"http://{lab.car_address}:{SIM_PORT}",
                "--car", CAR, "--frame-log", str(self.work / "frames.log")]
        if self.row.busy:
            argv.append("--busy")
        if self.row.car == "aiortc-noretransmit":
            argv.append("--no-retransmit")
        if self.row.car_stalls_ms:
            argv += ["--stall", str(self.row.car_stalls_ms)]
        self.processes.append(lab.start_in_car(argv, cwd=HERE, stdout=self.log_file("car.log"),
                                               stderr=subprocess.STDOUT))

    def _start_agent(self, relay: Relay) -> None:
        folder = self.work / "agent"
        folder.mkdir()
        program = pathlib.Path(self.row.agent or self.build / "agent" / "KVAAgent")
        shutil.copy(program, folder / "KVAAgent")
        (folder / "KVAAgent.cfg").write_text("{}")
        base = f"http://127.0.0.1:{relay.port}"
        env = dict(os.environ, KVA_IDENTITY_HOST=base, KVA_SECURE_TOKEN_HOST=base, KVA_QUEUE_HOST=base,
                   KVA_DATABASE_URL=base + "/db/", KVA_STUN_SERVER="", KVA_WEB_API_KEY=API_KEY)
        argv = [str(folder / "KVAAgent"), "-d", "--email", EMAIL, "--password", PASSWORD, "--track", TRACK, "--car", CAR,
                "--drive", str(self.row.seconds + 60), "--rec-dir", str(folder / "rec"),
                "--stats-json", str(folder / "stats.jsonl")]
        self.processes.append(subprocess.Popen(argv, env=env, stdout=self.log_file("agent.log"),
                                               stderr=subprocess.STDOUT))

    def _start_chromium(self, relay: Relay) -> Tuple[Browser, Session]:
        holder = {}

        def from_page(payload: str) -> None:
            threading.Thread(target=holder["session"].send, args=(json.loads(payload),), daemon=True).start()

        page = (HERE / "chromium_receiver.html").as_uri()
        browser = Browser(page, ["--window-size=591,480", "--window-position=0,0"], from_page, app=True)
        for _ in range(100):
            if browser.evaluate("typeof kvaStart") == "function":
                break
            time.sleep(0.1)
        lock = threading.Lock()  # the page gets the messages one at a time, in order

        def to_page(expression: str) -> None:
            with lock:
                browser.evaluate(expression)

        holder["session"] = Session(f"http://127.0.0.1:{relay.port}", API_KEY, EMAIL, PASSWORD, TRACK, CAR,
                                    lambda offers: to_page(f"kvaStart({json.dumps(offers)})"),
                                    lambda message: to_page(f"kvaMessage({json.dumps(message)})"))
        return browser, holder["session"]

    def _uplink_schedule(self, lab: Lab, started: float, stop: threading.Event, samples: List[Dict]) -> None:
        """Applies the uplink's changes at their seconds, and samples the car's side each second."""
        pending = sorted(self.row.uplink, key=lambda change: change[0])
        device = lab.car_device
        previous = None
        while not stop.wait(max(0.0, 1 - (time.monotonic() - started) % 1)):
            now = time.monotonic() - started
            while pending and pending[0][0] <= now:
                lab.set_uplink(pending.pop(0)[1])
            stats = subprocess.run(lab.car_command(["tc", "-s", "-j", "qdisc", "show", "dev", device]),
                                   capture_output=True, text=True).stdout
            sent = dropped = 0
            for qdisc in json.loads(stats or "[]"):
                sent += qdisc.get("bytes", 0)
                dropped += qdisc.get("drops", 0)
            if previous is not None:
                samples.append({"second": int(now), "kbit": (sent - previous[0]) * 8 / 1000,
                                "dropped": dropped - previous[1]})
            previous = (sent, dropped)

    def run(self) -> Figures:
        row = self.row
        browser = session = None
        try:
            with Lab() as lab:
                lab.set_loss(row.loss)
                relay = Relay(lab.car_address, SIM_PORT)
                try:
                    self._start_simulator(lab, relay)
                    self._start_car(lab)
                    strip = STRIP
                    if row.receiver == "agent":
                        self._start_agent(relay)
                    else:
                        browser, session = self._start_chromium(relay)
                        # Chromium draws its own title bar above the page (no window manager).
                        strip = browser.evaluate("outerHeight - innerHeight")
                    self.log(f"{row.label()}: {row.receiver} started")
                    meter = subprocess.Popen(
                        [str(self.build / "bench" / "kva_screen_meter"), "--strip", str(strip), "--picture", "1280x720",
                         "--bottom", "--wait", "45",
                         str(row.seconds)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    self.processes.append(meter)
                    # The uplink's schedule and the car's per-second figures start with the
                    # measured span: the meter starts it once the picture reads.
                    samples: List[Dict] = []
                    stop = threading.Event()
                    if meter.stdout.readline().strip() != "measuring":
                        raise RuntimeError(f"the meter: {meter.stderr.read().strip()} (logs in {self.work})")
                    sampler = threading.Thread(target=self._uplink_schedule,
                                               args=(lab, time.monotonic(), stop, samples), daemon=True)
                    if row.uplink:
                        lab.set_uplink(row.uplink[0][1])
                    sampler.start()
                    out, err = meter.communicate(timeout=row.seconds + 60)
                    stop.set()
                    sampler.join()
                    if meter.returncode != 0:
                        raise RuntimeError(f"the meter: {err.strip()} (logs in {self.work})")
                    time.sleep(1)  # the car's last frame times reach its log
                    receiver_figures = {}
                    if browser is not None:
                        receiver_figures = browser.evaluate("kvaStats()") or {}
                finally:
                    if session is not None:
                        session.close()
                    if browser is not None:
                        browser.close()
                    for process in reversed(self.processes):
                        if process.poll() is None:
                            process.terminate()
                            try:
                                process.wait(10)
                            except subprocess.TimeoutExpired:
                                process.kill()
                                process.wait()
                        if process.stdout:
                            process.stdout.close()
                    for log in self.logs:
                        log.close()
                    relay.close()
        except Exception:
            self.log(f"logs kept in {self.work}")
            raise
        lines = out.splitlines()[1:]
        figures = figures_of(lines, read_frame_log(self.work / "frames.log"), row.seconds)
        for sample in samples:
            if sample["second"] < len(figures.per_second):
                figures.per_second[sample["second"]].update(kbit=sample["kbit"], dropped=sample["dropped"])
        figures.receiver = receiver_figures or self._agent_figures()
        if not self.verbose:
            shutil.rmtree(self.work, ignore_errors=True)
        else:
            (self.work / "meter.txt").write_text(out)
            self.log(f"logs in {self.work}")
        return figures

    def _agent_figures(self) -> Dict:
        """The agent's own figures of its last second (its --stats-json)."""
        stats = self.work / "agent" / "stats.jsonl"
        if not stats.exists():
            return {}
        lines = stats.read_text().splitlines()
        return json.loads(lines[-1]) if lines else {}
