"""References: what counts as a use, its context word and its line text."""
import textwrap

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
