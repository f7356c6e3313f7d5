"""The agent's side of the track simulator's service, in a few calls, for a receiver that is not
the agent (the lab's Chromium receiver): sign in, join the queue, keep the place, wait for the
car, then the session's messages both ways. What the agent does, without its resilience.
"""
import http.client
import json
import threading
import time
import urllib.parse
import urllib.request
from typing import Callable, Optional


def _post(url: str, body: dict, token: Optional[str] = None) -> dict:
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = f"Bearer {token}"
    request = urllib.request.Request(url, data=json.dumps(body).encode(), headers=headers, method="POST")
    with urllib.request.urlopen(request, timeout=15) as response:
        return json.loads(response.read() or b"{}")


def _stream(url: str, token: str, on_data: Callable[[dict], None], stop: threading.Event) -> None:
    """Reads a database location's event stream, handing each put's or patch's data over."""
    parts = urllib.parse.urlsplit(f"{url}.json?auth={urllib.parse.quote(token)}")
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
    connection.request("GET", f"{parts.path}?{parts.query}", headers={"Accept": "text/event-stream"})
    response = connection.getresponse()
    event = ""
    while not stop.is_set():
        line = response.readline()
        if not line:
            return
        line = line.decode().rstrip("\r\n")
        if line.startswith("event:"):
            event = line[6:].strip()
        elif line.startswith("data:") and event in ("put", "patch"):
            data = json.loads(line[5:].strip())
            if isinstance(data, dict) and isinstance(data.get("data"), dict):
                on_data(data)


class Session:
    """Joins the queue for `car` and calls `on_start(agent_offers)` once assigned, then
    `on_message(message)` for each of the car's messages; `send` posts ours."""

    def __init__(self, base_url: str, api_key: str, email: str, password: str, track: str, car: str,
                 on_start: Callable[[bool], None], on_message: Callable[[dict], None]):
        self._stop = threading.Event()
        answer = _post(f"{base_url}/identitytoolkit/v3/relyingparty/verifyPassword?key={api_key}",
                       {"email": email, "password": password, "returnSecureToken": True})
        self._token = answer["idToken"]
        entry = _post(f"{base_url}/v1/queue", {"track": track, "car": car, "client": "lab-receiver"}, self._token)
        self._update_url = entry["queueUpdateUrl"]
        self._keep_alive = float(entry.get("queueKeepAliveTime", 30))
        self._post_url = None
        self._seen = set()
        self._on_start, self._on_message = on_start, on_message
        self._threads = [threading.Thread(target=self._keep_place, daemon=True),
                         threading.Thread(target=_stream, daemon=True,
                                          args=(entry["queueUrl"], self._token, self._on_entry, self._stop))]
        for thread in self._threads:
            thread.start()

    def _keep_place(self) -> None:
        while not self._stop.wait(max(1.0, self._keep_alive / 2)):
            try:
                _post(self._update_url, {}, self._token)
            except OSError:
                pass

    def _on_entry(self, event: dict) -> None:
        data = event["data"]
        if self._post_url or "rsPostUrl" not in data:
            return
        self._post_url = data["rsPostUrl"]
        self._on_start(data.get("createOffer", True) is not False)
        threading.Thread(target=_stream, daemon=True, args=(data["rsUrl"], self._token, self._on_list, self._stop)).start()

    def _on_list(self, event: dict) -> None:
        messages = event["data"] if event.get("path") == "/" else {event["path"].strip("/"): event["data"]}
        for key, message in sorted(messages.items()):
            if key not in self._seen and isinstance(message, dict):
                self._seen.add(key)
                self._on_message(message)

    def send(self, message: dict) -> None:
        for _ in range(100):  # the offer may be ready before the assignment's URLs are read
            if self._post_url:
                _post(self._post_url, message, self._token)
                return
            time.sleep(0.05)

    def close(self) -> None:
        self._stop.set()
