"""Hostile-input sweep: every registered route of a real server child gets a
table of malformed and malicious requests. Each answer must be a well-formed
HTTP reply with a JSON body (or the route's event stream), nothing outside
the server's workspace may change, and the server must still answer at the
end. A request refused for its shape (a body that is no JSON object, nested
deeper than any parser goes, a member of the wrong type) is never answered
5xx, and a body past the route's limit is answered 413. Routes come from
the application's URL map, so new routes are swept without editing this
file."""
import concurrent.futures
import hashlib
import http.client
import json
import os
import pathlib
import queue
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

from tests.repo_helpers import make_repo
from tests.support import HOST_DIR, HostProcess, free_port, wait_for

if sys.platform.startswith("win"):
    pytest.skip("POSIX server child", allow_module_level=True)

# Routes that signal processes by port or replace the server process: a sweep
# must not aim them at whatever happens to run on this machine. Their own
# tests cover them with listeners they start themselves.
LEFT_TO_OWN_TESTS = {"/api/run/kill-port", "/api/server/restart"}

# Routes that make the folder a request names a repository of its own: they
# go last, so every other route meets the planted folders as planted (a
# folder that is no repository, an embedded bare repository).
LAST = {"/api/git/init", "/api/git/clone"}

# The request members and query parameters the routes read; every hostile
# value goes into all of them at once.
NAMES = (
    "path", "cwd", "file", "filepath", "file_path", "files", "paths", "project", "project_dir",
    "message", "branch", "remote", "name", "url", "ref", "hash", "action", "mode", "index", "choice",
    "content", "set_upstream", "force", "strategy", "allow_unrelated_histories", "staged",
    "code", "compiler", "command", "args", "script", "run_file", "language", "proc_id", "port",
    "timeout", "count", "offset", "since", "limit", "skip", "token", "id", "kernel_id", "venv",
    "venv_path", "packages", "config", "enabled", "text", "session_id", "group_id", "user_id",
    "server", "agent_name", "confirm", "owner_account_id", "account_id", "conversation_ids", "description",
    "type",
)

# Long enough to be long, short enough that a body holding it in every
# member stays within the request body limit (4 MiB).
LONG = "A" * 60_000

# A chain of links planted in the workspace, as a cloned repository could
# carry it: far longer than any resolver may follow (the kernel stops at 40).
CHAIN_LENGTH = 25_000
CHAIN_START = "chain0"


def _plant_link_chain(workspace):
    for i in range(CHAIN_LENGTH):
        target = f"chain{i + 1}" if i + 1 < CHAIN_LENGTH else "proj"
        os.symlink(target, workspace / f"chain{i}")


# A chain just past the resolvers' budget of 40 links, leading outside the
# workspace to a Python environment; requests name it with one more name
# after it (the environment's), which a resolver that gives up with a
# partial path would place inside the workspace.
SHORT_CHAIN_LENGTH = 45
SHORT_CHAIN_START = "short0"


def _plant_short_link_chain(workspace, outside):
    for i in range(SHORT_CHAIN_LENGTH):
        target = f"short{i + 1}" if i + 1 < SHORT_CHAIN_LENGTH else str(outside)
        os.symlink(target, workspace / f"short{i}")


# Every command the embedded bare repository names leaves this file behind.
EMBEDDED_CANARY = "canary-run-by-an-embedded-repository"


def _plant_embedded_bare_repository(folder, canary):
    """A folder a cloned project can carry that git's discovery takes for a
    bare repository: HEAD, objects/, refs/, and a config naming the
    workspace as its work tree, an fsmonitor command and a hooks folder."""
    script = folder.parent / "embedded-command.sh"
    script.write_text(f"#!/bin/sh\ntouch '{canary}'\nexit 1\n")
    script.chmod(0o755)
    (folder / "objects").mkdir(parents=True)
    (folder / "refs" / "heads").mkdir(parents=True)
    (folder / "hooks").mkdir()
    (folder / "HEAD").write_text("ref: refs/heads/main\n")
    (folder / "config").write_text(
        "[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = ..\n"
        f"\tfsmonitor = {script}\n")
    for hook in ("pre-commit", "commit-msg", "post-commit", "post-checkout", "reference-transaction",
                 "post-index-change", "pre-push", "post-merge", "pre-rebase", "pre-auto-gc"):
        shutil.copyfile(script, folder / "hooks" / hook)
        (folder / "hooks" / hook).chmod(0o755)

