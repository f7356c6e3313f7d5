"""The network lab: a car in a network of its own, behind a link that loses and narrows.

A lab is a network namespace joined to this machine's by a veth pair. What runs in the car's
namespace (a car, the track simulator) reaches this side only through the pair, so that:

- a share of the UDP packets crossing it is dropped as they arrive on either end (nftables'
  random numbers at the netdev ingress hook: the sender sees no error, as on a real network);
- the car's uplink can be narrowed by a token bucket with a deep queue (tbf), as a home
  router's, and changed while a drive goes on.

Root only; nothing leaves the machine. Used by the lab's tests and benchmarks:

    with Lab() as lab:
        lab.set_loss(car_to_agent=0.05)
        car = lab.start_in_car(["kva-tracksim", "--host", lab.car_address, ...])
        lab.set_uplink(kbit=1500)

or from a shell: netlab.py up NAME | loss NAME SHARE [SHARE_BACK] | uplink NAME KBIT|off | down NAME

A service in the car's network (the track simulator) is reached from this side through a relay
on loopback (`relay`), as a driver's agent reaches a service's public address.
"""
import os
import selectors
import socket
import subprocess
import sys
import threading
import zlib
from typing import List, Optional

__all__ = ["Lab", "Relay"]


def _run(argv: List[str], stdin: Optional[str] = None) -> None:
    completed = subprocess.run(argv, input=stdin, text=True, capture_output=True)
    if completed.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {completed.stderr.strip() or completed.returncode}")


