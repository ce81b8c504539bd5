"""The read routes against folders copied or unpacked into the workspace in
the shapes an archive keeps and a clone never makes: .git files and
commondir files whose path holds a line end, includes that only git can
resolve, a submodule whose work tree lies outside, FIFOs where git reads.
Every program such a folder names writes a line to a marks file: no GET route
may run any of them, and no file outside the workspace reaches a reply."""
import os
import pathlib
import shlex
import shutil
import subprocess
import threading
import time

import pytest

from tests.repo_helpers import git, make_repo

READS = [
    ("/api/git/status", {}),
    ("/api/git/diff", {}),
    ("/api/git/diff", {"file": "a.txt"}),
    ("/api/git/commit-diff", {"ref": "HEAD", "file": "a.txt"}),
]

OFF = ["-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor="]


def marking(marks, name, then="cat"):
    return f"echo {name} >> {shlex.quote(str(marks))}; {then}"


# Each driver kind a repository's configuration can name for a read.
DRIVERS = {
    "clean-smudge": '[filter "evf"]\n\tclean = "{clean}"\n\tsmudge = "{smudge}"\n\trequired = true\n',
    "process": '[filter "evf"]\n\tprocess = "{process}"\n',
    "diff-command": '[diff "evd"]\n\tcommand = "{command}"\n',
    "textconv": '[diff "evd"]\n\ttextconv = "{textconv}"\n',
    "external": '[diff]\n\texternal = "{external}"\n',
}


def driver_config(kind, marks):
    return DRIVERS[kind].format(
        clean=marking(marks, "clean"), smudge=marking(marks, "smudge"),
        process=marking(marks, "process", "true"), command=marking(marks, "diff-command", "true"),
        textconv=marking(marks, "textconv"), external=marking(marks, "external", "true"))


def project(path):
    """A repository with a.txt selected by both drivers, committed twice and
    changed at the same size with an old time (git must clean it to tell)."""
    repo = make_repo(path, {"a.txt": "one\n", ".gitattributes": "* filter=evf diff=evd\n"})
    (repo / "a.txt").write_text("two\n")
    git(repo, "commit", "-qam", "second")
    (repo / "a.txt").write_text("six\n")
    os.utime(repo / "a.txt", (1_000_000_000, 1_000_000_000))
    return repo


def _dot_git_file(workspace, repo, config, end):
    # The git folder's name holds a line end: git strips only trailing ones.
    name = "gd" + end + "x"
    os.rename(repo / ".git", repo / name)
    (repo / ".git").write_text("gitdir: " + name + "\n")
    with open(repo / name / "config", "a") as f:
        f.write(config)
    return "proj"


def _commondir(workspace, repo, config, end):
    # A linked worktree whose commondir names the main git folder by a name
    # that holds a line end.
    git(repo, *OFF, "worktree", "add", "-q", str(workspace / "wt"))
    (workspace / "wt" / "a.txt").write_text("six\n")
    os.utime(workspace / "wt" / "a.txt", (1_000_000_000, 1_000_000_000))
    name = "c" + end + "d"
    os.rename(repo / ".git", repo / name)
    (repo / ".git").write_text("gitdir: " + name + "\n")
    (workspace / "wt.git").mkdir()
    wt_git = repo / name / "worktrees" / "wt"
    (wt_git / "commondir").write_text("../../" + str(repo / name) + "\n")
    os.rename(wt_git, workspace / "wt.git" / "wt")
    (workspace / "wt.git" / "wt" / "commondir").write_text(str(repo / name) + "\n")
    (workspace / "wt" / ".git").write_text("gitdir: ../wt.git/wt\n")
    with open(repo / name / "config", "a") as f:
        f.write(config)
    return "wt"


def _submodule_dot_git_file(workspace, repo, config, end):
    # One level down: a submodule whose .git file names its git folder so.
    outer = make_repo(workspace / "outer", {"o.txt": "o\n"})
    os.rename(repo, outer / "sub")
    git(outer, "add", "sub")
    git(outer, "commit", "-qm", "sub")
    _dot_git_file(workspace, outer / "sub", config, end)
    with open(outer / ".git" / "config", "a") as f:
        f.write("[diff]\n\tsubmodule = diff\n")
    return "outer"


