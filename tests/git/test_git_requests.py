"""Every git handler reads its whole request before it acts: one row per
refusal branch of the binding, with the exact reply, and no git run."""
import json

import pytest

from tests.git.sync_helpers import post


@pytest.mark.parametrize("route,body,error", [
    ("checkout", {"branch": 5}, "branch must be text"),
    ("branch-track", {"remote": None}, "remote must be text"),
    ("add", {"paths": [1]}, "paths must be a list of texts"),
    ("commit", {"message": ["m"]}, "message must be text"),
    ("delete-file", {"filepath": 5}, "filepath must be text"),
    ("push", {"branch": "main", "remote": 5}, "remote must be text"),
    ("pull", {"branch": 3}, "branch must be text"),
    ("clone", {"url": 5}, "url must be text"),
    ("remote-add", {"url": 5}, "url must be text"),
    ("restore", {"filepath": 5}, "filepath must be text"),
    ("stash", [1], "Request body must be a JSON object"),
    ("reset", "x", "Request body must be a JSON object"),
    ("conflict-resolve", None, "Request body must be a JSON object"),
    ("checkout-commit", [1], "Request body must be a JSON object"),
])
def test_wrong_types_answer_400_before_any_git(client, repo, recorder, route, body, error):
    r = client.post(f"/api/git/{route}", query_string={"path": "proj"}, data=json.dumps(body),
                    content_type="application/json")
    assert (r.status_code, r.get_json()) == (400, {"error": error})
    assert recorder.calls == []


DEEP = "[" * 20_000 + "]" * 20_000


@pytest.mark.parametrize("route,data,content_type,error", [
    # A body the parser gives up on, whatever the route does with bodies.
    ("commit", DEEP, "application/json", "Request body is not valid JSON"),
    ("stash", '{"a": ' * 20_000 + "1" + "}" * 20_000, "application/json", "Request body is not valid JSON"),
    # JSON sent as text: a route that needs an object has none.
    ("checkout", '{"branch": "main"}', "text/plain", "Request body must be a JSON object"),
    ("delete-file", '{"filepath": "a"}', "text/plain", "Request body must be a JSON object"),
    # A folder named by something other than text.
    ("merge-abort", '{"path": 7}', "application/json", "The requested folder must be text"),
    ("refresh-auth", '{"cwd": ["proj"]}', "application/json", "The requested folder must be text"),
])
def test_bodies_refused_for_their_shape_answer_400(client, repo, recorder, route, data, content_type, error):
    r = client.post(f"/api/git/{route}", query_string={"branch": "main"}, data=data,
                    content_type=content_type)
    assert (r.status_code, r.get_json()) == (400, {"error": error})
    assert recorder.calls == []


@pytest.mark.parametrize("route,body,error", [
    ("push", {"branch": "\udc80"}, "branch is not valid text"),
    ("commit", {"message": "m\udcff"}, "message is not valid text"),
    ("add", {"paths": ["ok", "\ud800"]}, "paths is not valid text"),
])
def test_undecodable_text_answers_400_naming_the_member(client, repo, recorder, route, body, error):
    assert post(client, route, body) == (400, {"error": error})
    assert recorder.calls == []


@pytest.mark.parametrize("route,body", [
    ("commit", '{"message": "m", "n": NaN}'),
    ("push", '{"message": "m", "n": [Infinity]}'),
    ("stash", '{"n": -Infinity}'),
    ("checkout", '{"branch": "main", "n": 1e400}'),
    ("refresh-auth", '{"path": NaN}'),
    ("init", '{"path": NaN}'),
])
def test_numbers_json_does_not_have_answer_400(client, repo, recorder, route, body):
    r = client.post(f"/api/git/{route}", data=body, content_type="application/json")
    assert (r.status_code, r.get_json()) == (
        400, {"error": "Request body holds a number that JSON does not allow (NaN, Infinity or out of range)"})
    assert recorder.calls == []


