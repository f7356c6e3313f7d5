#!/usr/bin/python3
"""A car on headless Chromium (libwebrtc), for the lab's tests and benchmarks: chromium_car.html
in a browser of its own, fed the track simulator's car link over the DevTools pipe. It answers or
makes the offer, trickles its candidates, sends its canvas in H.264 with libwebrtc's own
retransmissions, key frames and bitrate control, and answers the driving commands with telemetry.
--frame-log writes "FRAME UNIX_US" for each picture made (collected from the page twice a second).

    chromium_car.py --link http://10.213.1.2:8787 --car molvik_i8_01 [--size 1280x720] [--fps 30]
                    [--busy] [--frame-log FILE]
"""
import argparse
import json
import pathlib
import signal
import threading

from carlink import CarLink
from devtools import Browser


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("--link", required=True)
    parser.add_argument("--car", required=True)
    parser.add_argument("--size", default="1280x720")
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--busy", action="store_true")
    parser.add_argument("--frame-log")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    page = pathlib.Path(__file__).with_name("chromium_car.html").resolve().as_uri()
    url = f"{page}?width={width}&height={height}&fps={args.fps}&busy={int(args.busy)}"
    link = None

    def from_page(payload: str) -> None:
        message = json.loads(payload)
        if message.get("session"):
            threading.Thread(target=link.send, args=(message["session"], message["message"]), daemon=True).start()

    browser = Browser(url, ["--headless=new", f"--window-size={width},{height}"], from_page)
    ready = False
    for _ in range(100):
        if browser.evaluate("typeof kvaEvent") == "function":
            ready = True
            break
        stop.wait(0.1)
    if not ready:
        raise SystemExit("chromium_car: the page did not load")
    lock = threading.Lock()  # the page gets the link's events one at a time, in order

    def to_page(event: str, data: dict) -> None:
        with lock:
            browser.evaluate(f"kvaEvent({json.dumps(event)}, {json.dumps(data)})")

    link = CarLink(args.link, args.car, to_page).start()
    log = open(args.frame_log, "w", buffering=1) if args.frame_log else None
    while not stop.wait(0.5):
        times = browser.evaluate("kvaTakeFrameTimes()") or []
        if log:
            log.writelines(f"{frame} {at}\n" for frame, at in times)
    link.close()
    browser.close()
    if log:
        log.close()


if __name__ == "__main__":
    main()