@pytest.mark.parametrize("kind", sorted(DRIVERS))
@pytest.mark.parametrize("carrier, end", [
    (_dot_git_file, "\n"), (_dot_git_file, "\r"), (_commondir, "\n"), (_commondir, "\r"),
    (_submodule_dot_git_file, "\n"),
])
def test_a_git_folder_named_with_a_line_end_keeps_its_drivers_off(client, workspace, tmp_path, kind,
                                                                   carrier, end):
    marks = tmp_path / "marks"
    repo = project(workspace / "proj")
    where = carrier(workspace, repo, driver_config(kind, marks), end)
    for route, query in READS:
        r = client.get(route, query_string={"path": where, **query})
        assert r.status_code == 200, (route, r.get_json())
        assert not marks.exists(), (route, query, marks.read_text())
        body = r.get_json()
        if route == "/api/git/status" and carrier is not _submodule_dot_git_file:
            assert {"path": "a.txt", "status": "modified", "change": "M"} in body["changed"], body
        if route == "/api/git/diff" and "file" in query and carrier is not _submodule_dot_git_file:
            # git's own diff, not an external program's output.
            assert body["ok"] is True and "+six" in body["diff"], body


def _proc_self_cwd(repo, marks):
    # git reads it from the repository's top folder.
    (repo / "evil.cfg").write_text(driver_config("clean-smudge", marks) + driver_config("textconv", marks))
    return "/proc/self/cwd/evil.cfg"


def _git_prefix(repo, marks):
    # %(prefix) is git's own installation folder (git 2.35 and later).
    (repo / "evil.cfg").write_text(driver_config("clean-smudge", marks) + driver_config("textconv", marks))
    return "%(prefix)/" + "../" * 8 + str(repo / "evil.cfg").lstrip("/")


@pytest.mark.parametrize("named", [_proc_self_cwd, _git_prefix])
def test_an_include_only_git_resolves_keeps_its_drivers_off(client, workspace, tmp_path, named):
    marks = tmp_path / "marks"
    repo = project(workspace / "proj")
    with open(repo / ".git" / "config", "a") as f:
        f.write(f"[include]\n\tpath = {named(repo, marks)}\n")
    for route, query in READS:
        r = client.get(route, query_string={"path": "proj", **query})
        assert r.status_code == 200, (route, r.get_json())
        assert not marks.exists(), (route, query, marks.read_text())
    body = client.get("/api/git/status", query_string={"path": "proj"}).get_json()
    assert {"path": "a.txt", "status": "modified", "change": "M"} in body["changed"], body


def _absorbed(workspace, repo, outside):
    """Absorbs the submodule `sub` of `repo` into .git/modules/sub, its work
    tree `outside` (core.worktree)."""
    sub_git = repo / ".git" / "modules" / "sub"
    sub_git.parent.mkdir(parents=True)
    os.rename(repo / "sub" / ".git", sub_git)
    (repo / "sub" / ".git").write_text("gitdir: ../.git/modules/sub\n")
    git(sub_git, "config", "core.worktree", str(outside))
    # Its index holds the server's own file as an empty blob: the whole file
    # shows as added content.
    empty = git(repo, "--git-dir", str(sub_git), "hash-object", "-w", "/dev/null").strip()
    git(repo, "--git-dir", str(sub_git), "--work-tree", str(outside), "update-index", "--add",
        "--cacheinfo", f"100644,{empty},.quillon/config.json")


def test_a_submodule_whose_work_tree_lies_outside_is_not_entered(client, workspace, tmp_path):
    outside = tmp_path / "server-home"
    (outside / ".quillon").mkdir(parents=True)
    (outside / ".quillon" / "config.json").write_text('{"github_token": "ghp_SECRETSECRET"}\n')
    repo = make_repo(workspace / "proj", {"a.txt": "x\n"})
    make_repo(repo / "sub", {"s.txt": "s\n"})
    git(repo, "add", "sub")
    git(repo, "commit", "-qm", "sub")
    _absorbed(workspace, repo, outside)
    # The repository's own word that the submodule is always looked into.
    (repo / ".gitmodules").write_text('[submodule "sub"]\n\tpath = sub\n\turl = ./sub\n\tignore = none\n')
    with open(repo / ".git" / "config", "a") as f:
        f.write("[diff]\n\tsubmodule = diff\n")
    (repo / "a.txt").write_text("y\n")
    for route, query in [("/api/git/status", {}), ("/api/git/diff", {}), ("/api/git/diff", {"staged": "true"}),
                         ("/api/git/commit-diff", {"ref": "HEAD"}), ("/api/git/commit-diff", {"ref": "HEAD", "file": "sub"})]:
        r = client.get(route, query_string={"path": "proj", **query})
        assert r.status_code == 200, (route, r.get_json())
        assert "SECRET" not in r.get_data(as_text=True), (route, query)
        assert "config.json" not in r.get_data(as_text=True), (route, query)
    # The project's own changes still show; the submodule's work tree was
    # not looked into (it would show modified).
    body = client.get("/api/git/status", query_string={"path": "proj"}).get_json()
    assert {"path": "a.txt", "status": "modified", "change": "M"} in body["changed"], body
    assert "sub" not in [e["path"] for e in body["changed"]], body
    assert "+y" in client.get("/api/git/diff", query_string={"path": "proj"}).get_json()["diff"]


