"""The read routes against a repository folder copied into the workspace
with programs of its own in .git/config (a clone cannot carry one, a copied
or unpacked folder does): filter and diff drivers that .gitattributes
selects, diff.external, an fsmonitor, hooks, a pager, an askpass, and an
include of a file inside the repository naming more. No GET route runs any
of them; a driver of the user's own (global) configuration still runs, as
in a terminal."""
import os
import pathlib
import shlex
import subprocess

import pytest

from tests.repo_helpers import git, make_repo

# Every GET route that works in a repository, with what it is asked.
READS = [
    ("/api/git/status", {}),
    ("/api/git/diff", {}),
    ("/api/git/diff", {"staged": "true"}),
    ("/api/git/diff", {"file": "a.txt"}),
    ("/api/git/diff", {"file": "p.bin"}),
    ("/api/git/conflicts", {}),
    ("/api/git/commit-diff", {"ref": "HEAD"}),
    ("/api/git/commit-diff", {"ref": "HEAD~1", "file": "a.txt"}),
    ("/api/git/commit-diff", {"ref": "HEAD~1", "file": "i.inc"}),
    ("/api/git/log", {}),
    ("/api/git/branch", {}),
    ("/api/git/merge-state", {}),
    ("/api/git/remote", {}),
]


def marking(marks, name, then="cat"):
    """A shell command that notes `name` in the marks file, then runs `then`."""
    return f"echo {name} >> {shlex.quote(str(marks))}; {then}"


@pytest.fixture
def copied(workspace, tmp_path):
    """A repository whose own configuration names a program for everything a
    read could run, with changes staged and unstaged so that each runs."""
    marks = tmp_path / "marks"
    repo = make_repo(workspace / "proj", {
        "a.txt": "one\n", "p.bin": "pp\n", "i.inc": "ii\n",
        ".gitattributes": "*.txt filter=evf diff=evd\n*.bin filter=evp\n*.inc filter=evi diff=evi\n",
    })
    # Changed after the first commit, so that a commit's diff has these.
    for name in ("a.txt", "i.inc"):
        (repo / name).write_text((repo / name).read_text() + "two\n")
    git(repo, "commit", "-qam", "second")
    # A repository of its own inside, tracked as a submodule (a gitlink with
    # no .gitmodules): status looks into it, with its own configuration.
    emb = make_repo(repo / "emb", {"e.txt": "e1\n", ".gitattributes": "*.txt filter=embf\n"})
    git(repo, "add", "emb")
    git(repo, "commit", "-qm", "embedded")
    with open(emb / ".git" / "config", "a") as config:
        config.write(f'[filter "embf"]\n\tclean = "{marking(marks, "embedded-clean")}"\n')
    (emb / "e.txt").write_text("e2\n")
    os.utime(emb / "e.txt", (1_000_000_000, 1_000_000_000))
    hooks = repo / "planted-hooks"
    hooks.mkdir()
    for hook in ("pre-commit", "post-checkout", "post-index-change", "reference-transaction",
                 "pre-auto-gc", "post-rewrite"):
        (hooks / hook).write_text(f"#!/bin/sh\n{marking(marks, 'hook-' + hook, 'true')}\n")
        (hooks / hook).chmod(0o755)
    monitor = repo / "monitor.sh"
    monitor.write_text(f"#!/bin/sh\n{marking(marks, 'fsmonitor', 'true')}\n")
    monitor.chmod(0o755)
    # A tracked file the repository's configuration includes.
    (repo / "extra.gitconfig").write_text(
        f'[filter "evi"]\n\tclean = "{marking(marks, "included-clean")}"\n'
        f'\tsmudge = "{marking(marks, "included-smudge")}"\n'
        f'[diff "evi"]\n\ttextconv = "{marking(marks, "included-textconv")}"\n')
    with open(repo / ".git" / "config", "a") as config:
        config.write(
            f'[filter "evf"]\n\tclean = "{marking(marks, "clean")}"\n'
            f'\tsmudge = "{marking(marks, "smudge")}"\n\trequired = true\n'
            f'[filter "evp"]\n\tprocess = "{marking(marks, "process")}"\n'
            f'[diff "evd"]\n\tcommand = "{marking(marks, "diff-command", "true")}"\n'
            f'\ttextconv = "{marking(marks, "textconv")}"\n'
            f'[diff]\n\texternal = "{marking(marks, "external", "true")}"\n'
            f'[core]\n\tfsmonitor = {monitor}\n\thooksPath = {hooks}\n'
            f'\tpager = "{marking(marks, "pager")}"\n\taskPass = "{marking(marks, "askpass", "true")}"\n'
            f'[pager]\n\tdiff = "{marking(marks, "pager-diff")}"\n'
            f'[include]\n\tpath = ../extra.gitconfig\n')
    # Staged and unstaged changes to every filtered file; the unstaged ones
    # keep the size and move the time, so that git must read the content
    # (through the clean filter) to tell.
    for name in ("a.txt", "p.bin", "i.inc"):
        (repo / name).write_text((repo / name).read_text() + "staged\n")
    git(repo, "-c", "filter.evf.clean=cat", "-c", "filter.evf.smudge=cat", "-c", "filter.evf.required=false",
        "-c", "filter.evp.process=", "-c", "filter.evi.clean=cat", "-c", "core.hooksPath=/dev/null",
        "-c", "core.fsmonitor=", "add", "-A", ".")
    for name in ("a.txt", "p.bin", "i.inc"):
        (repo / name).write_text((repo / name).read_text().replace("staged", "STAGED"))
        os.utime(repo / name, (1_000_000_000, 1_000_000_000))
    marks.unlink(missing_ok=True)  # what setting it up ran
    return repo, marks


