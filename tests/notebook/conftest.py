"""Fixtures of the notebook kernel tests: short start-up delays, the real
interpreter first on PATH, and kernels that are stopped after each test."""
import json
import os
import sys

import pytest

# Kernels run the first python3 on PATH: put the real interpreter binary
# there (not a version manager's shim script, which starts slower).
_REAL_BIN = os.path.dirname(os.path.realpath(sys.executable))
os.environ["PATH"] = _REAL_BIN + os.pathsep + os.environ.get("PATH", "")


@pytest.fixture
def nb(monkeypatch):
    import routes.notebook as module

    monkeypatch.setattr(module, "_SPAWN_CHECK_DELAY", 0.1)
    monkeypatch.setattr(module, "_START_SETTLE_DELAY", 0.1)
    monkeypatch.setattr(module, "_STOP_GRACE", 2)
    return module


def parse_frames(data):
    """The event stream's frames as (type, text) pairs; ("done", None) last."""
    text = data.decode("utf-8") if isinstance(data, bytes) else data
    assert text.endswith("\n\n"), text
    frames = []
    for chunk in text.split("\n\n")[:-1]:
        assert chunk.startswith("data: "), chunk
        obj = json.loads(chunk[len("data: "):])
        frames.append((obj["type"], obj.get("text")))
    return frames


class Kernels:
    """Starts kernels through the routes and stops them at the end."""

    def __init__(self, client):
        self.client = client
        self.ids = []

    def start(self, **body):
        resp = self.client.post("/api/notebook/kernel/start", json=body)
        assert resp.status_code == 200, resp.get_json()
        kernel_id = resp.get_json()["kernel_id"]
        self.ids.append(kernel_id)
        return kernel_id

    def run(self, kernel_id, code):
        """The frames of one cell (the stream read to its end)."""
        resp = self.client.post("/api/notebook/kernel/execute", json={"kernel_id": kernel_id, "code": code})
        assert resp.status_code == 200, resp.get_json()
        assert resp.mimetype == "text/event-stream"
        frames = parse_frames(resp.get_data())
        resp.close()
        return frames

    def output(self, kernel_id, code):
        """What a cell printed: stdout and stderr texts joined, no empty frames."""
        frames = self.run(kernel_id, code)
        assert frames[-1] == ("done", None), frames
        return [(t, x) for t, x in frames[:-1] if x]

    def stop_all(self):
        for kernel_id in self.ids:
            self.client.post("/api/notebook/kernel/stop", json={"kernel_id": kernel_id})


@pytest.fixture
def kernels(nb, client, workspace):
    k = Kernels(client)
    yield k
    k.stop_all()