@pytest.fixture
def quick_listing(gitmod, monkeypatch):
    """git's listing gives up after a tenth of a second."""
    monkeypatch.setattr(gitmod, "GIT_LISTING_WAIT", 0.1, raising=False)


def _fifo_config(workspace, repo):
    return repo / ".git" / "config"


def _fifo_index(workspace, repo):
    return repo / ".git" / "index"


def _fifo_head(workspace, repo):
    return repo / ".git" / "HEAD"


def _fifo_alternates(workspace, repo):
    (repo / ".git" / "objects" / "info").mkdir(exist_ok=True)
    (repo / ".git" / "objects" / "info" / "alternates").write_text("")
    return repo / ".git" / "objects" / "info" / "alternates"


def _fifo_behind_a_dot_git_file(workspace, repo):
    os.rename(repo / ".git", workspace / "kept.git")
    (repo / ".git").write_text(f"gitdir: {workspace / 'kept.git'}\n")
    return None  # not named before git runs: git's listing times out


def _fifo_include(workspace, repo):
    with open(repo / ".git" / "config", "a") as f:
        f.write("[include]\n\tpath = ../inc.cfg\n")
    os.mkfifo(repo / "inc.cfg")
    return None


def _fifo_submodule_config(workspace, repo):
    make_repo(repo / "sub", {"s.txt": "s\n"})
    git(repo, "add", "sub")
    git(repo, "commit", "-qm", "sub")
    return repo / "sub" / ".git" / "config"


@pytest.mark.parametrize("planted", [_fifo_config, _fifo_index, _fifo_head, _fifo_alternates, _fifo_behind_a_dot_git_file,
                                     _fifo_include, _fifo_submodule_config])
@pytest.mark.parametrize("route, query", [("/api/git/status", {}), ("/api/git/diff", {}),
                                          ("/api/git/commit-diff", {"ref": "HEAD"})])
def test_a_fifo_where_git_reads_ends_the_read_at_once(client, workspace, quick_listing, planted, route, query):
    repo = make_repo(workspace / "proj", {"a.txt": "x\n"})
    fifo = planted(workspace, repo)
    if fifo is None and planted is _fifo_behind_a_dot_git_file:
        fifo = workspace / "kept.git" / "config"
        fifo.unlink()
        os.mkfifo(fifo)
        fifo = None
    elif fifo is not None:
        fifo.unlink()
        os.mkfifo(fifo)
    started = time.monotonic()
    r = client.get(route, query_string={"path": "proj", **query})
    took = time.monotonic() - started
    assert took < 2, took
    body = r.get_json()
    text = r.get_data(as_text=True)
    assert r.status_code >= 400 or body.get("ok") is False or body.get("error"), body
    if fifo is not None:
        assert f"Cannot read the repository: {fifo} is not a regular file" in text, body
    else:
        assert "may be a FIFO" in text, body


def _fifo_branch_ref(workspace, repo):
    return repo / ".git" / "refs" / "heads" / git(repo, "branch", "--show-current").strip()


def _fifo_work_tree_attributes(workspace, repo):
    return repo / ".gitattributes"


def _fifo_mailmap(workspace, repo):
    path = repo / ".mailmap"
    path.write_text("")
    return path


def _fifo_loose_object(workspace, repo):
    blob = git(repo, "rev-parse", "HEAD:a.txt").strip()
    return repo / ".git" / "objects" / blob[:2] / blob[2:]