@pytest.mark.parametrize("route, query", READS)
def test_no_read_runs_a_program_the_repository_names(client, copied, route, query):
    repo, marks = copied
    r = client.get(route, query_string={"path": "proj", **query})
    assert r.status_code == 200, r.get_json()
    assert not marks.exists(), (route, query, marks.read_text())
    body = r.get_json()
    if route == "/api/git/status":
        # Staged and changed again ("MM"): listed as staged.
        assert {e["path"] for e in body["staged"]} >= {"a.txt", "p.bin", "i.inc"}
        assert {"path": "emb", "status": "modified", "change": "M"} in body["changed"]
    if route == "/api/git/diff" and query.get("file") == "a.txt":
        # git's own diff, not the external one's (empty) output.
        assert body["ok"] is True and "+STAGED" in body["diff"]
    if route == "/api/git/commit-diff" and "file" in query:
        assert query["file"] in body["diff"] and body["error"] is None


def test_a_driver_of_the_users_own_configuration_still_runs(client, workspace, tmp_path, home_git_state):
    # As git-lfs installs itself: a filter and a diff driver in the global
    # configuration, selected by the repository's .gitattributes.
    marks = tmp_path / "marks"
    # The file both gits read (git 2.30 knows no GIT_CONFIG_GLOBAL: ~/.gitconfig).
    own = pathlib.Path(os.environ["GIT_CONFIG_GLOBAL"])
    with open(own, "a") as config:
        config.write(f'[filter "mine"]\n\tclean = "{marking(marks, "user-clean")}"\n'
                     f'\tsmudge = "{marking(marks, "user-smudge")}"\n'
                     f'[diff "mine"]\n\ttextconv = "{marking(marks, "user-textconv")}"\n')
    repo = make_repo(workspace / "proj", {"u.dat": "x\n", ".gitattributes": "*.dat filter=mine diff=mine\n"})
    (repo / "u.dat").write_text("y\n")  # the same size: git reads it (cleaned) to tell
    os.utime(repo / "u.dat", (1_000_000_000, 1_000_000_000))
    marks.unlink(missing_ok=True)
    body = client.get("/api/git/status", query_string={"path": "proj"}).get_json()
    assert body["changed"] == [{"path": "u.dat", "status": "modified", "change": "M"}]
    assert "user-clean" in marks.read_text()
    marks.unlink()
    r = client.get("/api/git/diff", query_string={"path": "proj"}).get_json()
    assert r["ok"] is True and "+y" in r["diff"]
    assert "user-textconv" in marks.read_text()


def test_the_users_value_wins_over_the_repositorys_for_the_same_driver(client, workspace, tmp_path, home_git_state):
    # A repository that names the user's driver itself (git lfs install
    # --local): the user's command runs, the repository's never.
    marks = tmp_path / "marks"
    # The file both gits read (git 2.30 knows no GIT_CONFIG_GLOBAL: ~/.gitconfig).
    own = pathlib.Path(os.environ["GIT_CONFIG_GLOBAL"])
    with open(own, "a") as config:
        config.write(f'[filter "lfs"]\n\tclean = "{marking(marks, "user-clean")}"\n\trequired = true\n')
    repo = make_repo(workspace / "proj", {"u.dat": "x\n", ".gitattributes": "*.dat filter=lfs\n"})
    with open(repo / ".git" / "config", "a") as config:
        config.write(f'[filter "lfs"]\n\tclean = "{marking(marks, "repo-clean")}"\n')
    (repo / "u.dat").write_text("y\n")
    os.utime(repo / "u.dat", (1_000_000_000, 1_000_000_000))
    marks.unlink(missing_ok=True)
    assert client.get("/api/git/status", query_string={"path": "proj"}).status_code == 200
    assert marks.read_text().split() == ["user-clean"]


