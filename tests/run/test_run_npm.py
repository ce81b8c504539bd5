"""POST /api/run/npm-install and /api/run/npm-script with stand-in package
managers on PATH (they log their command line and never reach the network)."""
import json
import os
import shlex
import signal

import pytest

import utils
from tests.run.ports_helpers import (  # noqa: F401
    children, ended, fake_programs, free_port, logged_call, run_module, wait_for)

pytestmark = pytest.mark.skipif(utils.IS_WINDOWS, reason="POSIX shell")


@pytest.fixture
def fakes(tmp_path, monkeypatch):
    log = tmp_path / "calls.log"
    bin_dir = fake_programs(tmp_path / "bin", ["npm", "yarn", "pnpm"], log)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    return log


@pytest.fixture
def project(workspace, registry_cleanup):
    utils.save_config({"workspace": str(workspace), "project": "app"})
    folder = workspace / "app"
    folder.mkdir()
    return folder


def post(client, route, body):
    r = client.post(f"/api/run/{route}", json=body)
    return r.status_code, r.get_json()


def finished_call(log, proc_id):
    assert wait_for(lambda: not utils.running_processes[proc_id]["running"])
    return logged_call(log.read_text().splitlines()[-1])


def package(folder, scripts=None, **extra):
    data = dict(extra)
    if scripts is not None:
        data["scripts"] = scripts
    (folder / "package.json").write_text(json.dumps(data))


@pytest.mark.parametrize("locks, production, cmd", [
    ([], None, "npm install"),
    ([], True, "npm install --production"),
    (["package-lock.json"], False, "npm install"),
    ([], 0, "npm install"),
    ([], "false", "npm install --production"),
    (["yarn.lock"], True, "yarn install --production"),
    (["pnpm-lock.yaml"], False, "pnpm install"),
    (["pnpm-lock.yaml"], 1, "pnpm install --prod"),
    (["yarn.lock", "pnpm-lock.yaml"], False, "yarn install"),
])
def test_install_commands(client, project, fakes, locks, production, cmd):
    package(project, {})
    for lock in locks:
        (project / lock).write_text("")
    body = {} if production is None else {"production": production}
    code, reply = post(client, "npm-install", body)
    assert code == 200
    assert list(reply) == ["ok", "proc_id", "cwd", "cmd"]
    assert reply["ok"] is True and reply["cmd"] == cmd and reply["cwd"] == str(project)
    name, args, cwd = finished_call(fakes, reply["proc_id"])
    assert [name, *args] == cmd.split() and cwd == str(project)


def test_install_folder_named_yarn_lock_does_not_count(client, project, fakes):
    package(project, {})
    (project / "yarn.lock").mkdir()
    (project / "pnpm-lock.yaml").write_text("")
    assert post(client, "npm-install", {})[1]["cmd"] == "pnpm install"


def test_install_needs_package_json(client, project, fakes):
    (project / "yarn.lock").write_text("")
    before = set(utils.running_processes)
    assert post(client, "npm-install", {}) == (
        400, {"error": "package.json not found in project directory"})
    assert set(utils.running_processes) == before


def test_install_missing_project_uses_workspace(client, workspace, fakes, registry_cleanup):
    utils.save_config({"workspace": str(workspace), "project": "gone"})
    package(workspace, {})
    code, reply = post(client, "npm-install", None)
    assert code == 200 and reply["cwd"] == str(workspace)


@pytest.mark.parametrize("project_name", ["../outside", "/tmp", "link"])
def test_project_outside_the_workspace_is_not_used(client, workspace, fakes, tmp_path,
                                                   registry_cleanup, project_name):
    outside = tmp_path / "outside"
    outside.mkdir()
    package(outside, {"dev": "x"})
    (workspace / "link").symlink_to(outside)
    utils.save_config({"workspace": str(workspace), "project": project_name})
    assert post(client, "npm-install", {}) == (
        400, {"error": "package.json not found in project directory"})
    code, reply = post(client, "npm-script", {"script": "dev"})
    assert code == 200 and reply["cwd"] == str(workspace)
    assert finished_call(fakes, reply["proc_id"])[2] == str(workspace)


