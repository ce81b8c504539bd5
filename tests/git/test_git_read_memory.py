"""A read's git may take only so much memory: a repository whose file git
reads to its end is a device that never ends (/dev/zero as a work tree's
.gitattributes on git before 2.32, as .git/info/attributes, alternates, a
loose ref or a reflog on every git) fails that read at once with the limit
named, instead of growing git until the machine has no memory left. The
limit is set small here (GIT_READ_MEMORY): each case answers in well under
a second."""
import os
import re
import subprocess
import time

import pytest

from tests.repo_helpers import git, make_repo

MIB = 1 << 20
LIMIT_TEXT = "Cannot read the repository: git needed more than 256 MiB to read it"


def git_version():
    out = subprocess.run(["git", "--version"], capture_output=True, text=True, check=True).stdout
    return tuple(int(n) for n in re.match(r"git version (\d+)\.(\d+)", out).groups())


@pytest.fixture
def small_limit(gitmod, monkeypatch):
    monkeypatch.setattr(gitmod, "GIT_READ_MEMORY", 256 * MIB, raising=False)


def touched(repo):
    """a.txt with its content unchanged but its time not: status must read
    it, and so its attributes, to tell."""
    os.utime(repo / "a.txt", (1_000_000_000, 1_000_000_000))


def link_to_zero(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.exists() or path.is_symlink():
        path.unlink()
    os.symlink("/dev/zero", path)


def plant_attributes_file(repo):
    # A copied folder's own configuration names the attributes file.
    git(repo, "config", "core.attributesFile", "/dev/zero")


def plant_attributes_file_link(repo):
    # ... or names a file of the work tree, a link a clone brought.
    os.symlink("/dev/zero", repo / "attrs")
    git(repo, "add", "attrs")
    git(repo, "commit", "-qm", "attrs")
    git(repo, "config", "core.attributesFile", str(repo / "attrs"))


def plant_submodule(repo):
    sub = make_repo(repo / "sub", {"s.txt": "s\n"})
    git(repo, "add", "sub")
    git(repo, "commit", "-qm", "sub")
    git(sub, "config", "core.attributesFile", "/dev/zero")
    os.utime(sub / "s.txt", (1_000_000_000, 1_000_000_000))


PLANTS = {
    "core.attributesFile": plant_attributes_file,
    "core.attributesFile-link": plant_attributes_file_link,
    "submodule-core.attributesFile": plant_submodule,
}

# Each read route that reads attributes, with what it answers when its git
# fails.
READS = [
    ("/api/git/status", {}, 500),
    ("/api/git/diff", {}, 200),
    ("/api/git/diff", {"file": "a.txt"}, 200),
    ("/api/git/commit-diff", {"ref": "HEAD", "file": "a.txt"}, 200),
]


def assert_ended_by_the_limit(r, started, status=500):
    assert time.monotonic() - started < 5, r.get_data(as_text=True)
    assert r.status_code == status, r.get_data(as_text=True)
    body = r.get_json()
    assert LIMIT_TEXT in (body.get("error"), body.get("stderr")), body


@pytest.mark.parametrize("plant", sorted(PLANTS))
def test_a_file_without_end_fails_the_read_at_its_limit(client, workspace, small_limit, plant):
    repo = make_repo(workspace / "proj", {"a.txt": "a\n"})
    PLANTS[plant](repo)
    touched(repo)
    started = time.monotonic()
    r = client.get("/api/git/status", query_string={"path": "proj"})
    assert_ended_by_the_limit(r, started)


@pytest.mark.parametrize("route,query,status", READS)
def test_each_read_route_ends_at_its_limit(client, workspace, small_limit, route, query, status):
    repo = make_repo(workspace / "proj", {"a.txt": "a\n"})
    (repo / "a.txt").write_text("b\n")
    git(repo, "commit", "-qam", "second")
    (repo / "a.txt").write_text("c\n")
    plant_attributes_file(repo)
    started = time.monotonic()
    r = client.get(route, query_string={"path": "proj", **query})
    assert_ended_by_the_limit(r, started, status)


def test_a_linked_work_tree_gitattributes_fails_the_read_where_git_follows_it(
        client, workspace, small_limit):
    # What a clone makes: the link is committed. git 2.32 and later no
    # longer follow it (a warning, and the read answers).
    repo = make_repo(workspace / "proj", {"a.txt": "a\n"})
    # Committed without reading it (an older git here would follow it).
    blob = subprocess.run(["git", "hash-object", "-w", "--stdin"], cwd=repo, input="/dev/zero",
                          capture_output=True, text=True, check=True).stdout.strip()
    git(repo, "update-index", "--add", "--cacheinfo", f"120000,{blob},.gitattributes")
    git(repo, "commit", "-qm", "link")
    os.symlink("/dev/zero", repo / ".gitattributes")
    touched(repo)
    started = time.monotonic()
    r = client.get("/api/git/status", query_string={"path": "proj"})
    if git_version() < (2, 32):
        assert_ended_by_the_limit(r, started)
    else:
        assert r.status_code == 200, r.get_data(as_text=True)


def test_a_branch_listing_ends_at_its_limit_on_a_loose_ref(client, workspace, small_limit):
    repo = make_repo(workspace / "proj", {"a.txt": "a\n"})
    link_to_zero(repo / ".git" / "refs" / "heads" / "zz")
    started = time.monotonic()
    r = client.get("/api/git/branch", query_string={"path": "proj"})
    assert time.monotonic() - started < 5, r.get_data(as_text=True)
    assert LIMIT_TEXT in r.get_data(as_text=True), r.get_data(as_text=True)


def test_a_stash_list_ends_at_its_limit_on_its_reflog(client, workspace, small_limit):
    repo = make_repo(workspace / "proj", {"a.txt": "a\n"})
    (repo / "a.txt").write_text("b\n")
    git(repo, "stash", "-q")
    link_to_zero(repo / ".git" / "logs" / "refs" / "stash")
    started = time.monotonic()
    r = client.post("/api/git/stash", json={"path": "proj", "action": "list"})
    assert time.monotonic() - started < 5, r.get_data(as_text=True)
    assert LIMIT_TEXT in r.get_data(as_text=True), r.get_data(as_text=True)


def test_a_write_is_not_limited(client, workspace, small_limit):
    # A commit of a file larger than a read may take: git's add and commit
    # hold it whole, and run as they did.
    repo = make_repo(workspace / "proj", {"a.txt": "a\n"})
    (repo / "big.bin").write_bytes(os.urandom(1024) * (300 * 1024))
    r = client.post("/api/git/add", json={"path": "proj", "files": ["big.bin"]})
    assert r.status_code == 200, r.get_data(as_text=True)
    r = client.post("/api/git/commit", json={"path": "proj", "message": "big"})
    assert r.status_code == 200, r.get_data(as_text=True)


def test_a_large_repository_reads_under_the_smallest_default(client, workspace, gitmod, monkeypatch):
    # The floor of the rule (1 GiB, a machine of 2 GiB or less): a few
    # thousand files and a 200 MB file changed near its end, whose diff
    # loads both sides whole.
    monkeypatch.setattr(gitmod, "GIT_READ_MEMORY", 1 << 30, raising=False)
    files = {f"d{i % 40}/f{i}.txt": f"{i}\n" for i in range(3000)}
    repo = make_repo(workspace / "proj", files)
    line = b"x" * 1023 + b"\n"
    (repo / "big.txt").write_bytes(line * (200 * 1024))
    git(repo, "add", "big.txt")
    git(repo, "commit", "-qm", "big")
    with open(repo / "big.txt", "r+b") as f:
        f.seek(-1024, os.SEEK_END)
        f.write(b"y" * 1023 + b"\n")
    (repo / "d1" / "f1.txt").write_text("changed\n")
    body = client.get("/api/git/status", query_string={"path": "proj"}).get_json()
    assert {c["path"] for c in body["changed"]} == {"big.txt", "d1/f1.txt"}, body
    r = client.get("/api/git/diff", query_string={"path": "proj", "file": "big.txt"})
    assert r.status_code == 200, r.get_data(as_text=True)[:2000]
    assert "+" + "y" * 1023 in r.get_json()["diff"], r.get_data(as_text=True)[:2000]
    r = client.get("/api/git/log", query_string={"path": "proj"})
    assert r.status_code == 200, r.get_data(as_text=True)[:2000]