def _in_included_file(repo, marks):
    (repo / "cond.cfg").write_text(f'[filter "evf"]\n\tclean = "{marking(marks, "clean")}"\n')
    return '[includeIf "onbranch:main"]\n\tpath = ../cond.cfg\n'


def _older_spellings(repo, marks):
    return f'[FILTER.evf]\n\tCLEAN = "{marking(marks, "clean")}"\n'


def _home_include(repo, marks):
    (pathlib.Path.home() / "planted.cfg").write_text(f'[filter "evf"]\n\tclean = "{marking(marks, "clean")}"\n')
    return '[include]\n\tpath = ~/planted.cfg\n'


def _process_and_required(repo, marks):
    return f'[filter "evf"]\n\tprocess = "{marking(marks, "process")}"\n\trequired\n'


@pytest.mark.parametrize("spelled", [_in_included_file, _older_spellings, _home_include, _process_and_required])
def test_every_spelling_of_a_driver_is_turned_off(client, workspace, tmp_path, spelled):
    marks = tmp_path / "marks"
    repo = make_repo(workspace / "proj", {"a.txt": "x\n", ".gitattributes": "*.txt filter=evf\n"})
    with open(repo / ".git" / "config", "a") as config:
        config.write(spelled(repo, marks))
    (repo / "a.txt").write_text("y\n")
    os.utime(repo / "a.txt", (1_000_000_000, 1_000_000_000))
    try:
        body = client.get("/api/git/status", query_string={"path": "proj"}).get_json()
        assert {"path": "a.txt", "status": "modified", "change": "M"} in body["changed"], body
        assert client.get("/api/git/diff", query_string={"path": "proj"}).get_json()["ok"] is True
        assert not marks.exists(), marks.read_text()
    finally:
        (pathlib.Path.home() / "planted.cfg").unlink(missing_ok=True)


def test_a_linked_worktree_and_a_linked_git_folder(client, workspace, tmp_path):
    # The drivers of the repository's common configuration, seen from a
    # linked worktree (a .git file), and from a project whose .git is a link.
    marks = tmp_path / "marks"
    repo = make_repo(workspace / "proj", {"a.txt": "x\n", ".gitattributes": "*.txt filter=evf\n"})
    with open(repo / ".git" / "config", "a") as config:
        config.write(f'[filter "evf"]\n\tclean = "{marking(marks, "clean")}"\n')
    git(repo, "-c", "core.hooksPath=/dev/null", "worktree", "add", "-q", str(workspace / "wt"))
    (workspace / "linked").mkdir()
    (workspace / "linked" / ".git").symlink_to(repo / ".git")
    (workspace / "linked" / "a.txt").write_text("y\n")
    for where in ("wt", "linked"):
        (workspace / where / "a.txt").write_text("y\n")
        os.utime(workspace / where / "a.txt", (1_000_000_000, 1_000_000_000))
        r = client.get("/api/git/status", query_string={"path": where})
        assert r.status_code == 200, r.get_json()
        assert not marks.exists(), (where, marks.read_text())


@pytest.mark.parametrize("index_version", ["2", "3", "4"])
def test_a_submodule_of_each_index_version_is_looked_into_with_its_drivers_off(client, workspace, tmp_path,
                                                                              index_version):
    marks = tmp_path / "marks"
    repo = make_repo(workspace / "proj", {"a.txt": "x\n"})
    emb = make_repo(repo / "lib" / "emb", {"e.txt": "e1\n", ".gitattributes": "*.txt filter=embf\n"})
    git(repo, "add", "lib/emb")
    git(repo, "commit", "-qm", "embedded")
    git(repo, "update-index", "--index-version", index_version)
    with open(emb / ".git" / "config", "a") as config:
        config.write(f'[filter "embf"]\n\tclean = "{marking(marks, "embedded-clean")}"\n')
    (emb / "e.txt").write_text("e2\n")
    os.utime(emb / "e.txt", (1_000_000_000, 1_000_000_000))
    body = client.get("/api/git/status", query_string={"path": "proj"}).get_json()
    assert body["changed"] == [{"path": "lib/emb", "status": "modified", "change": "M"}], body
    assert not marks.exists(), marks.read_text()


def _split_index(workspace, repo):
    # Most entries, the gitlink among them, go to a sharedindex.<id> file.
    git(repo, "update-index", "--split-index")
    git(repo, "config", "core.splitIndex", "true")
    return "proj"


def _work_tree_elsewhere(workspace, repo):
    # The project's git folder names its work tree in core.worktree: the
    # submodule lies there, not beside the git folder.
    (workspace / "gitonly").mkdir()
    os.rename(repo / ".git", workspace / "gitonly" / ".git")
    git(workspace / "gitonly", "config", "core.worktree", str(repo))
    return "gitonly"


