"""Loading routes.git: blueprint, names, defaults and the runner record."""
import json
import os
import pathlib
import sys
import threading
import time

import pytest

from tests.repo_helpers import git, make_repo


def test_blueprint_and_state(gitmod):
    assert gitmod.bp.name == "git"
    assert gitmod.bp.import_name == "routes.git"
    assert gitmod.bp.url_prefix is None
    assert gitmod.GITHUB_CLIENT_ID == "Kq7rTzW2mXbN4pLs9dVe"
    assert gitmod.GITHUB_SCOPES == "repo,read:org,gist"
    assert gitmod._github_oauth_pending == {}


# Every git route in registration order: (method, rule, handler).
ROUTE_TABLE = [
    ("POST", "/api/git/init", "git_init"),
    ("GET", "/api/git/status", "git_status"),
    ("GET", "/api/git/log", "git_log"),
    ("GET", "/api/git/branch", "git_branch"),
    ("POST", "/api/git/checkout", "git_checkout"),
    ("POST", "/api/git/branch-track", "git_branch_track"),
    ("POST", "/api/git/add", "git_add"),
    ("POST", "/api/git/commit", "git_commit"),
    ("POST", "/api/git/delete-file", "git_delete_file"),
    ("POST", "/api/git/refresh-auth", "git_refresh_auth"),
    ("POST", "/api/git/push", "git_push"),
    ("POST", "/api/git/pull", "git_pull"),
    ("GET", "/api/git/conflicts", "git_conflicts"),
    ("POST", "/api/git/conflict-resolve", "git_conflict_resolve"),
    ("POST", "/api/git/merge-complete", "git_merge_complete"),
    ("POST", "/api/git/merge-abort", "git_merge_abort"),
    ("GET", "/api/git/merge-state", "git_merge_state"),
    ("POST", "/api/git/clone", "git_clone"),
    ("GET", "/api/git/remote", "git_remote"),
    ("POST", "/api/git/remote-add", "git_remote_add"),
    ("GET", "/api/git/diff", "git_diff"),
    ("POST", "/api/git/stash", "git_stash"),
    ("POST", "/api/git/reset", "git_reset"),
    ("POST", "/api/git/restore", "git_restore"),
    ("GET", "/api/git/commit-diff", "git_commit_diff"),
    ("POST", "/api/git/checkout-commit", "git_checkout_commit"),
    ("POST", "/api/git/github/auth/start", "github_auth_start"),
    ("POST", "/api/git/github/auth/poll", "github_auth_poll"),
    ("GET", "/api/git/github/auth/status", "github_auth_status"),
    ("GET", "/api/git/github/user/repos", "github_user_public_repos"),
    ("GET", "/api/git/github/repos", "github_list_repos"),
]
# The repository and merge-conflict routes, which must all be there.
REQUIRED = {name for _, _, name in ROUTE_TABLE
            if name != "git_refresh_auth" and not name.startswith("github_")}


def test_routes_registered_in_table_order_with_one_method(app, gitmod):
    got = [(sorted(r.methods - {"HEAD", "OPTIONS"}), r.rule, r.endpoint)
           for r in app.url_map.iter_rules() if r.rule.startswith("/api/git/")]
    defined = [row for row in ROUTE_TABLE if hasattr(gitmod, row[2])]
    assert REQUIRED <= {name for _, _, name in defined}
    assert got == [([method], rule, "git." + name) for method, rule, name in defined]
    # Every handler but init goes through the host's error wrapper.
    for _, _, name in defined:
        assert hasattr(getattr(gitmod, name), "__wrapped__") == (name != "git_init"), name
    assert gitmod.git_remote_add.__doc__ == "Add or update a remote for the current repository."


def test_only_init_leaves_errors_to_the_framework(app, gitmod, workspace, monkeypatch):
    def broken(*args, **kwargs):
        raise RuntimeError("runner broke")

    monkeypatch.setattr(gitmod, "git_cmd", broken)
    monkeypatch.setattr(app, "testing", False)  # answer errors instead of raising them
    client = app.test_client()
    (workspace / "proj").mkdir()
    r = client.post("/api/git/init", query_string={"path": "proj"})
    assert r.status_code == 500 and not r.is_json
    r = client.get("/api/git/status", query_string={"path": "proj"})
    assert (r.status_code, r.get_json()) == (500, {"error": "runner broke"})


