#!/usr/bin/python3
"""A car built on aiortc (Debian's python3-aiortc), for the lab's tests and benchmarks.

It takes its sessions from the track simulator's car link and drives them as a car of another
stack would: it answers the agent's offer, or makes the offer itself, sends its camera picture in
H.264 (aiortc's encoder: x264 through PyAV, two slices a picture on these machines), retransmits
what the agent asks for again, reads the driving commands of the agent's "control" channel and
answers with telemetry ten times a second. Like Debian's aiortc it sends no key frame when asked
(its H.264 encoder drops the request): a picture it broke stays broken until its next periodic
key frame, some seconds later, unless the lost packets are retransmitted. --no-retransmit makes
another kind of stack: one that never retransmits and sends a key frame on every picture-loss
report.

--stall MS makes a busy car: once a second its event loop stalls for MS ms (as an encoder's long
frame or a garbage collection does), answering nothing meanwhile.

Its picture: a moving gradient (or, --busy, new detail in every 8x8 block of every frame, which
takes a few Mbit/s as a real camera's does), with the frame number and the last command's "p"
drawn at its top and bottom (carlink.draw_code). --frame-log writes "FRAME UNIX_US" as each
picture is made.

    aiortc_car.py --link http://10.213.1.2:8787 --car molvik_i8_01 [--size 1280x720] [--fps 30]
                  [--busy] [--no-retransmit] [--stall MS] [--frame-log FILE]
"""
import argparse
import asyncio
import fractions
import json
import signal
import time

import numpy as np
from aiortc import RTCPeerConnection, RTCRtpSender, RTCSessionDescription, VideoStreamTrack
from aiortc.codecs.h264 import H264Encoder
from aiortc.contrib.media import MediaBlackhole
from aiortc.sdp import candidate_from_sdp
from av import VideoFrame

from carlink import CarLink, FrameLog, code_height, draw_code