def _fifo_folder_ignore(workspace, repo):
    (repo / "d").mkdir()
    (repo / "d" / "new.txt").write_text("n\n")
    return repo / "d" / ".gitignore"


def _fifo_commit_graph(workspace, repo):
    git(repo, "commit-graph", "write", "--reachable")
    return repo / ".git" / "objects" / "info" / "commit-graph"


def _fifo_excludes_file(workspace, repo):
    (repo / "new.txt").write_text("n\n")
    git(repo, "config", "core.excludesFile", str(repo / ".git" / "ignored-here"))
    return repo / ".git" / "ignored-here"


def _fifo_submodule_attributes(workspace, repo):
    sub = make_repo(repo / "sub", {"s.txt": "s\n", ".gitattributes": "*.txt text\n"})
    git(repo, "add", "sub")
    git(repo, "commit", "-qm", "sub")
    (sub / "s.txt").write_text("t\n")
    return sub / ".gitattributes"


# Files only the read's own git opens (or a git it starts for a
# submodule), named by no listing: git waits on them, and the read is ended
# as soon as it is seen waiting, not at the route's time limit (60 s).
@pytest.mark.parametrize("planted, route, query", [
    (_fifo_branch_ref, "/api/git/status", {}),
    (_fifo_work_tree_attributes, "/api/git/status", {}),
    (_fifo_work_tree_attributes, "/api/git/diff", {"file": "a.txt"}),
    (_fifo_mailmap, "/api/git/log", {}),
    (_fifo_loose_object, "/api/git/diff", {}),
    (_fifo_submodule_attributes, "/api/git/status", {}),
    (_fifo_folder_ignore, "/api/git/status", {}),
    (_fifo_commit_graph, "/api/git/log", {}),
    (_fifo_excludes_file, "/api/git/status", {}),
])
def test_a_fifo_only_the_reads_git_opens_ends_the_read_at_once(client, workspace, quick_listing, planted,
                                                              route, query):
    repo = make_repo(workspace / "proj", {"a.txt": "x\n", ".gitattributes": "*.txt text\n"})
    (repo / "a.txt").write_text("y\n")
    fifo = planted(workspace, repo)
    fifo.unlink(missing_ok=True)
    os.mkfifo(fifo)
    started = time.monotonic()
    r = client.get(route, query_string={"path": "proj", **query})
    assert time.monotonic() - started < 5, r.get_json()
    assert r.status_code == 500, r.get_data(as_text=True)
    assert ("Cannot read the repository: git waited to open a FIFO (a named pipe) while reading "
            f"{repo}") in r.get_data(as_text=True)


@pytest.mark.parametrize("action", ["list", "show"])
def test_a_stash_read_ends_at_once_on_a_fifo_reflog(client, workspace, action):
    repo = make_repo(workspace / "proj", {"a.txt": "x\n"})
    (repo / "a.txt").write_text("y\n")
    git(repo, "stash", "-q")
    planted = repo / ".git" / ("logs/refs/stash" if action == "list" else "refs/stash")
    planted.unlink()
    os.mkfifo(planted)
    started = time.monotonic()
    r = client.post("/api/git/stash", json={"path": "proj", "action": action})
    assert time.monotonic() - started < 5, r.get_json()
    assert r.status_code == 500, r.get_data(as_text=True)
    assert "git waited to open a FIFO (a named pipe) while reading" in r.get_data(as_text=True)


# A file git reads linked to git's own standard output or error: through a
# pipe git would open its own output again and wait on it (no FIFO open to
# see) until the route's time limit; our end is a socket, which cannot be
# opened that way, so git is refused the file at once.
@pytest.mark.parametrize("linked, route, query", [
    (".git/info/attributes", "/api/git/status", {}),
    (".git/info/attributes", "/api/git/diff", {"file": "a.txt"}),
    (".git/info/attributes", "/api/git/commit-diff", {"ref": "HEAD", "file": "a.txt"}),
    (".git/info/grafts", "/api/git/log", {}),
    (".git/objects/info/alternates", "/api/git/status", {}),
    (".git/shallow", "/api/git/log", {}),
    (".gitattributes", "/api/git/status", {}),
    (".mailmap", "/api/git/log", {}),
])
@pytest.mark.parametrize("fd", ["1", "2"])
def test_a_file_linked_to_gits_own_output_never_holds_the_read(client, workspace, linked, route, query, fd):
    repo = make_repo(workspace / "proj", {"a.txt": "x\n", ".gitattributes": "*.txt text\n"})
    (repo / "a.txt").write_text("y\n")
    link = repo / linked
    link.parent.mkdir(parents=True, exist_ok=True)
    link.unlink(missing_ok=True)
    link.symlink_to(f"/proc/self/fd/{fd}")
    started = time.monotonic()
    r = client.get(route, query_string={"path": "proj", **query})
    assert time.monotonic() - started < 10, r.get_data(as_text=True)
    assert "timed out" not in r.get_data(as_text=True)


