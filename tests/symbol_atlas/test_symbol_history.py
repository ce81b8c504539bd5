"""A walk leaves the index as a fresh index walking the same tree with the
same budget would, whatever happened to the tree and the budget before;
and no caller's code runs while the index's table is locked."""
import os
import random
import subprocess
import textwrap

import pytest

from tests.symbol_atlas.atlas_helpers import run_child

_next_mtime = [1_600_000_000 * 10**9]


def put(path, names, padding=0):
    """Writes a Python file defining `names` (functions), `padding` bytes of
    comment after them; each write gets a modification time of its own, so
    a rewrite is never taken for the file as it was."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("".join(f"def {n}(a, b):\n    return a\n" for n in names) + "#" * padding + "\n")
    _next_mtime[0] += 10**9
    os.utime(path, ns=(_next_mtime[0], _next_mtime[0]))
    return str(path)


def answers(index):
    """What the index answers: every name some file defines, with its
    (file, definition) pairs in order, and how many files it holds."""
    names = {n: pairs for n, pairs in index.get_all_symbols().items() if pairs}
    return names, index.file_count


def fresh(atlas, root):
    index = atlas.ProjectIndex()
    count = index.index_project(root, 10**6, 10**6)
    return index, count


def cost(atlas, monkeypatch, root):
    """The least budget under which a fresh walk of `root` leaves nothing out."""
    low, high = 0, 1 << 22
    while low < high:
        mid = (low + high) // 2
        monkeypatch.setattr(atlas, "_INDEX_BUDGET_BYTES", mid)
        index, _ = fresh(atlas, root)
        if index.budget_reached:
            low = mid + 1
        else:
            high = mid
    return low


@pytest.fixture
def settled(atlas, monkeypatch):
    # Stamps vouch for what was read at once, so later walks keep unchanged
    # files and remember left-out ones instead of reading them again.
    monkeypatch.setattr(atlas, "_SETTLE_SECONDS", 0)


# Generated files A and B fill the index; the user's own file U after them
# does not fit. A is then rewritten smaller and Z, after U, is added: U
# fits now and Z does not. The walk used to decide that U was still left
# out before A's smaller content was stored, so Z took U's place for good.
def test_a_left_out_file_is_judged_against_the_index_the_walk_leaves(atlas, tmp_path, monkeypatch,
                                                                       settled):
    root = str(tmp_path)
    a = put(tmp_path / "A.py", [f"gen_a{i}" for i in range(40)])
    b = put(tmp_path / "B.py", [f"gen_b{i}" for i in range(40)])
    budget_ab = cost(atlas, monkeypatch, root)
    u = put(tmp_path / "sub" / "U.py", ["user_main", "user_helper"])
    budget = cost(atlas, monkeypatch, root) - 1
    assert budget >= budget_ab
    monkeypatch.setattr(atlas, "_INDEX_BUDGET_BYTES", budget)
    index = atlas.ProjectIndex()
    assert index.index_project(root) == 2 and index.budget_reached
    assert index.find_definition("user_main") == []

    put(tmp_path / "A.py", [f"gen_a{i}" for i in range(5)])
    z = put(tmp_path / "sub" / "deeper" / "Z.py", [f"gen_z{i}" for i in range(60)])
    for walk in range(3):
        assert index.index_project(root) == 3, walk
        assert index.budget_reached, walk
        assert [f for f, _ in index.find_definition("user_main")] == [u], walk
        assert index.find_definition("gen_z0") == [], walk
        assert answers(index) == answers(fresh(atlas, root)[0]), walk
    assert {f for f, _ in index.find_definition("gen_a0")} == {a}
    assert {f for f, _ in index.find_definition("gen_b0")} == {b} and z


# Rewrites larger and smaller, additions, removals and budgets raised and
# lowered, in random order on a small tree (seeded): after each walk the
# index holds the same files with the same answers as a fresh index walking
# the tree with the same budget, and the walk says the same. The wide tree
# has more files than the walk's threads take at once, and budgets that
# fill the index part way: files are then handed over while there is room
# and started once there is none, and read in walk order.
@pytest.mark.parametrize("seed,wide", [(seed, False) for seed in range(6)] + [(seed, True) for seed in range(3)])
def test_any_history_gives_the_index_a_fresh_walk_gives(atlas, tmp_path, monkeypatch, settled, seed, wide):
    rng = random.Random(seed)
    root = str(tmp_path)
    places = [tmp_path / f"f{i}.py" for i in range(4)] + [tmp_path / "d" / f"g{i}.py" for i in range(3)]
    places += [tmp_path / "d" / "e" / f"h{i}.py" for i in range(3)]
    budgets = [2 * 1024, 6 * 1024, 12 * 1024, 20 * 1024, 40 * 1024, 1 << 20]
    if wide:
        places += [tmp_path / "w" / f"p{i // 8}" / f"m{i}.py" for i in range(120)]
        budgets = [24 * 1024, 96 * 1024, 192 * 1024, 320 * 1024, 480 * 1024, 1 << 22]
    shared = ["run", "main", "helper", "setup"]  # names several files define

    def rewrite(path):
        own = [f"{path.stem}_{rng.randrange(1000)}" for _ in range(rng.randrange(1, 40))]
        put(path, own + rng.sample(shared, rng.randrange(0, 3)), padding=rng.choice([0, 0, 5000]))

    for path in rng.sample(places, len(places) // 2):
        rewrite(path)
    budget = budgets[2] if wide else 16 * 1024
    index = atlas.ProjectIndex()
    steps = []
    for step in range(30):
        what = rng.choice(["rewrite", "rewrite", "add", "remove", "budget", "none"])
        present = [p for p in places if p.exists()]
        if what == "rewrite" and present:
            path = rng.choice(present)
            rewrite(path)
        elif what == "add" and len(present) < len(places):
            path = rng.choice([p for p in places if not p.exists()])
            rewrite(path)
        elif what == "remove" and present:
            path = rng.choice(present)
            path.unlink()
        elif what == "budget":
            budget = rng.choice(budgets)
            path = budget
        else:
            path = None
        steps.append((what, path))
        monkeypatch.setattr(atlas, "_INDEX_BUDGET_BYTES", budget)
        count = index.index_project(root, 10**6, 10**6)
        other, other_count = fresh(atlas, root)
        assert (count, index.budget_reached) == (other_count, other.budget_reached), steps
        assert answers(index) == answers(other), steps



# An editor indexes a file's unsaved buffer under the path a walk meets:
# the walk replaces that entry at the path's turn, so the files before it
# are judged without it. It used to count as an entry from elsewhere, and
# the user's own file before it was left out where a fresh index stores it;
# a buffer for a path the walk does not meet stays (unless the walk needs
# its room, as any entry it has not met), even with nothing on disk there.
def test_a_buffer_given_for_a_walked_path_does_not_crowd_out_the_files_before_it(
        atlas, tmp_path, monkeypatch, settled):
    root = str(tmp_path)
    a = put(tmp_path / "a.py", [f"user_{i}" for i in range(10)])
    z = put(tmp_path / "z.py", ["zed"])
    new = put(tmp_path / "new.py", ["unsaved"])
    # A little room to spare: an entry stored by index_file may take a few
    # bytes more than the walk's of the same content.
    monkeypatch.setattr(atlas, "_INDEX_BUDGET_BYTES", cost(atlas, monkeypatch, root) + 200)
    os.unlink(new)  # not saved yet
    put(tmp_path / "a.py", ["user_0"])
    index = atlas.ProjectIndex()
    assert index.index_project(root) == 2
    index.index_file(new, b"def unsaved(a, b):\n    return a\n\n")
    index.index_file(z, b"".join(b"def draft_%d(): pass\n" % i for i in range(6)))
    put(tmp_path / "a.py", [f"user_{i}" for i in range(10)])
    assert index.index_project(root) == 2 and not index.budget_reached
    assert [f for f, _ in index.find_definition("user_9")] == [a]
    assert [f for f, _ in index.find_definition("zed")] == [z] and index.find_definition("draft_0") == []
    assert [f for f, _ in index.find_definition("unsaved")] == [new]


# A file index_file reads takes what the walk's read of it takes, so both
# judge it alike: a one-definition file (a packed text of 16 to 29 bytes)
# used to take a few bytes more through index_file; at a budget a fresh
# walk fills exactly, index_file refused it, and every later walk left it
# out unread (judged against that very index) where a fresh index stores it.
def test_index_file_and_the_walk_judge_a_file_by_the_same_size(atlas, tmp_path, monkeypatch, settled):
    root = str(tmp_path)
    put(tmp_path / "a.py", [f"gen_{i}" for i in range(30)])
    u = put(tmp_path / "sub" / "u.py", ["user_0"])
    monkeypatch.setattr(atlas, "_INDEX_BUDGET_BYTES", cost(atlas, monkeypatch, root))
    os.rename(u, u + ".away")
    index = atlas.ProjectIndex()
    assert index.index_project(root) == 1
    os.rename(u + ".away", u)
    assert [d["name"] for d in index.index_file(u)] == ["user_0"]
    for walk in range(2):
        assert index.index_project(root) == 2 and not index.budget_reached, walk
        assert [f for f, _ in index.find_definition("user_0")] == [u], walk
    index.remove_file(u)
    assert index.index_project(root) == 2 and answers(index) == answers(fresh(atlas, root)[0])


class Text(str):
    """A caller's own path type: a str subclass, equal to the path."""


