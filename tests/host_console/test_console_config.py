"""GET and POST /api/config: the masked token, the merge under the host's
lock, the workspace check, and the git credential refresh on a new token."""
import functools
import importlib
import json
import os
import subprocess
import sys
import threading
import time
import types

import pytest

import utils
from tests.support import HOST_DIR

TOKEN = "ghp_" + "a" * 36


@pytest.fixture
def stored(workspace):
    """Replaces the stored configuration for one test; returns a reader."""
    def put(config):
        utils.save_config(config)

    put.read = utils.load_config
    return put


@pytest.fixture
def fake_git(monkeypatch):
    """A stand-in routes.git whose refresh counts its calls."""
    module = types.ModuleType("routes.git")
    module.calls = []

    def refresh(token=None):
        module.calls.append(token)
        return 0

    module._refresh_all_project_git_auth = refresh
    monkeypatch.setitem(__import__("sys").modules, "routes.git", module)
    return module


def test_get_masks_the_token_and_returns_every_other_key(client, stored, workspace):
    stored({"workspace": str(workspace), "github_token": TOKEN, "venv_path": "/v", "extra": [1]})
    reply = client.get("/api/config")
    assert reply.status_code == 200
    assert reply.get_json() == {"workspace": str(workspace), "github_token": "********",
                                "venv_path": "/v", "extra": [1], "github_token_set": True}
    assert TOKEN not in reply.get_data(as_text=True)


@pytest.mark.parametrize("config, shown", [
    ({}, None),
    ({"github_token": ""}, ""),
    ({"github_token": None}, None),
])
def test_get_without_a_token(client, stored, config, shown):
    stored(config)
    data = client.get("/api/config").get_json()
    assert data["github_token_set"] is False
    assert data.get("github_token", None) == shown and ("github_token" in data) == ("github_token" in config)


def test_posting_back_what_get_gave_changes_nothing(client, stored, workspace, fake_git):
    stored({"workspace": str(workspace), "github_token": TOKEN, "project": "p"})
    shown = client.get("/api/config").get_json()
    reply = client.post("/api/config", json=shown)
    assert reply.get_json() == {"ok": True, "token_changed": False, "projects_refreshed": 0}
    assert stored.read() == {"workspace": str(workspace), "github_token": TOKEN, "project": "p"}
    assert fake_git.calls == []


@pytest.mark.parametrize("before, posted, changed", [
    ({"github_token": TOKEN}, {}, False),
    ({"github_token": TOKEN}, {"github_token": TOKEN}, False),
    ({"github_token": TOKEN}, {"github_token": None}, False),
    ({"github_token": TOKEN}, {"github_token": ""}, True),
    ({}, {"github_token": ""}, False),
    ({"github_token": None}, {"github_token": ""}, True),
    ({}, {"github_token": "ghp_new"}, True),
])
def test_token_change_and_refresh(client, stored, workspace, fake_git, before, posted, changed):
    stored(dict(before, workspace=str(workspace)))
    reply = client.post("/api/config", json=posted)
    assert reply.status_code == 200
    assert reply.get_json() == {"ok": True, "token_changed": changed, "projects_refreshed": 0}
    assert fake_git.calls == ([posted["github_token"]] if changed else [])
    config = stored.read()
    assert config.get("github_token", "absent") == posted.get("github_token", before.get("github_token", "absent"))


def test_refresh_result_is_reported_and_runs_after_the_store(client, stored, fake_git):
    seen = []

    def refresh(token=None):
        seen.append(utils.load_config().get("github_token"))
        return 3

    fake_git._refresh_all_project_git_auth = refresh
    reply = client.post("/api/config", json={"github_token": "ghp_next"})
    assert reply.get_json()["projects_refreshed"] == 3
    assert seen == ["ghp_next"]  # the credential helper reads the stored token


