"""Project files the run routes read, as a cloned repository may hold them:
nested far deeper than any real file, or far larger. The server answers
and stays up, the document reads as unreadable, and no file is read past
its budget (4 MiB, `kProjectFileBytes`)."""
import json
import os
import shutil
import urllib.request

import pytest

import utils
from tests.run.ports_helpers import fake_programs, free_port, run_module, wait_for  # noqa: F401
from tests.support import HostProcess

pytestmark = pytest.mark.skipif(utils.IS_WINDOWS, reason="POSIX server child")

PROJECT_FILE_BYTES = 4 << 20
DEPTHS = (10_000, 50_000, 200_000)


def deep_list(depth):
    return "[" * depth + "]" * depth


def deep_object(depth):
    return '{"a":' * depth + "1" + "}" * depth


# Each a whole package.json: deep in `scripts`, in `main`, and in a member
# the routes never look at (beside a well-formed script that names a port).
SHAPES = {
    "scripts": lambda d: '{"scripts": ' + deep_list(d) + "}",
    "main": lambda d: '{"scripts": {"dev": "vite --port 5173"}, "main": ' + deep_object(d) + "}",
    "elsewhere": lambda d: ('{"scripts": {"dev": "vite --port 5173"}, "config": {"x": '
                            + deep_list(d) + "}}"),
}


