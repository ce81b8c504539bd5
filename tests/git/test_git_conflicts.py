"""GET /api/git/conflicts and POST /api/git/conflict-resolve against real
conflicts."""
import pytest

from tests.repo_helpers import git, make_repo
from tests.git.conflict_helpers import (conflicts, diverge, lines, merge_conflict, resolve, write)

MID = ("m1", "m2", "m3", "m4", "m5")  # far enough apart for git to keep two blocks
TWO_BLOCKS = {
    "base": {"a.txt": lines("top", "1", *MID, "2", "end")},
    "ours": {"a.txt": lines("top", "1 ours", *MID, "2 ours", "end")},
    "theirs": {"a.txt": lines("top", "1 theirs", *MID, "2 theirs", "end")},
}


@pytest.fixture
def two_blocks(workspace):
    return merge_conflict(workspace, **TWO_BLOCKS)


def test_listing_two_way_blocks(client, two_blocks):
    body = conflicts(client)
    assert body == {"ok": True, "files": [{"file": "a.txt", "conflicts": [
        {"index": 0, "start_line": 2, "ours": ["1 ours"], "ours_start": 3, "ours_label": "HEAD",
         "theirs": ["1 theirs"], "theirs_start": 5, "theirs_label": "other"},
        {"index": 1, "start_line": 12, "ours": ["2 ours"], "ours_start": 13, "ours_label": "HEAD",
         "theirs": ["2 theirs"], "theirs_start": 15, "theirs_label": "other"},
    ]}]}
    assert list(body) == ["ok", "files"]
    assert list(body["files"][0]["conflicts"][0]) == [
        "index", "start_line", "ours", "ours_start", "ours_label", "theirs", "theirs_start",
        "theirs_label"]


def test_listing_diff3_skips_base(client, workspace):
    merge_conflict(workspace, {"a.txt": "x\nbase\ny\n"}, {"a.txt": "x\nmine\ny\n"},
                   {"a.txt": "x\nyours\ny\n"}, style="diff3")
    [entry] = conflicts(client)["files"]
    [block] = entry["conflicts"]
    assert block["ours"] == ["mine"] and block["theirs"] == ["yours"]
    assert (block["start_line"], block["ours_start"], block["theirs_start"]) == (2, 3, 7)
    assert "base" not in str(block)


@pytest.mark.parametrize("choice, want", [
    ("ours", lines("top", "1 ours", *MID, "2 theirs", "end")),
    ("theirs", lines("top", "1 theirs", *MID, "2 theirs", "end")),
    ("both", lines("top", "1 ours", "1 theirs", *MID, "2 theirs", "end")),
])
def test_resolve_each_block_in_turn(client, two_blocks, choice, want):
    r = resolve(client, "a.txt", 1, "theirs")
    assert r == {"ok": True, "remaining_in_file": 1, "total_unmerged_files": 1, "file": "a.txt"}
    assert list(r) == ["ok", "remaining_in_file", "total_unmerged_files", "file"]
    # Block 0 is still block 0 after block 1 went.
    assert conflicts(client)["files"][0]["conflicts"][0]["ours"] == ["1 ours"]
    assert resolve(client, "a.txt", 0, choice)["remaining_in_file"] == 0
    assert (two_blocks / "a.txt").read_text() == want


def test_resolve_diff3_drops_base(client, workspace):
    repo = merge_conflict(workspace, {"a.txt": "x\nbase\ny\n"}, {"a.txt": "x\nmine\ny\n"},
                          {"a.txt": "x\nyours\ny\n"}, style="diff3")
    assert resolve(client, "a.txt", 0, "both")["ok"] is True
    assert (repo / "a.txt").read_text() == "x\nmine\nyours\ny\n"


def test_crlf_file_keeps_its_line_ends(client, workspace):
    crlf = lambda *items: lines(*items, eol="\r\n").encode()  # noqa: E731
    repo = merge_conflict(workspace, {"w.txt": crlf("a", "b", "c")},
                          {"w.txt": crlf("a", "B1", "c")}, {"w.txt": crlf("a", "B2", "c")})
    [block] = conflicts(client)["files"][0]["conflicts"]
    assert (block["ours"], block["theirs"], block["theirs_label"]) == (["B1"], ["B2"], "other")
    assert resolve(client, "w.txt", 0, "both")["remaining_in_file"] == 0
    assert (repo / "w.txt").read_bytes() == b"a\r\nB1\r\nB2\r\nc\r\n"


def test_bom_file_with_conflict_on_first_line(client, workspace):
    bom = b"\xef\xbb\xbf"
    repo = merge_conflict(workspace, {"b.txt": bom + b"first\nsecond\n"},
                          {"b.txt": bom + b"mine\nsecond\n"}, {"b.txt": bom + b"yours\nsecond\n"})
    # git puts the first line, mark included, into both sides.
    [block] = conflicts(client)["files"][0]["conflicts"]
    assert (block["start_line"], block["ours"], block["theirs"]) == (1, ["\ufeffmine"], ["\ufeffyours"])
    assert resolve(client, "b.txt", 0, "theirs")["remaining_in_file"] == 0
    assert (repo / "b.txt").read_bytes() == bom + b"yours\nsecond\n"


