"""The bridge against a live agent driving a car of the local track: run by the drive tests
(AiPilotTest), which start the agent and give its endpoints in KVA_BRIDGE_FRAMES and
KVA_BRIDGE_COMMANDS; skipped without them."""
import os
import time
import unittest

from kvaagent import Bridge

FRAMES = os.environ.get("KVA_BRIDGE_FRAMES")
COMMANDS = os.environ.get("KVA_BRIDGE_COMMANDS")


@unittest.skipUnless(FRAMES and COMMANDS, "needs a live agent: run by the drive tests")
class LiveBridgeTest(unittest.TestCase):
    def test_frames_with_their_number_and_the_cars_report_and_commands_the_car_takes(self):
        frames = []
        with Bridge(FRAMES, COMMANDS) as bridge:
            deadline = time.monotonic() + 30
            while len(frames) < 60 and time.monotonic() < deadline:
                frame = bridge.receive(timeout=0.5)
                if frame is None:
                    continue
                frames.append(frame)
                bridge.send(steering=0.0, throttle=0.3)
        self.assertEqual(len(frames), 60)
        numbers = [frame.frame for frame in frames]
        self.assertTrue(all(a < b for a, b in zip(numbers, numbers[1:])), numbers)
        self.assertGreater(numbers[0], 0)
        for frame in frames:
            self.assertEqual(frame.image.shape, (80, 160, 3))
            self.assertLess(abs(frame.conn_time - time.time() * 1000), 60000)
            self.assertIn("p", frame.command, "the driver's packet")
        # The car reports several times a second: the last frames carry its report as JSON.
        report = frames[-1].telemetry
        self.assertIsInstance(report, dict)
        self.assertIn("speed", report)
        self.assertIn("onRoad", report)


if __name__ == "__main__":
    unittest.main()
