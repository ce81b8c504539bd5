"""The host configuration as every route module reads it: a member counts
only when it is text (not empty); anything else stored there (a hand-edited
file, or what POST /api/config merged unchecked) is not configured, the
same way in every module: the workspace is the host's WORKSPACE and no
project is open. The status routes show the stored value whatever it is."""
import importlib

import pytest

import utils

ODD_VALUES = [None, 5, ["x"], {"a": 1}, "", True]


def _git_folder(app):
    gitmod = importlib.import_module("routes.git")
    with app.test_request_context("/x"):
        return gitmod.resolve_cwd()


def _run_key(app):
    return importlib.import_module("routes.run")._get_run_config_key()


def _venv_base(app):
    return importlib.import_module("routes.venv")._get_effective_base()


READERS = [_git_folder, _run_key, _venv_base]


@pytest.fixture
def configured():
    def store(config):
        utils.save_config(config)

    yield store
    utils.save_config({})


@pytest.mark.parametrize("reader", READERS, ids=lambda r: r.__name__)
@pytest.mark.parametrize("value", ODD_VALUES, ids=repr)
def test_a_workspace_that_is_not_text_is_the_hosts_workspace(app, configured, reader, value):
    configured({"workspace": value})
    assert reader(app) == utils.WORKSPACE


@pytest.mark.parametrize("reader", READERS, ids=lambda r: r.__name__)
@pytest.mark.parametrize("value", [5, ["proj"], {"proj": 1}, True], ids=repr)
def test_a_project_that_is_not_text_opens_none(app, workspace, configured, reader, value):
    (workspace / "proj").mkdir()
    (workspace / "True").mkdir()
    configured({"workspace": str(workspace), "project": value})
    assert reader(app) == str(workspace)


@pytest.mark.parametrize("value", ODD_VALUES, ids=repr)
def test_status_routes_show_the_workspace_as_stored(client, configured, value):
    configured({"workspace": value})
    for url in ("/api/server/status", "/api/system/info"):
        assert client.get(url).get_json()["workspace"] == value


def test_a_token_that_is_not_text_is_no_token(client, configured):
    configured({"github_token": 12345})
    r = client.get("/api/git/github/repos")
    assert (r.status_code, r.get_json()) == (401, {"repos": [], "error": "未登录，请先授权"})


@pytest.mark.parametrize("reader", READERS, ids=lambda r: r.__name__)
def test_a_workspace_that_is_the_root_folder_is_never_served(app, configured, tmp_path, reader, capfd):
    # Checked where the workspace is read: a hand-edited value, and a link
    # that pointed at a folder when it was posted and at the root later.
    configured({"workspace": "/"})
    assert reader(app) == utils.WORKSPACE
    link = tmp_path / "ws-link"
    (tmp_path / "ws").mkdir()
    link.symlink_to(tmp_path / "ws")
    configured({"workspace": str(link)})
    assert reader(app) == str(link)
    link.unlink()
    link.symlink_to("/")
    assert reader(app) == utils.WORKSPACE
    assert f"[config] workspace {link} is the root folder: serving {utils.WORKSPACE} instead" \
        in capfd.readouterr().out
