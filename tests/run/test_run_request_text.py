"""Text members that are not valid text (a lone surrogate from a "\\udcff"
escape) are refused with 400 naming the member, before any effect, by every
run route that takes text."""
import json

import pytest

import utils
from tests.run.run_exec_support import ports, reap_started, run  # noqa: F401


@pytest.mark.parametrize("route, body, member", [
    ("/api/run/execute", {"code": "print(1)\udcff"}, "code"),
    ("/api/run/execute", {"code": "x", "args": "\ud800"}, "args"),
    ("/api/run/shell", {"command": "echo \udcff"}, "command"),
    ("/api/run/npm-script", {"script": "dev\udcff"}, "script"),
    ("/api/run/config", {"run_file": "a\udcff.py"}, "run_file"),
    ("/api/run/stop", {"proc_id": "\udcff"}, "proc_id"),
])
def test_lone_surrogate_is_400_naming_the_member(client, workspace, ports, route, body, member):
    before = set(utils.running_processes)
    r = client.post(route, data=json.dumps(body), content_type="application/json")
    assert (r.status_code, r.get_json()) == (400, {"error": f"{member} is not valid text"})
    assert set(utils.running_processes) == before
    assert not (workspace / ".quillon_tmp.py").exists()


# The shell takes the command as one argument, which Linux refuses past
# 131071 bytes: such a run answered 500 "Argument list too long" after the
# ports it named had been freed (their listeners ended) for it.
@pytest.mark.parametrize("route, body", [
    ("/api/run/execute", {"code": "x", "args": "--port 8000 " + "a" * 200_000}),
    ("/api/run/execute", {"code": "x", "args": "--port 8000", "compiler": "p" * 200_000}),
    ("/api/run/execute", {"file_path": "m.py", "args": "--port 8000 " + "a" * 131_072}),
    ("/api/run/shell", {"command": "python -m http.server 8000 " + "a" * 131_072}),
    ("/api/run/npm-script", {"script": "dev", "args": "--port 8000 " + "a" * 200_000}),
])
def test_a_command_past_the_system_limit_is_400_before_any_effect(client, workspace, ports, route,
                                                                 body):
    (workspace / "m.py").write_text("print(1)\n")
    ports.scan_ports = {8000}
    before = set(utils.running_processes)
    r = client.post(route, json=body)
    assert (r.status_code, r.get_json()) == (
        400, {"error": "Command is too long (at most 131071 bytes)"})
    assert ports.kill == []
    assert set(utils.running_processes) == before
    assert not (workspace / ".quillon_tmp.py").exists()