@pytest.mark.parametrize("method,route", [("GET", "status"), ("GET", "remote"), ("POST", "merge-abort")])
def test_a_route_without_a_body_of_its_own_reads_the_folder_through_the_request_reader(
        client, repo, recorder, method, route):
    # A number JSON does not have is refused even where the query names the
    # folder; a body the reader cannot take names no folder, and the route
    # goes on in the folder the query names.
    r = client.open(f"/api/git/{route}", method=method, query_string={"path": "proj"},
                    data='{"path": NaN}', content_type="application/json")
    assert (r.status_code, r.get_json()) == (
        400, {"error": "Request body holds a number that JSON does not allow (NaN, Infinity or out of range)"})
    assert recorder.calls == []
    for body in ("[" * 5000 + "]" * 5000, '["../.."]', "{not json"):
        r = client.open(f"/api/git/{route}", method=method, query_string={"path": "proj"},
                        data=body, content_type="application/json")
        assert r.status_code == 200, (body[:10], r.get_json())


@pytest.mark.parametrize("method,route,where", [
    ("POST", "reset", {"query_string": {"path": "../outside"}}),
    ("POST", "stash", {"query_string": {"cwd": "/etc"}}),
    ("POST", "delete-file", {"json_path": "../outside"}),
    ("GET", "status", {"query_string": {"path": "../outside"}}),
    ("POST", "init", {"query_string": {"path": "../outside"}}),
])
def test_named_folder_outside_is_refused_not_replaced(client, workspace, tmp_path, recorder, method, route, where):
    # Serving such a request in the open project would act on a repository
    # the caller did not name (a hard reset, a stash clear, a deletion).
    import utils
    from tests.repo_helpers import make_repo
    make_repo(workspace / "proj", {"a.txt": "a\n"})
    (workspace / "proj" / "a.txt").write_text("edited\n")
    utils.save_config({"workspace": str(workspace), "project": "proj"})
    body = {"mode": "hard", "action": "push", "filepath": "a.txt"}
    named = where.get("query_string", {}).get("path") or where.get("query_string", {}).get("cwd")
    if "json_path" in where:
        body["path"] = named = where["json_path"]
    r = client.open(f"/api/git/{route}", method=method, query_string=where.get("query_string", {}),
                    json=body if method == "POST" else None)
    assert (r.status_code, r.get_json()) == (400, {"error": f"Folder is outside the workspace: {named}"})
    assert recorder.calls == []
    assert (workspace / "proj" / "a.txt").read_text() == "edited\n"


def test_no_named_folder_still_means_the_open_project(client, workspace):
    import utils
    from tests.repo_helpers import make_repo
    make_repo(workspace / "proj")
    utils.save_config({"workspace": str(workspace), "project": "proj"})
    r = client.get("/api/git/status")
    assert r.status_code == 200 and r.get_json()["branch"] == "main"


@pytest.mark.parametrize("method,route,folder", [
    ("POST", "init", "proj/.GIT"),
    ("POST", "init", "proj/.git/modules/x"),
    ("GET", "status", "proj/.git"),
    ("POST", "add", "proj/.Git/"),
])
def test_folders_inside_dot_git_are_refused(client, workspace, recorder, method, route, folder):
    # A repository planted inside .git runs that folder's core.fsmonitor on
    # the next status.
    from tests.repo_helpers import make_repo
    make_repo(workspace / "proj")
    r = client.open(f"/api/git/{route}", method=method, query_string={"path": folder},
                    json={} if method == "POST" else None)
    assert (r.status_code, r.get_json()) == (400, {"error": f"Folder inside .git is not allowed: {folder}"})
    assert recorder.calls == []
    assert not (workspace / "proj" / ".git" / "modules").exists()


@pytest.mark.parametrize("path", ["x/.git", "x/.GIT/sub", ".git"])
def test_clone_into_dot_git_is_refused(client, workspace, recorder, path):
    r = client.post("/api/git/clone", json={"url": "/srv/r.git", "path": path})
    assert (r.status_code, r.get_json()) == (400, {"error": "Target folder must not be inside a .git folder"})
    assert recorder.calls == []


def test_clone_whose_name_would_be_dot_git_is_refused(client, workspace, recorder):
    r = client.post("/api/git/clone", json={"url": "https://example.invalid/.git.git"})
    assert (r.status_code, r.get_json()) == (400, {"error": "Target folder must not be inside a .git folder"})
    assert recorder.calls == []