def test_wrong_method_never_reaches_handler(client):
    assert client.post("/api/git/status").status_code == 405


def test_runner_defaults_and_record(gitmod, tmp_path):
    r = gitmod.git_cmd("rev-parse --is-inside-work-tree", cwd=str(tmp_path))
    assert list(r) == ["ok", "stdout", "stderr", "code"]
    assert r["ok"] is False and r["code"] == 128 and r["stdout"] == ""
    make_repo(tmp_path / "r")
    r = gitmod.git_cmd("rev-parse --abbrev-ref HEAD", cwd=str(tmp_path / "r"))
    assert r == {"ok": True, "stdout": "main\n", "stderr": "", "code": 0}
    assert gitmod._build_auth_git_args("push origin", "tok") == "push origin"


def test_runner_takes_a_folder_name_that_is_not_utf8(gitmod, tmp_path):
    # os.listdir names such a folder with lone surrogates; git runs there.
    folder = os.fsdecode(bytes(tmp_path) + b"/caf\xe9")
    make_repo(folder)
    r = gitmod.git_cmd("rev-parse --abbrev-ref HEAD", cwd=folder)
    assert r == {"ok": True, "stdout": "main\n", "stderr": "", "code": 0}


def test_runner_without_cwd_uses_configured_workspace(gitmod, workspace):
    make_repo(workspace)
    r = gitmod.git_cmd("rev-parse --show-toplevel")
    assert r["stdout"].strip() == str(workspace.resolve())


def test_runner_with_cwd_reads_the_configuration_once(gitmod, tmp_path, monkeypatch):
    # The configured workspace bounds git's repository discovery on every call.
    reads = []
    monkeypatch.setattr(gitmod, "load_config", lambda: reads.append(1) or {})
    make_repo(tmp_path)
    assert gitmod.git_cmd("rev-parse --is-inside-work-tree", cwd=str(tmp_path))["ok"] is True
    assert reads == [1]


def test_runner_time_out_record(gitmod, tmp_path):
    make_repo(tmp_path)
    start = time.monotonic()
    r = gitmod.git_cmd("-c alias.nap='!sleep 20' nap", cwd=str(tmp_path), timeout=0.3)
    assert time.monotonic() - start < 5
    assert r == {"ok": False, "stdout": "", "stderr": "Command timed out", "code": -1}


def test_runner_default_time_limits(gitmod, monkeypatch):
    assert gitmod.git_cmd.__doc__.startswith("git_cmd(args: str, cwd: object = None, timeout: object = 60)")
    seen = []
    monkeypatch.setattr(gitmod, "git_cmd", lambda args, cwd=None, timeout=None: seen.append((args, cwd, timeout)))
    gitmod.git_cmd_with_auth("fetch")
    assert seen == [("fetch", None, 120)]


def test_runner_with_auth_passes_no_token(gitmod, tmp_path):
    make_repo(tmp_path)
    r = gitmod.git_cmd_with_auth("-c alias.env='!env' env", cwd=str(tmp_path), token="SECRET-TOKEN")
    assert r["ok"]
    assert "SECRET-TOKEN" not in r["stdout"]
    assert "GIT_TERMINAL_PROMPT=0" in r["stdout"]


def test_missing_git_is_127(gitmod, tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    r = gitmod.git_cmd("status", cwd=str(tmp_path))
    assert r["ok"] is False and r["code"] == 127
    assert "not found" in r["stderr"]


def test_unclosed_quote_fails_without_running(gitmod, tmp_path):
    r = gitmod.git_cmd("log 'open", cwd=str(tmp_path))
    assert r["ok"] is False and r["code"] == -1 and r["stdout"] == "" and r["stderr"]


def test_gil_released_while_git_runs(gitmod, client, repo):
    """Status requests complete while a slow git command runs in a thread."""
    started = threading.Event()

    def slow():
        started.set()
        gitmod.git_cmd("-c alias.nap='!sleep 2' nap", cwd=str(repo))

    t = threading.Thread(target=slow)
    t.start()
    started.wait()
    time.sleep(0.1)
    begin = time.monotonic()
    for _ in range(3):
        assert client.get("/api/git/status", query_string={"path": "proj"}).status_code == 200
    elapsed = time.monotonic() - begin
    t.join()
    assert elapsed < 1.5, f"status requests waited for the slow command ({elapsed:.2f}s)"


def test_load_fails_without_a_utils_name(tmp_path):
    """A host without IS_WINDOWS cannot load the module."""
    import subprocess

    host = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "..", "host")
    (tmp_path / "utils.py").write_text(
        "def handle_error(f): return f\n"
        "def load_config(): return {}\n"
        "def save_config(c): pass\n"
        "WORKSPACE = '/tmp'\n"
        "from shlex import quote as shlex_quote\n"
    )
    code = (
        "import sys; sys.path.insert(0, sys.argv[1]); sys.path.insert(1, sys.argv[2]);\n"
        "try:\n import routes.git\nexcept ImportError as e:\n print('ImportError', e)\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", code, str(tmp_path), os.path.abspath(host)],
        capture_output=True, text=True,
    )
    assert "ImportError" in out.stdout and "IS_WINDOWS" in out.stdout, out.stdout + out.stderr


