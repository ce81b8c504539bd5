"""Helpers of the notebook kernel tests (imported by conftest and tests)."""
import glob
import json
import os
import pwd
import shutil
import subprocess
import sys

# The interpreter binary itself: not a version manager's shim script (slower
# to start) and not a wrapper script like the sanitizer run's python-asan.
REAL_PYTHON = os.path.realpath(getattr(sys, "_base_executable", None) or sys.executable)

# Under the sanitizer run the allocator pads every block and keeps freed
# memory aside for a while: resident sizes say nothing about our budgets.
UNDER_SANITIZER = bool(os.environ.get("SANITIZER_PRELOAD"))


def oldest_python():
    """A CPython 3.6 binary (the oldest a kernel may run), or None: on PATH,
    or in a pyenv versions folder."""
    home = pwd.getpwuid(os.getuid()).pw_dir  # the tests' HOME is a throw-away one
    found = [shutil.which("python3.6")]
    for root in (os.environ.get("PYENV_ROOT"), os.path.join(home, ".pyenv"), "/opt/pyenv", "/usr/local/pyenv"):
        if root:
            found += sorted(glob.glob(os.path.join(root, "versions", "3.6.*", "bin", "python3.6")))
    for path in filter(None, found):
        done = subprocess.run([path, "-c", "import sys; assert sys.version_info[:2] == (3, 6)"],
                              capture_output=True)
        if done.returncode == 0:
            return os.path.realpath(path)
    return None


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
