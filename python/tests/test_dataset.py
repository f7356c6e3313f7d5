"""Reading datasets kva-export made from two drives recorded as the agent records them: the
tables, the statistics and every frame's picture, from MP4 (PyAV) and from PNG."""
import json
import os
import shutil
import subprocess
import sys
import struct
import tempfile
import unittest
import zlib

import av
import numpy as np

from kvaagent import Dataset
from kvaagent.dataset import read_png

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
EXPORT = os.environ.get("KVA_EXPORT", os.path.join(SOURCE, "build", "dataset", "kva-export"))
FRAMES = 10


def grey(episode, frame):
    """The level of a recorded picture: each frame of each drive its own."""
    return 20 + 60 * episode + 15 * frame


def record(base, episode):
    """A drive as the agent records it: the units as H.264 with start codes, and the log."""
    with av.open(base + ".h264", "w", format="h264") as output:
        stream = output.add_stream("libx264", rate=30)
        stream.width, stream.height, stream.pix_fmt = 64, 48, "yuv420p"
        stream.options = {"bframes": "0", "tune": "zerolatency", "qp": "10"}
        for frame in range(FRAMES):
            picture = av.VideoFrame.from_ndarray(np.full((48, 64, 3), grey(episode, frame), np.uint8), format="rgb24")
            picture.pts = frame
            for unit in stream.encode(picture):
                output.mux(unit)
        for unit in stream.encode(None):
            output.mux(unit)
    records = [{"p": 0, "t": "S", "s": 0, "d": 0,
                "j": {"track": "molvik", "car": f"car_{episode}", "agent": "3.1.0.0", "start": "2026-12-12T09:15:00.000Z"}}]
    for frame in range(FRAMES):
        time_us = 1000000 + frame * 33333
        records.append({"p": time_us - 2000, "t": "T", "s": 0, "d": 0, "j": {"speed": frame / 2, "onRoad": True}})
        records.append({"p": time_us, "t": "F", "s": 0, "d": 0, "j": {"f": frame + 1}})
        records.append({"p": time_us + 500, "t": "D", "s": 1, "d": 0,
                        "j": {"p": frame + 1, "c": 1797098432048, "g": 1, "s": 0.1 * frame, "t": 0.5, "b": 0}})
    with open(base + ".json", "w", newline="") as log:
        log.write("[\r\n" + ",\r\n".join(json.dumps(r, separators=(",", ":")) for r in records) + "\r\n]")


class DatasetTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(EXPORT, os.X_OK):
            raise unittest.SkipTest(f"no kva-export at {EXPORT}: build first, or set KVA_EXPORT")
        cls.folder = tempfile.mkdtemp(prefix="kvaagent-dataset-")
        rec = os.path.join(cls.folder, "rec")
        os.mkdir(rec)
        for episode in range(2):
            record(os.path.join(rec, f"20261212-10{episode}000000"), episode)
        cls.mp4 = os.path.join(cls.folder, "mp4")
        cls.png = os.path.join(cls.folder, "png")
        cls.split = os.path.join(cls.folder, "split")
        for arguments in (["--out", cls.mp4], ["--out", cls.png, "--png", "--size", "32x24"],
                          ["--out", cls.split, "--split", "0.5", "--seed", "1"]):
            subprocess.run([EXPORT, *arguments, rec], check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def test_the_tables_and_the_statistics(self):
        data = Dataset(self.mp4)
        self.assertEqual(len(data), 2 * FRAMES)
        self.assertEqual([e["car"] for e in data.episodes], ["car_0", "car_1"])
        self.assertEqual(data.episodes[1]["frames"], FRAMES)
        self.assertAlmostEqual(data.fps, 30, places=1)
        last = data.frames[-1]
        self.assertEqual((last["episode_index"], last["frame_index"], last["index"]), (1, FRAMES - 1, 2 * FRAMES - 1))
        self.assertAlmostEqual(last["timestamp"], (FRAMES - 1) * 0.033333)
        self.assertEqual(last["state.speed"], (FRAMES - 1) / 2)
        self.assertEqual(last["ai"], 1)
        speed = data.column("state.speed")
        self.assertAlmostEqual(data.statistics["state.speed"]["mean"], speed.mean())
        self.assertAlmostEqual(data.statistics["state.speed"]["std"], speed.std())
        self.assertEqual(len(data.episode_frames(0)), FRAMES)

    def test_every_picture_from_the_mp4s_and_from_the_images(self):
        for folder, size in ((self.mp4, (48, 64)), (self.png, (24, 32))):
            data = Dataset(folder)
            pictures = list(data.pictures())
            self.assertEqual(len(pictures), 2 * FRAMES, folder)
            for row, picture in pictures:
                self.assertEqual(picture.shape, size + (3,), folder)
                self.assertLess(abs(picture.mean() - grey(row["episode_index"], row["frame_index"])), 4,
                                f"{folder}: the picture of {row['episode']} {row['frame_index']}")
            self.assertEqual(len(list(data.pictures(episode_index=1))), FRAMES)

    def test_any_row_with_its_picture_by_index(self):
        for folder in (self.mp4, self.png):
            data = Dataset(folder)
            # In order, backwards, across episodes, from the end.
            for index in (0, 1, 2, 9, 5, 4, 10, 19, 3, 15, -1):
                row, picture = data[index]
                self.assertEqual(row, data.frames[index])
                self.assertLess(abs(picture.mean() - grey(row["episode_index"], row["frame_index"])), 4,
                                f"{folder}: row {index}")
            with self.assertRaises(IndexError):
                data[2 * FRAMES]

    def test_the_action_taken_on_seeing_each_frame(self):
        data = Dataset(self.mp4)
        for row in data.frames:
            self.assertAlmostEqual(row["action.steering"], 0.1 * row["frame_index"], msg="the command after the frame")
            self.assertEqual(row["action.ai"], 1)

    def test_a_split_by_episode(self):
        data = Dataset(self.split)
        train, validation = data.split("train"), data.split("validation")
        self.assertEqual(sorted(train + validation), [0, 1])
        self.assertEqual((len(train), len(validation)), (1, 1))
        self.assertEqual(data.metadata["split"]["seed"], 1)
        rows = data.rows_of(validation)
        self.assertEqual(len(rows), FRAMES)
        self.assertTrue(all(data.frames[index]["episode_index"] == validation[0] for index in rows))
        self.assertEqual(Dataset(self.mp4).split("train"), [0, 1], "no split: every episode")

    def test_a_torch_dataset_and_its_loader(self):
        try:
            import torch
        except ImportError:
            self.skipTest("no torch (Debian's python3-torch)")
        data = Dataset(self.split)
        train = data.torch_dataset(data.rows_of(data.split("train")))
        self.assertEqual(len(train), FRAMES)
        images, targets = next(iter(torch.utils.data.DataLoader(train, batch_size=4)))
        self.assertEqual(tuple(images.shape), (4, 3, 48, 64))
        self.assertEqual(tuple(targets.shape), (4, 3))
        self.assertLessEqual(float(images.max()), 1.0)
        self.assertAlmostEqual(float(targets[1, 0]), 0.1, places=5)

    def copy_of(self, folder, name):
        copy = os.path.join(self.folder, name)
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(folder, copy)
        return copy

    def test_a_dataset_that_names_files_outside_itself_or_a_swollen_picture_raises(self):
        outside = os.path.join(self.folder, "secret.png")
        shutil.copy(os.path.join(self.png, Dataset(self.png).frames[0]["image"]), outside)
        for image in (outside, "../secret.png", "images/../../secret.png"):
            copy = self.copy_of(self.png, "png-outside")
            table = os.path.join(copy, "frames.csv")
            with open(table) as file:
                text = file.read()
            with open(table, "w") as file:
                file.write(text.replace(Dataset(self.png).frames[0]["image"], image, 1))
            with self.subTest(image), self.assertRaises(ValueError):
                list(Dataset(copy).pictures())
        copy = self.copy_of(self.mp4, "mp4-outside")
        shutil.copy(os.path.join(copy, "videos", "20261212-100000000.mp4"), os.path.join(self.folder, "elsewhere.mp4"))
        for name in ("episodes.csv", "frames.csv"):
            path = os.path.join(copy, name)
            with open(path) as file:
                text = file.read()
            with open(path, "w") as file:
                file.write(text.replace("20261212-100000000", "../../elsewhere"))
        with self.assertRaises(ValueError):
            list(Dataset(copy).pictures(episode_index=0))

        # A PNG of 64x64 whose data inflates to 64 MB, and one cut short.
        swollen = os.path.join(self.folder, "swollen.png")
        chunk = lambda kind, body: (struct.pack(">I", len(body)) + kind + body +
                                    struct.pack(">I", zlib.crc32(kind + body)))
        header = struct.pack(">IIBBBBB", 64, 64, 8, 2, 0, 0, 0)
        with open(swollen, "wb") as file:
            file.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                       chunk(b"IDAT", zlib.compress(bytes(64 << 20), 9)) + chunk(b"IEND", b""))
        with self.assertRaises(ValueError):
            read_png(swollen)
        with open(swollen, "wb") as file:
            file.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)[:15])
        with self.assertRaises(ValueError):
            read_png(swollen)

    def test_the_toy_model_trains_on_an_mp4_dataset(self):
        model = os.path.join(self.folder, "model.npz")
        result = subprocess.run([sys.executable, os.path.join(SOURCE, "examples", "toy_model.py"), self.mp4, "--out", model],
                                capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "python")))
        self.assertEqual(result.returncode, 0, result.stderr)
        # Every frame but each drive's first, before its first command; the car's speed was in the reports.
        self.assertIn(f"toy_model: {2 * (FRAMES - 1)} frames (pictures and speed)", result.stdout)
        self.assertTrue(os.path.exists(model))

    def test_the_convolutional_pilot_learns_the_actions_of_a_split_dataset(self):
        try:
            import torch  # noqa: F401
        except ImportError:
            self.skipTest("no torch (Debian's python3-torch)")
        sys.path.insert(0, os.path.join(SOURCE, "examples"))
        try:
            import train_pilot
        finally:
            sys.path.remove(os.path.join(SOURCE, "examples"))
        lines = []
        pilot = train_pilot.train(self.split, epochs=2, batch_size=4, log=lines.append)
        self.assertEqual(len(lines), 2)
        self.assertIn("validation loss", lines[-1])
        with torch.no_grad():
            out = pilot(torch.zeros(3, 3, 48, 64))
        self.assertEqual(tuple(out.shape), (3, 2))
        self.assertTrue(bool(((out[:, 0] >= -1) & (out[:, 0] <= 1) & (out[:, 1] >= 0) & (out[:, 1] <= 1)).all()))


if __name__ == "__main__":
    unittest.main()