# index_file with a str subclass key that is the walk's path: read from
# disk, the entry is the walk's own, set aside until the walk meets it. It
# used to count as an entry from elsewhere (only a plain str was taken for
# a path), crowding out the user's file before it.
def test_a_str_subclass_key_for_a_walked_path_is_the_walks_own(atlas, tmp_path, monkeypatch, settled):
    root = str(tmp_path)
    a = put(tmp_path / "a.py", [f"user_{i}" for i in range(10)])
    z = put(tmp_path / "z.py", ["zed"])
    monkeypatch.setattr(atlas, "_INDEX_BUDGET_BYTES", cost(atlas, monkeypatch, root))
    put(tmp_path / "a.py", ["user_0"])
    index = atlas.ProjectIndex()
    assert index.index_project(root) == 2
    put(tmp_path / "z.py", [f"draft_{i}" for i in range(6)])
    index.index_file(Text(z))
    put(tmp_path / "z.py", ["zed"])
    put(tmp_path / "a.py", [f"user_{i}" for i in range(10)])
    assert index.index_project(root) == 2 and not index.budget_reached
    assert [f for f, _ in index.find_definition("user_9")] == [a]
    assert answers(index) == answers(fresh(atlas, root)[0])
    os.unlink(z)
    assert index.index_project(root) == 1 and index.get_file_definitions(Text(z)) == []


