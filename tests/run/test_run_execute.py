"""POST /api/run/execute and POST /api/run/shell with real child processes
and stand-ins for the port functions."""
import json
import os

import pytest

import utils
from tests.run.run_exec_support import (  # noqa: F401
    have, output_text, ports, reap_started, run, wait_ended)


def execute(client, **body):
    r = client.post("/api/run/execute", json=body)
    return r.status_code, r.get_json()


def shell(client, body):
    r = client.post("/api/run/shell", data=json.dumps(body), content_type="application/json")
    return r.status_code, r.get_json()


@pytest.fixture
def project(workspace):
    p = workspace / "proj"
    p.mkdir()
    utils.save_config({"workspace": str(workspace), "project": "proj"})
    return p


def test_buffer_run_with_python(client, project, ports):
    code, body = execute(client, code='print("hi from buffer")', compiler="python3", args="")
    assert code == 200
    assert list(body) == ["ok", "proc_id", "no_venv", "cwd"]
    assert body["ok"] is True and body["no_venv"] is True
    assert body["cwd"] == os.path.realpath(project)
    assert (project / ".quillon_tmp.py").read_text() == 'print("hi from buffer")'
    assert output_text(client, body["proc_id"]) == "hi from buffer\n"
    assert ports.extract == ['print("hi from buffer")'] and ports.scan == [body["cwd"]]
    assert ports.kill == [] and ports.retry == []


def test_default_compiler_and_venv(client, workspace, ports, monkeypatch, run):
    monkeypatch.setattr(run, "get_default_compiler", lambda: "python3")
    (workspace / "__pycache__").mkdir()
    code, body = execute(client, code="print(1)")
    assert code == 200 and body["no_venv"] is True and body["cwd"] == str(workspace)
    assert (workspace / ".quillon_tmp.py").exists()
    assert not (workspace / "__pycache__").exists()
    utils.save_config({"workspace": str(workspace), "venv_path": "/some/venv"})
    code, body = execute(client, code="print(1)", compiler="python")
    assert body["no_venv"] is False
    assert utils.running_processes[body["proc_id"]]["cmd"].startswith("python ")


def test_node_keeps_caches(client, workspace, ports):
    if not have("node"):
        pytest.skip("node is not installed")
    (workspace / "__pycache__").mkdir()
    code, body = execute(client, code='console.log("js " + (1 + 1))', compiler="node")
    assert code == 200 and body["no_venv"] is False
    assert (workspace / "__pycache__").exists()
    assert output_text(client, body["proc_id"]) == "js 2\n"


@pytest.mark.parametrize("compiler", ["gcc", "g++", "clang", "clang++", "rustc", "go"])
def test_compiled_buffer_runs(client, workspace, ports, compiler):
    program = "go" if compiler == "go" else compiler
    if not have(program):
        pytest.skip(f"{program} is not installed or not usable here")
    sources = {
        "gcc": '#include <stdio.h>\nint main(void) { puts("compiled"); return 0; }\n',
        "g++": '#include <iostream>\nint main() { std::cout << "compiled" << std::endl; }\n',
        "rustc": 'fn main() { println!("compiled"); }\n',
        "go": 'package main\nimport "fmt"\nfunc main() { fmt.Println("compiled") }\n',
    }
    source = sources.get(compiler) or sources["gcc" if compiler == "clang" else "g++"]
    code, body = execute(client, code=source, compiler=compiler)
    assert code == 200
    assert output_text(client, body["proc_id"]).splitlines()[-1] == "compiled"


def test_file_mode_runs_the_file_in_place(client, project, workspace, ports):
    (workspace / "other").mkdir()
    script = workspace / "other" / "tool.py"
    script.write_text("import os\nprint(os.getcwd())\n# port=5000\n")
    code, body = execute(client, file_path="other/tool.py", compiler="python3", args="",
                         code="ignored")
    assert code == 200
    assert output_text(client, body["proc_id"]).strip() == os.path.realpath(project)
    assert ports.extract == [script.read_text()]
    assert not (project / ".quillon_tmp.py").exists()
    cmd = utils.running_processes[body["proc_id"]]["cmd"]
    assert cmd == f"python3 {os.path.realpath(script)} "


