"""The limits every parse obeys: files over the size limit and files that
are plainly not text are not parsed, the sources parsed at once stay within
the parse budget, and a walk hands its memory back."""
import decimal
import os
import textwrap
import threading
import time
import tracemalloc

import pytest

from tests.support import UNDER_SANITIZER
from tests.symbol_atlas.atlas_helpers import run_child


def read_bytes_so_far():
    """Bytes this process has read through read() and friends."""
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])


def test_limits_are_module_attributes(atlas):
    assert (atlas._MAX_FILE_BYTES, atlas._PARSE_BUDGET_BYTES, atlas._SETTLE_SECONDS) == (2 << 20, 2 << 20, 2.0)


@pytest.mark.parametrize("call, empty", [
    (lambda a, p: a.extract_definitions(p), []),
    (lambda a, p: a.find_references_ast(p, "big"), []),
    (lambda a, p: a.get_file_structure(p), None),
    (lambda a, p: a.ProjectIndex().index_file(p), []),
])
def test_a_file_over_the_limit_is_not_read(atlas, tmp_path, monkeypatch, call, empty):
    big = tmp_path / "big.py"
    big.write_text("def big(): return big\n" * 20_000)  # 440 KB
    monkeypatch.setattr(atlas, "_MAX_FILE_BYTES", 100_000, raising=False)
    before = read_bytes_so_far()
    assert call(atlas, str(big)) == empty
    assert read_bytes_so_far() - before < 64 * 1024
    monkeypatch.setattr(atlas, "_MAX_FILE_BYTES", 1 << 20, raising=False)
    assert call(atlas, str(big)) != empty


def test_given_source_over_the_limit_is_not_parsed(atlas, monkeypatch):
    source = b"def f(): pass\n" * 10
    monkeypatch.setattr(atlas, "_MAX_FILE_BYTES", len(source) - 1, raising=False)
    assert atlas.extract_definitions("m.py", source) == []
    assert atlas.get_file_structure("m.py", source) is None
    assert atlas.find_references_ast("m.py", "f", source) == []
    with pytest.raises(ValueError, match=f"larger than {len(source) - 1} bytes"):
        atlas.get_parser(".py").parse(source)
    monkeypatch.setattr(atlas, "_MAX_FILE_BYTES", len(source), raising=False)
    assert len(atlas.extract_definitions("m.py", source)) == 10
    assert atlas.get_parser(".py").parse(source).root_node.type == "module"


@pytest.mark.parametrize("content, found", [
    (b"def f(): pass\n\0\x01\x02", []),
    (b"\0" + b"def f(): pass\n", []),
    (b"#" * 8191 + b"\0\ndef f(): pass\n", []),
    # Only the first block is searched: text with a NUL further on is parsed.
    (b"def f(): pass\n#" + b"x" * 8192 + b"\0\n", ["f"]),
])
def test_a_file_that_is_plainly_not_text_is_not_parsed(atlas, tmp_path, content, found):
    path = tmp_path / "data.py"
    path.write_bytes(content)
    assert [d["name"] for d in atlas.extract_definitions(str(path))] == found
    assert [d["name"] for d in atlas.extract_definitions("given.py", content)] == found
    assert (atlas.get_file_structure(str(path)) is None) == (found == [])


def test_a_walk_counts_skipped_files_with_no_definitions(atlas, tmp_path, monkeypatch):
    (tmp_path / "big.js").write_text("function big() {}\n" * 1000)
    (tmp_path / "blob.py").write_bytes(b"\0" * 100 + b"def blob(): pass\n")
    (tmp_path / "ok.py").write_text("def ok(): pass\n")
    monkeypatch.setattr(atlas, "_MAX_FILE_BYTES", 1000, raising=False)
    index = atlas.ProjectIndex()
    assert index.index_project(str(tmp_path)) == 3
    assert list(index.get_all_symbols()) == ["ok"]
    assert index.file_count == 3 and index.get_file_definitions(str(tmp_path / "big.js")) == []