def test_bom_before_the_first_marker(client, workspace):
    """A file saved with a byte-order mark ahead of the first marker line (as
    an editor does) is still read as a conflict, and keeps its mark."""
    bom = b"\xef\xbb\xbf"
    repo = merge_conflict(workspace, {"b.txt": "first\r\nsecond\r\n"},
                          {"b.txt": "mine\r\nsecond\r\n"}, {"b.txt": "yours\r\nsecond\r\n"})
    (repo / "b.txt").write_bytes(bom + (repo / "b.txt").read_bytes())
    [block] = conflicts(client)["files"][0]["conflicts"]
    assert (block["start_line"], block["ours"], block["theirs"]) == (1, ["mine"], ["yours"])
    assert resolve(client, "b.txt", 0, "both")["remaining_in_file"] == 0
    assert (repo / "b.txt").read_bytes() == bom + b"mine\r\nyours\r\nsecond\r\n"


def test_gbk_file_is_written_back_in_gbk(client, workspace):
    enc = lambda s: s.encode("gbk")  # noqa: E731
    repo = merge_conflict(workspace, {"g.txt": enc("标题\n旧\n")}, {"g.txt": enc("标题\n我的\n")},
                          {"g.txt": enc("标题\n他的\n")})
    [block] = conflicts(client)["files"][0]["conflicts"]
    assert (block["ours"], block["theirs"]) == (["我的"], ["他的"])
    assert resolve(client, "g.txt", 0, "ours")["ok"] is True
    assert (repo / "g.txt").read_bytes() == enc("标题\n我的\n")


NON_ASCII = "子目录/文件 名.txt"


@pytest.fixture
def non_ascii_conflict(workspace):
    repo = merge_conflict(workspace, {NON_ASCII: "v\n", "sub/keep.txt": "k\n"},
                          {NON_ASCII: "ours\n"}, {NON_ASCII: "theirs\n"})
    return repo


@pytest.mark.parametrize("path", ["proj", "proj/sub"])
def test_non_ascii_name_listed_and_resolved_from_any_folder(client, non_ascii_conflict, path):
    files = conflicts(client, path)["files"]
    assert [f["file"] for f in files] == [NON_ASCII]
    r = resolve(client, NON_ASCII, 0, "theirs", path=path)
    assert r["ok"] is True and r["file"] == NON_ASCII
    assert (non_ascii_conflict / NON_ASCII).read_text() == "theirs\n"


def test_no_unmerged_files_and_not_a_repo(client, workspace):
    make_repo(workspace / "proj")
    assert conflicts(client) == {"ok": True, "files": []}
    (workspace / "plain").mkdir()
    assert conflicts(client, "plain") == {"ok": False, "error": "Failed to get git status"}


def test_status_kinds_listed(client, workspace):
    """AA (both added) and UD (deleted by them) are listed; a clean file is not."""
    repo = make_repo(workspace / "proj", {"gone.txt": "g\n", "clean.txt": "c\n"})
    git(repo, "checkout", "-q", "-b", "other")
    write(repo / "new.txt", "theirs\n")
    git(repo, "rm", "-q", "gone.txt")
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "theirs")
    git(repo, "checkout", "-q", "main")
    write(repo / "new.txt", "ours\n")
    write(repo / "gone.txt", "changed\n")
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "ours")
    git(repo, "merge", "other", check=False)
    files = {f["file"]: f["conflicts"] for f in conflicts(client)["files"]}
    assert set(files) == {"new.txt", "gone.txt"}
    assert files["new.txt"][0]["ours"] == ["ours"]
    assert files["gone.txt"] == []


def test_rebase_and_cherry_pick_conflicts_listed(client, workspace):
    repo = make_repo(workspace / "proj")
    diverge(repo, {"r.txt": "base\n"}, {"r.txt": "main side\n"}, {"r.txt": "other side\n"})
    git(repo, "cherry-pick", "other", check=False)
    [entry] = conflicts(client)["files"]
    assert entry["conflicts"][0]["theirs"] == ["other side"]
    git(repo, "cherry-pick", "--abort")
    git(repo, "checkout", "-q", "other")
    git(repo, "rebase", "main", check=False)
    [entry] = conflicts(client)["files"]
    assert entry["conflicts"][0]["ours"] == ["main side"]
    assert resolve(client, "r.txt", 0, "theirs")["ok"] is True
    assert (repo / "r.txt").read_text() == "other side\n"


