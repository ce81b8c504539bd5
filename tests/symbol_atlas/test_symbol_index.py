"""ProjectIndex: the table's rules, the walk's limits and skip list, and
behaviour under concurrent use."""
import os
import threading
import time
import types

import pytest


@pytest.fixture
def index(atlas):
    return atlas.ProjectIndex()


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return str(path)


def names_of(pairs):
    return [(p, r["name"]) for p, r in pairs]


def test_new_index_is_empty(index):
    assert (index.find_definition("x"), index.get_file_definitions("a.py"), index.get_all_symbols()) == ([], [], {})
    assert (index.file_count, index.symbol_count, index.is_indexing, index.last_index_time) == (0, 0, False, 0)


def test_replacing_a_file_never_doubles_and_moves_to_the_end(index, tmp_path):
    a = write(tmp_path / "a.py", "def shared(): pass\ndef only_a(): pass\n")
    b = write(tmp_path / "b.py", "def shared(): pass\n")
    index.index_file(a)
    index.index_file(a)
    assert names_of(index.find_definition("shared")) == [(a, "shared")]
    index.index_file(b)
    index.index_file(a)
    assert names_of(index.find_definition("shared")) == [(b, "shared"), (a, "shared")]
    assert (index.file_count, index.symbol_count) == (2, 2)


def test_a_file_that_lost_its_definitions(index, tmp_path):
    a = write(tmp_path / "a.py", "def gone(): pass\n")
    index.index_file(a)
    os.remove(a)
    assert index.index_file(a) == []
    assert index.get_file_definitions(a) == [] and index.file_count == 1
    assert index.find_definition("gone") == []
    assert index.get_all_symbols() == {"gone": []}
    assert index.index_file(str(tmp_path / "notes.txt")) == [] and index.file_count == 2


def test_remove_keeps_the_name_known(index):
    index.index_file("m.py", b"def solo(): pass\n")
    index.remove_file("m.py")
    index.remove_file("never.py")
    assert index.find_definition("solo") == []
    assert index.get_all_symbols() == {"solo": []} and index.symbol_count == 1 and index.file_count == 0


def test_lookups_never_add_names(index):
    index.index_file("m.py", b"def f(): pass\n")
    assert index.find_definition("unknown") == []
    assert list(index.get_all_symbols()) == ["f"]


def test_search_path_prefers_the_callers_own_file(index, tmp_path):
    a = write(tmp_path / "a.py", "def run(): pass\n")
    b = write(tmp_path / "b.py", "def run(): pass\n")
    c = write(tmp_path / "c.py", "def other(): pass\n")
    for f in (a, b, c):
        index.index_file(f)
    assert names_of(index.find_definition("run", b)) == [(b, "run")]
    everywhere = [(a, "run"), (b, "run")]
    assert names_of(index.find_definition("run", c)) == everywhere
    assert names_of(index.find_definition("run", str(tmp_path))) == everywhere
    assert names_of(index.find_definition("run", "")) == everywhere
    os.remove(b)
    assert names_of(index.find_definition("run", search_path=b)) == everywhere


def test_records_are_shared_not_copied(index):
    stored = index.index_file("m.py", b"def f(): pass\n")
    again = index.get_file_definitions("m.py")
    assert again == stored and again is not stored and again[0] is stored[0]
    assert index.find_definition("f")[0][1] is stored[0]


def test_paths_are_never_normalised(index, tmp_path):
    index.index_file("./pkg/a.py", b"def f(): pass\n")
    index.index_file("pkg/a.py", b"def f(): pass\n")
    index.remove_file("pkg/a.py")
    assert names_of(index.find_definition("f")) == [("./pkg/a.py", "f")]


def make_tree(root):
    write(root / "top.py", "def top(): pass\n")
    write(root / "pkg" / "mod.py", "class Mod: pass\n")
    write(root / "pkg" / "Main.PY", "def upper(): pass\n")
    write(root / "pkg" / ".eslintrc.js", "function lint() {}\n")
    write(root / "pkg" / ".py", "def hidden(): pass\n")
    write(root / "pkg" / "README.md", "# readme\n")
    write(root / "node_modules" / "dep.js", "function dep() {}\n")
    write(root / "deep" / "node_modules" / "dep.js", "function deep_dep() {}\n")
    write(root / "deep" / "Node_Modules" / "kept.js", "function kept() {}\n")
    write(root / "deep" / ".hidden" / "h.go", "package h\nfunc H() {}\n")
    write(root / "web" / "app.ts", "export class App {}\n")
    return root


