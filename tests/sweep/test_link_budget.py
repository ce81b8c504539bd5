"""A chain of links just past the resolver's budget (40, as the kernel's),
followed by one more name, as a cloned project could carry it: every route
that resolves a path from a request treats it as a path that cannot be
resolved, never as a place inside the workspace. The kernel would follow
the rest of the chain from the link where the budget ran out, to wherever
it leads."""
import os

import pytest

import utils

CHAIN = 45


@pytest.fixture
def chained(workspace, tmp_path):
    """workspace/proj (the open project) holding l0 -> l1 -> ... -> l44 ->
    tmp_path/outside, where a Python environment already lies."""
    proj = workspace / "proj"
    proj.mkdir()
    outside = tmp_path / "outside"
    (outside / "env" / "bin").mkdir(parents=True)
    (outside / "env" / "pyvenv.cfg").write_text("home = /usr/bin\n")
    (outside / "env" / "bin" / "python3").write_text("")
    for i in range(CHAIN):
        os.symlink(f"l{i + 1}" if i + 1 < CHAIN else str(outside), proj / f"l{i}")
    utils.save_config({"workspace": str(workspace), "project": "proj"})
    return outside


def test_environment_is_not_created_through_the_chain(client, chained):
    r = client.post("/api/venv/create", json={"path": "l0/made-by-the-route"})
    assert (r.status_code, r.get_json()) == (400, {"ok": False, "error": "虚拟环境只能创建在工作区内"})
    assert sorted(os.listdir(chained)) == ["env"]
    assert "venv_path" not in utils.load_config()


def test_environment_through_the_chain_is_not_activated(client, chained):
    r = client.post("/api/venv/activate", json={"path": "l0/env"})
    assert r.status_code == 400
    assert r.get_json() == {"error": "只能激活当前项目目录内的虚拟环境"}
    assert "venv_path" not in utils.load_config()


@pytest.mark.parametrize("route", ["status", "log", "diff"])
def test_git_routes_refuse_the_chain(client, chained, route):
    r = client.get(f"/api/git/{route}", query_string={"path": "proj/l0/x"})
    assert (r.status_code, r.get_json()) == (400, {"error": "Folder path has too many symbolic links: proj/l0/x"})