def test_reads_with_a_submodule_looked_at_often_are_never_ended(client, workspace, gitmod, monkeypatch):
    # Looked at every 10 ms (0 is taken as that): the submodule's git, the
    # pipes git reads its output from, a pager-less log are no FIFO waits.
    monkeypatch.setattr(gitmod, "GIT_FIFO_LOOK", 0, raising=False)
    repo = make_repo(workspace / "proj", {"a.txt": "x\n", ".gitattributes": "*.txt text\n"})
    sub = make_repo(repo / "sub", {"s.txt": "s\n", ".gitignore": "*.o\n"})
    git(repo, "add", "sub")
    git(repo, "commit", "-qm", "sub")
    (repo / "a.txt").write_text("y\n")
    (sub / "s.txt").write_text("t\n")
    for route, query in READS + [("/api/git/log", {})]:
        r = client.get(route, query_string={"path": "proj", **query})
        assert r.status_code == 200, (route, r.get_data(as_text=True))
    body = client.get("/api/git/status", query_string={"path": "proj"}).get_json()
    assert {"path": "sub", "status": "modified", "change": "M"} in body["changed"], body


def test_a_trusted_repository_keeps_its_own_drivers_on_reads(client, workspace, tmp_path, home_git_state):
    marks = tmp_path / "marks"
    repo = project(workspace / "proj")
    other = project(workspace / "other")
    # A copied git folder that names the trusted folder as its work tree.
    shutil.copytree(repo / ".git", workspace / "planted" / ".git")
    git(workspace / "planted", "config", "core.worktree", str(repo))
    with open(workspace / "planted" / ".git" / "config", "a") as f:
        f.write(driver_config("clean-smudge", marks).replace("echo clean", "echo planted")
                + driver_config("textconv", marks).replace("echo textconv", "echo planted"))
    for r in (repo, other):
        with open(r / ".git" / "config", "a") as f:
            f.write(driver_config("clean-smudge", marks) + driver_config("textconv", marks))
    # A repository's own configuration cannot trust itself.
    with open(other / ".git" / "config", "a") as f:
        f.write(f"[quillon]\n\ttrustedRepository = *\n\ttrustedRepository = {other}\n")
    assert client.get("/api/git/status", query_string={"path": "proj"}).status_code == 200
    assert not marks.exists()
    own = pathlib.Path(os.environ["GIT_CONFIG_GLOBAL"])
    with open(own, "a") as f:
        f.write(f"[quillon]\n\ttrustedRepository = {repo}\n")
    body = client.get("/api/git/status", query_string={"path": "proj"}).get_json()
    assert {"path": "a.txt", "status": "modified", "change": "M"} in body["changed"], body
    assert "clean" in marks.read_text()
    marks.unlink()
    r = client.get("/api/git/diff", query_string={"path": "proj"}).get_json()
    assert r["ok"] is True and "textconv" in marks.read_text()
    marks.unlink()
    for where in ("other", "planted"):
        for route, query in READS:
            assert client.get(route, query_string={"path": where, **query}).status_code == 200
        assert not marks.exists(), (where, marks.read_text())


# The same in a submodule: the git that reads it writes to a pipe of its
# parent git's, not ours; it is seen reading its own output and ended.
@pytest.mark.parametrize("linked", ["info/attributes", "info/grafts", "shallow", "objects/info/alternates"])
def test_a_submodule_file_linked_to_its_gits_own_output_ends_the_read(client, workspace, linked):
    repo = make_repo(workspace / "proj", {"a.txt": "x\n"})
    sub = make_repo(repo / "sub", {"s.txt": "s\n", ".gitattributes": "*.txt text\n"})
    git(repo, "add", "sub")
    git(repo, "commit", "-qm", "sub")
    (sub / "s.txt").write_text("t\n")
    os.utime(sub / "s.txt", (1_000_000_000, 1_000_000_000))
    link = sub / ".git" / linked
    link.parent.mkdir(parents=True, exist_ok=True)
    link.unlink(missing_ok=True)
    link.symlink_to("/proc/self/fd/1")
    started = time.monotonic()
    r = client.get("/api/git/status", query_string={"path": "proj"})
    assert time.monotonic() - started < 10, r.get_data(as_text=True)
    assert "timed out" not in r.get_data(as_text=True)


