"""References: what counts as a use, its context word and its line text."""
import textwrap
import time
import tracemalloc

import pytest


def refs(atlas, name, symbol, source):
    return atlas.find_references_ast(name, symbol, textwrap.dedent(source).encode())


def test_python_uses_outside_strings_comments_and_the_definition(atlas):
    source = "def foo():\n    return foo()\nx = foo\n# foo here\ns = 'foo'\nprint(f\"{foo}\")\n"
    assert refs(atlas, "a.py", "foo", source) == [
        {"line": 2, "col": 11, "text": "    return foo()", "context_kind": "call"},
        {"line": 3, "col": 4, "text": "x = foo", "context_kind": "assignment"},
    ]


@pytest.mark.parametrize("source, context", [
    ("obj.bar\n", "attribute"),
    ("import bar\n", "import_statement"),
    ("from m import bar\n", "import_from_statement"),
    ("def f():\n    return bar\n", "function_definition"),
    ("def f(bar):\n    pass\n", "function_definition"),
    ("if bar:\n    pass\n", "reference"),
    ("if x:\n    print(bar)\n", "call"),
    ("y = g(h(bar))\n", "call"),
])
def test_python_context_kinds(atlas, source, context):
    assert [r["context_kind"] for r in refs(atlas, "b.py", "bar", source)] == [context]


@pytest.mark.parametrize("source, expected", [
    ("obj.foo();", ["property_access"]),
    ("foo();", ["call_expression"]),
    ("const x = foo;", ["variable_declarator"]),
    ("function foo() {}", []),
    ("class foo {}", []),
    ("class K { foo() {} }", []),
    ("const o = { foo: 1 };", ["property_access"]),
    ("const t = `${foo}`;", ["variable_declarator"]),
    ("const s = 'foo'; // foo", []),
])
def test_javascript_cases(atlas, source, expected):
    assert [r["context_kind"] for r in refs(atlas, "c.js", "foo", source + "\n")] == expected


def test_go_fields_and_selectors(atlas):
    source = "package p\nfunc (s *S) Println() {}\nfunc Run() { fmt.Println(x) }\n"
    assert [(r["line"], r["context_kind"]) for r in refs(atlas, "d.go", "Println", source)] == [
        (2, "member_access"), (3, "member_access")]
    assert [r["context_kind"] for r in refs(atlas, "d.go", "fmt", source)] == ["selector_expression"]
    assert refs(atlas, "d.go", "Run", source) == []


def test_exact_match_and_line_text_rules(atlas):
    assert refs(atlas, "e.py", "foo", "foobar = Foo\n") == []
    crlf = atlas.find_references_ast("f.py", "foo", b"x = 1\r\n\tfoo()  \r\n")
    assert crlf == [{"line": 2, "col": 1, "text": "\tfoo()", "context_kind": "call"}]


def test_skip_definition_widens_declarations(atlas):
    source = b"x = foo\ndef f():\n    return foo\nprint(foo)\n"
    parser = atlas.get_parser(".py")
    root = parser.parse(source).root_node
    collected = []
    assert atlas._walk_for_references(root, "foo", source, collected, True) is None
    assert [(r["line"], r["context_kind"]) for r in collected] == [(4, "call")]
    plain = []
    atlas._walk_for_references(root, "foo", source, plain)
    assert [r["line"] for r in plain] == [1, 3, 4]


def test_walk_from_an_inner_node_sees_its_ancestors(atlas):
    source = b"s = f'{foo}'\nfoo\n"
    tree = atlas.get_parser(".py").parse(source)
    string = atlas._get_descendant_by_type(tree.root_node, "interpolation")
    inner = []
    atlas._walk_for_references(string, "foo", source, inner)
    assert inner == []


def test_files_without_answers(atlas, tmp_path):
    assert atlas.find_references_ast(str(tmp_path / "n.txt"), "x") == []
    assert atlas.find_references_ast(str(tmp_path / "missing.py"), "x") == []
    path = tmp_path / "real.py"
    path.write_text("x = 1\nprint(x)\n")
    assert [r["line"] for r in atlas.find_references_ast(str(path), "x")] == [1, 2]


@pytest.mark.parametrize("symbol", ["\ud800", 42, None])
def test_names_that_cannot_match_find_nothing(atlas, symbol):
    assert atlas.find_references_ast("a.py", symbol, b"x = 1\n") == []
    index = atlas.ProjectIndex()
    index.index_file("a.py", b"def x(): pass\n")
    assert index.find_definition(symbol) == []


# What one reference record may cost at most (its dict and column number);
# the module's README states it.
RECORD_BYTES_BOUND = 300


def _timed(call):
    started = time.perf_counter()
    result = call()
    return result, time.perf_counter() - started


def _peak_bytes(call):
    """The most Python memory `call` held at once, beyond what it started with."""
    tracemalloc.start()
    try:
        result = call()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    return result, peak


@pytest.mark.parametrize("name, source, symbol, count, context", [
    # A minified bundle: 100,000 uses of one name on one 200 KB line.
    ("min.js", b"a;" * 100_000 + b"\n", "a", 100_000, "reference"),
    # A 120 KB object literal nested 30,000 deep, also on one line.
    ("deep.js", b"x={" + b"a: {" * 30_000 + b"}" * 30_001 + b"\n", "a", 30_000, "property_access"),
])
def test_uses_on_one_long_line_share_its_text(atlas, name, source, symbol, count, context):
    found, peak = _peak_bytes(lambda: atlas.find_references_ast(name, symbol, source))
    assert len(found) == count
    assert found[0] == {"line": 1, "col": found[0]["col"], "text": source.decode().rstrip(),
                        "context_kind": context}
    line = found[0]["text"]
    assert all(r["text"] is line for r in found)
    # Within the bound the module's README states per record, plus the line.
    assert peak < len(source) * 2 + count * RECORD_BYTES_BOUND
    found = None
    _, seconds = _timed(lambda: atlas.find_references_ast(name, symbol, source))
    assert seconds < 10  # a second or two on a loaded machine


def test_records_through_the_walker_share_their_line(atlas):
    source = b"a(a, a);\nb = a\n"
    root = atlas.get_parser(".js").parse(source).root_node

    class Collector(list):
        pass

    for refs in ([], Collector()):
        atlas._walk_for_references(root, "a", source, refs)
        assert [(r["line"], r["col"], r["context_kind"]) for r in refs] == [
            (1, 0, "call_expression"), (1, 2, "call_expression"), (1, 5, "call_expression"),
            (2, 4, "reference")]
        assert refs[0]["text"] == "a(a, a);" and refs[3]["text"] == "b = a"
        assert refs[0]["text"] is refs[2]["text"]


def test_references_in_a_deep_nest_cost_what_definitions_cost(atlas):
    # 1.3 MB nested 100,000 deep: every matching name used to scan its whole
    # ancestor chain, so this took 46 s against about 1 s for definitions.
    source = b"function a(){" * 100_000 + b"}" * 100_000
    definitions, define_seconds = _timed(lambda: atlas.extract_definitions("n.js", source))
    assert definitions  # the parse and walk happened
    found, seconds = _timed(lambda: atlas.find_references_ast("n.js", "a", source))
    assert found == []  # every use is a declaration's name
    assert seconds < 3 * define_seconds + 2