def test_walk_indexes_what_the_table_knows_and_skips_what_it_must(index, tmp_path):
    root = make_tree(tmp_path / "proj")
    os.symlink(root / "pkg", root / "linked")
    os.symlink(root / "missing.py", root / "broken.py")
    assert index.index_project(str(root)) == 8
    files = {os.path.relpath(p, root) for p, _ in sum(index.get_all_symbols().values(), [])}
    assert files == {"top.py", "pkg/mod.py", "pkg/Main.PY", "pkg/.eslintrc.js", "deep/Node_Modules/kept.js",
                     "deep/.hidden/h.go", "web/app.ts"}
    # The broken link counts, as a file without definitions.
    assert index.file_count == 8 and index.get_file_definitions(str(root / "broken.py")) == []
    before = (index.file_count, index.symbol_count)
    assert index.index_project(str(root)) == 8 and (index.file_count, index.symbol_count) == before
    assert index.is_indexing is False and index.last_index_time > 0


def test_file_links_leading_outside_the_tree_are_not_indexed(index, tmp_path):
    # A cloned repository can carry a link to any file of the machine.
    root = tmp_path / "proj"
    write(root / "own.py", "def own(): pass\n")
    write(tmp_path / "outside" / "secret.py", "def secret_of_the_user(): pass\n")
    os.symlink(tmp_path / "outside" / "secret.py", root / "stolen.py")
    os.symlink("own.py", root / "alias.py")
    assert index.index_project(str(root)) == 2
    assert index.find_definition("secret_of_the_user") == []
    assert {os.path.basename(p) for p, _ in index.find_definition("own")} == {"own.py", "alias.py"}


def test_a_skipped_name_as_root_is_walked(index, tmp_path):
    root = tmp_path / "node_modules"
    write(root / "a.js", "function a() {}\n")
    assert index.index_project(str(root)) == 1


def test_relative_roots_give_relative_paths(index, tmp_path, monkeypatch):
    write(tmp_path / "src" / "a.py", "def a(): pass\n")
    monkeypatch.chdir(tmp_path)
    index.index_project("src")
    assert names_of(index.find_definition("a")) == [("src/a.py", "a")]


@pytest.mark.parametrize("root", ["missing", "top.py"])
def test_walk_of_nothing(index, tmp_path, root):
    write(tmp_path / "top.py", "def top(): pass\n")
    assert index.index_project(str(tmp_path / root)) == 0
    assert index.file_count == 0 and index.last_index_time > 0 and not index.is_indexing


def test_file_limit(index, tmp_path):
    for i in range(12):
        write(tmp_path / f"d{i % 3}" / f"f{i}.py", f"def f{i}(): pass\n")
    assert index.index_project(str(tmp_path), 0) == 0 and index.file_count == 0
    assert index.index_project(str(tmp_path), max_files=5) == 5 and index.file_count == 5


def test_time_limit(atlas, index, tmp_path, monkeypatch):
    for i in range(6):
        write(tmp_path / f"d{i}" / "f.py", "def f(): pass\n")
    assert index.index_project(str(tmp_path), max_time=-1) == 0
    # A clock that moves one second per reading on the caller's thread: the
    # walk stops once more than 3 seconds have passed. (The walk's threads,
    # which ask it before each file, see its start: this is the hand-over's
    # check.)
    ticks = iter(range(1000, 2000))
    caller = threading.current_thread()
    monkeypatch.setattr(atlas, "time", types.SimpleNamespace(
        time=lambda: float(next(ticks)) if threading.current_thread() is caller else 1000.0))
    handed = index.index_project(str(tmp_path), 100, 3)
    assert 0 < handed < 6
    assert index.last_index_time > 1000


def test_bad_limits_fail_and_clear_the_flag(index, tmp_path):
    write(tmp_path / "a.py", "def a(): pass\n")
    with pytest.raises(TypeError):
        index.index_project(str(tmp_path), None)
    assert index.is_indexing is False and index.last_index_time == 0
    with pytest.raises(TypeError):
        index.index_project(None)
    assert index.is_indexing is False


