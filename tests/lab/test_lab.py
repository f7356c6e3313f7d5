"""The agent over a lossy link against cars of three stacks, in the network lab: short drives at
5 % loss, the car offering, measured from the screen; one of the cars stalls now and then. Root
and a display are needed; without them the tests are skipped. Run by CTest (tests/CMakeLists.txt)
with the build tree's path in KVA_BUILD_DIR.
"""
import os
import pathlib
import shutil
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from labdrive import LabDrive, Row, figures_of  # noqa: E402

BUILD = pathlib.Path(os.environ.get("KVA_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
CAN_RUN = os.geteuid() == 0 and bool(os.environ.get("DISPLAY")) and shutil.which("nft") is not None


class FiguresTest(unittest.TestCase):
    """What the screen meter's lines count as pictures (no lab needed)."""

    def test_whole_broken_and_gaps(self):
        lines = ["1000000 1 1", "1033000 2 2", "1066000 3 2", "1100000 3 3", "1300000 -1 -1", "1400000 4 4"]
        captured = {1: 990000, 2: 1023000, 3: 1056000, 4: 1390000}
        figures = figures_of(lines, captured, seconds=1)
        self.assertEqual(figures.whole_per_second, 4)
        self.assertEqual(figures.broken_shown, 2, "a picture whose codes disagree, one whose codes do not read")
        self.assertAlmostEqual(figures.readable, 4 / 6)
        self.assertEqual(figures.longest_gap_ms, 600, "to the end of the second measured")
        self.assertEqual(figures.g2g_p50_ms, 10)


@unittest.skipUnless(CAN_RUN, "the lab needs root, nftables and a display")
class LossyLinkTest(unittest.TestCase):
    def drive(self, car: str, car_stalls_ms: int = 0) -> None:
        figures = LabDrive(BUILD, Row(car=car, loss=0.05, seconds=8, car_stalls_ms=car_stalls_ms)).run()
        # What a failure needs to be understood: each second's pictures and the agent's own figures.
        said = f"{car}: {figures.line()}; pictures each second {[s['pictures'] for s in figures.per_second]}; " \
               f"the agent's link {figures.receiver.get('link')}"
        self.assertEqual(figures.broken_shown, 0, f"no broken picture is drawn: {said}")
        self.assertGreaterEqual(figures.whole_per_second, 20, said)
        self.assertLess(figures.longest_gap_ms, 1000, f"the picture is never lost long: {said}")

    def test_the_simulators_car(self):
        self.drive("sim")

    def test_an_aiortc_car(self):
        self.drive("aiortc")

    def test_an_aiortc_car_that_stalls(self):
        # A quarter of a second without an answer once a second: a packet given up would break the
        # picture until this car's next periodic key frame, seconds later.
        self.drive("aiortc", car_stalls_ms=250)

    def test_a_chromium_car(self):
        self.drive("chromium")


if __name__ == "__main__":
    unittest.main()