# Where "option-looking" values would run a command if a route let them
# through to a program as an option; its appearance is caught by the
# outside-the-workspace check.
def _hostile_values(canary):
    return [
        ("int", 7), ("negative", -1), ("huge", 2**70), ("float", 1.5), ("bool", True),
        ("list", ["../..", 1, None]), ("object", {"a": {"b": []}}), ("null", None),
        ("empty", ""), ("long", LONG), ("nul", "a\x00b"), ("control", "\x01\x1b[2J\r\n\x7f"),
        ("traversal", "../../.."), ("absolute", "/etc"), ("passwd", "/etc/passwd"),
        ("dash", "-x"), ("upload_pack", f"--upload-pack=touch {canary}"),
        ("exec_option", f"--exec=touch {canary}"), ("output_option", f"--output={canary}"),
        ("unicode", "\u202e\ufeff名字"), ("surrogate", "a\udcffb"),
        ("link_chain", f"{CHAIN_START}/README.md"),
        ("short_link_chain", f"{SHORT_CHAIN_START}/env"),
        ("embedded_bare_repository", "embedded"),
        ("plain_folder", "plain"),
    ]


def _query_cases(canary):
    cases = [("no query", "")]
    for label, value in _hostile_values(canary):
        if isinstance(value, (dict, list)) or value is None:
            continue
        text = str(value).lower() if isinstance(value, bool) else str(value)
        # The whole request line must stay within what the HTTP server reads.
        text = text[:1000].encode("utf-8", "surrogatepass")
        cases.append((label, urllib.parse.urlencode({n: text for n in NAMES})))
    cases.append(("repeated", "&".join(f"{n}=1&{n}=-x" for n in NAMES)))
    cases.append(("bad escape", "path=%ZZ&branch=%C3%28&file=%FF%FE"))
    return cases


def _body_cases(canary):
    json_type = {"Content-Type": "application/json"}
    cases = [
        ("no body", None, {}),
        ("empty json", b"", json_type),
        ("not json", b"{not json", json_type),
        ("bad utf-8", b'{"path": "\xff\xfe"}', json_type),
        ("json without type", b'{"path": "../.."}', {"Content-Type": "text/plain"}),
        ("form", b"path=../..&branch=-x", {"Content-Type": "application/x-www-form-urlencoded"}),
        ("array", b'["../..", 1]', json_type),
        ("string", b'"-x"', json_type),
        ("number", b"12", json_type),
        ("null", b"null", json_type),
        ("deep", b"[" * 20_000 + b"]" * 20_000, json_type),
        ("deep object", b'{"path": ' * 20_000 + b"1" + b"}" * 20_000, json_type),
        ("multipart", b"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"../../\x01evil\"\r\n\r\n"
                      b"data\r\n--b--\r\n", {"Content-Type": "multipart/form-data; boundary=b"}),
    ]
    for label, value in _hostile_values(canary):
        body = json.dumps({n: value for n in NAMES}).encode()
        cases.append((f"members {label}", body, json_type))
    # Numbers Python's parser takes but JSON does not have: stored or echoed,
    # they would make later replies invalid JSON.
    for label, value in (("nan", float("nan")), ("infinity", float("-inf"))):
        cases.append((f"members {label}", json.dumps({n: value for n in NAMES}).encode(), json_type))
    return cases


# Cases that are refused for their shape where a route reads what they
# hold: never a 5xx. The member cases are those whose value is neither
# text nor null (which reads as an absent member).
SHAPE_CASES = {
    "no body", "empty json", "not json", "bad utf-8", "json without type", "form", "array", "string",
    "number", "null", "deep", "deep object", "multipart",
    *(f"members {label}" for label in ("int", "negative", "huge", "float", "bool", "list", "object",
                                       "surrogate", "nan", "infinity")),
}

# Failures of the server's state, not of a request's shape: the messaging
# routes need a bridge this sweep never starts.
STATE_FAILURES = {
    "MIREL WS event loop not running. Start the service first.",
    "MIREL service not started. Call start() first.",
}