# The budget lowered under the least an entry takes (0: no index) while
# every file changed (another branch checked out): each file is left out
# unread at its turn, and its former entry goes with it. With no store or
# keep in that walk to make room, the former entries stayed and answered
# definitions the files no longer have; a fresh index holds nothing.
@pytest.mark.parametrize("budget", [0, 600])
def test_a_file_left_out_unread_takes_its_former_entry_with_it(atlas, tmp_path, monkeypatch, settled,
                                                               budget):
    root = str(tmp_path)
    for name in "ab":
        put(tmp_path / f"{name}.py", [f"old_{name}"])
    index = atlas.ProjectIndex()
    assert index.index_project(root) == 2
    for name in "ab":
        put(tmp_path / f"{name}.py", [f"new_{name}"])
    monkeypatch.setattr(atlas, "_INDEX_BUDGET_BYTES", budget)
    assert index.index_project(root) == 0 and index.budget_reached
    assert answers(index) == answers(fresh(atlas, root)[0]) == ({}, 0)

_KEY_CHILD = textwrap.dedent("""
    import os, signal, sys
    import routes.symbol_atlas as atlas

    root, how = sys.argv[1], sys.argv[2]
    path = os.path.join(root, "m.py")
    with open(path, "w") as f:
        f.write("def walked(): pass\\n")
    index = atlas.ProjectIndex()
    seen = []

    def read_index(*_):
        seen.append(len(index.find_definition("walked")) + index.file_count)

    signal.signal(signal.SIGUSR1, read_index)

    class Key:
        # Hashes as the walk's own key for the same file, so the two are
        # compared.
        def __hash__(self):
            return hash(path)

        def __fspath__(self):
            return "k.py"

        def __eq__(self, other):
            if how == "eq":
                read_index()
            else:
                signal.raise_signal(signal.SIGUSR1)  # its handler runs here
            return NotImplemented

    index.index_file(Key(), b"def mine(): pass\\n")
    index.index_file(Key(), b"def mine(): pass\\n")  # compared with the first key
    assert index.index_project(root) == 1
    index.remove_file(Key())
    index.get_file_definitions(Key())
    print(index.file_count, len(seen) > 0, sorted(index.get_all_symbols()))
""")