def test_skip_dirs_are_read_when_used(atlas, index, tmp_path, monkeypatch):
    write(tmp_path / "vendor" / "v.py", "def v(): pass\n")
    write(tmp_path / "own.py", "def own(): pass\n")
    monkeypatch.setattr(atlas, "_SKIP_DIRS", atlas._SKIP_DIRS | {"vendor"})
    assert index.index_project(str(tmp_path)) == 1


def test_parallel_walk_commits_in_walk_order(atlas, tmp_path):
    # Many files defining one name: the name's pairs must come in the order
    # the walk met the files, as one file at a time would give.
    for i in range(80):
        body = "def common(): pass\n" + "".join(f"def f{i}_{k}(): pass\n" for k in range(i * 7 % 50))
        write(tmp_path / f"d{i % 5}" / f"m{i}.py", body)
    parallel = atlas.ProjectIndex()
    parallel.index_project(str(tmp_path))

    serial = atlas.ProjectIndex()
    own = atlas.ProjectIndex.index_file
    serial.index_file = lambda path: own(serial, path)  # a replaced index_file: one file at a time
    serial.index_project(str(tmp_path))

    assert names_of(parallel.find_definition("common")) == names_of(serial.find_definition("common"))
    assert list(parallel.get_all_symbols()) == list(serial.get_all_symbols())
    assert parallel.file_count == 80


def test_replaced_index_file_is_called_per_file_and_its_failure_propagates(index, tmp_path):
    for name in ("a", "b", "c"):
        write(tmp_path / f"{name}.py", f"def {name}(): pass\n")
    index.index_project(str(tmp_path))
    first_time = index.last_index_time
    calls = []

    def failing(path):
        calls.append(path)
        if len(calls) == 2:
            raise RuntimeError("cannot index " + os.path.basename(path))
        return []

    index.index_file = failing
    with pytest.raises(RuntimeError, match="cannot index"):
        index.index_project(str(tmp_path))
    assert len(calls) == 2
    assert index.is_indexing is False and index.last_index_time == first_time
    assert index.file_count == 3


def test_is_indexing_counts_walks(index, tmp_path):
    write(tmp_path / "one" / "a.py", "def a(): pass\n")
    write(tmp_path / "two" / "b.py", "def b(): pass\n")
    gate = threading.Event()
    entered = threading.Semaphore(0)
    own = type(index).index_file

    def slow(path):
        entered.release()
        if "two" in path:
            gate.wait(10)
        return own(index, path)

    index.index_file = slow
    slow_walk = threading.Thread(target=index.index_project, args=(str(tmp_path / "two"),))
    slow_walk.start()
    assert entered.acquire(timeout=10)
    assert index.is_indexing is True
    assert index.index_project(str(tmp_path / "one")) == 1
    assert index.is_indexing is True  # the other walk still runs
    gate.set()
    slow_walk.join(10)
    assert index.is_indexing is False and index.file_count == 2


def test_queries_and_index_file_during_a_walk(atlas, tmp_path):
    index = atlas.ProjectIndex()
    target = write(tmp_path / "hot" / "target.py", "def target(): pass\n")
    for i in range(300):
        write(tmp_path / f"d{i % 10}" / f"m{i}.py", "".join(f"def g{i}_{k}(): pass\n" for k in range(20)))
    stop = threading.Event()
    errors = []
    slowest = [0.0]

    def hammer():
        try:
            while not stop.is_set():
                started = time.perf_counter()
                index.find_definition("target")
                slowest[0] = max(slowest[0], time.perf_counter() - started)
                index.index_file(target)
                index.get_file_definitions(target)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    workers = [threading.Thread(target=hammer) for _ in range(3)]
    for w in workers:
        w.start()
    try:
        assert index.index_project(str(tmp_path)) == 301
    finally:
        stop.set()
        for w in workers:
            w.join(10)
    assert errors == []
    assert names_of(index.find_definition("target")) == [(target, "target")]
    assert index.file_count == 301 and not index.is_indexing


# Walks again: only new or changed files are read, vanished ones are dropped,
# and what callers see is what re-reading every file would give.

@pytest.fixture
def settled(atlas, monkeypatch):
    """Files written by a test count as settled at once."""
    monkeypatch.setattr(atlas, "_SETTLE_SECONDS", 0, raising=False)


def records_by_file(index, root):
    return {os.path.relpath(p, root): [r["name"] for r in index.get_file_definitions(p)]
            for p in sorted({p for pairs in index.get_all_symbols().values() for p, _ in pairs})}


