"""Every git handler reads its whole request before it acts: one row per
refusal branch of the binding, with the exact reply, and no git run."""
import json

import pytest

from sync_helpers import post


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
def test_wrong_types_answer_500_before_any_git(client, repo, recorder, route, body, error):
    r = client.post(f"/api/git/{route}", query_string={"path": "proj"}, data=json.dumps(body),
                    content_type="application/json")
    assert (r.status_code, r.get_json()) == (500, {"error": error})
    assert recorder.calls == []


@pytest.mark.parametrize("route,body,error", [
    ("push", {"branch": "\udc80"}, "branch is not valid text"),
    ("commit", {"message": "m\udcff"}, "message is not valid text"),
    ("add", {"paths": ["ok", "\ud800"]}, "paths is not valid text"),
])
def test_undecodable_text_answers_400_naming_the_member(client, repo, recorder, route, body, error):
    assert post(client, route, body) == (400, {"error": error})
    assert recorder.calls == []

