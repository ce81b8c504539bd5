"""GET /api/venv/list and POST /api/venv/activate on real folders."""
import os

import pytest

import utils
from tests.venv.venv_helpers import stored


def _venv(folder):
    (folder / "bin").mkdir(parents=True, exist_ok=True)
    (folder / "pyvenv.cfg").write_text("home = /usr/bin\n")
    (folder / "bin" / "python3").write_text("")
    return folder


def _store(**keys):
    config = utils.load_config()
    config.update(keys)
    utils.save_config(config)


def test_list_without_a_stored_environment(client, project):
    _venv(project / "venv")
    _venv(project / "a" / "b" / ".venv")
    _venv(project / "a" / "b" / "c" / ".venv")  # too deep
    r = client.get("/api/venv/list")
    assert r.get_json() == {
        "venvs": [
            {"path": "venv", "full_path": str(project / "venv"), "name": "venv", "active": False},
            {"path": "a/b/.venv", "full_path": str(project / "a/b/.venv"), "name": ".venv",
             "active": False},
        ],
        "current": "", "cleared_stale": False, "has_project": True, "project_type": "unknown",
    }
    assert "venv_path" not in stored()


# what is stored, its type, whether the list clears it
STALE_CASES = [
    ("missing", "python", True),
    ("go_proj", "go", False),       # kept: a go project folder stored by creation or activation
    ("rust_proj", "rust", False),
    ("c_proj", "c_cpp", False),
    ("go_proj", "python", True),    # not a Python environment, and not stored as go
    ("env", "python", False),
    ("my_node_modules", "node", False),
]


@pytest.mark.parametrize("name,ptype,cleared", STALE_CASES)
def test_stale_check(client, project, name, ptype, cleared):
    (project / "go_proj").mkdir()
    (project / "go_proj" / "go.mod").write_text("module x\n")
    (project / "rust_proj").mkdir()
    (project / "rust_proj" / "Cargo.toml").write_text("")
    (project / "c_proj").mkdir()
    (project / "c_proj" / "main.c").write_text("")
    (project / "my_node_modules").mkdir()
    _venv(project / "env")
    value = str(project / name)
    _store(venv_path=value, project_type=ptype, github_token="keep")
    reply = client.get("/api/venv/list").get_json()
    assert reply["cleared_stale"] is cleared
    assert reply["current"] == ("" if cleared else value)
    config = stored()
    assert config["venv_path"] == ("" if cleared else value)
    assert config["project_type"] == ptype and config["github_token"] == "keep"


def test_environment_outside_the_open_project_is_cleared_but_not_without_one(client, project, workspace):
    other = _venv(workspace / "other" / ".venv")
    _store(venv_path=str(other), project_type="python")
    assert client.get("/api/venv/list").get_json()["cleared_stale"] is True
    _store(project="", venv_path=str(other))
    reply = client.get("/api/venv/list").get_json()
    assert reply["cleared_stale"] is False and reply["current"] == str(other)
    assert reply["has_project"] is False


def test_active_mark_follows_links_and_the_stale_check(client, project, workspace):
    env = _venv(project / ".venv")
    os.symlink(project, workspace / "alias")
    _store(project="alias", venv_path=os.path.realpath(env), project_type="python")
    venvs = client.get("/api/venv/list").get_json()["venvs"]
    assert [(v["full_path"], v["active"]) for v in venvs] == [(str(workspace / "alias" / ".venv"), True)]

    # The project folder is gone: the scan covers the workspace, the stored
    # environment lies outside the (missing) project and is cleared, so it is
    # not marked either.
    outside = _venv(workspace / ".venv")
    _store(project="gone", venv_path=str(outside))
    reply = client.get("/api/venv/list").get_json()
    assert reply["cleared_stale"] is True
    assert not any(v["active"] for v in reply["venvs"])


def test_node_project_lists_its_node_modules(client, project):
    (project / "package.json").write_text("{}")
    (project / "node_modules").mkdir()
    _store(venv_path=str(project / "node_modules"), project_type="node")
    reply = client.get("/api/venv/list").get_json()
    assert reply["venvs"] == [{"path": "node_modules", "full_path": str(project / "node_modules"),
                               "name": "node_modules", "is_node": True, "active": True}]
    assert reply["project_type"] == "node"