@pytest.mark.parametrize("make_git, message", [
    (lambda: types.ModuleType("routes.git"),
     "module 'routes.git' has no attribute '_refresh_all_project_git_auth'"),
    (lambda: types.SimpleNamespace(_refresh_all_project_git_auth=lambda token=None: 1 / 0),
     "division by zero"),
    (lambda: None, "import of routes.git halted; None in sys.modules"),
])
def test_failed_refresh_is_a_warning_and_the_update_stands(client, stored, monkeypatch, capsys,
                                                         make_git, message):
    monkeypatch.setitem(__import__("sys").modules, "routes.git", make_git())
    reply = client.post("/api/config", json={"github_token": "ghp_x"})
    assert reply.status_code == 200
    assert reply.get_json() == {"ok": True, "token_changed": True, "projects_refreshed": 0}
    assert capsys.readouterr().out == f"[config] warning: failed to refresh project git auth: {message}\n"
    assert stored.read()["github_token"] == "ghp_x"


def test_merge_keeps_other_keys_and_stores_new_ones_as_posted(client, stored, workspace):
    stored({"workspace": str(workspace), "github_token": TOKEN, "project": "a"})
    reply = client.post("/api/config", json={"project": "b", "anything": {"x": [1, None]}})
    assert reply.get_json() == {"ok": True, "token_changed": False, "projects_refreshed": 0}
    assert stored.read() == {"workspace": str(workspace), "github_token": TOKEN, "project": "b",
                             "anything": {"x": [1, None]}}


def test_new_workspace_folder_is_created_with_its_parents(client, stored, tmp_path):
    target = tmp_path / "new" / "deep" / "ws"
    reply = client.post("/api/config", json={"workspace": str(target)})
    assert reply.status_code == 200
    assert target.is_dir()
    assert stored.read()["workspace"] == str(target)


def test_workspace_is_stored_normalized(client, stored, tmp_path):
    typed = f"{tmp_path}//new/./deep/../ws/"
    reply = client.post("/api/config", json={"workspace": typed})
    assert reply.status_code == 200
    assert stored.read()["workspace"] == str(tmp_path / "new" / "ws")
    assert (tmp_path / "new" / "ws").is_dir()


@pytest.mark.parametrize("typed", ["/", "//", "/.", "/tmp/..", "/a/b/../../", "LINK", "LINK/"])
def test_root_folder_is_refused_as_workspace(client, stored, workspace, tmp_path, fake_git, typed):
    os.symlink("/", tmp_path / "to-root")
    typed = typed.replace("LINK", str(tmp_path / "to-root"))
    stored({"workspace": str(workspace)})
    reply = client.post("/api/config", json={"workspace": typed, "project": "p"})
    assert (reply.status_code, reply.get_json()) == (400, {"error": "workspace must not be the root folder"})
    assert stored.read() == {"workspace": str(workspace)}


def test_missing_stored_workspace_is_made_again_on_any_update(client, stored, tmp_path):
    gone = tmp_path / "gone"
    stored({"workspace": str(gone)})
    assert client.post("/api/config", json={}).status_code == 200
    assert gone.is_dir()


@pytest.mark.parametrize("body, error", [
    ({"workspace": "relative/ws"}, "workspace must be an absolute folder path"),
    ({"workspace": 5}, "workspace must be an absolute folder path"),
    ({"workspace": ["/a"]}, "workspace must be an absolute folder path"),
    ({"workspace": "/a\u0000b"}, "workspace must be an absolute folder path"),
    ({"github_token": 12}, "github_token must be text"),
    ({"github_token": "ghp_x\nusername=evil"}, "github_token must not contain control characters"),
    ({"github_token": "a\udcffb"}, "github_token is not valid text"),
    ({"note": "a\udcffb"}, "configuration values must be valid text"),
    # The cause, not the text, when it is the depth or the size of a number.
    ({"note": functools.reduce(lambda inner, _: [inner], range(1100), 0)},
     "note cannot be stored: a value nested deeper than 1024 levels"),
    ({"note": 10 ** 30}, "note cannot be stored: a number too large to store"),
    # Past the depth the file's readers take (and, from about 977, the
    # host's JSON writer), checked before anything is written.
    ({"note": functools.reduce(lambda inner, _: [inner], range(512), 0)},
     "note is nested too deeply: at most 511 levels"),
    ({"n" * 50: functools.reduce(lambda inner, _: {"k": inner}, range(1000), 0)},
     "n" * 40 + "... is nested too deeply: at most 511 levels"),
    ({"project": 5}, "project must be text"),
    ({"venv_path": ["/v"]}, "venv_path must be text"),
    ({"mirel_server_url": {"u": 1}}, "mirel_server_url must be text"),
    # Each member has a budget: its name and value as compact JSON text.
    ({"note": "n" * 8184}, "note is too large: at most 8192 bytes as JSON"),
    ({"project_type": "p" * 8200}, "project_type is too large: at most 8192 bytes as JSON"),
    ({"x" * 9000: 1}, "x" * 40 + "... is too large: at most 8192 bytes as JSON"),
    ({"github_token": "g" * 9000}, "github_token is too large: at most 8192 bytes as JSON"),
])
def test_refused_updates_store_nothing(client, stored, workspace, fake_git, body, error):
    stored({"workspace": str(workspace), "github_token": TOKEN})
    before = stored.read()
    reply = client.post("/api/config", data=json.dumps(body), content_type="application/json")
    assert (reply.status_code, reply.get_json()) == (400, {"error": error})
    assert stored.read() == before
    assert fake_git.calls == []