@pytest.mark.parametrize("name, value, error", [
    ("_MAX_FILE_BYTES", "1000", TypeError),
    ("_MAX_FILE_BYTES", -1, ValueError),
    ("_PARSE_BUDGET_BYTES", 1.5, TypeError),
    ("_INDEX_BUDGET_BYTES", "1", TypeError),
    ("_INDEX_BUDGET_BYTES", -1, ValueError),
    ("_SETTLE_SECONDS", -1, ValueError),
    ("_SETTLE_SECONDS", float("nan"), ValueError),
    ("_SETTLE_SECONDS", 10**6, ValueError),
    ("_SETTLE_SECONDS", 10**400, ValueError),
    ("_SETTLE_SECONDS", "2", TypeError),
    ("_SETTLE_SECONDS", True, TypeError),
])
def test_a_limit_that_is_no_limit_is_refused(atlas, monkeypatch, name, value, error):
    monkeypatch.setattr(atlas, name, value)
    with pytest.raises(error, match=name):
        atlas.extract_definitions("m.py", b"def f(): pass\n")


# Memory is measured in a child interpreter of its own: its peak and current
# resident sizes are then the parsing's and nothing else's.
MEMORY_CHILD = textwrap.dedent("""
    import os, sys
    import routes.symbol_atlas as atlas

    def status_mb(field):
        # VmHWM is this program's own peak (getrusage's counts the parent
        # the child was forked from as well).
        with open("/proc/self/status") as f:
            return int(next(line for line in f if line.startswith(field + ":")).split()[1]) / 1024

    root = sys.argv[1]
    atlas._PARSE_BUDGET_BYTES = int(sys.argv[2])
    start = status_mb("VmRSS")
    assert len(atlas.extract_definitions(os.path.join(root, "bundle0.js"))) == 1
    single = status_mb("VmHWM") - start
    index = atlas.ProjectIndex()
    assert index.index_project(root) == 6
    assert index.symbol_count == 6
    print(round(single), round(status_mb("VmHWM") - start), round(status_mb("VmRSS") - start))
""")


@pytest.fixture(scope="module")
def bundles(tmp_path_factory):
    """Six bundles of about 1 MB: everything inside one function, so the
    index keeps one name per file and what is measured is the parsing."""
    root = tmp_path_factory.mktemp("bundles")
    body = "".join(f"  var m{i} = {{ id: {i}, deps: [{i}, 2, 3] }};\n  function h{i}(a, b) {{ return a + b * {i}; }}\n"
                   for i in range(10000))
    for i in range(6):
        (root / f"bundle{i}.js").write_text(f"var bundle{i} = (function () {{\n{body}}})();\n")
    return root


def test_a_walk_parses_within_the_budget_and_hands_memory_back(bundles):
    # A budget of one bundle: the walk's threads parse the six one at a
    # time, so its peak stays below two trees (each thread keeps at most
    # 4 MiB of its arena between files; six trees at once took six times
    # one before).
    done = run_child(MEMORY_CHILD, timeout=120, args=(bundles, 1 << 20))
    assert done.returncode == 0, done.stderr
    single, peak, after = (int(x) for x in done.stdout.split())
    assert UNDER_SANITIZER or single > 40
    assert UNDER_SANITIZER or peak < 2 * single
    # What the trees took is handed back once the walk is over (the six
    # trees stayed before).
    assert UNDER_SANITIZER or after < 50


def test_limits_default_index_budget(atlas):
    assert atlas._INDEX_BUDGET_BYTES == 256 << 20


# Files that take the parser about a second each: classes nested 30000
# deep (0.6 MB of TypeScript).
@pytest.fixture(scope="module")
def slow_tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("slow")
    source = "class A{p=class B{" * 30000 + "}}" * 30000
    for i in range(8):
        (root / f"slow{i}.ts").write_text(source)
    return root


# The walk's threads ask the limit before each file also when it is the
# host's own clock or a limit that is not an int or float (asked only
# before each hand-over, every file handed over was parsed: 7.6 s for a
# 1 s limit).
@pytest.mark.parametrize("clock, limit", [
    ("system", 1),
    ("host", 1),
    ("system", decimal.Decimal(1)),
])
def test_a_walk_past_its_time_limit_starts_no_new_parse(atlas, slow_tree, monkeypatch, clock, limit):
    # Room for one such file and small ones beside it: the walk's parses run
    # one at a time.
    monkeypatch.setattr(atlas, "_PARSE_BUDGET_BYTES", (slow_tree / "slow0.ts").stat().st_size + 65536)
    if clock == "host":
        real = time.time
        monkeypatch.setattr(time, "time", lambda: real())
    began = time.perf_counter()
    atlas.extract_definitions(str(slow_tree / "slow0.ts"))
    one = time.perf_counter() - began
    index = atlas.ProjectIndex()
    worst, stop = [0.0], threading.Event()

    def ask():
        # Another caller's small parse: never queued behind the walk's.
        while not stop.is_set():
            t = time.perf_counter()
            assert atlas.extract_definitions("small.py", b"def small(): pass\n")[0]["name"] == "small"
            worst[0] = max(worst[0], time.perf_counter() - t)
            stop.wait(0.01)

    asker = threading.Thread(target=ask)
    asker.start()
    try:
        began = time.perf_counter()
        handed = index.index_project(str(slow_tree), 2000, limit)
        took = time.perf_counter() - began
    finally:
        stop.set()
        asker.join()
    # Past the limit only the parse under way finishes (all eight were
    # parsed before: eight parses' time). The bound leaves room for a machine
    # running the other test stages beside this one, where one parse in the
    # walk was seen to take up to 1.7 times the one timed before it.
    assert took < 1 + 3 * one, (took, one)
    assert handed < 8 and handed == index.file_count
    assert index.is_indexing is False
    assert worst[0] < 1.0, worst[0]