LEAK = "fatal: unable to access 'https://me:ghp_s3cret@example.invalid/r.git/': 403\n"


@pytest.mark.parametrize("method,route,body,failing", [
    ("GET", "status", None, "-c core.quotePath=false status"),
    ("GET", "log", None, "log "),
    ("GET", "branch", None, "branch "),
    ("POST", "checkout", {"branch": "main"}, "checkout "),
    ("POST", "branch-track", {"branch": "main"}, "branch --set-upstream-to"),
    ("POST", "add", {}, "add "),
    ("POST", "commit", {"message": "m"}, "commit "),
    ("POST", "delete-file", {"filepath": "README.md"}, "--literal-pathspecs rm"),
])
def test_failure_texts_hide_url_credentials(client, repo, recorder, method, route, body, failing):
    # A partial clone fetches missing objects on demand, and hooks run
    # anything: git's message may name a remote with its credentials.
    recorder.fake(failing, {"ok": False, "stdout": LEAK, "stderr": LEAK, "code": 128})
    r = client.open(f"/api/git/{route}", method=method, query_string={"path": "proj"}, json=body)
    shown = json.dumps(r.get_json(), ensure_ascii=False)
    assert "ghp_s3cret" not in shown
    assert "https://***@example.invalid/r.git/" in shown


def test_runner_without_time_limit(gitmod, tmp_path):
    make_repo(tmp_path)
    r = gitmod.git_cmd("rev-parse --is-inside-work-tree", cwd=str(tmp_path), timeout=None)
    assert r == {"ok": True, "stdout": "true\n", "stderr": "", "code": 0}


def test_git_messages_in_a_fixed_language(gitmod, tmp_path, monkeypatch):
    # Routes read git's English messages; a user's locale must not translate them.
    monkeypatch.setenv("LC_ALL", "de_DE.UTF-8")
    monkeypatch.setenv("LC_MESSAGES", "de_DE.UTF-8")
    monkeypatch.setenv("LANGUAGE", "de:fr")
    make_repo(tmp_path)
    env = gitmod.git_cmd("-c alias.env='!env' env", cwd=str(tmp_path))["stdout"].splitlines()
    assert "LC_ALL=C" in env
    assert not any(line.startswith("LANGUAGE=") and line != "LANGUAGE=" for line in env)


def test_ssh_never_prompts(gitmod, tmp_path, monkeypatch):
    monkeypatch.delenv("GIT_SSH_COMMAND", raising=False)
    monkeypatch.delenv("GIT_SSH", raising=False)
    make_repo(tmp_path)
    env = gitmod.git_cmd("-c alias.env='!env' env", cwd=str(tmp_path))["stdout"].splitlines()
    # Batch mode through GIT_SSH, which git ranks below a configured core.sshCommand.
    assert f"GIT_SSH={pathlib.Path.home()}/.quillon/git-private/batch-ssh/ssh" in env
    assert not any(line.startswith("GIT_SSH_COMMAND=") for line in env)
    # A command the server was started with is the user's choice and stays.
    monkeypatch.setenv("GIT_SSH_COMMAND", "ssh -i /keys/id")
    env = gitmod.git_cmd("-c alias.env='!env' env", cwd=str(tmp_path))["stdout"].splitlines()
    assert "GIT_SSH_COMMAND=ssh -i /keys/id" in env
