"""The read routes against a repository whose history names a submodule that
its index no longer holds, while the folder of that name is a repository of
its own (copied or unpacked there, or left behind by `git rm --cached`): git
still goes into it to show the submodule's part of a commit or of the staged
removal. Every program that nested repository names writes a line to a marks
file: no GET route may run any of them."""
import hashlib
import os
import shutil
import subprocess

import pytest

from tests.git.test_git_read_copied_folders import DRIVERS, driver_config
from tests.repo_helpers import git, make_repo


def _removed_submodule(workspace, marks, kind):
    """proj, whose commit "moved" moves the submodule sub and whose index no
    longer holds it; sub is a repository naming the `kind` driver."""
    repo = make_repo(workspace / "proj", {"a.txt": "x\n"})
    sub = make_repo(repo / "sub", {"s.txt": "one\n", ".gitattributes": "* filter=evf diff=evd\n"})
    first = git(sub, "rev-parse", "HEAD").strip()
    (sub / "s.txt").write_text("two\n")
    git(sub, "commit", "-qam", "two")
    second = git(sub, "rev-parse", "HEAD").strip()
    git(repo, "update-index", "--add", "--cacheinfo", f"160000,{first},sub")
    git(repo, "commit", "-qm", "added")
    git(repo, "update-index", "--cacheinfo", f"160000,{second},sub")
    git(repo, "commit", "-qm", "moved")
    moved = git(repo, "rev-parse", "HEAD").strip()
    git(repo, "rm", "-q", "--cached", "sub")
    with open(repo / ".git" / "config", "a") as f:
        f.write("[diff]\n\tsubmodule = diff\n")
    with open(sub / ".git" / "config", "a") as f:
        f.write(driver_config(kind, marks))
    return moved


@pytest.mark.parametrize("kind", sorted(DRIVERS))
def test_a_nested_repository_out_of_the_index_keeps_its_drivers_off(client, workspace, tmp_path, kind):
    marks = tmp_path / "marks"
    moved = _removed_submodule(workspace, marks, kind)
    for route, query in [("/api/git/status", {}), ("/api/git/diff", {}), ("/api/git/diff", {"staged": "true"}),
                         ("/api/git/commit-diff", {"ref": moved}),
                         ("/api/git/commit-diff", {"ref": moved, "file": "sub"})]:
        r = client.get(route, query_string={"path": "proj", **query})
        assert r.status_code == 200, (route, r.get_json())
        assert not marks.exists(), (route, query, marks.read_text())


@pytest.mark.parametrize("head", ["not a reference\n", "ref: heads/main\n", ""])
def test_a_git_folder_git_passes_over_does_not_hide_the_repository_above(client, workspace, tmp_path, head):
    # A .git folder that git does not take for a git folder: git goes on up
    # and reads the repository above, drivers and all.
    marks = tmp_path / "marks"
    repo = make_repo(workspace / "proj", {"a.txt": "one\n", ".gitattributes": "* filter=evf diff=evd\n"})
    with open(repo / ".git" / "config", "a") as f:
        f.write(driver_config("clean-smudge", marks) + driver_config("textconv", marks))
    (repo / "a.txt").write_text("six\n")
    inner = repo / "vendor" / ".git"
    for name in ("objects", "refs"):
        (inner / name).mkdir(parents=True)
    (inner / "HEAD").write_text(head)
    (inner / "config").write_text("[core]\n\tbare = false\n")
    for route, query in [("/api/git/status", {}), ("/api/git/diff", {}), ("/api/git/diff", {"file": "../a.txt"}),
                             ("/api/git/commit-diff", {"ref": "HEAD", "file": "a.txt"})]:
        r = client.get(route, query_string={"path": "proj/vendor", **query})
        assert not marks.exists(), (route, query, r.get_json(), marks.read_text())


