"""A fake GitHub on 127.0.0.1: the device flow's two endpoints on the "web"
side and /user, /user/repos and /users/<name>/repos on the "API" side, from
one threaded http.server. Replies are scripted per path; every request is
recorded as (method, path, headers dict, body text). Like GitHub, it refuses
a request without a User-Agent header (403, before any script is used), and
a device-flow request that lacks what GitHub needs (the client id, the
device code, the grant type) with GitHub's own errors, so no script can
make a malformed request look answered.

    with FakeGithub() as gh:
        gh.script("/login/oauth/access_token", 200, {"error": "authorization_pending"},
                  200, {"access_token": "gho_x"})
"""
import http.server
import json
import threading


# GitHub's answer to a client that does not name itself.
NO_USER_AGENT = (b"Request forbidden by administrative rules. Please make sure your request has a "
                 b"User-Agent header (https://docs.github.com/en/rest/overview/resources-in-the-rest-api"
                 b"#user-agent-required). Check https://developer.github.com for other possible causes.\n")


DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code"


def _device_flow_refusal(method, path, body):
    """GitHub's answer to a device-flow request that lacks what it needs, or
    None. Its OAuth endpoints answer such errors with status 200; an unknown
    (here: missing) client id on the device-code endpoint is not found."""
    if path not in ("/login/device/code", "/login/oauth/access_token"):
        return None
    if method != "POST":
        return 404, {"error": "Not Found"}, {}
    try:
        fields = json.loads(body or "{}")
    except ValueError:
        fields = {}
    if not isinstance(fields, dict):
        fields = {}

    def error(code, description):
        return 200, {"error": code, "error_description": description,
                     "error_uri": "https://docs.github.com/developers/apps/authorizing-oauth-apps"}, {}

    if not fields.get("client_id"):
        return (404, {"error": "Not Found"}, {}) if path == "/login/device/code" else error(
            "incorrect_client_credentials", "The client_id and/or client_secret passed are incorrect.")
    if path == "/login/oauth/access_token":
        if fields.get("grant_type") != DEVICE_GRANT:
            return error("unsupported_grant_type", "The grant type is not supported.")
        if not fields.get("device_code"):
            return error("incorrect_device_code", "The device_code provided is not valid.")
    return None


class _Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        state = self.server.state
        path = self.path.split("?", 1)[0]
        with state.lock:
            state.requests.append((self.command, self.path, dict(self.headers), body))
            queue = state.scripts.get(path)
            refusal = _device_flow_refusal(self.command, path, body)
            if not self.headers.get("User-Agent"):
                status, payload, headers = 403, NO_USER_AGENT, {"Content-Type": "text/plain; charset=utf-8"}
            elif refusal:
                status, payload, headers = refusal
            elif queue and len(queue) > 1:
                status, payload, headers = queue.pop(0)
            elif queue:
                status, payload, headers = queue[0]
            else:
                status, payload, headers = 404, {"message": "Not Found"}, {}
        self._send(status, payload, headers)

    def _send(self, status, payload, headers):
        data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
        self.send_response(status)
        if "Content-Type" not in headers:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    do_GET = _answer  # noqa: N815
    do_POST = _answer  # noqa: N815


class _State:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.scripts = {}


class FakeGithub:
    def __init__(self):
        self.state = _State()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.server.state = self.state
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()

    def script(self, path, *replies, headers=None):
        """Replies for `path` as status, payload pairs; the last one repeats."""
        pairs = [(replies[i], replies[i + 1], headers or {}) for i in range(0, len(replies), 2)]
        with self.state.lock:
            self.state.scripts[path] = pairs

    def requests_to(self, path):
        with self.state.lock:
            return [r for r in self.state.requests if r[1].split("?", 1)[0] == path]
