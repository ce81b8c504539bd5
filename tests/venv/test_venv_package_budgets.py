"""GET /api/venv/packages against sources far longer than any real listing,
on a real server child: each answers its first `kPackageEntries` (10,000)
entries with "truncated": true, and eight such requests at once leave the
server's peak memory less than 100 MB above where it was. Before, a
Cargo.toml of 4 MiB became a 36 MB reply and 1.2 GB of memory."""
import concurrent.futures
import json
import os
import sys

import urllib.request

import pytest

from tests.support import UNDER_SANITIZER, private_host, status_kb

if not sys.platform.startswith("linux"):
    pytest.skip("reads /proc/<pid>/status", allow_module_level=True)

ENTRIES = 10_000
GROWTH_LIMIT_KB = 100 * 1024
AT_ONCE = 8


def write_tool(folder, name, body):
    path = folder / name
    path.write_text(f"#!/bin/sh\n{body}\n")
    path.chmod(0o755)


@pytest.fixture
def server(tmp_path, monkeypatch):
    fake = tmp_path / "fakebin"
    fake.mkdir()
    # go: 8,000,000 lines; the system pip: one array of 1,000,000 items;
    # npm: its error report (exit 1), so the Node case reads package.json.
    write_tool(fake, "go", "yes 'm v1' | head -n 8000000")
    item = '{"name": "p", "version": "1.0"}'
    write_tool(fake, "python3",
               f"printf '['; yes '{item},' | head -n 999999; printf '{item}]'")
    write_tool(fake, "npm", """echo '{"error": {"code": "ERESOLVE", "summary": "x"}}'; exit 1""")
    monkeypatch.setenv("PATH", f"{fake}{os.pathsep}{os.environ['PATH']}")
    host = private_host(tmp_path)
    ws = tmp_path / "home" / "ws"
    (ws / "go").mkdir()
    (ws / "go" / "go.mod").write_text("module x\n")
    (ws / "rs").mkdir()
    # 4,194,303 bytes: the project-file budget less one.
    (ws / "rs" / "Cargo.toml").write_text("[dependencies]\n" + "a=\n" * 1_398_096)
    (ws / "js" / "node_modules").mkdir(parents=True)
    (ws / "js" / "package.json").write_text(json.dumps(
        {"dependencies": {f"p{i}": "1" for i in range(300_000)}}, separators=(",", ":")))
    yield host
    host.stop()


def call(host, route, body=None):
    """(status, parsed reply) of a GET, or of a POST of `body` as JSON."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{host.port}{route}", data=data,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=120) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def activate(host, path):
    if path is None:  # the system case
        status, reply = call(host, "/api/config", {"venv_path": ""})
    else:
        status, reply = call(host, "/api/venv/activate", {"path": path})
    assert status == 200, reply


def packages(host):
    return call(host, "/api/venv/packages")


CASES = [
    ("rs", "rust", {"name": "a", "version": ""}),
    ("js/node_modules", "node", {"name": "p9999", "version": "1"}),
    ("go", "go", {"name": "m", "version": "v1"}),
    (None, "python", {"name": "p", "version": "1.0"}),
]


def test_each_source_answers_within_the_entry_budget(server):
    pid = server.proc.pid
    assert call(server, "/api/health")[0] == 200
    start_kb = status_kb(pid, "VmRSS")
    for path, kind, last in CASES:
        activate(server, path)
        status, reply = packages(server)
        assert status == 200
        assert len(reply["packages"]) == ENTRIES, kind
        assert reply["packages"][-1] == last
        assert reply["project_type"] == kind
        assert reply["truncated"] is True
        with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
            replies = list(pool.map(lambda _: packages(server), range(AT_ONCE)))
        assert all(len(r[1]["packages"]) == ENTRIES for r in replies), kind
    grew = status_kb(pid, "VmHWM") - start_kb
    print(f"peak grew by {grew} kB")
    assert UNDER_SANITIZER or grew < GROWTH_LIMIT_KB, f"peak grew by {grew} kB"
