"""Debian's Chromium driven over its DevTools pipe (--remote-debugging-pipe): a page opened in a
browser of its own, its script called, and its calls of a binding received. For the lab's
Chromium car and the Chromium receiver the lab's rows are held against.
"""
import fcntl
import json
import os
import subprocess
import tempfile
import threading
import time
from typing import Callable, List, Optional

CHROMIUM = "/usr/bin/chromium"

# A browser that talks to nothing but what the lab gives it.
QUIET_FLAGS = [
    "--no-sandbox", "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--disable-quic", "--disable-extensions",
    "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
    "--disable-backgrounding-occluded-windows", "--autoplay-policy=no-user-gesture-required",
    # Candidates with this machine's addresses, not mDNS names: the lab has no mDNS.
    "--disable-features=WebRtcHideLocalIpsWithMdns,Translate,MediaRouter",
    "--password-store=basic", "--use-mock-keychain",
]


def _moved_up(descriptor: int) -> int:
    moved = fcntl.fcntl(descriptor, fcntl.F_DUPFD, 100)
    os.close(descriptor)
    return moved


class Browser:
    """One Chromium with one page. `on_binding(payload)` gets what the page passes to `kvaSend`."""

    def __init__(self, url: str, flags: List[str], on_binding: Callable[[str], None],
                 command_prefix: Optional[List[str]] = None, env: Optional[dict] = None, app: bool = False):
        """Opens `url` (as an application window without the browser's bars with `app`)."""
        self._profile = tempfile.TemporaryDirectory(prefix="kva-chromium-")
        to_browser_read, self._to_browser = os.pipe()
        self._from_browser, from_browser_write = os.pipe()
        # The child's ends well above 3 and 4, so that placing them there overwrites neither.
        to_browser_read, from_browser_write = _moved_up(to_browser_read), _moved_up(from_browser_write)
        # The browser reads commands on its descriptor 3 and writes answers on its 4.
        shell = (f'exec 3<&{to_browser_read} 4>&{from_browser_write} {to_browser_read}<&- {from_browser_write}>&- '
                 '"$0" "$@"')
        argv = (command_prefix or []) + ["bash", "-c", shell, CHROMIUM, "--remote-debugging-pipe",
                                         f"--user-data-dir={self._profile.name}"] + QUIET_FLAGS + flags
        argv.append(f"--app={url}" if app else url)
        self.process = subprocess.Popen(argv, pass_fds=(to_browser_read, from_browser_write),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        os.close(to_browser_read)
        os.close(from_browser_write)
        self._on_binding = on_binding
        self._next_id = 0
        self._lock = threading.Lock()
        self._write_lock = threading.Lock()
        self._answers = {}
        self._answered = threading.Condition(self._lock)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        target = None
        for _ in range(300):
            pages = [t for t in self.call("Target.getTargets")["targetInfos"] if t["type"] == "page"]
            if pages:
                target = pages[0]["targetId"]
                break
            time.sleep(0.05)
        if target is None:
            raise RuntimeError("the browser opened no page")
        self._session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.call("Runtime.enable", session=True)
        self.call("Runtime.addBinding", {"name": "kvaSend"}, session=True)

    def _read(self) -> None:
        pending = b""
        while True:
            try:
                chunk = os.read(self._from_browser, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                with self._lock:
                    self._answers[None] = "the browser ended"
                    self._answered.notify_all()
                return
            pending += chunk
            while b"\0" in pending:
                text, pending = pending.split(b"\0", 1)
                message = json.loads(text)
                if "id" in message:
                    with self._lock:
                        self._answers[message["id"]] = message
                        self._answered.notify_all()
                elif message.get("method") == "Runtime.bindingCalled" and message["params"]["name"] == "kvaSend":
                    self._on_binding(message["params"]["payload"])

    def call(self, method: str, params: Optional[dict] = None, session: bool = False, timeout: float = 30) -> dict:
        with self._lock:
            self._next_id += 1
            number = self._next_id
        message = {"id": number, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self._session
        data = memoryview(json.dumps(message).encode() + b"\0")
        with self._write_lock:  # a message is written whole, however long
            while data:
                data = data[os.write(self._to_browser, data):]
        with self._lock:
            if not self._answered.wait_for(lambda: number in self._answers or None in self._answers, timeout):
                raise TimeoutError(f"the browser did not answer {method}")
            if number not in self._answers:
                raise RuntimeError(self._answers[None])
            answer = self._answers.pop(number)
        if "error" in answer:
            raise RuntimeError(f"{method}: {answer['error']}")
        return answer.get("result", {})

    def evaluate(self, expression: str):
        """The value of a script expression in the page (awaited when it is a promise)."""
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True, "awaitPromise": True},
                           session=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"the page's script failed: {result['exceptionDetails']}")
        return result["result"].get("value")

    def close(self) -> None:
        try:
            self.call("Browser.close", timeout=5)
        except (RuntimeError, TimeoutError, OSError):
            pass
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self._to_browser)
        os.close(self._from_browser)
        self._profile.cleanup()