class Server:
    """A real server child whose project is `proj`, with stand-in package
    managers on its PATH."""

    def __init__(self, root):
        home = root / "home"
        self.project = home / "ws" / "proj"
        self.project.mkdir(parents=True)
        shutil.copyfile(os.environ["GIT_CONFIG_GLOBAL"], home / ".gitconfig")
        (home / ".quillon").mkdir(mode=0o700)
        config = home / ".quillon" / "config.json"
        config.write_text(json.dumps({"workspace": str(home / "ws"), "project": "proj"}))
        config.chmod(0o600)
        self.log = root / "calls.log"
        bin_dir = fake_programs(root / "bin", ["npm", "yarn", "pnpm"], self.log)
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLON_")}
        env.update(HOME=str(home), QUILLON_WORKSPACE=str(home / "ws"),
                   GIT_CONFIG_GLOBAL=str(home / ".gitconfig"),
                   PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
        self.host = HostProcess(env, home)

    def call(self, method, route, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.host.port}{route}", data=data, method=method,
            headers={"Content-Type": "application/json"} if data else {})
        try:
            with urllib.request.urlopen(request, timeout=60) as reply:
                return reply.status, json.loads(reply.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def alive(self):
        return self.host.proc.poll() is None and self.call("GET", "/api/run/detect")[0] == 200

    def peak_kib(self):
        with open(f"/proc/{self.host.proc.pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    server = Server(tmp_path_factory.mktemp("deep"))
    yield server
    server.host.stop()


@pytest.mark.parametrize("depth", DEPTHS)
@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_deep_package_json_reads_as_unreadable(server, shape, depth):
    (server.project / "package.json").write_text(SHAPES[shape](depth))
    code, reply = server.call("GET", "/api/run/detect")
    assert code == 200, reply
    assert reply["type"] == "node"
    assert reply["scripts"] == {}
    assert reply["entry_files"] == []
    # Unreadable: every name is let through, and only the project scan
    # could name ports (it finds none in an unreadable package.json).
    code, reply = server.call("POST", "/api/run/npm-script", {"script": "dev"})
    assert code == 200, reply
    assert reply["cmd"] == "npm run dev" and "detected_ports" not in reply
    code, reply = server.call("POST", "/api/run/npm-install", {})
    assert code == 200 and reply["cmd"] == "npm install", reply
    # A launch scans the project's package.json for ports too.
    code, reply = server.call("POST", "/api/run/execute",
                              {"code": "pass", "compiler": "bash", "args": ""})
    assert code == 200 and "detected_ports" not in reply, reply
    assert server.alive(), "".join(server.host.lines[-30:])


def test_package_json_at_the_depth_budget_reads(server):
    # 512 arrays and objects open at once read, and the reply holds them;
    # one more and the document is unreadable.
    for depth, readable in [(510, True), (511, False)]:
        scripts = '{"dev": "vite --port 5173", "deep": ' + deep_list(depth) + "}"
        (server.project / "package.json").write_text('{"scripts": ' + scripts + "}")
        code, reply = server.call("GET", "/api/run/detect")
        assert code == 200 and reply["scripts"] == (json.loads(scripts) if readable else {})
        code, reply = server.call("POST", "/api/run/npm-script", {"script": "missing"})
        if readable:
            assert (code, reply) == (400, {"error": 'Script "missing" not found in package.json'})
        else:
            assert code == 200 and reply["cmd"] == "npm run missing"
    assert server.alive()


def test_a_100_mb_package_json_is_not_read(server):
    # A listed script, its text 100 MB long: no reply or memory grows with it.
    with open(server.project / "package.json", "w") as f:
        f.write('{"scripts": {"dev": "')
        chunk = "x" * (1 << 20)
        for _ in range(100):
            f.write(chunk)
        f.write('"}}')
    before = server.peak_kib()
    for route, body in [("/api/run/detect", None), ("/api/run/npm-script", {"script": "dev"}),
                        ("/api/run/execute", {"code": "pass", "compiler": "bash"})]:
        code, reply = server.call("GET" if body is None else "POST", route, body)
        assert code == 200, reply
        assert len(json.dumps(reply)) < 4096
    assert server.peak_kib() - before < 40 * 1024
    assert server.alive()
    (server.project / "package.json").unlink()


# In-process: the budget's edge, through each route that reads the file.

@pytest.fixture
def project(workspace, registry_cleanup, tmp_path, monkeypatch):
    utils.save_config({"workspace": str(workspace), "project": "app"})
    bin_dir = fake_programs(tmp_path / "bin", ["npm", "yarn", "pnpm"], tmp_path / "calls.log")
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    folder = workspace / "app"
    folder.mkdir()
    return folder


def padded(text, size):
    """`text` (JSON or any text) followed by blanks to exactly `size` bytes."""
    data = text.encode()
    return data + b" " * (size - len(data))


@pytest.mark.parametrize("extra, readable", [(0, True), (1, False)])
def test_package_json_byte_budget(client, project, extra, readable):
    port = free_port()
    scripts = {"dev": f"vite --port {port}"}
    (project / "package.json").write_bytes(
        padded(json.dumps({"scripts": scripts, "main": "app.js"}), PROJECT_FILE_BYTES + extra))
    reply = client.get("/api/run/detect").get_json()
    assert reply["scripts"] == (scripts if readable else {})
    assert reply["entry_files"] == (["app.js"] if readable else [])
    r = client.post("/api/run/npm-script", json={"script": "missing"})
    if readable:
        assert r.status_code == 400
    else:  # unreadable: the name is let through
        assert r.status_code == 200 and r.get_json()["cmd"] == "npm run missing"
    r = client.post("/api/run/npm-script", json={"script": "dev"})
    assert r.status_code == 200
    assert r.get_json().get("detected_ports") == ([port] if readable else None)


@pytest.mark.parametrize("extra, readable", [(0, True), (1, False)])
def test_port_scan_file_budget(run_module, tmp_path, extra, readable):
    port = 4321
    (tmp_path / ".env").write_bytes(padded(f"PORT={port}\n", PROJECT_FILE_BYTES + extra))
    (tmp_path / "package.json").write_bytes(
        padded(json.dumps({"scripts": {"a": f"x -p {port + 1}"}}), PROJECT_FILE_BYTES + extra))
    found = run_module._scan_project_for_ports(str(tmp_path))
    assert found == ({port, port + 1} if readable else set())


@pytest.mark.parametrize("extra, found", [(0, True), (1, False)])
def test_run_file_port_search_budget(client, project, extra, found):
    port = free_port()
    (project / "serve.py").write_bytes(padded(f"port={port}\n", PROJECT_FILE_BYTES + extra))
    r = client.post("/api/run/execute", json={"file_path": "app/serve.py", "compiler": "bash"})
    assert r.status_code == 200, r.get_json()
    assert r.get_json().get("detected_ports") == ([port] if found else None)
    assert wait_for(lambda: not utils.running_processes[r.get_json()["proc_id"]]["running"])
