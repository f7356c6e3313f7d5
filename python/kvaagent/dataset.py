"""Reading a dataset kva-export made: its frames table, its episodes, its metadata, and each
frame's picture from its PNG image or its episode's MP4 (through PyAV, Debian's python3-av), in
order or by index; its split; and a PyTorch dataset of it when torch is at hand.

A dataset may come from someone else: the files it names must lie inside its folder, and a
picture may not inflate beyond its own size; what breaks these rules raises ValueError.
"""
import bisect
import csv
import json
import os
import struct
import zlib
from typing import Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np

# Columns of whole numbers; the other numeric columns read as floats, text columns as text.
INTEGER_COLUMNS = {"frame", "time_us", "packet", "gear", "ai", "episode_index", "frame_index", "index",
                   "frames"}
TEXT_COLUMNS = {"episode", "image", "telemetry", "source", "track", "car", "start"}
# The largest side of a PNG picture read: twice the largest kva-export makes.
MAX_PNG_SIDE = 8192


def _read_table(path: str) -> List[Dict[str, object]]:
    """A CSV table of the dataset, numbers as numbers and empty cells as None."""
    with open(path, newline="", encoding="utf-8") as table:
        rows = list(csv.DictReader(table))

    def value(name, text):
        if text == "" or text is None:
            return None
        if name == "telemetry" and text.startswith("'"):
            return text[1:]  # the quote that keeps a spreadsheet from reading a formula
        if name in TEXT_COLUMNS:
            return text
        try:
            return int(text) if name in INTEGER_COLUMNS else float(text)
        except ValueError:
            return text
    return [{name: value(name, text) for name, text in row.items()} for row in rows]


class Dataset:
    """A dataset folder: frames.csv, episodes.csv, metadata.json and the pictures.

        data = Dataset("build/dataset-1")
        for row, picture in data.pictures():   # picture: rows x columns x 3, RGB
            ...
    """

    def __init__(self, path: str):
        self.path = path
        with open(os.path.join(path, "metadata.json"), encoding="utf-8") as file:
            self.metadata = json.load(file)
        self.frames = _read_table(os.path.join(path, "frames.csv"))
        episodes = os.path.join(path, "episodes.csv")
        self.episodes = _read_table(episodes) if os.path.exists(episodes) else []
        self._by_episode: Dict[int, List[Dict[str, object]]] = {}
        self._video: Optional["_EpisodeVideo"] = None  # the episode whose pictures were read last
        for row in self.frames:
            self._by_episode.setdefault(row.get("episode_index"), []).append(row)

    def __len__(self) -> int:
        return len(self.frames)

    def __getitem__(self, index: int) -> Tuple[Dict[str, object], np.ndarray]:
        """Row `index` of the table (negative from the end) with its picture (RGB, uint8). Rows
        read in order decode each picture once; a jump seeks to the key frame before."""
        row = self.frames[index]
        if self.metadata.get("format") == "png":
            return row, read_png(self._inside(str(row["image"])))
        episode = row["episode_index"]
        if self._video is None or self._video.episode != episode or self._video.pid != os.getpid():
            if self._video is not None:
                self._video.close()
            rows = self.episode_frames(episode)
            self._video = _EpisodeVideo(episode, self._inside("videos", str(row["episode"]) + ".mp4"),
                                        [float(r["timestamp"]) for r in rows])
        return row, self._video.picture(int(row["frame_index"]))

    def split(self, side: str) -> List[int]:
        """The episode indexes on one side of the split ("train" or "validation"); all of them
        when the dataset has no split."""
        if not self.metadata.get("split"):
            return [int(episode["episode_index"]) for episode in self.episodes]
        return [int(episode["episode_index"]) for episode in self.episodes if episode.get("split") == side]

    def rows_of(self, episodes: Sequence[int]) -> List[int]:
        """The table's row indexes of these episodes, in order."""
        wanted = set(episodes)
        return [index for index, row in enumerate(self.frames) if row.get("episode_index") in wanted]

    def torch_dataset(self, rows: Optional[Sequence[int]] = None,
                      targets: Sequence[str] = ("action.steering", "action.throttle", "action.braking")):
        """A torch.utils.data.Dataset of (picture, target): the picture as a float tensor C x H x W
        in 0..1, the target columns as a float tensor (NaN where a row has none). Of the rows
        given (all by default; e.g. rows_of(split("train"))). Needs torch (Debian's python3-torch)."""
        import torch  # only this adapter needs it

        dataset, chosen, columns = self, list(range(len(self)) if rows is None else rows), list(targets)

        class TorchDataset(torch.utils.data.Dataset):
            def __len__(self):
                return len(chosen)

            def __getitem__(self, index):
                row, picture = dataset[chosen[index]]
                image = torch.from_numpy(np.ascontiguousarray(picture)).permute(2, 0, 1).float() / 255
                target = torch.tensor([np.nan if row.get(name) is None else float(row[name]) for name in columns],
                                      dtype=torch.float32)
                return image, target

        return TorchDataset()

    @property
    def fps(self) -> float:
        return float(self.metadata.get("fps", self.metadata.get("frame_rate", 0)))

    @property
    def statistics(self) -> Dict[str, Dict[str, float]]:
        """Per numeric column: min, max, mean, std and count, for normalising."""
        return self.metadata.get("statistics", {})

    def column(self, name: str, missing: float = np.nan) -> np.ndarray:
        """A column over all frames as floats, missing where a frame has no value."""
        return np.array([missing if row.get(name) is None else float(row[name]) for row in self.frames])

    def _inside(self, *parts: str) -> str:
        """A file the dataset names, which must lie inside its folder."""
        root = os.path.realpath(self.path)
        path = os.path.realpath(os.path.join(root, *parts))
        if os.path.commonpath([root, path]) != root:
            raise ValueError(f"{os.path.join(*parts)!r} lies outside the dataset {self.path}")
        return path

    def episode_frames(self, episode_index: int) -> List[Dict[str, object]]:
        return self._by_episode.get(episode_index, [])

    def pictures(self, episode_index: Optional[int] = None) -> Iterator[Tuple[Dict[str, object], np.ndarray]]:
        """Each frame's row with its picture (RGB, uint8), in the table's order; of one episode
        when one is given."""
        indexes = sorted(self._by_episode) if episode_index is None else [episode_index]
        for index in indexes:
            rows = self.episode_frames(index)
            if not rows:
                continue
            if self.metadata.get("format") == "png":
                for row in rows:
                    yield row, read_png(self._inside(str(row["image"])))
            else:
                yield from zip(rows, self._video_pictures(rows[0]["episode"], len(rows)))

    def _video_pictures(self, episode: str, expected: int) -> Iterator[np.ndarray]:
        import av  # only MP4 datasets need PyAV

        path = self._inside("videos", str(episode) + ".mp4")
        count = 0
        with av.open(path) as video:
            for frame in video.decode(video=0):
                count += 1
                yield frame.to_ndarray(format="rgb24")
        if count != expected:
            raise ValueError(f"{path} holds {count} pictures and the table {expected} rows")


