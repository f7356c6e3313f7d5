"""TrackEnv against the build's agent and simulator: run by CTest (PythonTrackEnvTest) with the
agent's path in KVA_AGENT and a display; skipped without them."""
import json
import math
import os
import pathlib
import unittest
import urllib.error
import urllib.request

import numpy as np

from kvaagent.env import OFF_ROAD_REWARD, TrackEnv

AGENT = os.environ.get("KVA_AGENT")


def post(url: str, body: bytes):
    request = urllib.request.Request(url, data=body, method="POST")
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read())


@unittest.skipUnless(AGENT and os.environ.get("DISPLAY"), "needs the build's agent (KVA_AGENT) and a display")
class TrackEnvTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = TrackEnv(agent=AGENT, seed=11)
        try:
            cls.env.step([0, 0, 0])
        except RuntimeError as error:
            cls.step_before_reset = error
        else:
            cls.step_before_reset = None

    @classmethod
    def tearDownClass(cls):
        cls.env.close()

    def test_the_spaces_and_a_reset(self):
        env = self.env
        self.assertIsInstance(self.step_before_reset, RuntimeError, "a step before the first reset")
        self.assertEqual(env.action_space.shape, (3,))
        self.assertEqual(list(env.action_space.low), [-1, 0, 0])
        self.assertEqual(list(env.action_space.high), [1, 1, 1])
        self.assertEqual(env.observation_space["image"].shape, (80, 160, 3))
        obs, info = env.reset()
        self.assertEqual(obs["image"].shape, (80, 160, 3))
        self.assertEqual(obs["image"].dtype, np.uint8)
        # The sky is blue and the grass beside the road green: red and blue are where they belong.
        sky, grass = obs["image"][15, 20], obs["image"][40, 3]
        self.assertGreater(int(sky[2]), int(sky[0]), f"the sky {sky} is blue in RGB")
        self.assertGreater(int(grass[1]), int(grass[0]), f"the grass {grass} is green")
        self.assertEqual(obs["speed"], 0)
        self.assertEqual(obs["distance"], 0)
        self.assertEqual(obs["onRoad"], 1)
        self.assertEqual(set(env.observation_space), set(obs))
        self.assertIsInstance(info["telemetry"], dict)
        self.assertIsInstance(info["frame"], int)
        self.assertIsInstance(info["seed"], int)

    def test_seeds_choose_the_start(self):
        env = self.env
        first = env.reset(seed=5)[0]["offset"]
        again = env.reset(seed=5)[0]["offset"]
        other = env.reset(seed=6)[0]["offset"]
        self.assertEqual(first, again, "one seed, one start")
        self.assertNotEqual(first, other)
        self.assertLessEqual(abs(first), 0.25)

    def test_driving_earns_the_road_gained_and_the_steps_run_out(self):
        env = self.env
        obs, info = env.reset()
        episode = info["episode"]
        env.max_steps = 45
        try:
            results = [env.step([0.0, 0.6, 0.0]) for _ in range(45)]
        finally:
            env.max_steps = 1000
        gained = results[-1][0]["distance"] - obs["distance"]
        self.assertGreater(gained, 0.3, "the car went along its road")
        self.assertAlmostEqual(sum(result[1] for result in results), gained, places=6)
        self.assertEqual([result[3] for result in results], [False] * 44 + [True], "truncated at the last step")
        self.assertFalse(any(result[2] for result in results))
        frames = [result[4]["frame"] for result in results]
        self.assertEqual(frames, sorted(set(frames)), "each step a new frame")
        self.assertEqual({result[4]["episode"] for result in results}, {episode})
        # Back at the start, stopped.
        obs, info = env.reset()
        self.assertEqual(info["episode"], episode + 1)
        self.assertEqual((obs["speed"], obs["distance"]), (0, 0))

    def test_off_the_road_for_a_second_ends_the_episode(self):
        env = self.env
        env.reset()
        for step in range(300):
            obs, reward, terminated, truncated, info = env.step([1.0, 0.7, 0.0])
            if obs["onRoad"] == 0:
                self.assertEqual(reward, OFF_ROAD_REWARD)
            if terminated:
                break
        self.assertTrue(terminated, f"still going after {step + 1} steps: {obs}")
        self.assertGreater(obs["offRoadMs"], 1000)
        obs, _ = env.reset()
        self.assertEqual((obs["onRoad"], obs["offRoadMs"], obs["speed"]), (1, 0, 0))

    def test_bad_actions_and_resets(self):
        env = self.env
        env.reset()
        for action in ([0.1, 0.2], [0, 0, 0, 1, 0], [math.nan, 0, 0], ["left", 0, 0]):
            with self.assertRaises(ValueError, msg=repr(action)):
                env.step(action)
        url = env._url  # the simulator's own control calls
        self.assertEqual(post(url + "/_sim/cars/no_such_car/reset", b"{}")[0], 404)
        for body in (b'{"seed": -1}', b'{"seed": 4294967296}', b'{"seed": "7"}', b"[1]", b"{"):
            self.assertEqual(post(url + f"/_sim/cars/{env._car}/reset", body)[0], 400, body)


@unittest.skipUnless(AGENT and os.environ.get("DISPLAY"), "needs the build's agent (KVA_AGENT) and a display")
class TrackEnvCloseTest(unittest.TestCase):
    def test_close_leaves_no_process_and_no_file(self):
        env = TrackEnv(agent=AGENT)
        processes, work = list(env._processes), pathlib.Path(env._work)
        self.assertEqual(len(processes), 2)
        env.close()
        env.close()
        self.assertTrue(all(process.poll() is not None for process in processes))
        self.assertFalse(work.exists())


if __name__ == "__main__":
    unittest.main()
