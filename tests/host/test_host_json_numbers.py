"""Numbers that are not JSON (NaN, Infinity, one past a double's range):
Python's parser takes them, so every route that reads a body refuses them
with 400 before acting; what a route stores or answers stays JSON."""
import json

import pytest

import quillon_server

# Routes that end processes by port or replace the server: their own tests
# cover them.
LEFT_OUT = {"/api/server/restart", "/api/run/kill-port"}
NON_JSON_NUMBER = "Request body holds a number that JSON does not allow (NaN, Infinity or out of range)"


def post_routes(app):
    for rule in app.url_map.iter_rules():
        if "POST" in rule.methods and rule.rule.startswith("/api/") and rule.rule not in LEFT_OUT:
            url = rule.rule
            for arg in rule.arguments:
                url = url.replace(f"<{arg}>", "x").replace(f"<path:{arg}>", "x")
            yield url


@pytest.mark.parametrize("body", ['{"path": ".", "n": NaN}', '{"cmd": "true", "n": [-Infinity]}', '{"n": 1e400}'])
def test_post_routes_refuse_numbers_json_does_not_have(app, client, workspace, body):
    answered = []
    for url in post_routes(app):
        r = client.post(url, data=body, content_type="application/json")
        text = r.get_data(as_text=True)
        json.loads(text, parse_constant=pytest.fail)  # the reply itself is JSON
        if r.status_code == 400 and r.get_json() == {"error": NON_JSON_NUMBER}:
            answered.append(url)
    # Every route that reads a body refuses it; the few that read none
    # (they act on their path alone) answer as they always do.
    # (the messaging panel's stop, friend-request answers and new session).
    assert len(answered) >= 44, answered
    for url in ("/api/config", "/api/git/commit", "/api/git/refresh-auth", "/api/run/execute", "/api/run/config",
                "/api/notebook/kernel/start", "/api/venv/create", "/api/server/logs", "/api/mirel/start",
                "/api/mirel/chat/x/file"):
        assert url in answered, url
