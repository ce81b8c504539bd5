"""Which folder a request's git commands run in."""
import os

import pytest

import utils


@pytest.fixture
def resolve(app):
    import routes.git as gitmod

    def run(query=None, json=None, data=None, content_type=None):
        kwargs = {"query_string": query or {}}
        if json is not None:
            kwargs["json"] = json
        if data is not None:
            kwargs["data"] = data
        if content_type:
            kwargs["content_type"] = content_type
        with app.test_request_context("/x", method="POST", **kwargs):
            return gitmod.resolve_cwd()

    return run


@pytest.fixture
def tree(workspace):
    for d in ("repo", "other", "proj"):
        (workspace / d).mkdir()
    return workspace


CASES = [
    ("query path wins over body", {"path": "repo"}, {"path": "other"}, "repo"),
    ("empty query path, query cwd", {"path": "", "cwd": "repo"}, None, "repo"),
    ("body path", None, {"path": "repo"}, "repo"),
    ("body empty path then cwd", None, {"path": "", "cwd": "repo"}, "repo"),
    ("body null path", None, {"path": None}, "proj"),
    ("blank query hides body", {"path": "   "}, {"path": "repo"}, "proj"),
    ("trimmed", {"path": "  repo \n"}, None, "repo"),
    ("climbing out", {"path": "../.."}, None, "proj"),
    ("absolute outside", {"path": "/etc"}, None, "proj"),
    ("missing folder inside is kept", {"path": "new/deep"}, None, "new/deep"),
    ("body array ignored", None, ["repo"], "proj"),
    ("body string ignored", None, "repo", "proj"),
]


@pytest.mark.parametrize("name,query,body,want", CASES, ids=[c[0] for c in CASES])
def test_resolution(resolve, tree, name, query, body, want):
    utils.save_config({"workspace": str(tree), "project": "proj"})
    assert resolve(query=query, json=body) == str((tree / want).resolve())


def test_sibling_with_same_prefix_is_refused(resolve, tree):
    sibling = tree.parent / (tree.name + "2")
    sibling.mkdir()
    utils.save_config({"workspace": str(tree)})
    assert resolve(query={"path": str(sibling)}) == str(tree)


def test_symlinks(resolve, tree, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    os.symlink(outside, tree / "escape")
    os.symlink(tree / "repo", tmp_path / "inward")
    utils.save_config({"workspace": str(tree)})
    assert resolve(query={"path": "escape"}) == str(tree)
    assert resolve(query={"path": str(tmp_path / "inward")}) == str((tree / "repo").resolve())


def test_non_json_bodies_mean_no_folder(resolve, tree):
    utils.save_config({"workspace": str(tree)})
    assert resolve(data="not json", content_type="application/json") == str(tree)
    assert resolve(data='{"path": "repo"}', content_type="text/plain") == str(tree)
    assert resolve() == str(tree)


@pytest.mark.parametrize("value", [5, True, ["repo"], {"a": 1}])
def test_non_text_folder_raises(resolve, tree, value):
    utils.save_config({"workspace": str(tree)})
    with pytest.raises(TypeError):
        resolve(json={"path": value})


def test_base_returned_as_configured(resolve, tree):
    configured = str(tree) + "/"
    utils.save_config({"workspace": configured, "project": "missing"})
    assert resolve() == configured


def test_unreadable_config_falls_back_to_workspace(resolve, monkeypatch):
    import routes.git as gitmod

    def broken():
        raise ValueError("corrupt")

    monkeypatch.setattr(gitmod, "load_config", broken)
    assert resolve() == utils.WORKSPACE