# A Ctrl-C while a walk runs in the main thread ends the walk where its
# time limit is checked, with the KeyboardInterrupt: once the parse under
# way is done (it was acted on only at the time limit before, a minute
# here). Eight files of a second each, parsed one after the other.
INTERRUPT_CHILD = textwrap.dedent("""
    import os, signal, sys, threading, time
    import routes.symbol_atlas as atlas

    root, clock = sys.argv[1], sys.argv[2]
    source = "class A{p=class B{" * 30000 + "}}" * 30000
    for i in range(8):
        with open(os.path.join(root, f"slow{i}.ts"), "w") as f:
            f.write(source)
    atlas._PARSE_BUDGET_BYTES = len(source) + 65536
    if clock == "host":
        real = time.time
        time.time = lambda: real()
    began = time.perf_counter()
    atlas.extract_definitions(os.path.join(root, "slow0.ts"))
    one = time.perf_counter() - began
    index = atlas.ProjectIndex()
    threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
    began = time.perf_counter()
    try:
        index.index_project(root, 2000, 60)
    except KeyboardInterrupt:
        print(one, time.perf_counter() - began, index.is_indexing, index.file_count)
""")


@pytest.mark.parametrize("clock", ["system", "host"])
def test_ctrl_c_ends_a_walk_in_the_main_thread(tmp_path, clock):
    done = run_child(INTERRUPT_CHILD, timeout=120, args=(tmp_path, clock))
    assert done.returncode == 0, done.stderr
    one, took, indexing, files = done.stdout.split()
    assert float(took) < 0.3 + 2 * float(one) + 0.5, (one, took)
    assert indexing == "False" and int(files) < 3


def test_a_walk_leaves_out_what_does_not_fit_and_goes_on(atlas, tmp_path, monkeypatch):
    # Large generated files walked first (a folder's files come before its
    # subfolders), then the project's own small file: it still fits and is
    # stored (the walk stopped at the first file that did not fit before,
    # and never reached it).
    gen = [write_py(tmp_path / f"g{i}.py", "".join(f"G{i}_{j} = 0\n" for j in range(1000))) for i in range(6)]
    (tmp_path / "src").mkdir()
    app = write_py(tmp_path / "src" / "app.py", "def user_main(): pass\n")
    index = atlas.ProjectIndex()
    assert index.index_project(str(tmp_path)) == 7 and index.budget_reached is False
    # Room for about two generated files: the others are left out, not
    # counted, and a left-out file's former entry goes (it no longer says
    # what the file holds).
    small = atlas.ProjectIndex()
    small.index_file(gen[5], b"OLD = 1\n")
    monkeypatch.setattr(atlas, "_INDEX_BUDGET_BYTES", 600 * 1024)
    handed = small.index_project(str(tmp_path), 2000, 10**6)
    assert small.budget_reached is True
    assert small.find_definition("user_main") == [(app, {
        "name": "user_main", "kind": "function", "line": 1, "col": 0, "end_line": 1,
        "signature": "def user_main(): pass", "parent": None, "node_type": "function_definition"})]
    stored = [p for p in gen if small.find_definition(f"G{gen.index(p)}_999")]
    assert 0 < len(stored) < 6 and handed == len(stored) + 1, (handed, stored)
    assert small.file_count == len(stored) + 1
    if gen[5] not in stored:
        assert small.find_definition("OLD") == []
    left_out = next(p for p in gen if p not in stored)
    with pytest.raises(ValueError) as refused:
        small.index_file(left_out)
    assert str(refused.value) == ("the symbol index is full: storing this file would take it past 614400 bytes "
                                  "(_INDEX_BUDGET_BYTES)")
    # Room again: the next walk stores everything and clears the flag.
    monkeypatch.setattr(atlas, "_INDEX_BUDGET_BYTES", 256 << 20)
    assert small.index_project(str(tmp_path)) == 7 and small.budget_reached is False
    assert small.find_definition("G5_999")[0][1]["line"] == 1000