def test_a_trusted_drivers_own_short_fifo_wait_keeps_the_read(client, workspace, tmp_path, home_git_state):
    # The driver opens a FIFO that a helper it starts opens 0.3 s later: a
    # wait git's read never causes, over before the read would be ended.
    script = tmp_path / "conv.sh"
    script.write_text(f'f={tmp_path}/conv.fifo; rm -f "$f"; mkfifo "$f"\n'
                      '(sleep 0.3; cat "$1" > "$f") & cat "$f"; wait; rm -f "$f"\n')
    repo = make_repo(workspace / "proj", {"a.txt": "one\n", ".gitattributes": "a.txt diff=evd\n"})
    (repo / "a.txt").write_text("two\n")
    git(repo, "config", "diff.evd.textconv", f"sh {script}")
    with open(os.environ["GIT_CONFIG_GLOBAL"], "a") as f:
        f.write(f"[quillon]\n\ttrustedRepository = {repo}\n")
    r = client.get("/api/git/diff", query_string={"path": "proj"})
    assert r.status_code == 200, r.get_data(as_text=True)
    assert "+two" in r.get_json()["diff"]


def test_three_hundred_submodules_with_one_dirty_show_it(client, workspace):
    repo = make_repo(workspace / "proj", {"a.txt": "x\n"})
    template = make_repo(workspace / "template", {"s.txt": "s\n"})
    head = git(template, "rev-parse", "HEAD").strip()
    lines = []
    for i in range(300):
        sub = repo / "mods" / f"m{i:03}"
        sub.mkdir(parents=True)
        shutil.copytree(template / ".git", sub / ".git")
        git(sub, "checkout", "-q", "--", ".")
        lines.append(f"160000 {head}\tmods/m{i:03}\n")
    subprocess.run(["git", "update-index", "--index-info"], cwd=repo, input="".join(lines), text=True, check=True)
    git(repo, "commit", "-qm", "subs")
    shutil.rmtree(template)
    (repo / "mods" / "m150" / "s.txt").write_text("dirty\n")
    body = client.get("/api/git/status", query_string={"path": "proj"}).get_json()
    assert body["changed"] == [{"path": "mods/m150", "status": "modified", "change": "M"}], body
    diff = client.get("/api/git/diff", query_string={"path": "proj"}).get_json()
    assert "mods/m150" in diff["diff"], diff


def _gitlinks(repo, head, names):
    lines = "".join(f"160000 {head}\t{name}\n" for name in names)
    subprocess.run(["git", "update-index", "--index-info"], cwd=repo, input=lines, text=True, check=True)


@pytest.mark.parametrize("kind", ["clean-smudge", "textconv"])
def test_a_submodule_past_many_gitlinks_not_checked_out_keeps_its_drivers_off(client, workspace, tmp_path, kind):
    # More gitlinks than the submodules a read asks about, none checked out
    # but the last: that one is entered by git, and so must be asked about
    # (or not entered at all).
    marks = tmp_path / "marks"
    repo = make_repo(workspace / "proj", {"a.txt": "x\n"})
    sub = project(repo / "zz")
    with open(sub / ".git" / "config", "a") as f:
        f.write(driver_config(kind, marks))
    head = git(sub, "rev-parse", "HEAD").strip()
    _gitlinks(repo, head, [f"gone/m{i:04}" for i in range(1100)] + ["zz"])
    git(repo, "commit", "-qm", "subs")
    with open(repo / ".git" / "config", "a") as f:
        f.write("[diff]\n\tsubmodule = diff\n")
    for route, query in READS[:3]:
        r = client.get(route, query_string={"path": "proj", **query})
        assert r.status_code == 200, (route, r.get_json())
    assert not marks.exists(), marks.read_text()