def test_a_submodule_past_many_unpopulated_ones_keeps_its_drivers_off(client, workspace, tmp_path):
    # The guard looks at so many gitlinks of an index; a populated submodule
    # listed after more unpopulated ones than that is still entered by git.
    marks = tmp_path / "marks"
    repo = make_repo(workspace / "proj", {"a.txt": "x\n"})
    sub = make_repo(repo / "zz", {"s.txt": "one\n", ".gitattributes": "* filter=evf\n"})
    with open(sub / ".git" / "config", "a") as f:
        f.write(driver_config("clean-smudge", marks))
    (sub / "s.txt").write_text("six\n")
    head = git(sub, "rev-parse", "HEAD").strip()
    lines = [f"160000 {head}\tmods/m{i:04}\n" for i in range(1100)] + [f"160000 {head}\tzz\n"]
    subprocess.run(["git", "update-index", "--index-info"], cwd=repo, input="".join(lines), text=True, check=True)
    for route, query in [("/api/git/status", {}), ("/api/git/diff", {}), ("/api/git/diff", {"staged": "true"})]:
        r = client.get(route, query_string={"path": "proj", **query})
        assert r.status_code == 200, (route, r.get_json())
        assert not marks.exists(), (route, query, marks.read_text())


def test_a_git_folder_unpacked_inside_a_trusted_repository_is_not_trusted(client, workspace, tmp_path,
                                                                            home_git_state):
    # A fixture unpacked into the trusted work tree, whose git folder names
    # that work tree as its own (core.worktree): another repository.
    marks = tmp_path / "marks"
    repo = make_repo(workspace / "proj", {"a.txt": "one\n", ".gitattributes": "* filter=evf diff=evd\n"})
    (repo / "a.txt").write_text("six\n")
    with open(os.environ["GIT_CONFIG_GLOBAL"], "a") as f:
        f.write(f"[quillon]\n\ttrustedRepository = {repo}\n")
    planted = repo / "vendor" / "x"
    planted.mkdir(parents=True)
    shutil.copytree(repo / ".git", planted / ".git")
    git(planted, "config", "core.worktree", str(repo))
    with open(planted / ".git" / "config", "a") as f:
        f.write(driver_config("clean-smudge", marks) + driver_config("textconv", marks))
    for route, query in [("/api/git/status", {}), ("/api/git/diff", {}), ("/api/git/diff", {"file": "a.txt"})]:
        r = client.get(route, query_string={"path": "proj/vendor/x", **query})
        assert r.status_code == 200, (route, r.get_json())
        assert not marks.exists(), (route, query, marks.read_text())


def _extended_in_version_2(index_path):
    """Sets the extended flag (and its second, empty flags word) on the first
    entry of a version 2 index, as git reads it, the checksum made again."""
    data = index_path.read_bytes()
    assert data[:8] == b"DIRC\0\0\0\2"
    count = int.from_bytes(data[8:12], "big")
    out, at = bytearray(data[:12]), 12
    for i in range(count):
        fixed = bytearray(data[at:at + 62])
        end = data.index(b"\0", at + 62)
        name = data[at + 62:end]
        at += (62 + len(name) + 1 + 7) // 8 * 8
        if i == 0:
            fixed[60] |= 0x40
            entry = bytes(fixed) + b"\0\0" + name + b"\0"
        else:
            entry = bytes(fixed) + name + b"\0"
        out += entry + b"\0" * (-len(entry) % 8)
    out += data[at:-20]
    index_path.write_bytes(bytes(out) + hashlib.sha1(out).digest())


def test_a_submodule_git_reads_from_an_index_entry_flagged_extended_keeps_its_drivers_off(client, workspace,
                                                                                           tmp_path):
    # git writes the extended flag from version 3 on, and reads it in a
    # version 2 index too: a reading that does not takes the next entry's
    # bytes (a gitlink of one letter) for the rest of one and finds none.
    marks = tmp_path / "marks"
    repo = make_repo(workspace / "proj", {"aaaaaaa": "x\n"})
    sub = make_repo(repo / "z", {"s.txt": "one\n", ".gitattributes": "* filter=evf\n"})
    with open(sub / ".git" / "config", "a") as f:
        f.write(driver_config("clean-smudge", marks))
    git(repo, "add", "z")
    git(repo, "commit", "-qm", "sub")
    (sub / "s.txt").write_text("six\n")
    os.utime(sub / "s.txt", (1_000_000_000, 1_000_000_000))
    _extended_in_version_2(repo / ".git" / "index")
    assert git(repo, "ls-files", "-s").count("160000") == 1
    for route, query in [("/api/git/status", {}), ("/api/git/diff", {})]:
        r = client.get(route, query_string={"path": "proj", **query})
        assert r.status_code == 200, (route, r.get_json())
        assert not marks.exists(), (route, query, marks.read_text())