@pytest.mark.parametrize("file, error", [
    ("../outside.txt", "File not found"), ("{ws}/outside.txt", "File not found"),
    ("missing.txt", "File not found"), ("sub", "File not found"), ("", "File not found"),
    (None, "File not found"), (7, "File not found"), ("./../proj/../outside.txt", "File not found"),
    # There, but git counts it as no conflict.
    ("README.md", "README.md has no unresolved conflict"),
])
def test_resolve_refuses_files_that_are_not_unmerged(client, workspace, two_blocks, file, error):
    (two_blocks / "sub").mkdir()
    outside = workspace / "outside.txt"
    marked = "<<<<<<< a\nx\n=======\ny\n>>>>>>> b\n"
    outside.write_text(marked)
    (two_blocks / "README.md").write_text(marked)
    if isinstance(file, str):
        file = file.format(ws=workspace)
    before = (two_blocks / "a.txt").read_bytes()
    assert resolve(client, file) == {"ok": False, "error": error}
    assert outside.read_text() == marked
    assert (two_blocks / "README.md").read_text() == marked
    assert (two_blocks / "a.txt").read_bytes() == before


@pytest.mark.parametrize("index", [2, -1, "0", None, 1.5, 10**30, [0]])
def test_index_without_a_block_writes_nothing(client, two_blocks, index):
    path = two_blocks / "a.txt"
    before = path.read_bytes()
    stamp = path.stat().st_mtime_ns
    assert resolve(client, "a.txt", index) == {"ok": False, "error": "Conflict block not found"}
    assert path.read_bytes() == before and path.stat().st_mtime_ns == stamp


@pytest.mark.parametrize("index, block", [(0.0, 0), (1.0, 1), (True, 1), (False, 0)])
def test_index_numbers_that_name_a_block(client, two_blocks, index, block):
    assert resolve(client, "a.txt", index, "theirs")["remaining_in_file"] == 1
    left = conflicts(client)["files"][0]["conflicts"][0]
    assert left["ours"] == ["2 ours" if block == 0 else "1 ours"]


@pytest.mark.parametrize("choice", ["Ours", "THEIRS", "", "none", 1, None])
def test_invalid_choice_comes_first(client, workspace, choice):
    r = client.post("/api/git/conflict-resolve",
                    json={"file": "nowhere", "choice": choice, "path": "nowhere"})
    assert r.get_json() == {"ok": False,
                            "error": 'Invalid choice, must be "ours", "theirs", or "both"'}


def test_resolve_body_must_be_json(client, two_blocks):
    r = client.post("/api/git/conflict-resolve", data="x", content_type="text/plain")
    assert r.status_code in (400, 415, 500)


def test_parse_conflict_markers_module_function():
    import routes.git as gitmod

    text = "x\n<<<<<<< HEAD\na\n||||||| base\nb\nb\n=======\nc\n>>>>>>> main\ny\n"
    assert gitmod._parse_conflict_markers(content=text) == [
        {"index": 0, "start_line": 2, "ours": ["a"], "ours_start": 3, "ours_label": "HEAD",
         "theirs": ["c"], "theirs_start": 8, "theirs_label": "main"}]
    assert gitmod._parse_conflict_markers("") == []
    assert gitmod._parse_conflict_markers("<<<<<<<\na\n")[0]["ours"] == ["a", ""]
    assert gitmod._parse_conflict_markers("<<<<<<< \udcff\n")[0]["ours_label"] == "\udcff"


CONFLICT_FILE_BYTES = 16 << 20  # the most of one conflicted file that is read


def test_conflicted_file_past_its_budget_is_unreadable_and_left_alone(client, workspace):
    repo = merge_conflict(workspace, {"a.txt": "base\n", "b.txt": "base\n"},
                          {"a.txt": "ours\n", "b.txt": "ours\n"},
                          {"a.txt": "theirs\n", "b.txt": "theirs\n"})
    with open(repo / "a.txt", "r+b") as f:  # sparse: no disk, the block stays first
        f.truncate(CONFLICT_FILE_BYTES + 1)
    files = conflicts(client)["files"]
    assert [f["file"] for f in files] == ["a.txt", "b.txt"]
    assert len(files[1]["conflicts"]) == 1
    assert files[0] == {"file": "a.txt", "conflicts": [], "error": "Cannot read file"}
    before = (repo / "a.txt").stat()
    assert resolve(client, "a.txt", 0, "theirs") == {
        "ok": False, "error": "Cannot read file (larger than 16777216 bytes)"}
    after = (repo / "a.txt").stat()
    assert (after.st_size, after.st_ino, after.st_mtime_ns) == (
        before.st_size, before.st_ino, before.st_mtime_ns)
    assert resolve(client, "b.txt", 0, "theirs")["ok"] is True


CONFLICT_LISTING_BYTES = 64 << 20  # the most one listing reads in all


def test_a_file_past_the_listing_budget_says_so(client, workspace):
    names = [f"f{i}.txt" for i in range(5)]
    repo = merge_conflict(workspace, {n: "base\n" for n in names}, {n: "ours\n" for n in names},
                          {n: "theirs\n" for n in names})
    for name in names:  # 15 MiB each, sparse: four fit the 64 MiB, the fifth does not
        with open(repo / name, "r+b") as f:
            f.truncate(15 << 20)
    files = conflicts(client)["files"]
    assert [f["file"] for f in files] == names
    assert all(len(f["conflicts"]) == 1 and "error" not in f for f in files[:4])
    assert files[4] == {"file": "f4.txt", "conflicts": [], "error":
                        f"Not read: past the listing budget of {CONFLICT_LISTING_BYTES} bytes of files"}