class _EpisodeVideo:
    """An episode's MP4 read by index: picture i is at the time of the episode's row i."""

    def __init__(self, episode: int, path: str, times: List[float]):
        import av  # only MP4 datasets need PyAV

        self.episode, self.pid, self._times = episode, os.getpid(), times
        self._container = av.open(path)
        self._stream = self._container.streams.video[0]
        self._frames = None  # the decoder's pictures from where it was started
        self._next = None    # the index of the picture it gives next, when known

    def picture(self, index: int) -> np.ndarray:
        if self._frames is None or self._next is None or not self._next <= index <= self._next + 60:
            # To the key frame at or before the picture's time, then on.
            self._container.seek(int(self._times[index] / self._stream.time_base), stream=self._stream, backward=True)
            self._frames = self._container.decode(self._stream)
        for frame in self._frames:
            if frame.time is None:
                continue
            at = bisect.bisect_left(self._times, frame.time - 0.0005)
            self._next = at + 1
            if at == index:
                return frame.to_ndarray(format="rgb24")
            if at > index:
                break
        self._frames = self._next = None
        raise ValueError(f"picture {index} of episode {self.episode} is not in its video")

    def close(self) -> None:
        self._container.close()


def read_png(path: str) -> np.ndarray:
    """An 8-bit RGB or RGBA PNG without interlacing, as kva-export writes them: rows x columns x 3."""
    with open(path, "rb") as file:
        data = file.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: not a PNG file")
    position, compressed = 8, []
    width = height = channels = None
    try:
        while position + 8 <= len(data):
            length, kind = struct.unpack(">I4s", data[position:position + 8])
            body = data[position + 8:position + 8 + length]
            if kind == b"IHDR":
                width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
                if depth != 8 or colour not in (2, 6) or interlace:
                    raise ValueError(f"{path}: not 8-bit RGB without interlacing")
                if not (0 < width <= MAX_PNG_SIDE and 0 < height <= MAX_PNG_SIDE):
                    raise ValueError(f"{path}: a picture of {width}x{height}")
                channels = 3 if colour == 2 else 4
            elif kind == b"IDAT":
                compressed.append(body)
            position += 12 + length
    except struct.error as error:
        raise ValueError(f"{path}: {error}") from None
    if width is None:
        raise ValueError(f"{path}: no header")
    # Inflated no further than the picture's own rows: a small file cannot take the memory.
    size = height * (1 + width * channels)
    inflater = zlib.decompressobj()
    try:
        pixels = inflater.decompress(b"".join(compressed), size)
    except zlib.error as error:
        raise ValueError(f"{path}: {error}") from None
    if len(pixels) != size or inflater.unconsumed_tail:
        raise ValueError(f"{path}: its data is not a {width}x{height} picture")
    raw = np.frombuffer(pixels, dtype=np.uint8).reshape(height, 1 + width * channels)
    stride, rows = width * channels, np.zeros((height, width * channels), dtype=np.int32)
    for y in range(height):
        kind, line = raw[y, 0], raw[y, 1:].astype(np.int32)
        above = rows[y - 1] if y else np.zeros(stride, dtype=np.int32)
        if kind == 0:
            rows[y] = line
        elif kind == 2:
            rows[y] = (line + above) & 255
        else:  # sub, average and Paeth depend on the byte to the left: byte by byte
            row = rows[y]
            for x in range(stride):
                left = row[x - channels] if x >= channels else 0
                upper_left = above[x - channels] if x >= channels else 0
                if kind == 1:
                    predicted = left
                elif kind == 3:
                    predicted = (left + above[x]) // 2
                else:
                    p = left + above[x] - upper_left
                    pa, pb, pc = abs(p - left), abs(p - above[x]), abs(p - upper_left)
                    predicted = left if pa <= pb and pa <= pc else above[x] if pb <= pc else upper_left
                row[x] = (line[x] + predicted) & 255
    return rows.reshape(height, width, channels)[..., :3].astype(np.uint8)