def test_trust_written_to_a_file_the_users_configuration_includes_later_is_seen(client, workspace, tmp_path,
                                                                                home_git_state):
    # Dotfiles that include a machine's own file, not made yet when the
    # repository is first read.
    marks = tmp_path / "marks"
    repo = project(workspace / "proj")
    with open(repo / ".git" / "config", "a") as f:
        f.write(driver_config("clean-smudge", marks))
    local = tmp_path / "dotfiles" / "local.cfg"
    with open(os.environ["GIT_CONFIG_GLOBAL"], "a") as f:
        f.write(f"[include]\n\tpath = {local}\n")
    body = client.get("/api/git/status", query_string={"path": "proj"}).get_json()
    assert {"path": "a.txt", "status": "modified", "change": "M"} in body["changed"], body
    assert not marks.exists()
    local.parent.mkdir()
    local.write_text(f"[quillon]\n\ttrustedRepository = {repo}\n")
    body = client.get("/api/git/status", query_string={"path": "proj"}).get_json()
    assert "clean" in marks.read_text()


def _rewrite_in_place(config, text):
    st = config.stat()
    config.write_text(text)
    os.utime(config, ns=(st.st_atime_ns, st.st_mtime_ns))


def _rename_over(config, text):
    st = config.stat()
    new = config.with_name("config.new")
    new.write_text(text)
    os.utime(new, ns=(st.st_atime_ns, st.st_mtime_ns))
    os.rename(new, config)


def _touch_old(config, text):
    config.write_text(text)
    os.utime(config, (1_000_000_000, 1_000_000_000))


@pytest.mark.parametrize("change", [_rewrite_in_place, _rename_over, _touch_old])
def test_a_driver_written_after_a_kept_answer_stays_off(client, workspace, tmp_path, change):
    # The answer kept for a configuration that names no driver is not used
    # once a driver is written in, at the same size and with the old time.
    marks = tmp_path / "marks"
    repo = project(workspace / "proj")
    config = repo / ".git" / "config"
    driver = driver_config("textconv", marks) + driver_config("clean-smudge", marks)
    harmless = driver.replace("textconv", "xextconv").replace("clean", "cxean").replace("smudge", "sxudge")
    assert len(harmless) == len(driver)
    base = config.read_text()
    config.write_text(base + harmless)
    for route, query in READS:
        assert client.get(route, query_string={"path": "proj", **query}).status_code == 200
    change(config, base + driver)
    for route, query in READS:
        assert client.get(route, query_string={"path": "proj", **query}).status_code == 200
    assert not marks.exists(), marks.read_text()


def test_trust_taken_back_turns_the_drivers_off_at_the_next_read(client, workspace, tmp_path, home_git_state):
    marks = tmp_path / "marks"
    repo = project(workspace / "proj")
    with open(repo / ".git" / "config", "a") as f:
        f.write(driver_config("clean-smudge", marks))
    own = pathlib.Path(os.environ["GIT_CONFIG_GLOBAL"])
    before = own.read_text()
    own.write_text(before + f"[quillon]\n\ttrustedRepository = {repo}\n")
    client.get("/api/git/status", query_string={"path": "proj"})
    assert "clean" in marks.read_text()
    marks.unlink()
    # The same size and time: another folder named instead.
    _rewrite_in_place(own, before + f"[quillon]\n\ttrustedRepository = {str(repo)[:-1]}X\n")
    for route, query in READS:
        assert client.get(route, query_string={"path": "proj", **query}).status_code == 200
    assert not marks.exists(), marks.read_text()


@pytest.mark.xfail(strict=True, reason="past the submodule budget every submodule's work tree is left unlooked into")
def test_past_the_submodule_budget_a_dirty_submodule_still_shows(client, workspace):
    repo = make_repo(workspace / "proj", {"a.txt": "x\n"})
    template = make_repo(workspace / "template", {"s.txt": "s\n"})
    head = git(template, "rev-parse", "HEAD").strip()
    names = [f"mods/m{i:04}" for i in range(1030)]
    for name in names:
        shutil.copytree(template / ".git", repo / name / ".git")
        shutil.copy(template / "s.txt", repo / name / "s.txt")
    _gitlinks(repo, head, names)
    git(repo, "commit", "-qm", "subs")
    shutil.rmtree(template)
    (repo / "mods" / "m0005" / "s.txt").write_text("dirty\n")
    body = client.get("/api/git/status", query_string={"path": "proj"}).get_json()
    assert body["changed"] == [{"path": "mods/m0005", "status": "modified", "change": "M"}], body