def test_an_unchanged_file_is_not_read_again(index, tmp_path, settled):
    a = write(tmp_path / "a.py", "def a(): pass\n")
    b = write(tmp_path / "pkg" / "b.py", "def b(): pass\n")
    assert index.index_project(str(tmp_path)) == 2
    kept = index.get_file_definitions(a)[0]
    os.chmod(b, 0)  # would now read as no definitions, if it were read
    try:
        assert index.index_project(str(tmp_path)) == 2
    finally:
        os.chmod(b, 0o644)
    assert index.get_file_definitions(a)[0] is kept
    assert [r["name"] for r in index.get_file_definitions(b)] == ["b"]


def test_changed_new_and_vanished_files(index, tmp_path, settled):
    a = write(tmp_path / "a.py", "def old(): pass\n")
    gone = write(tmp_path / "sub" / "gone.py", "def gone(): pass\n")
    write(tmp_path / "sub" / "stays.py", "def stays(): pass\n")
    index.index_project(str(tmp_path))
    write(tmp_path / "a.py", "def new_name(): pass\ndef more(): pass\n")
    os.remove(gone)
    write(tmp_path / "sub" / "added.go", "package sub\nfunc Added() {}\n")
    assert index.index_project(str(tmp_path)) == 3
    assert records_by_file(index, tmp_path) == {"a.py": ["new_name", "more"], "sub/added.go": ["Added"],
                                                "sub/stays.py": ["stays"]}
    assert index.find_definition("gone") == [] and index.find_definition("old") == []
    assert index.file_count == 3 and not os.path.exists(gone)
    # A file that became a folder, and a folder that went away, take their
    # names with them.
    os.remove(a)
    write(tmp_path / "a.py" / "inner.go", "package inner\n")
    index.index_project(str(tmp_path))
    assert index.find_definition("new_name") == []
    for name in ("added.go", "stays.py"):
        os.remove(tmp_path / "sub" / name)
    os.rmdir(tmp_path / "sub")
    index.index_project(str(tmp_path))
    assert records_by_file(index, tmp_path) == {} and index.file_count == 1  # a.py/inner.go


def test_only_files_read_under_the_root_and_gone_are_dropped(index, tmp_path, settled):
    write(tmp_path / "proj" / "a.py", "def a(): pass\n")
    other = write(tmp_path / "other" / "o.py", "def o(): pass\n")
    skipped = write(tmp_path / "proj" / "node_modules" / "n.py", "def n(): pass\n")
    index.index_project(str(tmp_path / "other"))
    index.index_file(skipped)
    index.index_file(str(tmp_path / "proj" / "given.py"), b"def given(): pass\n")
    os.remove(other)
    index.index_project(str(tmp_path / "proj"))
    # Outside the root, kept out by the skip list, or never read from disk:
    # none of these is the walk's to drop.
    assert {r["name"] for pairs in index.get_all_symbols().values() for _, r in pairs} == {"a", "o", "n", "given"}


def test_files_found_unreadable_go_once_they_are_gone(atlas, index, tmp_path, settled, monkeypatch):
    monkeypatch.setattr(atlas, "_MAX_FILE_BYTES", 1000, raising=False)
    monkeypatch.setitem(atlas._SOURCE_EXTENSIONS, ".nolang", "a language with no parser")
    root = tmp_path / "tree"
    write(root / "ok.py", "def ok(): pass\n")
    write(root / "big.py", "x = 1\n" * 1000)  # over the size limit
    os.mkfifo(root / "pipe.py")
    os.symlink(root / "missing.py", root / "dangling.py")
    # Link loops lead nowhere either: broken links, counted as such.
    os.symlink("loop.py", root / "loop.py")
    os.symlink("pong.py", root / "ping.py")
    os.symlink("ping.py", root / "pong.py")
    write(root / "plain.nolang", "")
    # Read by index_file itself, in a folder the walk skips.
    (root / "node_modules").mkdir()
    os.mkfifo(root / "node_modules" / "by_hand.py")
    assert index.index_file(str(root / "node_modules" / "by_hand.py")) == []
    assert index.index_project(str(root)) == 8
    assert index.file_count == 9 and index.get_file_definitions(str(root / "loop.py")) == []
    for name in ("ok.py", "big.py", "pipe.py", "dangling.py", "loop.py", "ping.py", "pong.py", "plain.nolang",
                 "node_modules/by_hand.py"):
        os.remove(root / name)
    assert index.index_project(str(root)) == 0
    assert index.file_count == 0 and index.get_file_definitions(str(root / "big.py")) == []