# A key's __eq__ that reads the index, and a signal's handler that reads it
# while a key's __eq__ runs during a walk, used to wait for the table lock
# their own thread held: the process hung.
@pytest.mark.parametrize("how", ["eq", "signal"])
def test_a_keys_own_code_runs_outside_the_table_lock(tmp_path, how):
    try:
        done = run_child(_KEY_CHILD, timeout=60, args=(tmp_path, how))
    except subprocess.TimeoutExpired:
        pytest.fail("the index hung while a key's own code ran")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[0] == "3 True ['mine', 'walked']"


_CHURN_CHILD = textwrap.dedent("""
    import routes.symbol_atlas as atlas

    index = atlas.ProjectIndex()
    busy = [False]

    class Plain:
        def __hash__(self):
            return 5

        def __fspath__(self):
            return "p.py"

    class Churning(Plain):
        # Stores another key of its hash each time it is compared: the keys
        # it is compared with never stay the same.
        def __eq__(self, other):
            if not busy[0]:
                busy[0] = True
                try:
                    index.index_file(Plain(), b"x = 1\\n")
                finally:
                    busy[0] = False
            return False

        __hash__ = Plain.__hash__

    index.index_file(Churning(), b"x = 1\\n")
    try:
        index.index_file(Churning(), b"x = 1\\n")
    except RuntimeError as e:
        print(e)
""")


# A key whose __eq__ keeps changing the keys it is compared with: compared
# again a few times, then refused (each round compared with more keys).
def test_keys_that_keep_changing_while_compared_are_refused(tmp_path):
    try:
        done = run_child(_CHURN_CHILD, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the index hung while a key's own code ran")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "the index's keys kept changing while a key was compared\n"


_DEL_CHILD = textwrap.dedent("""
    import os, sys
    import routes.symbol_atlas as atlas

    path = os.path.join(sys.argv[1], "m.py")
    with open(path, "w") as f:
        f.write("def walked(): pass\\n")
    index = atlas.ProjectIndex()
    seen = []

    class Note:
        # Kept in a definition's dict by the caller; reads the index when
        # the last reference to it goes.
        def __del__(self):
            seen.append(len(index.find_definition("walked")))

    for replace in (lambda: index.index_file(path), lambda: index.remove_file(path),
                    lambda: index.index_project(sys.argv[1])):
        index.index_file(path)
        index.get_file_definitions(path)[0]["note"] = Note()
        with open(path, "a") as f:
            f.write("\\n")  # the walk reads it again
        replace()
    print(seen)
""")


# A dict the index handed out, in which the caller kept an object whose
# __del__ reads the index: the index let go of it (the file stored again,
# removed, walked) while it held the table lock, and the process hung.
def test_objects_the_index_lets_go_of_are_released_outside_the_table_lock(tmp_path):
    try:
        done = run_child(_DEL_CHILD, timeout=60, args=(tmp_path,))
    except subprocess.TimeoutExpired:
        pytest.fail("the index hung while an object it let go of ran its own code")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "[1, 0, 1]\n"
