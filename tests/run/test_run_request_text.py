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