def test_a_deep_value_within_the_budgets_is_stored_and_read_back(client, stored, workspace):
    deep = functools.reduce(lambda inner, _: [inner], range(150), 0)
    assert client.post("/api/config", json={"note": deep}).status_code == 200
    assert utils.load_config()["note"] == deep


@pytest.mark.parametrize("data, content_type", [
    ("[1, 2]", "application/json"),
    ('"text"', "application/json"),
    ("null", "application/json"),
    ("{not json", "application/json"),
    ('{"a": 1}', "text/plain"),
    ("", None),
])
def test_body_that_is_no_json_object_is_refused(client, stored, workspace, data, content_type):
    stored({"workspace": str(workspace)})
    reply = client.post("/api/config", data=data, content_type=content_type)
    assert (reply.status_code, reply.get_json()) == (400, {"error": "Request body must be a JSON object"})
    assert stored.read() == {"workspace": str(workspace)}


NON_JSON_NUMBER = "Request body holds a number that JSON does not allow (NaN, Infinity or out of range)"


@pytest.mark.parametrize("data", [
    '{"project": NaN}',
    '{"project": "p", "limit": Infinity}',
    '{"deep": [1, {"x": [-Infinity]}]}',
    '{"n": 1e400}',
    "NaN",
])
def test_numbers_json_does_not_have_are_refused(client, stored, workspace, fake_git, data):
    stored({"workspace": str(workspace)})
    reply = client.post("/api/config", data=data, content_type="application/json")
    assert (reply.status_code, reply.get_json()) == (400, {"error": NON_JSON_NUMBER})
    assert stored.read() == {"workspace": str(workspace)}
    # What GET answers stays JSON that any parser reads.
    json.loads(client.get("/api/config").get_data(as_text=True), parse_constant=pytest.fail)


@pytest.mark.parametrize("where, named", [
    ("file/ws", "file"), ("file", "file"), ("/dev/null", "/dev/null"), ("dangling/ws", "dangling"),
])
def test_workspace_with_a_file_in_the_way_is_refused(client, stored, workspace, tmp_path, where, named):
    # Plain words, never the system's error text with its number.
    (tmp_path / "file").write_text("x")
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    stored({"workspace": str(workspace)})
    reply = client.post("/api/config", json={"workspace": str(tmp_path / where), "project": "p"})
    assert (reply.status_code, reply.get_json()) == (400, {"error": f"Not a folder: {tmp_path / named}"})
    assert stored.read() == {"workspace": str(workspace)}


def _served_workspace(app):
    gitmod = importlib.import_module("routes.git")
    with app.test_request_context("/x"):
        return gitmod.resolve_cwd()


@pytest.mark.parametrize("cleared", [None, ""])
def test_workspace_setting_can_be_cleared(app, client, stored, workspace, cleared):
    # A stored workspace takes precedence over QUILLON_WORKSPACE (the host's
    # WORKSPACE); clearing it makes that one the workspace again.
    assert str(workspace) != utils.WORKSPACE
    stored({"workspace": str(workspace), "project": "p"})
    assert _served_workspace(app) == str(workspace)
    reply = client.post("/api/config", json={"workspace": cleared})
    assert (reply.status_code, reply.get_json()) == (
        200, {"ok": True, "token_changed": False, "projects_refreshed": 0})
    assert stored.read() == {"project": "p"}
    assert _served_workspace(app) == utils.WORKSPACE
    assert client.get("/api/system/info").get_json()["workspace"] == utils.WORKSPACE