def test_a_fresh_file_is_read_again_until_its_times_settle(index, tmp_path):
    a = write(tmp_path / "a.py", "def a(): pass\n")
    index.index_project(str(tmp_path))
    first = index.get_file_definitions(a)[0]
    index.index_project(str(tmp_path))
    assert index.get_file_definitions(a)[0] is not first  # written a moment ago: read again
    old = time.time() - 3600
    os.utime(a, (old, old))  # the change time is still now
    index.index_project(str(tmp_path))
    assert index.get_file_definitions(a)[0] is not first


def test_a_lowered_size_limit_applies_to_unchanged_files(atlas, index, tmp_path, settled, monkeypatch):
    write(tmp_path / "a.py", "def a(): pass\n" * 20)
    index.index_project(str(tmp_path))
    monkeypatch.setattr(atlas, "_MAX_FILE_BYTES", 100, raising=False)
    index.index_project(str(tmp_path))
    assert index.get_all_symbols() == {"a": []}


def test_an_entry_replaced_by_hand_is_read_from_disk_again(index, tmp_path, settled):
    a = write(tmp_path / "a.py", "def on_disk(): pass\n")
    index.index_project(str(tmp_path))
    index.index_file(a, b"def in_memory(): pass\n")
    index.index_project(str(tmp_path))
    assert [r["name"] for r in index.get_file_definitions(a)] == ["on_disk"]


def test_walks_that_skip_unchanged_files_order_pairs_as_rereading_all_would(atlas, tmp_path, settled):
    # Both indexes see the same walks; the reference reads every file each
    # time (a replaced index_file), the other only what changed.
    for i in range(12):
        write(tmp_path / f"d{i % 3}" / f"m{i}.py", f"def main(): pass\ndef f{i}(): pass\n")
    fast, reference = atlas.ProjectIndex(), atlas.ProjectIndex()
    own = atlas.ProjectIndex.index_file
    reference.index_file = lambda path: own(reference, path)

    def both(action):
        for index in (fast, reference):
            action(index)
        assert names_of(fast.find_definition("main")) == names_of(reference.find_definition("main"))
        assert ({k: names_of(v) for k, v in fast.get_all_symbols().items()}
                == {k: names_of(v) for k, v in reference.get_all_symbols().items()})
        assert list(fast.get_all_symbols()) == list(reference.get_all_symbols())

    both(lambda index: index.index_project(str(tmp_path)))
    write(tmp_path / "d1" / "m4.py", "def main(): pass\ndef changed(): pass\n")
    both(lambda index: index.index_project(str(tmp_path)))
    both(lambda index: index.index_file(str(tmp_path / "d0" / "m0.py")))
    both(lambda index: index.index_project(str(tmp_path / "d2")))
    both(lambda index: index.index_project(str(tmp_path)))


def test_a_replaced_index_file_is_called_for_unchanged_files_too(index, tmp_path, settled):
    for name in ("a", "b"):
        write(tmp_path / f"{name}.py", f"def {name}(): pass\n")
    index.index_project(str(tmp_path))
    calls = []
    index.index_file = lambda path: calls.append(os.path.basename(path))
    assert index.index_project(str(tmp_path)) == 2
    assert sorted(calls) == ["a.py", "b.py"]


def test_records_handed_out_stay_the_same_objects_while_held(index, tmp_path):
    # Enough records that the index forgets the dicts only it holds (past
    # 65,536 made): those a caller holds stay the ones every query hands out.
    source = "".join(f"N{i}=0\n" for i in range(70000))
    path = write(tmp_path / "consts.py", source)
    assert index.index_project(str(tmp_path)) == 1
    held = index.find_definition("N5")[0][1]
    for _ in range(3):
        assert len(index.get_file_definitions(path)) == 70000
        assert len(index.get_all_symbols()) == 70000
    assert index.find_definition("N5")[0][1] is held
    assert index.get_file_definitions(path)[5] is held
    assert index.find_definition("N6")[0][1] == {"name": "N6", "kind": "constant", "line": 7, "col": 0,
                                                 "end_line": 7, "signature": "N6 = ...", "parent": None,
                                                 "node_type": "assignment"}
