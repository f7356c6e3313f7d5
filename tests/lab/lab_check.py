#!/usr/bin/python3
"""The continuous integration's lab stage: 20 s over a link losing 5 % of the car's packets against
the aiortc car (which sends no key frame when asked: every lost packet must be retransmitted in
time), measured from the screen. Fails below 27 whole pictures a second or on any broken
picture drawn. Root and a display:

    xvfb-run -a -s "-screen 0 1280x1024x24" tests/lab/lab_check.py [BUILD_DIR]
"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from labdrive import LabDrive, Row  # noqa: E402

LEAST_PICTURES_PER_SECOND = 27


def main() -> int:
    build = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2] / "build"
    figures = LabDrive(build, Row(car="aiortc", loss=0.05, seconds=20)).run()
    own = figures.receiver.get("link", {})
    print(f"aiortc car, 5 % loss, 20 s: {figures.line()}; the agent: lost {own.get('packetsLost')}, "
          f"asked {own.get('retransmissionsAsked')}, came {own.get('retransmitted')}; pictures each second "
          f"{[second['pictures'] for second in figures.per_second]}")
    failures = []
    if figures.whole_per_second < LEAST_PICTURES_PER_SECOND:
        failures.append(f"{figures.whole_per_second:.1f} whole pictures a second, below {LEAST_PICTURES_PER_SECOND}")
    if figures.broken_shown:
        failures.append(f"{figures.broken_shown} broken pictures drawn")
    for failure in failures:
        print(f"lab_check: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
