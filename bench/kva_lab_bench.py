#!/usr/bin/python3
"""The network lab's rows: cars of three stacks over a lossy or narrow link, each row driven by the
agent(s) and by Chromium (a libwebrtc receiver) in turn, measured from the screen (see
tests/lab/labdrive.py for what each figure is). Root and a display:

    xvfb-run -a -s "-screen 0 1280x1024x24" bench/kva_lab_bench.py [--build DIR] [--seconds N]
        [--rounds R] [--cars sim,aiortc,chromium] [--loss 0,1,5,10] [--offers car,agent]
        [--agent LABEL=PATH]... [--no-anchor] [--bottleneck] [--per-second]

--bottleneck runs the narrow-link rows instead: the Chromium car with a busy picture behind a
steady 2 Mbit/s uplink, and one that steps 8 -> 1.5 -> 8 Mbit/s (seconds 0, 10, 20 of 30), with
the car's bitrate on the wire and the pictures of each second (--per-second prints them).
"""
import argparse
import os
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "lab"))

from labdrive import CARS, LabDrive, Row  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("--build", default=str(HERE.parent / "build"))
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--cars", default="sim,aiortc,chromium")
    parser.add_argument("--loss", default="0,1,5,10")
    parser.add_argument("--offers", default="car,agent")
    parser.add_argument("--agent", action="append", default=[], help="LABEL=PATH of an agent to hold (the build's)")
    parser.add_argument("--no-anchor", action="store_true", help="leave out the Chromium receiver")
    parser.add_argument("--bottleneck", action="store_true")
    parser.add_argument("--per-second", action="store_true")
    parser.add_argument("--verbose", action="store_true",
                        help="keep each drive's logs, recording and the meter's readings (meter.txt)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("kva_lab_bench: the lab needs root (network namespaces)", file=sys.stderr)
        return 2
    build = pathlib.Path(args.build)
    agents = [tuple(a.split("=", 1)) for a in args.agent] or [("agent", str(build / "agent" / "KVAAgent"))]
    receivers = [(label, "agent", path) for label, path in agents]
    if not args.no_anchor:
        receivers.append(("chromium", "chromium", None))

    if args.bottleneck:
        shapes = [dict(car="chromium", busy=True, seconds=30, uplink=[(0, 2000)]),
                  dict(car="chromium", busy=True, seconds=30, uplink=[(0, 8000), (10, 1500), (20, 8000)])]
    else:
        for car in args.cars.split(","):
            if car not in CARS:
                parser.error(f"a car is one of {', '.join(CARS)}")
        shapes = [dict(car=car, loss=float(loss) / 100, agent_offers=offers == "agent", seconds=args.seconds)
                  for car in args.cars.split(",") for loss in args.loss.split(",") for offers in args.offers.split(",")]

    print(f"{'row':<58} {'receiver':<10} {'round':>5}  {'whole/s':>7} {'read':>6} {'gap ms':>7} "
          f"{'g2g p50/p95 ms':>15}  receiver's own figures", flush=True)
    failures = 0
    for round_number in range(1, args.rounds + 1):
        for shape in shapes:
            for label, kind, program in receivers:
                row = Row(receiver=kind, agent=program, **shape)
                try:
                    figures = LabDrive(build, row, verbose=args.verbose).run()
                except Exception as error:  # a row that cannot run is said, and the others go on
                    failures += 1
                    print(f"{row.label():<58} {label:<10} {round_number:>5}  failed: {error}", flush=True)
                    continue
                own = figures.receiver
                if kind == "agent":
                    link, video = own.get("link", {}), own.get("video", {})
                    note = (f"lost {link.get('packetsLost')} asked {link.get('retransmissionsAsked')} "
                            f"came {link.get('retransmitted')} broken {video.get('broken')} "
                            f"wait {link.get('jitterBufferMs')} ms")
                else:
                    note = (f"lost {own.get('packetsLost')} nack {own.get('nackCount')} pli {own.get('pliCount')} "
                            f"freezes {own.get('freezeCount')}")
                print(f"{row.label():<58} {label:<10} {round_number:>5}  {figures.whole_per_second:7.1f} "
                      f"{figures.readable * 100:5.1f}% {figures.longest_gap_ms:7.0f} "
                      f"{figures.g2g_p50_ms:7.1f}/{figures.g2g_p95_ms:<7.1f}  {note}", flush=True)
                if args.per_second or args.bottleneck:
                    for second in figures.per_second:
                        kbit = second.get("kbit")
                        print(f"    s {second['second']:>2}: {second['pictures']:>3} pictures  g2g "
                              f"{second['g2g_ms'] if second['g2g_ms'] is not None else float('nan'):6.1f} ms  car sent "
                              f"{kbit if kbit is not None else float('nan'):7.0f} kbit/s  queue dropped "
                              f"{second.get('dropped', 0)}", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