class Lab:
    """One car's network. `name` is at most 8 characters; `subnet` picks 10.213.<subnet>.0/30."""

    def __init__(self, name: Optional[str] = None, subnet: Optional[int] = None):
        number = os.getpid() % 10000
        self.name = name or f"kl{number}"
        self.namespace = f"kvalab-{self.name}"
        self.agent_device, self.car_device = f"{self.name}a", f"{self.name}b"
        if subnet is None:
            subnet = zlib.crc32(self.name.encode()) % 250 + 1
        third = subnet
        self.agent_address, self.car_address = f"10.213.{third}.1", f"10.213.{third}.2"
        self._up = False

    # -- the link --------------------------------------------------------------------------
    def up(self) -> "Lab":
        self.down(quiet=True)
        _run(["ip", "netns", "add", self.namespace])
        self._up = True
        _run(["ip", "link", "add", self.agent_device, "type", "veth", "peer", "name", self.car_device])
        _run(["ip", "link", "set", self.car_device, "netns", self.namespace])
        _run(["ip", "addr", "add", f"{self.agent_address}/30", "dev", self.agent_device])
        _run(["ip", "link", "set", self.agent_device, "up"])
        self.run_in_car(["ip", "addr", "add", f"{self.car_address}/30", "dev", self.car_device])
        self.run_in_car(["ip", "link", "set", self.car_device, "up"])
        self.run_in_car(["ip", "link", "set", "lo", "up"])
        self.run_in_car(["ip", "route", "add", "default", "via", self.agent_address])
        self.set_loss(0, 0)
        return self

    def down(self, quiet: bool = False) -> None:
        """Removes the namespace (and with it the pair and the car side's rules)."""
        for argv in (["nft", "delete", "table", "netdev", self._table()],
                     ["ip", "netns", "delete", self.namespace],
                     ["ip", "link", "delete", self.agent_device]):
            try:
                _run(argv)
            except RuntimeError:
                if not quiet and argv[1] == "netns":
                    raise
        self._up = False

    def __enter__(self) -> "Lab":
        return self.up()

    def __exit__(self, *exc) -> None:
        self.down(quiet=True)

    def _table(self) -> str:
        return f"kvalab_{self.name}"

    @staticmethod
    def _loss_table(table: str, device: str, share: float) -> str:
        rule = ""
        if share > 0:
            # numgen draws 0..9999 for each packet: those below the share are dropped.
            rule = f"meta l4proto udp numgen random mod 10000 < {int(round(share * 10000))} drop"
        return (f"table netdev {table} {{\n  chain ingress {{\n"
                f"    type filter hook ingress device \"{device}\" priority 0;\n    {rule}\n  }}\n}}\n")

    def set_loss(self, car_to_agent: float, agent_to_car: float = 0.0) -> None:
        """Drops these shares (0..1) of the UDP packets on their way, each direction on its own."""
        for share in (car_to_agent, agent_to_car):
            if not 0 <= share <= 1:
                raise ValueError(f"a share of packets is within 0..1, not {share}")
        table = self._table()
        # A table is replaced whole: deleted (when there) and made again in one transaction.
        _run(["nft", "-f", "-"], f"table netdev {table}\ndelete table netdev {table}\n"
             + self._loss_table(table, self.agent_device, car_to_agent))
        _run(["ip", "netns", "exec", self.namespace, "nft", "-f", "-"],
             f"table netdev {table}\ndelete table netdev {table}\n"
             + self._loss_table(table, self.car_device, agent_to_car))

    def set_uplink(self, kbit: Optional[int], queue_ms: int = 300) -> None:
        """Narrows the car's uplink to kbit/s behind a queue of queue_ms; None: no limit."""
        if kbit is None:
            self.run_in_car(["tc", "qdisc", "replace", "dev", self.car_device, "root", "pfifo_fast"])
            return
        if kbit <= 0:
            raise ValueError(f"an uplink has a positive rate, not {kbit}")
        # A bucket of 20 ms at the rate (at least a few packets): short bursts pass at once.
        burst = max(6000, kbit * 1000 // 8 // 50)
        self.run_in_car(["tc", "qdisc", "replace", "dev", self.car_device, "root", "tbf", "rate", f"{kbit}kbit",
                         "burst", str(burst), "latency", f"{queue_ms}ms"])

    # -- programs in the car's network -----------------------------------------------------
    def car_command(self, argv: List[str]) -> List[str]:
        return ["ip", "netns", "exec", self.namespace] + argv

    def run_in_car(self, argv: List[str]) -> None:
        _run(self.car_command(argv))

    def start_in_car(self, argv: List[str], **popen) -> subprocess.Popen:
        return subprocess.Popen(self.car_command(argv), **popen)


class Relay:
    """Forwards TCP connections from a free port of 127.0.0.1 to `address`:`port`, on a thread."""

    def __init__(self, address: str, port: int):
        self._target = (address, port)
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self.port = self._listener.getsockname()[1]
        self._selector = selectors.DefaultSelector()
        self._selector.register(self._listener, selectors.EVENT_READ)
        self._stop_reader, self._stop_writer = socket.socketpair()
        self._selector.register(self._stop_reader, selectors.EVENT_READ)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        peers = {}
        while True:
            for key, _ in self._selector.select():
                sock = key.fileobj
                if sock is self._stop_reader:
                    for other in list(peers):
                        other.close()
                    return
                if sock is self._listener:
                    client, _ = self._listener.accept()
                    try:
                        server = socket.create_connection(self._target, timeout=5)
                    except OSError:
                        client.close()
                        continue
                    for one, other in ((client, server), (server, client)):
                        one.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                        one.setblocking(True)
                        peers[one] = other
                        self._selector.register(one, selectors.EVENT_READ)
                    continue
                other = peers.get(sock)
                try:
                    data = sock.recv(65536)
                    if data:
                        other.sendall(data)
                        continue
                except OSError:
                    pass
                for one in (sock, other):
                    if one in peers:
                        self._selector.unregister(one)
                        peers.pop(one)
                        one.close()

    def close(self) -> None:
        self._stop_writer.send(b"x")
        self._thread.join(5)
        self._selector.close()
        for sock in (self._listener, self._stop_reader, self._stop_writer):
            sock.close()


def main(argv: List[str]) -> int:
    if len(argv) < 3:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    command, lab = argv[1], Lab(argv[2])
    if command == "up":
        lab.up()
        print(f"{lab.namespace}: this side {lab.agent_address} ({lab.agent_device}), "
              f"the car's {lab.car_address} ({lab.car_device})")
    elif command == "down":
        lab.down()
    elif command == "loss" and len(argv) >= 4:
        lab.set_loss(float(argv[3]), float(argv[4]) if len(argv) > 4 else 0.0)
    elif command == "uplink" and len(argv) == 4:
        lab.set_uplink(None if argv[3] == "off" else int(argv[3]))
    else:
        print("netlab.py up NAME | loss NAME SHARE [SHARE_BACK] | uplink NAME KBIT|off | down NAME", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