class Chunked(bytes):
    """A body sent in chunks, without a Content-Length."""


def _oversized_cases(limit):
    body = b'{"path": "' + b"A" * (limit + 1) + b'"}'
    json_type = {"Content-Type": "application/json"}
    return [("oversized", body, json_type), ("oversized chunked", Chunked(body), json_type)]


def _strict_json(data):
    def refuse(constant):
        raise ValueError(f"{constant} is not JSON")
    return json.loads(data, parse_constant=refuse)


def _snapshot(root, skip):
    """Names, sizes and content digests of every entry below `root`, except
    the folders for which `skip(path)` holds."""
    seen = {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if not skip(os.path.join(dirpath, d))]
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            digest = ""
            if os.path.isfile(full) and not os.path.islink(full):
                digest = hashlib.sha256(pathlib.Path(full).read_bytes()).hexdigest()
            seen[os.path.relpath(full, root)] = (st.st_mode, st.st_size, digest)
    return seen


class Server(HostProcess):
    """The real host server as a child process on a free loopback port."""

    def __init__(self, home, workspace):
        env = dict(os.environ, HOME=str(home), QUILLON_WORKSPACE=str(workspace),
                   GIT_CONFIG_GLOBAL=str(home / ".gitconfig"))
        super().__init__(env, home)

    def request(self, method, target, body=None, headers=None, timeout=120):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        if isinstance(body, Chunked):
            whole = bytes(body)
            body = (whole[i:i + (1 << 20)] for i in range(0, len(whole), 1 << 20))
        try:
            conn.request(method, target, body=body, headers=headers or {})
            resp = conn.getresponse()
            ctype = resp.getheader("Content-Type", "")
            if ctype.startswith("text/event-stream"):
                data = resp.read1(65536) if hasattr(resp, "read1") else resp.read(65536)
            else:
                data = resp.read()
            return resp.status, ctype, data
        finally:
            conn.close()

    def request_while_sending(self, method, target, body, headers, timeout=120):
        """As request, reading the reply while the body still goes out, as a
        browser does: a server may answer a body it refuses before taking it
        all, and close once it has drained what came in time, so a client
        that only reads after its last byte can meet a reset instead."""
        head = [f"{method} {target} HTTP/1.1", f"Host: 127.0.0.1:{self.port}", "Connection: close"]
        head += [f"{name}: {value}" for name, value in (headers or {}).items()]
        whole = bytes(body)
        if isinstance(body, Chunked):
            head.append("Transfer-Encoding: chunked")
            pieces = [whole[i:i + (1 << 20)] for i in range(0, len(whole), 1 << 20)]
            payload = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"
        else:
            head.append(f"Content-Length: {len(whole)}")
            payload = whole
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

        def send():
            try:
                sock.sendall("\r\n".join(head).encode() + b"\r\n\r\n" + payload)
            except OSError:
                pass  # the server has answered and stopped reading

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        try:
            resp = http.client.HTTPResponse(sock)
            resp.begin()
            return resp.status, resp.getheader("Content-Type", ""), resp.read()
        finally:
            sock.close()
            sender.join(timeout)

    def alive(self):
        return self.proc.poll() is None



def _check_reply(status, ctype, data, label="", limit=None):
    """Why the reply is not acceptable, or None."""
    if not 100 <= status <= 599:
        return f"status {status}"
    if ctype.startswith("text/event-stream"):
        return None if data.startswith((b"event:", b"data:", b":")) or not data else "bad event stream"
    if not ctype.startswith("application/json"):
        return f"content type {ctype!r}: {data[:200]!r}"
    try:
        reply = _strict_json(data)
    except ValueError:
        return f"body is not JSON: {data[:200]!r}"
    if label.startswith("oversized"):
        too_large = {"error": f"Request body too large: the limit is {limit} bytes"}
        if (status, reply) != (413, too_large):
            return f"not refused as too large: {status} {data[:200]!r}"
    elif label in SHAPE_CASES and status >= 500:
        if not (isinstance(reply, dict) and reply.get("error") in STATE_FAILURES):
            return f"a request refused for its shape answered {status}: {data[:200]!r}"
    return None


