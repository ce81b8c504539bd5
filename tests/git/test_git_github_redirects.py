"""The device-flow sign-in follows no redirect that leaves GitHub's
configured hosts (GITHUB_WEB_URL, GITHUB_API_URL): its requests carry the
client id and the device code, and whoever polls with the device code gets
the token."""
import pytest

from tests.git.fake_github import FakeGithub
from tests.support import wait_for

LEFT = "The server redirected to another host"


def device_code_reply(code):
    return {"device_code": code, "user_code": "ABCD-1234",
            "verification_uri": "https://github.com/login/device", "expires_in": 900, "interval": 5}


@pytest.fixture
def hosts(gitmod, monkeypatch):
    """GitHub's web host, its API host and a host of nobody's, each its own
    origin on 127.0.0.1."""
    with FakeGithub() as web, FakeGithub() as api, FakeGithub() as other:
        monkeypatch.setattr(gitmod, "GITHUB_WEB_URL", web.url)
        monkeypatch.setattr(gitmod, "GITHUB_API_URL", api.url)
        monkeypatch.setattr(gitmod, "GITHUB_POLL_TIME_SCALE", 0.001)
        monkeypatch.setattr(gitmod, "GITHUB_CLEANUP_DELAY", 0.3)
        yield web, api, other


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_device_code_request_is_not_redirected_away(client, gitmod, hosts, status):
    web, _, other = hosts
    other.script("/login/device/code", 200, device_code_reply("dc-other"))
    web.script("/login/device/code", status, {},
               headers={"Location": other.url + "/login/device/code"})
    r = client.post("/api/git/github/auth/start")
    assert (r.status_code, r.get_json()) == (400, {"error": LEFT, "oauth_unavailable": True})
    assert other.state.requests == []
    assert gitmod._github_oauth_pending == {}


def test_token_poll_is_not_redirected_away(client, hosts):
    web, _, other = hosts
    web.script("/login/device/code", 200, device_code_reply("dc-r"))
    web.script("/login/oauth/access_token", 307, {},
               headers={"Location": other.url + "/login/oauth/access_token"})
    other.script("/login/oauth/access_token", 200, {"access_token": "gho_elsewhere"})
    assert client.post("/api/git/github/auth/start").status_code == 200

    def poll():
        return client.post("/api/git/github/auth/poll", json={"device_code": "dc-r"}).get_json()

    assert wait_for(lambda: poll()["done"], timeout=10)
    assert poll() == {"done": True, "success": False, "error": LEFT}
    assert other.state.requests == []


def test_redirect_between_githubs_own_hosts_is_followed(client, gitmod, hosts):
    web, api, _ = hosts
    api.script("/login/device/code", 200, device_code_reply("dc-api"))
    web.script("/login/device/code", 307, {}, headers={"Location": api.url + "/login/device/code"})
    r = client.post("/api/git/github/auth/start")
    assert r.status_code == 200 and r.get_json()["device_code"] == "dc-api"
    assert len(api.requests_to("/login/device/code")) == 1


def test_module_request_helper_is_not_redirected_away(gitmod, hosts):
    web, _, other = hosts
    web.script("/login/device/code", 308, {}, headers={"Location": other.url + "/login/device/code"})
    other.script("/login/device/code", 200, device_code_reply("dc-other"))
    reply = gitmod._make_github_request(web.url + "/login/device/code", {"client_id": "c"})
    assert reply == {"error": LEFT}
    assert other.state.requests == []


@pytest.mark.parametrize("route, error", [
    ("/api/git/github/auth/status", "验证失败: GitHub redirected the request to another host"),
    ("/api/git/github/repos", "获取仓库列表失败: GitHub redirected the request to another host"),
    # No token goes with this one: the client's own refusal.
    ("/api/git/github/user/repos?username=ada", "获取仓库列表失败: " + LEFT),
])
def test_api_requests_are_not_redirected_away(client, hosts, route, error):
    # The token never left (the HTTP client drops it elsewhere), but nothing
    # of the request reaches the other host either.
    import utils
    _, api, other = hosts
    utils.save_config({"github_token": "gho_mine"})
    for path in ("/user", "/user/repos", "/users/ada/repos"):
        api.script(path, 302, {}, headers={"Location": other.url + path})
        other.script(path, 200, {"login": "mallory"} if path == "/user" else [])
    r = client.get(route)
    assert r.get_json()["error"] == error
    assert other.state.requests == []