def test_file_mode_non_ascii_name(client, project, workspace, ports):
    """A name whose text needs converting (not plain ASCII) runs like any other."""
    (workspace / "其他").mkdir()
    (workspace / "其他" / "工具ü.py").write_text("print('ran')\n")
    code, body = execute(client, file_path="其他/工具ü.py", compiler="python3", args="")
    assert code == 200
    assert output_text(client, body["proc_id"]).strip() == "ran"


def test_file_mode_missing_file_uses_the_buffer_for_ports(client, workspace, ports):
    code, body = execute(client, file_path="nope.py", compiler="python3", code="buffer text")
    assert code == 200
    assert ports.extract == ["buffer text"]
    wait_ended(body["proc_id"])
    assert utils.running_processes[body["proc_id"]]["exit_code"] != 0


@pytest.mark.parametrize("file_path", ["../outside.py", "/etc/hostname", "link/x.py",
                                       "../ws2/x.py"])
def test_file_outside_the_workspace_is_refused(client, workspace, ports, file_path, tmp_path):
    (tmp_path / "outside.py").write_text("print('no')\n")
    (tmp_path / "ws2").mkdir()
    (tmp_path / "ws2" / "x.py").write_text("print('no')\n")
    (workspace / "link").symlink_to(tmp_path / "ws2")
    before = set(utils.running_processes)
    code, body = execute(client, file_path=file_path, compiler="python3")
    assert (code, body) == (403, {"error": "Access denied"})
    assert set(utils.running_processes) == before
    assert ports.extract == [] and ports.kill == []


@pytest.mark.parametrize("project_name", ["missing", "../escape", "/tmp"])
def test_project_outside_or_missing_runs_in_the_workspace(client, workspace, ports, tmp_path,
                                                          project_name):
    (tmp_path / "escape").mkdir()
    utils.save_config({"workspace": str(workspace), "project": project_name})
    code, body = execute(client, code="import os; print(os.getcwd())", compiler="python3")
    assert code == 200 and body["cwd"] == str(workspace)
    assert output_text(client, body["proc_id"]).strip() == os.path.realpath(workspace)


def test_ports_freed_and_retry_armed(client, workspace, ports):
    ports.code_ports = {5000}
    ports.scan_ports = {8080}
    code, body = execute(client, code="app.run(port=5000)", compiler="python3",
                         args="--port 8080 -p 3000 -p 5 --port=9000 -p 123456")
    assert code == 200
    assert list(body) == ["ok", "proc_id", "no_venv", "cwd", "detected_ports"]
    assert body["detected_ports"] == [3000, 5000, 8080, 12345]
    assert ports.kill == [{3000, 5000, 8080, 12345}]
    pid = body["proc_id"]
    assert ports.retry == [(pid, utils.running_processes[pid]["cmd"], str(workspace),
                            {3000, 5000, 8080, 12345})]


def test_killed_occupants_reported(client, workspace, ports):
    ports.code_ports = {3000}
    ports.killed = [{"port": 3000, "pid": "4242"}, {"port": 3000, "managed_proc": "abcd"}]
    code, body = execute(client, code="x", compiler="python3")
    assert body["detected_ports"] == [3000]
    assert body["killed_ports"] == ports.killed
    assert list(body)[-2:] == ["detected_ports", "killed_ports"]


@pytest.mark.parametrize("body, error", [
    ({"code": "x", "args": None}, "args must be text"),
    ({"code": "x", "args": 5}, "args must be text"),
    ({"code": 5}, "code must be text"),
    ({"file_path": 5}, "file_path must be text"),
    ({"code": "x", "args": "a\x00b"}, "args must not contain a NUL character"),
    ({"file_path": "a\x00b.py"}, "file_path must not contain a NUL character"),
    ({"code": "x", "compiler": "gcc\x00"}, "compiler must not contain a NUL character"),
])
def test_unusable_members_are_400(client, workspace, ports, body, error):
    before = set(utils.running_processes)
    r = client.post("/api/run/execute", json={"compiler": "python3", **body})
    assert (r.status_code, r.get_json()) == (400, {"error": error})
    assert set(utils.running_processes) == before