def test_files_left_out_for_the_budget_are_not_read_again_while_they_still_would_not_fit(
        atlas, tmp_path, monkeypatch):
    # Generated files past the budget, then the project's own file, with a
    # time limit that lets two files start per walk: each walk used to read
    # the same generated files again, run out of time on them and never
    # reach src/app.py. The host's clock ticks once each time a walk thread
    # asks it before reading a file, so it counts the files read.
    gen = [write_py(tmp_path / f"g{i}.py", "".join(f"G{i}_{j} = 0\n" for j in range(3000))) for i in range(6)]
    (tmp_path / "src").mkdir()
    write_py(tmp_path / "src" / "app.py", "def user_main(): pass\n")
    monkeypatch.setattr(atlas, "_SETTLE_SECONDS", 0)  # their stamps vouch for them at once
    monkeypatch.setattr(atlas, "_INDEX_BUDGET_BYTES", 256 * 1024)
    ticks, main = [0], threading.main_thread()

    def clock():
        if threading.current_thread() is not main:
            ticks[0] += 1
        return float(ticks[0])

    monkeypatch.setattr(time, "time", clock)
    index = atlas.ProjectIndex()
    # Walk until a walk reads nothing. Two files start per walk (which two
    # is the walk threads' race), each file read once: four walks read the
    # seven files, the fifth none. Before, the generated files were read
    # again at every walk.
    walks, asked = 0, None
    while asked != 0 and walks < 8:
        before = ticks[0]
        assert index.index_project(str(tmp_path), 2000, 2.5) in (0, 1)
        assert index.budget_reached is True
        asked, walks = ticks[0] - before, walks + 1
    assert walks == 5, walks
    assert [p for p, _ in index.find_definition("user_main")] == [str(tmp_path / "src" / "app.py")]
    assert index.file_count == 1  # the generated ones are still left out
    before = ticks[0]
    # A generated file rewritten small is read again and stored.
    write_py(tmp_path / "g3.py", "SMALL = 1\n")
    assert index.index_project(str(tmp_path), 2000, 2.5) == 2 and ticks[0] == before + 1
    assert [p for p, _ in index.find_definition("SMALL")] == [gen[3]]


# One file rewritten again and again with new names, as a code generator in
# a watch loop would: the same size, smaller, larger, removed and added
# again, through index_file and through the walk. What the process holds
# stays under the index budget plus what one parse of the file takes (some
# 110 bytes per byte of constants: see the module README); it grew by some
# 3 MB per round before (to 190 MB after the 60 rounds of the same size),
# the names piling up while the records kept their size.
REWRITE_CHILD = textwrap.dedent("""
    import os, sys
    import routes.symbol_atlas as atlas

    def rss_mb():
        with open("/proc/self/status") as f:
            return int(next(line for line in f if line.startswith("VmRSS:")).split()[1]) / 1024

    how, root = sys.argv[1], sys.argv[2]
    atlas._INDEX_BUDGET_BYTES = 32 << 20
    n = 20000
    rounds = [n] * 60 + [n - 400 * i for i in range(15)] + [n + 2000 * i for i in range(5)]
    path = os.path.join(root, "gen.py")
    index = atlas.ProjectIndex()
    start, worst, largest = rss_mb(), 0, 0
    for r, count in enumerate(rounds):
        source = "".join(f"C{r:04}_{j:06} = 0\\n" for j in range(count)).encode()
        largest = max(largest, len(source))
        if how == "index_file":
            assert len(index.index_file(path, source)) == count
        else:
            with open(path, "wb") as f:
                f.write(source)
            assert index.index_project(root, 10, 10**6) == 1
        assert index.find_definition(f"C{r:04}_000007")[0][0] == path
        if r in (64, 69, 74, 79):
            index.remove_file(path)
        worst = max(worst, rss_mb() - start)
    assert index.budget_reached is False
    print(round(worst), largest)
""")


@pytest.mark.parametrize("how", ["index_file", "walk"])
def test_a_file_rewritten_with_new_names_stays_within_the_index_budget(tmp_path, how):
    done = run_child(REWRITE_CHILD, timeout=300, args=(how, tmp_path))
    assert done.returncode == 0, done.stderr
    worst, largest = (int(x) for x in done.stdout.split())
    assert UNDER_SANITIZER or worst < 32 + 110 * largest / 2**20, (worst, largest)


