"""Every route that takes a file or folder from a request refuses one past
the longest path the system takes (4095 bytes) at once, with 400, before
anything resolves it: 1,500,000 components (3 MB, within the body limit)
took minutes of a core each to resolve, and /api/run/execute answered 500
"Argument list too long" once the path reached the command line."""

import pytest

import utils

LONG = "a/" * 1_500_000
AT_LIMIT = "a/" * 2047 + "a"  # 4095 bytes


def too_long(name):
    return f"{name} is too long (at most 4095 bytes)"


CASES = [
    # Creation's own words for a name the system cannot hold, in its shape.
    ("POST", "/api/venv/create", {"json": {"path": LONG}}, {"ok": False, "error": "虚拟环境路径过长"}),
    ("POST", "/api/venv/activate", {"json": {"path": LONG}}, {"error": too_long("path")}),
    ("POST", "/api/run/execute", {"json": {"file_path": LONG, "code": ""}},
     {"error": too_long("file_path")}),
    ("POST", "/api/notebook/kernel/start", {"json": {"cwd": LONG}}, {"error": too_long("cwd")}),
    ("GET", "/api/git/status", {"query_string": {"path": LONG}},
     {"error": "Folder path is too long (at most 4095 bytes)"}),
    ("POST", "/api/config", {"json": {"workspace": "/" + LONG}},
     {"error": too_long("workspace")}),
    ("POST", "/api/config", {"json": {"project": LONG}}, {"error": too_long("project")}),
    ("POST", "/api/config", {"json": {"venv_path": LONG}}, {"error": too_long("venv_path")}),
    ("POST", "/api/run/config", {"json": {"run_file": LONG}}, {"error": too_long("run_file")}),
    # git's folder and clone target keep their own words.
    ("POST", "/api/git/commit", {"json": {"path": LONG, "message": "m"}},
     {"error": "Folder path is too long (at most 4095 bytes)"}),
    ("POST", "/api/git/clone", {"json": {"url": "https://127.0.0.1:9/r.git", "path": LONG}},
     {"error": "Target folder path is too long (at most 4095 bytes)"}),
    ("GET", "/api/git/diff", {"query_string": {"file": LONG}}, {"error": too_long("file")}),
    ("GET", "/api/git/diff", {"query_string": {"filepath": LONG}}, {"error": too_long("filepath")}),
    ("GET", "/api/git/commit-diff", {"query_string": {"ref": "HEAD", "file": LONG}},
     {"error": too_long("file")}),
    ("POST", "/api/git/add", {"json": {"paths": LONG}}, {"error": too_long("paths")}),
    # Each item of a list is held to the limit, not the list as a whole.
    ("POST", "/api/git/add", {"json": {"paths": ["a", LONG]}}, {"error": too_long("paths")}),
    ("POST", "/api/git/delete-file", {"json": {"filepath": LONG}}, {"error": too_long("filepath")}),
    ("POST", "/api/git/restore", {"json": {"filepath": LONG}}, {"error": too_long("filepath")}),
    ("POST", "/api/git/checkout-commit", {"json": {"ref": "HEAD", "filepath": LONG}},
     {"error": too_long("filepath")}),
    ("POST", "/api/git/conflict-resolve", {"json": {"file": LONG}}, {"error": too_long("file")}),
]


@pytest.mark.parametrize("method, route, request_args, reply", CASES,
                         ids=[c[1] + ":" + ",".join(next(iter(c[2].values())))
                              for c in CASES])
def test_a_path_past_the_system_limit_is_refused_at_once(client, workspace, method, route,
                                                         request_args, reply):
    before = utils.load_config()
    r = client.open(route, method=method, **request_args)
    assert (r.status_code, r.get_json()) == (400, reply)
    assert utils.load_config() == before


@pytest.mark.parametrize("route, body, reply", [
    ("/api/venv/activate", {"path": AT_LIMIT}, {"error": "Invalid venv directory"}),
    ("/api/notebook/kernel/start", {"cwd": AT_LIMIT}, {"error": "Folder does not exist"}),
])
def test_a_path_at_the_limit_is_looked_at(client, workspace, route, body, reply):
    r = client.post(route, json=body)
    assert (r.status_code, r.get_json()) == (400, reply)
