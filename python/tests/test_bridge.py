"""The bridge's side of a program: reading the agent's frame messages and publishing commands,
against a stand-in publisher and subscriber on loopback."""
import json
import time
import unittest

import numpy as np
import zmq

from kvaagent import Bridge
from kvaagent.bridge import command_packet, parse_frame


def frame_message(header, command, pixels):
    height, width, _ = pixels.shape
    return [json.dumps([header, command]).encode(),
            json.dumps({"dtype": "uint8", "shape": [height, width, 3]}).encode(), pixels.tobytes()]


class ParseFrameTest(unittest.TestCase):
    def test_a_frame_with_its_number_and_the_cars_state(self):
        pixels = np.arange(2 * 4 * 3, dtype=np.uint8).reshape(2, 4, 3)
        frame = parse_frame(frame_message({"conn_time": 17, "frame": 5, "telemetry": {"speed": 1.5}},
                                          {"p": 3, "g": 0}, pixels))
        self.assertEqual(frame.frame, 5)
        self.assertEqual(frame.conn_time, 17)
        self.assertEqual(frame.telemetry, {"speed": 1.5})
        self.assertEqual(frame.command, {"p": 3, "g": 0})
        np.testing.assert_array_equal(frame.image, pixels)
        np.testing.assert_array_equal(frame.rgb[0, 0], pixels[0, 0, ::-1])

    def test_an_older_agents_frame_reads_without_the_new_members(self):
        frame = parse_frame(frame_message({"conn_time": 17}, {"p": 3}, np.zeros((1, 1, 3), np.uint8)))
        self.assertIsNone(frame.frame)
        self.assertIsNone(frame.telemetry)

    def test_what_is_no_frame_raises(self):
        good = frame_message({"conn_time": 1}, {}, np.zeros((2, 2, 3), np.uint8))
        cases = {
            "two parts": good[:2],
            "not JSON": [b"[{", good[1], good[2]],
            "too few bytes": [good[0], good[1], good[2][:-1]],
            "a shape of two": [good[0], b'{"dtype":"uint8","shape":[2,6]}', good[2]],
            "not uint8": [good[0], b'{"dtype":"float32","shape":[2,2,3]}', good[2]],
            "a header that is no object": [b'[1,{}]', good[1], good[2]],
            "a shape that is no object": [good[0], b'[2,2,3]', good[2]],
            "a header of one member": [b'[{"a":1}]', good[1], good[2]],
        }
        for name, parts in cases.items():
            with self.subTest(name), self.assertRaises(ValueError):
                parse_frame(parts)


class CommandPacketTest(unittest.TestCase):
    def test_values_within_the_cars_ranges_and_the_clock(self):
        packet = json.loads(command_packet(7, steering=-3, throttle=1.5, braking=-1, gear=2, clock_ms=1234))
        self.assertEqual(packet, {"p": 7, "c": 1234, "g": 1, "s": -1, "t": 1, "b": 0})
        self.assertEqual(list(packet), ["p", "c", "g", "s", "t", "b"])
        now = json.loads(command_packet(1, 0, 0))["c"]
        self.assertLess(abs(now - time.time() * 1000), 5000)


class BridgeTest(unittest.TestCase):
    def setUp(self):
        self.context = zmq.Context()
        self.agent_frames = self.context.socket(zmq.PUB)
        self.agent_frames.setsockopt(zmq.LINGER, 0)
        self.agent_frames.bind("tcp://127.0.0.1:*")
        self.bridge = Bridge(self.agent_frames.getsockopt_string(zmq.LAST_ENDPOINT), "tcp://127.0.0.1:*", self.context)
        self.agent_commands = self.context.socket(zmq.SUB)
        self.agent_commands.setsockopt(zmq.LINGER, 0)
        self.agent_commands.setsockopt_string(zmq.SUBSCRIBE, "")
        self.agent_commands.connect(self.bridge.commands_endpoint)

    def tearDown(self):
        self.bridge.close()
        self.agent_frames.close()
        self.agent_commands.close()
        self.context.term()

    def test_frames_in_and_commands_out_with_rising_packets(self):
        pixels = np.full((80, 160, 3), 7, np.uint8)
        frame = None
        deadline = time.monotonic() + 10
        while frame is None and time.monotonic() < deadline:  # until the subscription has arrived
            self.agent_frames.send_multipart(frame_message({"conn_time": 1, "frame": 9, "telemetry": None}, {}, pixels))
            frame = self.bridge.receive(timeout=0.1)
        self.assertIsNotNone(frame)
        self.assertEqual(frame.image.shape, (80, 160, 3))
        self.assertEqual(frame.frame, 9)

        received = []
        deadline = time.monotonic() + 10
        while len(received) < 2 and time.monotonic() < deadline:
            self.bridge.send(steering=0.25, throttle=0.5)
            if self.agent_commands.poll(100):
                received.append(json.loads(self.agent_commands.recv_string()))
        self.assertEqual(len(received), 2)
        self.assertLess(received[0]["p"], received[1]["p"])
        self.assertEqual((received[1]["g"], received[1]["s"], received[1]["t"], received[1]["b"]), (1, 0.25, 0.5, 0))

    def test_numbers_continue_above_the_agents_so_that_the_car_gets_them(self):
        pixels = np.zeros((2, 2, 3), np.uint8)
        frame = None
        deadline = time.monotonic() + 10
        while frame is None and time.monotonic() < deadline:
            self.agent_frames.send_multipart(frame_message({"conn_time": 1}, {"p": 700}, pixels))
            frame = self.bridge.receive(timeout=0.1)
        self.assertIsNotNone(frame)
        numbers = [json.loads(self.bridge.send(steering=0, throttle=0))["p"] for _ in range(3)]
        self.assertEqual(numbers, [700, 701, 702])


if __name__ == "__main__":
    unittest.main()