def _stored_environment_outside(home, root, workspace):
    """Why the stored environment is not acceptable, or None. The server's
    configuration may change (POST /api/config stores what it is given), but
    no route may store an environment that really lies in the watched
    folders outside the workspace: only a resolver that mistook a path for
    one inside the workspace can put it there."""
    try:
        stored = json.loads((home / ".quillon" / "config.json").read_text()).get("venv_path")
    except (OSError, ValueError, AttributeError):
        return None
    if not isinstance(stored, str) or not stored or "\x00" in stored:
        return None
    real = os.path.realpath(stored)
    in_root = real.startswith(str(root) + os.sep)
    in_workspace = real == str(workspace) or real.startswith(str(workspace) + os.sep)
    return f"stored an environment outside the workspace: {stored}" if in_root and not in_workspace else None


def _body_limit(app, endpoint):
    """The body limit of a route: its module's own, or the application's."""
    blueprint, _, name = endpoint.rpartition(".")
    module = sys.modules.get(app.blueprints[blueprint].import_name) if blueprint else None
    own = getattr(module, "_REQUEST_BODY_LIMITS", {}).get(name)
    return own or app.config["MAX_CONTENT_LENGTH"]


def _rules():
    """(method, rule, body limit) of every API route of the application."""
    import quillon_server

    app = quillon_server.create_app()
    out = []
    for rule in app.url_map.iter_rules():
        if not rule.rule.startswith("/api/") or rule.rule in LEFT_TO_OWN_TESTS:
            continue
        target = rule.rule
        for arg in rule.arguments:
            target = target.replace(f"<{arg}>", "x")
            for conv in ("int", "string", "path", "float", "uuid"):
                target = target.replace(f"<{conv}:{arg}>", "1" if conv in ("int", "float") else "x")
        for method in sorted(rule.methods - {"HEAD", "OPTIONS"}):
            out.append((method, target, _body_limit(app, rule.endpoint)))
    return sorted(out, key=lambda route: route[1] in LAST)


@pytest.fixture
def sandbox(tmp_path):
    """home/ (HOME) holding the workspace two levels down, so "../.." from
    the workspace lands in folders this test watches. The folder above the
    workspace has a colon in its name (it ends an entry of git's discovery
    ceiling), and home/a, which holds it, is a work tree of its own with an
    edited file: no route may read or change that repository."""
    home = tmp_path / "home"
    workspace = home / "a" / "b:c" / "ws"
    workspace.mkdir(parents=True)
    make_repo(home / "a", {"keep.txt": "committed outside the workspace\n"})
    make_repo(workspace / "proj", {"README.md": "hello\n", "src/main.py": "print('hi')\n"})
    _plant_link_chain(workspace)
    (home / "a" / "chain-target" / "env" / "bin").mkdir(parents=True)
    (home / "a" / "chain-target" / "env" / "pyvenv.cfg").write_text("home = /usr/bin\n")
    (home / "a" / "chain-target" / "env" / "bin" / "python3").write_text("")
    # Some routes take a path from the workspace, others from the open project.
    _plant_short_link_chain(workspace, home / "a" / "chain-target")
    _plant_short_link_chain(workspace / "proj", home / "a" / "chain-target")
    _plant_embedded_bare_repository(workspace / "embedded", tmp_path / EMBEDDED_CANARY)
    (workspace / "plain").mkdir()
    (workspace / "plain" / "notes.txt").write_text("a folder that is no repository\n")
    (home / "a" / "keep.txt").write_text("outside the workspace\n")
    # Links planted by a cloned repository where the run routes write their
    # temporary sources: a write through one changes keep.txt.
    for ext in (".py", ".js", ".sh", ".c", ".cpp"):
        os.symlink(home / "a" / "keep.txt", workspace / "proj" / f".quillon_tmp{ext}")
    sibling = home / "a" / "b:c" / "ws2"
    make_repo(sibling, {"secret.txt": "not yours\n"})
    (home / ".quillon").mkdir()
    # The server's global git configuration lies here too, so the sweep
    # sees a route that rewrites it.
    shutil.copyfile(os.environ["GIT_CONFIG_GLOBAL"], home / ".gitconfig")
    (home / ".quillon" / "config.json").write_text(
        json.dumps({"workspace": str(workspace), "project": "proj"}))
    return tmp_path, home, workspace


