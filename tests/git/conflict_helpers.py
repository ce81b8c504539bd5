"""Real conflicts made with real git, and small callers of the conflict and
merge routes."""
import pathlib

from tests.repo_helpers import git, make_repo


def write(path, data):
    """Writes text (UTF-8, line ends as given) or bytes, making folders."""
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    path.write_bytes(data)


def commit_all(repo, message):
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", message)


def diverge(repo, base, ours, theirs):
    """Commits `base` on main, then `theirs` on branch "other" and `ours` on
    main (each a {name: text-or-bytes} mapping)."""
    for name, data in base.items():
        write(repo / name, data)
    commit_all(repo, "base")
    git(repo, "checkout", "-q", "-b", "other")
    for name, data in theirs.items():
        write(repo / name, data)
    commit_all(repo, "theirs")
    git(repo, "checkout", "-q", "main")
    for name, data in ours.items():
        write(repo / name, data)
    commit_all(repo, "ours")


def merge_conflict(workspace, base, ours, theirs, style=None, name="proj"):
    """A repository in `workspace` stopped in "merge other" with conflicts."""
    repo = make_repo(workspace / name)
    if style:
        git(repo, "config", "merge.conflictStyle", style)
    diverge(repo, base, ours, theirs)
    git(repo, "merge", "other", check=False)
    assert (repo / ".git" / "MERGE_HEAD").is_file()
    return repo


def lines(*items, eol="\n"):
    return "".join(item + eol for item in items)


def conflicts(client, path="proj"):
    r = client.get("/api/git/conflicts", query_string={"path": path})
    assert r.status_code == 200
    return r.get_json()


def resolve(client, file, index=0, choice="ours", path="proj"):
    body = {"file": file, "index": index, "choice": choice, "path": path}
    r = client.post("/api/git/conflict-resolve", json=body)
    assert r.status_code == 200
    return r.get_json()


def merge_state(client, path="proj"):
    r = client.get("/api/git/merge-state", query_string={"path": path})
    assert r.status_code == 200
    return r.get_json()


def merge_complete(client, path="proj"):
    r = client.post("/api/git/merge-complete", json={"path": path})
    assert r.status_code == 200
    return r.get_json()


def merge_abort(client, path="proj"):
    r = client.post("/api/git/merge-abort", json={"path": path})
    assert r.status_code == 200
    return r.get_json()