@pytest.mark.parametrize("project_value", ["..", "../..", "/", "/etc"])
def test_a_project_outside_the_workspace_does_not_move_the_base(client, workspace, tmp_path,
                                                                 project_value):
    _venv(tmp_path / "escaped" / ".venv")
    _venv(workspace / ".venv")
    _store(project=project_value)
    reply = client.get("/api/venv/list").get_json()
    assert [v["full_path"] for v in reply["venvs"]] == [str(workspace / ".venv")]


# request path, status, reply
def _activation_cases(project, workspace):
    real = os.path.realpath
    return [
        ({}, 400, {"error": "Path required"}),
        ({"path": ""}, 400, {"error": "Path required"}),
        ({"path": "venv"}, 200, {"ok": True, "venv_path": real(project / "venv")}),
        ({"path": str(project / "gomod")}, 200,
         {"ok": True, "venv_path": real(project / "gomod"), "project_type": "go"}),
        ({"path": "."}, 200, {"ok": True, "venv_path": real(project), "project_type": "c_cpp"}),
        ({"path": "web/node_modules"}, 200,
         {"ok": True, "venv_path": real(project / "web/node_modules"), "project_type": "node"}),
        ({"path": "web"}, 400, {"error": "Invalid venv directory"}),
        ({"path": "headers"}, 400, {"error": "Invalid venv directory"}),
        ({"path": "missing"}, 400, {"error": "Invalid venv directory"}),
        ({"path": "notes.txt"}, 400, {"error": "Invalid venv directory"}),
        ({"path": "../sibling"}, 400, {"error": "只能激活当前项目目录内的虚拟环境"}),
        ({"path": "escape"}, 400, {"error": "只能激活当前项目目录内的虚拟环境"}),
        ({"path": "/"}, 400, {"error": "只能激活当前项目目录内的虚拟环境"}),
    ]


def test_activation(client, project, workspace, tmp_path):
    _venv(project / "venv")
    (project / "gomod").mkdir()
    (project / "gomod" / "go.mod").write_text("module x\n")
    (project / "main.cpp").write_text("")
    (project / "web" / "node_modules").mkdir(parents=True)
    (project / "headers").mkdir()
    (project / "headers" / "a.h").write_text("")
    (project / "notes.txt").write_text("")
    _venv(workspace / "sibling")
    _venv(tmp_path / "outside")
    os.symlink(tmp_path / "outside", project / "escape")
    for body, status, reply in _activation_cases(project, workspace):
        _store(venv_path="before", project_type="python")
        r = client.post("/api/venv/activate", json=body)
        assert (r.status_code, r.get_json()) == (status, reply), body
        config = stored()
        if status == 200:
            assert config["venv_path"] == reply["venv_path"]
            assert config["project_type"] == reply.get("project_type", "python")
        else:
            assert (config["venv_path"], config["project_type"]) == ("before", "python")


def test_activation_without_a_project_stays_in_the_workspace(client, workspace, tmp_path):
    _venv(workspace / "envs" / "a")
    _venv(tmp_path / "outside")
    r = client.post("/api/venv/activate", json={"path": "envs/a"})
    assert r.status_code == 200
    r = client.post("/api/venv/activate", json={"path": str(tmp_path / "outside")})
    assert (r.status_code, r.get_json()) == (400, {"error": "只能激活工作区内的虚拟环境"})


def test_an_odd_stored_project_type_does_not_break_the_list(client, project):
    env = _venv(project / "venv")
    _store(venv_path=str(env), project_type=5)
    reply = client.get("/api/venv/list").get_json()
    assert reply["current"] == str(env) and reply["cleared_stale"] is False


def _members(r):
    """The reply's status and members in the order they were sent."""
    return r.status_code, list(r.get_json(force=True).items())


def test_failed_saves_answer_500_with_the_error_alone(client, project, venv_mod, monkeypatch):
    _venv(project / "venv")
    _store(venv_path=str(project / "missing"), project_type="python")  # stale: the list clears it

    def full(config):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(venv_mod, "save_config", full)
    disk_full = "[Errno 28] No space left on device"
    assert _members(client.get("/api/venv/list")) == (500, [("error", disk_full)])
    assert _members(client.post("/api/venv/activate", json={"path": "venv"})) == (
        500, [("error", disk_full)])


@pytest.mark.parametrize("route, body, reply", [
    ("/api/venv/activate", {"path": "../.."}, (400, [("error", "只能激活当前项目目录内的虚拟环境")])),
    ("/api/venv/create", {"path": "../.."}, (400, [("ok", False), ("error", "虚拟环境只能创建在工作区内")])),
])
def test_refusals_keep_their_members_in_order(client, project, route, body, reply):
    assert _members(client.post(route, json=body)) == reply