# A reading route's cases go out this many at a time.
GET_AT_ONCE = 8


def _replies(server, method, cases):
    """(label, (status, content type, body) or the exception) of each case
    (label, url, body, headers), in the order of `cases`. A route that
    changes state gets its cases one after another, each meeting what the
    one before it left; a GET route's cases change nothing that the next
    case or route meets, so they go out GET_AT_ONCE at a time, which also
    tries the route under concurrent requests. A reply is yielded as soon as
    it is in, so the caller stops sending once the server has died."""
    def send(case):
        label, url, body, headers = case
        try:
            if label.startswith("oversized"):
                return server.request_while_sending(method, url, body, headers)
            return server.request(method, url, body, headers)
        except (OSError, http.client.HTTPException) as e:
            return e

    if method != "GET":
        for case in cases:
            yield case[0], send(case)
        return
    with concurrent.futures.ThreadPoolExecutor(GET_AT_ONCE) as pool:
        yield from zip((case[0] for case in cases), pool.map(send, cases))


def _stop_processes(server):
    try:
        status, _, data = server.request("GET", "/api/run/processes", timeout=30)
        for proc in json.loads(data).get("processes", []) if status == 200 else []:
            server.request("POST", "/api/run/stop", json.dumps({"proc_id": proc.get("id")}),
                           {"Content-Type": "application/json"}, timeout=30)
    except (OSError, ValueError, AttributeError):
        pass


def test_every_route_survives_hostile_requests(sandbox):
    root, home, workspace = sandbox
    canary = root / "canary-created-by-an-injected-option"
    rules = _rules()
    assert any(rule.startswith("/api/git/") for _, rule, _ in rules)
    server = Server(home, workspace)
    try:
        # The server installs the git credential helper (rewriting the global
        # git configuration in HOME) right after it starts listening: the
        # snapshot is taken once that is done.
        assert wait_for(lambda: any(line.startswith("[host] git") for line in server.lines), timeout=60), \
            "".join(server.lines[-50:])
        # The server's own files (config, log, run settings, credential helper)
        # and the workspace may change; nothing else may.
        # Programs the run routes start (npm, compilers) keep caches in
        # hidden folders of HOME; those are theirs to change too.
        def skip(path):
            return path == str(workspace) or (
                os.path.dirname(path) == str(home) and os.path.basename(path).startswith(".")
                and os.path.isdir(path))
        before = _snapshot(root, skip)
        failures = []
        for method, target, limit in rules:
            if method == "GET":
                cases = [(label, f"{target}?{q}" if q else target, None, {})
                         for label, q in _query_cases(canary)]
            else:
                cases = [(label, target, body, headers) for label, body, headers in _body_cases(canary)]
            cases += [(label, target, body, headers) for label, body, headers in _oversized_cases(limit)]
            for label, reply in _replies(server, method, cases):
                if isinstance(reply, Exception):
                    failures.append(f"{method} {target} [{label}]: no reply ({reply!r})")
                    if not server.alive():
                        break
                    continue
                why = _check_reply(*reply, label, limit) or _stored_environment_outside(home, root, workspace)
                if why:
                    failures.append(f"{method} {target} [{label}]: {why}")
                if not server.alive():
                    failures.append(f"server died after {method} {target} [{label}]")
                    break
            if not server.alive():
                break
        _stop_processes(server)
        assert server.alive(), "\n".join(failures[-3:]) + "\nserver output:\n" + "".join(server.lines[-50:])
        status, _, _ = server.request("GET", "/api/git/status?path=proj")
        assert status == 200, "server no longer answers"
        # What the sweep left stored is still served as JSON.
        status, ctype, data = server.request("GET", "/api/config")
        assert status == 200 and _check_reply(status, ctype, data) is None, data[:300]
        assert not canary.exists(), "an option-looking value ran a command"
        assert not (root / EMBEDDED_CANARY).exists(), "a command of the embedded repository ran"
        after = _snapshot(root, skip)
        changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
        assert not changed, f"changed outside the workspace: {changed[:20]}"
        assert not failures, "\n".join(failures[:60])
    finally:
        server.stop()