def test_undecodable_folder_and_remote_name_answer_400(client, repo, recorder):
    r = client.post("/api/git/remote-add", query_string={"path": "proj"}, json={"name": "o\udc80", "url": "/x"})
    assert (r.status_code, r.get_json()) == (400, {"error": "name is not valid text"})
    r = client.post("/api/git/add", json={"path": "proj\udc80"})
    assert (r.status_code, r.get_json()) == (400, {"error": "The requested folder is not valid text"})
    assert recorder.calls == []


@pytest.mark.parametrize("route,body,reply", [
    ("stash", {"action": "bogus"},
     (400, {"error": "Unsupported stash action: use push, pop, apply, list, drop, show or clear"})),
    ("reset", {"mode": "HARD"},
     (400, {"error": "Unsupported reset mode: use soft, mixed, hard, merge or keep"})),
    ("checkout-commit", {"ref": "HEAD", "filepath": "a\udc80"}, (400, {"error": "Invalid file path"})),
    ("checkout-commit", {"ref": ["HEAD"]}, (400, {"error": "Invalid commit ref"})),
])
def test_refused_words_answer_400_with_the_exact_text(client, repo, recorder, route, body, reply):
    assert post(client, route, body) == reply
    assert recorder.calls == []


def test_clone_with_a_workspace_that_is_no_text_uses_the_default_workspace(client, workspace):
    # A stored workspace that is not text counts as not set, as in every module.
    import utils
    utils.save_config({"workspace": 5})
    r = client.post("/api/git/clone", json={"url": "https://example.invalid/r.git"})
    assert r.status_code == 500
    assert r.get_json()["error"].startswith(f"Cloning into '{utils.WORKSPACE}/r'...")


BIG = "x" * 200_000  # past the 128 KiB the kernel takes in one argument
LONG = "too long (at most 131071 bytes)"


@pytest.mark.parametrize("method,route,values,error", [
    ("POST", "checkout", {"branch": BIG}, f"Branch name is {LONG}"),
    ("POST", "branch-track", {"branch": "main", "remote": BIG}, f"Remote name is {LONG}"),
    # Each part fits, the one argument they make does not.
    ("POST", "branch-track", {"branch": "b" * 70_000, "remote": "r" * 70_000}, f"Upstream branch name is {LONG}"),
    # A file path is held to the longest path the system takes, far shorter.
    ("POST", "delete-file", {"filepath": BIG}, "filepath is too long (at most 4095 bytes)"),
    ("POST", "restore", {"filepath": BIG}, "filepath is too long (at most 4095 bytes)"),
    ("GET", "diff", {"file": BIG}, "file is too long (at most 4095 bytes)"),
    ("GET", "commit-diff", {"ref": BIG}, f"Commit ref is {LONG}"),
    ("POST", "checkout-commit", {"ref": "HEAD", "filepath": BIG}, "filepath is too long (at most 4095 bytes)"),
    ("POST", "push", {"branch": BIG}, f"Branch name is {LONG}"),
    ("POST", "pull", {"remote": BIG}, f"Remote is {LONG}"),
    ("POST", "clone", {"url": "https://h.invalid/" + BIG}, f"URL is {LONG}"),
    ("POST", "clone", {"url": "https://h.invalid/r", "path": "d" * 5000},
     "Target folder path is too long (at most 4095 bytes)"),
    ("POST", "remote-add", {"name": "up", "url": "https://h.invalid/" + BIG}, f"Remote URL is {LONG}"),
    ("GET", "log", {"path": "d" * 5000}, "Folder path is too long (at most 4095 bytes)"),
    # The command line would end the argument at the NUL.
    ("POST", "checkout", {"branch": "ma\0in"}, "Branch name must not hold a NUL character"),
    ("POST", "commit", {"message": "a\0b"}, "Commit message must not hold a NUL character"),
    ("POST", "add", {"paths": ["a\0b"]}, "Path must not hold a NUL character"),
])
def test_text_too_long_for_a_command_line_answers_400_before_git_acts(client, repo, recorder, method, route,
                                                                      values, error):
    values = {"path": "proj", **values}
    if method == "GET":
        r = client.get(f"/api/git/{route}", query_string=values)
    else:
        r = client.post(f"/api/git/{route}", json=values)
    assert (r.status_code, r.get_json()) == (400, {"error": error})
    assert recorder.actions == []