def test_names_of_removed_files_do_not_fill_the_index(atlas, monkeypatch):
    # A file rewritten over and over with new names, as edits that rename
    # do: the names no file defines any more go once the budget needs their
    # room (the index refused every file, empty, after 251 rounds before).
    monkeypatch.setattr(atlas, "_INDEX_BUDGET_BYTES", 4 << 20)
    index = atlas.ProjectIndex()
    index.index_file("keep.py", b"def kept(): pass\n")
    for r in range(600):
        index.index_file("a.py", "".join(f"def f{r}_{j}(): pass\n" for j in range(100)).encode())
        if r % 2:
            index.remove_file("a.py")
    assert index.file_count == 1 + (r % 2 == 0)
    assert index.find_definition("kept")[0][0] == "keep.py"
    assert index.find_definition("f599_99") == []
    # Within the budget, a name stays known with no definitions.
    assert index.get_all_symbols()["f599_0"] == []
    index.index_file("a.py", b"def again(): pass\n")
    assert [p for p, _ in index.find_definition("again")] == ["a.py"]


def test_a_key_counts_what_it_says_it_takes(atlas, monkeypatch):
    # A key of any type counts its own size (a long path, a large object),
    # asked outside the index's lock: the key's own code may use the index.
    index = atlas.ProjectIndex()

    class Key:
        def __init__(self, size):
            self.size = size

        def __hash__(self):
            return 7

        def __fspath__(self):
            return "m.py"

        def __sizeof__(self):
            index.find_definition("f")
            return self.size

    assert [d["name"] for d in index.index_file(Key(100), b"def f(): pass\n")] == ["f"]
    with pytest.raises(ValueError, match="the symbol index is full"):
        index.index_file(Key(2**62), b"def f(): pass\n")
    monkeypatch.setattr(atlas, "_INDEX_BUDGET_BYTES", 1 << 20)
    with pytest.raises(ValueError, match="the symbol index is full"):
        index.index_file("p" * (1 << 20), b"")
    index.index_file("p" * 1000, b"")
    assert index.file_count == 2


def test_dicts_index_file_handed_out_go_once_callers_let_go(atlas, monkeypatch):
    # index_file keeps the dicts it returns as the index's own: once the
    # caller has let go of them they are dropped as a query's are, so they
    # take at most a quarter of the budget (200,000 of them, 81 MB, beside
    # a 64 MiB budget, were all kept before).
    monkeypatch.setattr(atlas, "_INDEX_BUDGET_BYTES", 64 << 20)
    index = atlas.ProjectIndex()
    tracemalloc.start()
    try:
        for f in range(100):
            index.index_file(f"m{f}.py", "".join(f"C{f}_{j} = 0\n" for j in range(2000)).encode())
        kept = index.get_file_definitions("m99.py")
        assert index.find_definition("C0_0")[0][0] == "m0.py"
        held = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert held < (64 << 20) / 4, held
    # What a caller still holds is handed out again, the same objects.
    assert index.get_file_definitions("m99.py")[5] is kept[5]


def write_py(path, text):
    path.write_text(text)
    return str(path)


# 30 files of 150,000 constants (1.65 MB each, 50 MB): the index stops at
# its budget, and what it holds stays near it.
CONSTANTS_CHILD = textwrap.dedent("""
    import os, sys
    import routes.symbol_atlas as atlas

    def status_mb(field):
        with open("/proc/self/status") as f:
            return int(next(line for line in f if line.startswith(field + ":")).split()[1]) / 1024

    root = sys.argv[1]
    for i in range(30):
        with open(os.path.join(root, f"c{i:02}.py"), "w") as f:
            f.write("".join(f"N{j}=0\\n" for j in range(i * 150000, i * 150000 + 150000)))
    start = status_mb("VmRSS")
    index = atlas.ProjectIndex()
    handed = index.index_project(root, 2000, 10**6)  # the budget stops it, however loaded the machine
    assert index.budget_reached and 0 < handed < 30 and index.file_count == handed, handed
    held = status_mb("VmRSS") - start
    found = [i for i in range(30) if index.find_definition(f"N{i * 150000 + 7}")]
    assert len(found) == handed
    i = found[-1]
    path = os.path.join(root, f"c{i:02}.py")
    name = f"N{i * 150000 + 7}"
    assert index.find_definition(name) == [(path, {"name": name, "kind": "constant", "line": 8, "col": 0,
        "end_line": 8, "signature": name + " = ...", "parent": None, "node_type": "assignment"})]
    assert len(index.get_file_definitions(path)) == 150000
    print(round(status_mb("VmHWM") - start), round(held))
""")