class Camera(VideoStreamTrack):
    """The car's picture, made as it is due."""

    def __init__(self, car: "Car", width: int, height: int, fps: int, busy: bool, stall_ms: int, log: FrameLog):
        super().__init__()
        self._car, self._width, self._height, self._fps, self._busy, self._log = car, width, height, fps, busy, log
        self._stall_ms = stall_ms
        self._frame = 0
        self._start = None
        self._rng = np.random.default_rng(7)
        ramp = np.linspace(40, 200, width, dtype=np.float32)
        self._gradient = np.tile(ramp, (height, 1)).astype(np.uint8)
        self._chroma = np.full((height // 2, width), 128, np.uint8)
        self._chroma[: height // 4, : width // 2] = 96  # a little colour: the planes' order shows

    async def recv(self) -> VideoFrame:
        now = time.monotonic()
        if self._start is None:
            self._start = now
        else:
            self._frame += 1
            wait = self._start + self._frame / self._fps - now
            if wait > 0:
                await asyncio.sleep(wait)
            elif wait < -1:
                self._start = now - self._frame / self._fps  # far behind: no burst to catch up
        if self._stall_ms and self._frame % self._fps == self._fps // 2:
            time.sleep(self._stall_ms / 1000)  # the whole loop stalls: no packet, no retransmission
        luma = np.roll(self._gradient, self._frame * 4, axis=1)
        if self._busy:
            blocks = self._rng.integers(16, 236, (self._height // 8, self._width // 8), dtype=np.uint8)
            luma = np.repeat(np.repeat(blocks, 8, axis=0), 8, axis=1)
        else:
            luma = luma.copy()
        rows = code_height(self._height) + (code_height(self._height) & 1)
        luma[:rows] = 128
        luma[-rows:] = 128
        draw_code(luma, self._frame, self._car.last_packet)
        draw_code(luma, self._frame, self._car.last_packet, bottom=True)
        frame = VideoFrame.from_ndarray(np.vstack([luma, self._chroma]), format="yuv420p")
        frame.pts = int(self._frame * 90000 / self._fps)
        frame.time_base = fractions.Fraction(1, 90000)
        self._log.captured(self._frame)
        return frame


class Car:
    def __init__(self, args):
        self.args = args
        self.last_packet = 0
        self.loop = asyncio.get_event_loop()
        self.log = FrameLog(args.frame_log)
        self.link = CarLink(args.link, args.car, self._on_event_from_thread)
        self.session = None
        self.pc = None
        self.channel = None
        self.blackhole = None
        self.tasks = set()

    def _on_event_from_thread(self, event: str, data: dict) -> None:
        self.loop.call_soon_threadsafe(lambda: self._spawn(self.on_event(event, data)))

    def _spawn(self, coroutine) -> None:
        task = self.loop.create_task(coroutine)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    async def send(self, message: dict) -> None:
        session = self.session
        await self.loop.run_in_executor(None, self.link.send, session, message)

    async def end_session(self) -> None:
        if self.pc is not None:
            await self.pc.close()
        if self.blackhole is not None:
            await self.blackhole.stop()
        self.pc = self.channel = self.blackhole = None

    def on_text(self, text: str) -> None:
        try:
            command = json.loads(text)
            self.last_packet = int(command.get("p", self.last_packet))
        except (ValueError, TypeError, AttributeError):
            pass

    def watch_channel(self, channel) -> None:
        if channel.label == "control" or self.channel is None:
            self.channel = channel
        channel.on("message", lambda message: self.on_text(message) if isinstance(message, str) else None)

    async def telemetry(self, pc) -> None:
        while self.pc is pc:
            await asyncio.sleep(0.1)
            channel = self.channel
            if channel is not None and channel.readyState == "open":
                channel.send(json.dumps({"speed": 0, "p": self.last_packet, "clock": time.time_ns() // 1_000_000}))

    def new_connection(self) -> RTCPeerConnection:
        pc = RTCPeerConnection()
        self.blackhole = MediaBlackhole()  # the agent's own audio is taken and dropped
        pc.on("track", lambda track: self.blackhole.addTrack(track))
        pc.on("datachannel", self.watch_channel)
        camera = Camera(self, self.args.width, self.args.height, self.args.fps, self.args.busy, self.args.stall,
                        self.log)
        transceiver = pc.addTransceiver(camera, direction="sendonly")
        codecs = [c for c in RTCRtpSender.getCapabilities("video").codecs if c.mimeType in ("video/H264", "video/rtx")]
        transceiver.setCodecPreferences(codecs)
        self._spawn(self.telemetry(pc))
        return pc

    async def on_event(self, event: str, data: dict) -> None:
        if event == "session":
            await self.end_session()
            self.session = data["session"]
            self.pc = self.new_connection()
            if not data.get("agentOffers", True):
                self.watch_channel(self.pc.createDataChannel("telemetry"))
                await self.pc.setLocalDescription(await self.pc.createOffer())
                await self.send({"type": "offer", "sdp": self.pc.localDescription.sdp})
            await self.blackhole.start()
        elif event == "ended" and data.get("session") == self.session:
            await self.end_session()
            self.session = None
        elif event == "message" and data.get("session") == self.session and self.pc is not None:
            await self.on_message(data["message"])

    async def on_message(self, message: dict) -> None:
        kind = message.get("type")
        if kind == "offer":
            await self.pc.setRemoteDescription(RTCSessionDescription(message["sdp"], "offer"))
            await self.pc.setLocalDescription(await self.pc.createAnswer())
            await self.send({"type": "answer", "sdp": self.pc.localDescription.sdp})
        elif kind == "answer":
            await self.pc.setRemoteDescription(RTCSessionDescription(message["sdp"], "answer"))
        elif kind == "candidate" and message.get("candidate"):
            text = message["candidate"]
            candidate = candidate_from_sdp(text.split(":", 1)[1] if text.startswith("candidate:") else text)
            candidate.sdpMid = message.get("sdpMid")
            candidate.sdpMLineIndex = message.get("sdpMLineIndex")
            try:
                await self.pc.addIceCandidate(candidate)
            except Exception:  # a candidate of a section bundling dropped
                pass

    async def run(self) -> None:
        stop = asyncio.Event()
        for number in (signal.SIGINT, signal.SIGTERM):
            self.loop.add_signal_handler(number, stop.set)
        self.link.start()
        await stop.wait()
        self.link.close()
        await self.end_session()
        self.log.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("--link", required=True, help="the track simulator's address, http://HOST:PORT")
    parser.add_argument("--car", required=True)
    parser.add_argument("--size", default="1280x720")
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--busy", action="store_true")
    parser.add_argument("--no-retransmit", action="store_true")
    parser.add_argument("--stall", type=int, default=0, metavar="MS", help="stall the event loop MS ms once a second")
    parser.add_argument("--frame-log")
    args = parser.parse_args()
    args.width, args.height = (int(v) for v in args.size.split("x"))
    if args.no_retransmit:
        async def ignore(self, sequence_number):  # noqa: ARG001: a stack without retransmissions
            return None
        RTCRtpSender._retransmit = ignore
        encode = H264Encoder._encode_frame

        def encode_with_key_frames(self, frame, force_keyframe):
            if force_keyframe:
                self.codec = None  # a new encoder starts with a key frame
            return encode(self, frame, force_keyframe)
        H264Encoder._encode_frame = encode_with_key_frames
    asyncio.set_event_loop(asyncio.new_event_loop())
    asyncio.get_event_loop().run_until_complete(Car(args).run())


if __name__ == "__main__":
    main()