@pytest.mark.parametrize("body", [{"code": "x", "args": 5}, {"code": 5}, {"code": "x", "args": None},
                                  {"code": "x", "compiler": 7}, {"code": "x\udc80"}])
def test_refused_request_changes_nothing(client, project, ports, body):
    """The whole request is checked before the bytecode cache is cleared,
    the temporary source written or a port looked at."""
    (project / "__pycache__").mkdir()
    (project / ".quillon_tmp.py").write_text("old buffer")
    r = client.post("/api/run/execute", data=json.dumps({"compiler": "python3", **body}),
                    content_type="application/json")
    assert r.status_code == 400
    assert (project / "__pycache__").is_dir()
    assert (project / ".quillon_tmp.py").read_text() == "old buffer"
    assert ports.extract == [] and ports.scan == [] and ports.kill == []


@pytest.mark.parametrize("member, value, status, error", [
    ("compiler", 7, 400, "compiler must be text"),
    ("code", "x\udc80", 400, "code is not valid text"),
    ("args", 5, 400, "args must be text"),
])
def test_refusal_texts(client, workspace, ports, member, value, status, error):
    r = client.post("/api/run/execute", data=json.dumps({"code": "x", member: value}),
                    content_type="application/json")
    assert (r.status_code, r.get_json()) == (status, {"error": error})


@pytest.mark.parametrize("kwargs", [{"data": "x"}, {"json": [1]},
                                    {"data": "null", "content_type": "application/json"},
                                    {"data": "[" * 20_000 + "]" * 20_000, "content_type": "application/json"}])
def test_unusable_body_is_400(client, workspace, ports, kwargs):
    r = client.post("/api/run/execute", **kwargs)
    assert r.status_code == 400
    assert r.get_json()["error"] in ("Request body must be a JSON object", "Request body is not valid JSON")


def test_without_port_functions_the_run_fails(client, workspace, run, monkeypatch):
    for name in ("_extract_ports_from_code", "_scan_project_for_ports"):
        monkeypatch.delattr(run, name, raising=False)
    before = set(utils.running_processes)
    r = client.post("/api/run/execute", json={"code": "print(1)", "compiler": "python3"})
    assert r.status_code == 500
    assert set(utils.running_processes) == before


# ------------------------------------------------------------------ shell


def test_shell_runs_trimmed_command_in_project(client, project, ports):
    code, body = shell(client, {"command": "  echo one; pwd  \n"})
    assert code == 200
    assert list(body) == ["ok", "proc_id", "cwd"]
    assert body["cwd"] == os.path.realpath(project)
    assert utils.running_processes[body["proc_id"]]["cmd"] == "echo one; pwd"
    assert output_text(client, body["proc_id"]) == f"one\n{os.path.realpath(project)}\n"
    assert ports.extract == ["echo one; pwd"] and ports.scan == [body["cwd"]]


@pytest.mark.parametrize("body", [{"command": "   "}, {}, None, {"command": ""}, [], 0])
def test_shell_without_command_is_400(client, workspace, ports, body):
    before = set(utils.running_processes)
    code, reply = shell(client, body)
    assert (code, reply) == (400, {"error": "No command provided"})
    assert set(utils.running_processes) == before


@pytest.mark.parametrize("body, error", [
    ({"command": 5}, "command must be text"),
    ({"command": ["ls"]}, "command must be text"),
    ({"command": "ls\x00 -la"}, "command must not contain a NUL character"),
    ([1], "Request body must be a JSON object"),
    ("ls", "Request body must be a JSON object"),
])
def test_shell_unusable_body_is_400(client, workspace, ports, body, error):
    before = set(utils.running_processes)
    assert shell(client, body) == (400, {"error": error})
    assert set(utils.running_processes) == before