def test_a_configuration_past_its_budget_is_refused(client, stored, workspace):
    stored({"workspace": str(workspace)})
    # Members within their own budget, more of them than the whole one holds.
    many = {f"setting{i}": "v" * 8000 for i in range(8)}
    assert client.post("/api/config", json=many).status_code == 200
    reply = client.post("/api/config", json={"setting8": "v" * 8000})
    assert reply.status_code == 400
    assert reply.get_json()["error"].startswith("The configuration would be ")
    assert reply.get_json()["error"].endswith(" bytes, over its limit of 65536")
    assert "setting8" not in stored.read()
    assert os.path.getsize(os.path.join(utils.CONFIG_DIR, "config.json")) <= 65536


def stored_bytes(config):
    return len(json.dumps(config, indent=2, ensure_ascii=False).encode("utf-8"))


def test_a_configuration_written_at_its_budget_is_read_back_whole(client, stored, workspace):
    # The most the writers store (64 KiB as written, indented) is read back
    # whole by the server and by the credential helper: none of it is taken
    # for an older version's oversized file.
    deep = json.loads("[" * 100 + "]" * 100)  # 201 bytes sent, about 20 KB indented
    config = {"workspace": str(workspace), "github_token": TOKEN, "project": "项目", "deep": deep}
    stored(config)
    i = 0
    while stored_bytes({**config, f"fill{i}": "v" * 8000}) <= 65536:
        config[f"fill{i}"] = "v" * 8000
        i += 1
    config["last"] = "v" * (65536 - stored_bytes({**config, "last": ""}))
    posted = {k: v for k, v in config.items() if k.startswith(("fill", "last"))}
    assert client.post("/api/config", json=posted).status_code == 200
    path = os.path.join(utils.CONFIG_DIR, "config.json")
    assert os.path.getsize(path) == 65536
    assert stored.read() == config
    assert client.get("/api/config").get_json() == {**config, "github_token": "********", "github_token_set": True}
    assert os.path.basename(utils.CONFIG_DIR) == ".quillon"
    helper = subprocess.run([sys.executable, os.path.join(HOST_DIR, "scripts", "git-credential-quillon.py"), "get"],
                            input="protocol=https\nhost=github.com\n\n", capture_output=True, text=True,
                            env=dict(os.environ, HOME=os.path.dirname(utils.CONFIG_DIR)), timeout=60)
    assert helper.stdout == f"username=x-access-token\npassword={TOKEN}\n"
    # One byte more is refused, and the file stays as it was.
    before = open(path, "rb").read()
    reply = client.post("/api/config", json={"last": config["last"] + "v"})
    assert reply.get_json() == {"error": "The configuration would be 65537 bytes, over its limit of 65536"}
    assert open(path, "rb").read() == before


def test_concurrent_writer_under_the_config_lock_is_not_lost(client, stored, workspace, monkeypatch):
    """A sign-in stores its token while an update is between its load and its
    save: both changes survive."""
    stored({"workspace": str(workspace)})
    real_load = utils.load_config
    inside = threading.Event()

    def slow_load():
        config = real_load()
        if threading.current_thread() is threading.main_thread() and not inside.is_set():
            inside.set()
            time.sleep(0.3)  # the writer below tries to store meanwhile
        return config

    def writer():
        inside.wait(5)
        with utils._config_lock:
            config = real_load()
            config["github_token"] = "ghp_from_sign_in"
            utils.save_config(config)

    monkeypatch.setattr(utils, "load_config", slow_load)
    thread = threading.Thread(target=writer)
    thread.start()
    reply = client.post("/api/config", json={"project": "mine"})
    thread.join(5)
    assert reply.status_code == 200
    assert real_load() == {"workspace": str(workspace), "project": "mine", "github_token": "ghp_from_sign_in"}


def test_load_or_save_failure_is_the_hosts_error_reply(client, stored, monkeypatch):
    def broken(config):
        raise OSError("disk full")

    monkeypatch.setattr(utils, "save_config", broken)
    reply = client.post("/api/config", json={"project": "p"})
    assert (reply.status_code, reply.get_json()) == (500, {"error": "disk full"})
