"""KVAAgent for Python programs: the agent's AI bridge (frames in, driving commands out) and the
datasets kva-export makes.

    from kvaagent import Bridge, Dataset

Needs Debian's python3-zmq and python3-numpy; reading MP4 datasets needs python3-av.
"""
from .bridge import Bridge, BridgeFrame, command_packet
from .dataset import Dataset, read_png

__all__ = ["Bridge", "BridgeFrame", "Dataset", "command_packet", "read_png"]