def test_shell_windows_prefix(client, workspace, ports, run, monkeypatch):
    calls = []
    monkeypatch.setattr(run, "IS_WINDOWS", True)
    monkeypatch.setattr(run, "run_process", lambda cmd, cwd=None: calls.append((cmd, cwd)) or "p1")
    code, body = shell(client, {"command": "dir"})
    assert (code, body) == (200, {"ok": True, "proc_id": "p1", "cwd": str(workspace)})
    assert calls == [("cmd /c dir", str(workspace))]
    assert ports.extract == ["dir"]


def test_shell_ports(client, workspace, ports):
    ports.code_ports = {3000}
    code, body = shell(client, {"command": "true --port=3000"})
    assert body["detected_ports"] == [3000] and "killed_ports" not in body
    assert ports.retry[0][1:] == ("true --port=3000", str(workspace), {3000})
    ports.killed = [{"port": 3000, "pid": "7"}]
    code, body = shell(client, {"command": "true --port=3000"})
    assert body["killed_ports"] == [{"port": 3000, "pid": "7"}]


# ------------------------------------------------------------------ temporary source


def test_planted_link_is_replaced_not_written_through(client, project, ports, tmp_path):
    outside = tmp_path / "outside.txt"
    outside.write_text("keep me\n")
    (project / ".quillon_tmp.py").symlink_to(outside)
    code, body = execute(client, code='print("buffer")', compiler="python3")
    assert code == 200
    assert outside.read_text() == "keep me\n"
    tmp = project / ".quillon_tmp.py"
    assert not tmp.is_symlink() and tmp.read_text() == 'print("buffer")'
    assert output_text(client, body["proc_id"]) == "buffer\n"


@pytest.mark.parametrize("compiler", ["cargo run", "make"])
def test_runs_that_read_no_source_write_none(client, project, ports, compiler):
    code, body = execute(client, code="x = 1", compiler=compiler)
    assert code == 200
    assert [p.name for p in project.iterdir() if p.name.startswith(".quillon_tmp")] == []


# ------------------------------------------------------------------ server exit


@pytest.mark.parametrize("route, body", [
    ("/api/run/shell", {"command": "true --port=3000"}),
    ("/api/run/execute", {"code": "app.run(port=3000)", "compiler": "python3"}),
])
def test_launch_pausing_while_the_server_exits_ends_quietly(tmp_path, route, body):
    """A launch that freed a port and pauses before the start while the
    interpreter finalizes (here an object whose clean-up outlasts the pause)
    does not take the server down on the way out."""
    import subprocess
    import sys
    import textwrap

    from tests.support import HOST_DIR

    code = textwrap.dedent(f"""
        import os, sys, threading, time
        sys.path.insert(0, {str(HOST_DIR)!r})
        import utils
        import quillon_server
        import routes.run as run
        utils.save_config({{"workspace": {str(tmp_path)!r}}})
        app = quillon_server.create_app()
        run._extract_ports_from_code = lambda text: {{3000}}
        run._scan_project_for_ports = lambda folder: set()
        run._kill_port_occupants = lambda ports: [{{"port": 3000, "pid": "7"}}]
        run._schedule_port_error_retry = lambda *args: None
        run.run_process = lambda cmd, cwd=None: "p1"
        run._PORT_FREE_WAIT = 0.3
        client = app.test_client()
        threading.Thread(target=lambda: client.post({route!r}, json={body!r}), daemon=True).start()
        time.sleep(0.1)

        class SlowToGo:
            def __del__(self, write=os.write, sleep=time.sleep):
                sleep(0.6)  # the interpreter finalizes meanwhile, the pause ends
                write(1, b"cleaned up\\n")

        utils.slow_to_go = SlowToGo()
    """)
    env = dict(os.environ, HOME=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60, cwd=str(tmp_path), env=env)
    assert done.returncode == 0, done.stderr
    assert "terminate" not in done.stderr
    assert done.stdout == "cleaned up\n"