def test_a_huge_constants_project_stays_within_the_index_budget(tmp_path):
    done = run_child(CONSTANTS_CHILD, timeout=300, args=(tmp_path,))
    assert done.returncode == 0, done.stderr
    peak, held = (int(x) for x in done.stdout.split())
    # Before: 3.1 GB held and 4.2 GB at the peak. Then 565-720 MB at the
    # peak, 440-480 since each file's records no longer grow by doubling
    # through the walk thread's malloc heap (which kept its freed top, some
    # 48 MB, resident for every thread that had parsed such a file).
    assert UNDER_SANITIZER or held < 320, held
    assert UNDER_SANITIZER or peak < 540, peak


# A class whose name is 100 KB with 3000 members: each member's record
# names it as its parent. A copy per member took 300 MB in the extractor
# and as much again in the dicts (a 1 MB name in a 1 MB file took 9.5 GB).
SHARED_PARENT_CHILD = textwrap.dedent("""
    import resource, sys
    import routes.symbol_atlas as atlas

    def peak_mb():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024

    name = "C" * 100_000
    sources = {
        "m.py": "class " + name + ":\\n" + "".join(f" def a{i}(s):0\\n" for i in range(3000)),
        "m.ts": "class " + name + "{\\n" + "".join(f" a{i}(){{}}\\n p{i}=1\\n" for i in range(1500)) + "}\\n",
    }
    start = peak_mb()
    for suffix, text in sources.items():
        source = text.encode()
        defs = atlas.extract_definitions(suffix, source)
        assert len(defs) == 3001 and defs[1]["parent"] == name and defs[1]["parent"] is defs[-1]["parent"]
        outline = atlas.get_file_structure(suffix, source)
        members = outline["functions"] + outline["variables"]
        assert len(members) == 3000 and members[0]["parent"] == name
        assert members[0]["parent"] is members[-1]["parent"]
        index = atlas.ProjectIndex()
        assert len(index.index_file(suffix, source)) == 3001
        assert index.find_definition("a7")[0][1]["parent"] == name
        records = index.get_file_definitions(suffix)
        assert records[1]["parent"] is records[-1]["parent"]
        del defs, outline, members, index, records
    print(peak_mb() - start)
""")


def test_members_share_their_class_name(tmp_path):
    done = run_child(SHARED_PARENT_CHILD, timeout=120)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) < 100, done.stdout


# 16,000 files of one constant each under an 8 MiB budget: what each file
# costs besides its records (its key, path and entry) is counted as well
# (1.5 times the budget was held before).
TINY_FILES_CHILD = textwrap.dedent("""
    import gc, os, sys
    import routes.symbol_atlas as atlas

    def rss_mb():
        with open("/proc/self/status") as f:
            return int(next(line for line in f if line.startswith("VmRSS:")).split()[1]) / 1024

    root = sys.argv[1]
    for d in range(16):
        os.mkdir(os.path.join(root, f"d{d}"))
        for i in range(1000):
            with open(os.path.join(root, f"d{d}", f"a_module_with_a_longer_name_{i}.py"), "w") as f:
                f.write(f"X{d}_{i} = 1\\n")
    atlas._INDEX_BUDGET_BYTES = 8 << 20
    start = rss_mb()
    index = atlas.ProjectIndex()
    handed = index.index_project(root, 10**6, 10**6)
    gc.collect()
    assert index.budget_reached and 0 < handed < 16000, handed
    print(round(rss_mb() - start, 1))
""")


def test_many_small_files_stay_within_the_index_budget(tmp_path):
    # What the allocator keeps besides the index only adds to the child's
    # resident memory, and varies with how the walk's threads were
    # scheduled (0.5-2.5 MB on a loaded machine): the least of up to three
    # walks is the measure. An index holding more than it counts does so on
    # every walk.
    grown = []
    for walk in range(3):
        folder = tmp_path / f"walk{walk}"
        folder.mkdir()
        done = run_child(TINY_FILES_CHILD, timeout=300, args=(folder,))
        assert done.returncode == 0, done.stderr
        grown.append(float(done.stdout))
        if UNDER_SANITIZER or min(grown) < 8 * 1.2:
            break
    assert UNDER_SANITIZER or min(grown) < 8 * 1.2, grown