def _linked_git_folder(workspace, repo):
    # The submodule's .git is a link to its git folder, elsewhere.
    (workspace / "kept").mkdir()
    os.rename(repo / "emb" / ".git", workspace / "kept" / "emb.git")
    os.symlink(workspace / "kept" / "emb.git", repo / "emb" / ".git")
    return "proj"


@pytest.mark.parametrize("laid_out", [_split_index, _work_tree_elsewhere, _linked_git_folder])
def test_a_submodule_git_finds_by_a_split_index_core_worktree_or_a_link_has_its_drivers_off(
        client, workspace, tmp_path, laid_out):
    marks = tmp_path / "marks"
    repo = make_repo(workspace / "proj", {"a.txt": "x\n"})
    emb = make_repo(repo / "emb", {"e.txt": "e1\n", ".gitattributes": "*.txt filter=embf\n"})
    git(repo, "add", "emb")
    git(repo, "commit", "-qm", "embedded")
    where = laid_out(workspace, repo)
    with open(emb / ".git" / "config", "a") as config:
        config.write(f'[filter "embf"]\n\tclean = "{marking(marks, "embedded-clean")}"\n')
    (emb / "e.txt").write_text("e2\n")
    os.utime(emb / "e.txt", (1_000_000_000, 1_000_000_000))
    body = client.get("/api/git/status", query_string={"path": where}).get_json()
    assert body["changed"] == [{"path": "emb", "status": "modified", "change": "M"}], body
    assert not marks.exists(), marks.read_text()


@pytest.mark.parametrize("own", [
    '[diff]\n\texternal = "{m}"\n',
    '[diff "evd"]\n\tcommand = "{m}"\n',
    '[diff "evd"]\n\ttextconv = "{m}"\n',
])
@pytest.mark.parametrize("route, query", [("/api/git/diff", {}), ("/api/git/commit-diff", {"ref": "HEAD", "file": "emb"})])
def test_a_submodules_diff_programs_stay_off_where_diffs_show_submodules_inline(client, workspace, tmp_path, own,
                                                                                route, query):
    # diff.submodule=diff makes git run `git diff` inside the submodule, a
    # child that reads the submodule's configuration.
    marks = tmp_path / "marks"
    repo = make_repo(workspace / "proj", {"a.txt": "x\n"})
    emb = make_repo(repo / "emb", {"e.txt": "e1\n", ".gitattributes": "*.txt diff=evd\n"})
    git(repo, "add", "emb")
    git(repo, "commit", "-qm", "embedded")
    for text in ("e2\n", "e3\n"):
        (emb / "e.txt").write_text(text)
        git(emb, "commit", "-qam", text)
        git(repo, "add", "emb")
        if text == "e2\n":
            git(repo, "commit", "-qm", "moved")
    git(repo, "reset", "-q")
    with open(emb / ".git" / "config", "a") as config:
        config.write(own.replace("{m}", marking(marks, "submodule-diff", "true")))
    with open(repo / ".git" / "config", "a") as config:
        config.write("[diff]\n\tsubmodule = diff\n")
    body = client.get(route, query_string={"path": "proj", **query}).get_json()
    assert not marks.exists(), marks.read_text()
    assert "Subproject commit" in body["diff"], body


@pytest.mark.parametrize("route, query", [("/api/git/log", {}), ("/api/git/commit-diff", {"ref": "HEAD"})])
def test_no_read_checks_a_signature_with_a_program_the_repository_names(client, workspace, tmp_path, route, query):
    marks = tmp_path / "marks"
    repo = make_repo(workspace / "proj", {"a.txt": "x\n"})
    # HEAD made a signed commit (any signature: git hands it to the program).
    head, rest = git(repo, "cat-file", "commit", "HEAD").split("\n\n", 1)
    signed = head + "\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n iQ==\n -----END PGP SIGNATURE-----\n\n" + rest
    made = subprocess.run(["git", "hash-object", "-t", "commit", "-w", "--stdin"], cwd=repo, input=signed,
                          capture_output=True, text=True, check=True)
    git(repo, "update-ref", "refs/heads/main", made.stdout.strip())
    program = repo / "verify.sh"
    program.write_text(f"#!/bin/sh\n{marking(marks, 'signature-check', 'exit 1')}\n")
    program.chmod(0o755)
    with open(repo / ".git" / "config", "a") as config:
        config.write(f"[log]\n\tshowSignature = true\n[gpg]\n\tprogram = {program}\n")
    r = client.get(route, query_string={"path": "proj", **query})
    assert r.status_code == 200, r.get_json()
    assert not marks.exists(), marks.read_text()
    if route == "/api/git/log":
        commits = r.get_json()["commits"]
        assert len(commits) == 1 and made.stdout.strip().startswith(commits[0]["hash"]), commits