@pytest.mark.parametrize("locks, script, args, cmd", [
    ([], "start", "", "npm start"),
    ([], "dev", "", "npm run dev"),
    ([], "Start", "", "npm run Start"),
    ([], "dev", "  -- --port 3000 ", "npm run dev -- --port 3000"),
    (["pnpm-lock.yaml"], "test", "", "pnpm test"),
    (["pnpm-lock.yaml"], "build", "", "pnpm run build"),
    (["yarn.lock"], "dev", "", "yarn dev"),
    (["yarn.lock"], "stop", "", "yarn stop"),
    ([], "my script;rm", "", "npm run 'my script;rm'"),
])
def test_script_commands(client, project, fakes, locks, script, args, cmd):
    package(project, {script: "echo hi", "Start": "x", "build": "x", "dev": "x"})
    for lock in locks:
        (project / lock).write_text("")
    code, reply = post(client, "npm-script", {"script": f" {script} ", "args": args})
    assert code == 200
    assert reply == {"ok": True, "proc_id": reply["proc_id"], "cwd": str(project), "cmd": cmd}
    name, logged, cwd = finished_call(fakes, reply["proc_id"])
    # The shell saw exactly these words: the name is one operand, whatever it holds.
    assert [name, *logged] == shlex.split(cmd)
    assert cwd == str(project)


@pytest.mark.parametrize("body", [{}, {"script": "   "}, None])
def test_script_name_required(client, project, fakes, body):
    assert post(client, "npm-script", body) == (400, {"error": "No script name provided"})


@pytest.mark.parametrize("script", ["-v", "--prefix=/tmp", " --help "])
def test_option_like_script_name_is_refused(client, project, fakes, script):
    package(project, {script.strip(): "echo ran"})
    before = set(utils.running_processes)
    code, reply = post(client, "npm-script", {"script": script})
    assert (code, reply) == (400, {"error": f"Invalid script name: {script.strip()}"})
    assert set(utils.running_processes) == before


@pytest.mark.parametrize("content, allowed", [
    ({"scripts": {"dev": "vite"}}, False),
    ({"name": "no scripts"}, False),
    ("{not json", True),
    ([1, 2], True),
    ({"scripts": None}, True),
    ({"scripts": ["serve"]}, True),  # listed, though its text cannot be looked up
])
def test_script_must_be_listed_when_knowable(client, project, fakes, content, allowed):
    text = content if isinstance(content, str) else json.dumps(content)
    (project / "package.json").write_text(text)
    code, reply = post(client, "npm-script", {"script": "serve"})
    if allowed:
        assert code == 200 and reply["cmd"] == "npm run serve"
    else:
        assert (code, reply) == (400, {"error": 'Script "serve" not found in package.json'})


def test_script_without_package_json_runs_anyway(client, project, fakes):
    code, reply = post(client, "npm-script", {"script": "dev"})
    assert code == 200 and reply["cmd"] == "npm run dev"
    assert "detected_ports" not in reply and "killed_ports" not in reply


def test_script_frees_detected_ports(client, project, fakes, children):
    listener = children.listener()
    connected = children.client(listener.port)
    # The other detected ports are free ones: a fixed port may be in use on
    # the test machine (a database on 5432), which changes the reply.
    other, db = free_port(), free_port()
    package(project, {"dev": f"PORT={listener.port} node server.js", "other": f"serve -p {other}"})
    (project / ".env").write_text(f"DB_PORT={db}\n")
    code, reply = post(client, "npm-script", {"script": "dev", "args": "--port 4444"})
    assert code == 200
    assert list(reply) == ["ok", "proc_id", "cwd", "cmd", "detected_ports", "killed_ports"]
    # The script's own text, every script's port options and the project files;
    # a port only in args is not searched for.
    assert reply["detected_ports"] == sorted({listener.port, other, db})
    assert reply["killed_ports"] == [{"port": listener.port, "pid": str(listener.pid)}]
    assert ended(listener) == -signal.SIGTERM
    assert connected.poll() is None
    assert reply["cmd"] == "npm run dev --port 4444"


def test_script_ports_detected_but_nothing_killed(client, project, fakes, monkeypatch):
    scheduled = []
    monkeypatch.setattr(run_module_attr(), "_schedule_port_error_retry",
                        lambda *a: scheduled.append(a))
    package(project, {"dev": "next dev"})
    (project / ".env").write_text("PORT=12345\n")  # the IDE's own port is reported, not freed
    code, reply = post(client, "npm-script", {"script": "dev"})
    assert code == 200
    assert reply["detected_ports"] == [12345] and "killed_ports" not in reply
    assert len(scheduled) == 1
    proc_id, cmd, cwd, ports = scheduled[0]
    assert (proc_id, cmd, cwd, ports) == (reply["proc_id"], "npm run dev", str(project), {12345})


def run_module_attr():
    import routes.run as run

    return run


@pytest.mark.parametrize("body, error", [
    ({"script": 5}, "script must be text"),
    ({"script": "dev", "args": 3}, "args must be text"),
    ({"script": "dev\x00x"}, "script must not contain a NUL character"),
    ([1], "Request body must be a JSON object"),
])
def test_script_bad_body_is_refused(client, project, fakes, body, error):
    assert post(client, "npm-script", body) == (400, {"error": error})
