"""Definitions per language on small real sources, record shape and the
file-reading rules of extract_definitions."""
import os
import textwrap

import pytest

KEYS = ["name", "kind", "line", "col", "end_line", "signature", "parent", "node_type"]


def defs(atlas, name, source):
    return atlas.extract_definitions(name, textwrap.dedent(source).encode())


def brief(records, *fields):
    return [tuple(r[f] for f in fields) for r in records]


PY_MODULE = """\
MAX_SIZE = 10
class Store(Base):
    def get(self, key):
        return key
    async def load(self):
        pass
def main():
    def inner():
        pass
"""


def test_python_module_in_source_order(atlas):
    records = defs(atlas, "m.py", PY_MODULE)
    assert all(list(r) == KEYS for r in records)
    assert brief(records, "name", "kind", "signature", "parent") == [
        ("MAX_SIZE", "constant", "MAX_SIZE = ...", None),
        ("Store", "class", "class Store(Base)", None),
        ("get", "function", "def get(self, key):", "Store"),
        ("load", "async function", "async def load(self):", "Store"),
        ("main", "function", "def main():", None),
        ("inner", "function", "def inner():", "main"),
    ]
    assert brief(records, "line", "col", "end_line", "node_type") == [
        (1, 0, 1, "assignment"), (2, 0, 6, "class_definition"), (3, 4, 4, "function_definition"),
        (5, 4, 6, "function_definition"), (7, 0, 9, "function_definition"), (8, 4, 9, "function_definition"),
    ]


@pytest.mark.parametrize("first_line, signature", [
    ("class A(B, mod.C, metaclass=M):", "class A(B, mod.C)"),
    ("class A(Generic[T]):", "class A"),
    ("class A():", "class A"),
    ("class A:", "class A"),
])
def test_python_class_signatures(atlas, first_line, signature):
    [record] = defs(atlas, "c.py", first_line + "\n    pass\n")
    assert (record["name"], record["signature"]) == ("A", signature)


@pytest.mark.parametrize("source, names", [
    ("MAX = 1\nA1 = 2\n_X = 3\n__ = 4\nLIMIT: int = 5\n", ["MAX", "A1", "_X", "__", "LIMIT"]),
    ("LIMIT: int\n", ["LIMIT"]),
    ("X = 1\nMax = 1\nmax_size = 1\n__all__ = []\n", []),
    ("A, B = 1, 2\nobj.LIMIT = 1\nLIMIT += 1\n", []),
    ("AA = BB = 1\n", ["AA"]),
    # Full Unicode upper-casing decides: "ß" upper-cases to "SS".
    ("ÄÖ = 1\nSTRAßE = 2\n常量 = 3\n", ["ÄÖ", "常量"]),
])
def test_python_constants(atlas, source, names):
    assert [r["name"] for r in defs(atlas, "k.py", source)] == names


def test_python_constant_position_and_nested_parents(atlas):
    records = defs(atlas, "k.py", "x = 1; LIMIT = 2\nclass K:\n    RATE = 3\n    def f(self):\n        TOP = 4\n")
    assert brief(records, "name", "line", "col", "parent") == [
        ("LIMIT", 1, 7, None), ("K", 2, 0, None), ("RATE", 3, 4, "K"), ("f", 4, 4, "K"), ("TOP", 5, 8, "f")]
    assert records[0]["signature"] == "LIMIT = ..."


def test_python_skips_decorated_and_conditional_definitions(atlas):
    source = """\
    @decorator
    def hidden():
        def deeper(): pass
    @dataclass
    class Hidden:
        X_Y = 1
    if __name__ == "__main__":
        def in_main(): pass
    try:
        def in_try(): pass
    except Exception:
        pass
    def shown(): pass
    """
    assert [r["name"] for r in defs(atlas, "d.py", source)] == ["shown"]


def test_python_signature_first_line_cut_and_crlf(atlas):
    [multi] = defs(atlas, "s.py", "def f(a,\n      b):\n    pass\n")
    assert multi["signature"] == "def f(a,"
    long_name = "f" * 200
    [cut] = defs(atlas, "s.py", f"def {long_name}(): pass\n")
    assert cut["signature"] == ("def " + long_name)[:120]
    [crlf] = atlas.extract_definitions("s.py", b"def g():\r\n    pass\r\n")
    assert crlf["signature"] == "def g():\r"


def test_python_syntax_errors_keep_recognised_definitions(atlas):
    records = defs(atlas, "e.py", "def good():\n    pass\n\ndef broken(:\n\nclass Fine:\n    pass\n")
    assert "good" in [r["name"] for r in records]


JS_CLASS = """\
class Store extends Base {
  constructor() {}
  static make() {}
  static async run() {}
  async load() {}
  get size() { return 1 }
  #hidden() {}
  [computed]() {}
  count = 1;
}
"""


def test_js_class_members(atlas):
    records = defs(atlas, "s.js", JS_CLASS)
    assert brief(records, "name", "kind", "signature", "parent") == [
        ("Store", "class", "class Store", None),
        ("constructor", "method", "constructor(...)", "Store"),
        ("make", "static method", "static make(...)", "Store"),
        ("run", "static method", "static run(...)", "Store"),
        ("load", "async method", "async load(...)", "Store"),
        ("size", "method", "size(...)", "Store"),
        ("#hidden", "method", "#hidden(...)", "Store"),
    ]
    assert records[1]["node_type"] == "method_definition"


def test_js_var_declarations(atlas):
    records = defs(atlas, "v.js", "var a = 1, b = (x) => x, f = function () {}, {c} = o, [d] = p;\n"
                                  "let e = 1;\nconst g = () => 1;\n")
    assert brief(records, "name", "kind", "signature", "line", "col", "end_line", "node_type") == [
        ("a", "variable", "a = ...", 1, 0, 1, "variable_declaration"),
        ("b", "function", "b = ...", 1, 0, 1, "variable_declaration"),
        ("f", "function", "f = ...", 1, 0, 1, "variable_declaration"),
    ]


@pytest.mark.parametrize("source, name, kind, signature", [
    ("async function f(a, b) {}", "f", "async function", "async function f(a, b)"),
    ("function g({a, b}) {}", "g", "function", "function g("),
    ("export function h() {}", "h", "function", "function h()"),
    ("export default class D {}", "D", "class", "class D"),
])
def test_js_functions_and_exports(atlas, source, name, kind, signature):
    [record] = defs(atlas, "f.js", source + "\n")
    assert (record["name"], record["kind"], record["signature"], record["parent"]) == (name, kind, signature, None)


def test_js_nested_and_long_declarations(atlas):
    assert defs(atlas, "n.js", "function outer() { function inner() {} class K {} }\n")[1:] == []
    long_params = ", ".join(f"p{i}" for i in range(60))
    [record] = defs(atlas, "l.js", f"function long({long_params}) {{}}\n")
    assert record["signature"] == f"function long({long_params}"[:120]
    assert defs(atlas, "empty.js", "") == []


def test_typescript_classes_interfaces_and_aliases(atlas):
    source = """\
    export abstract class Repo<T> extends Base implements Store {
      public items: T[] = [];
      private async load(): Promise<void> {}
      static create() {}
    }
    class Plain { name = "x"; }
    interface Shape { area(): number }
    type Id = string;
    """
    records = defs(atlas, "r.ts", source)
    assert brief(records, "name", "kind", "signature", "parent", "node_type") == [
        ("Repo", "class", "class Repo", None, "abstract_class_declaration"),
        ("items", "property", "items", "Repo", "property_definition"),
        ("load", "method", "load(...)", "Repo", "method_definition"),
        ("create", "static method", "static create(...)", "Repo", "method_definition"),
        ("Plain", "class", "class Plain", None, "class_declaration"),
        ("name", "property", "name", "Plain", "property_definition"),
        ("Shape", "interface", "interface Shape", None, "interface_declaration"),
        ("Id", "type_alias", "type Id", None, "type_alias_declaration"),
    ]
    # .tsx files go through the same TypeScript grammar.
    assert defs(atlas, "r.tsx", source) == records


GO_SOURCE = """\
package main

import "fmt"

const Limit = 3

var a, b = 1, 2

var (
	grouped  int
	x, y     = 1, 2
)

type Server struct{ port int }
type Reader interface{ Read() }
type Celsius float64
type (
	A struct{}
	B int
)

func main() {
	fmt.Println(Limit)
}

func (s *Server) Start() error { return nil }

func f(v interface{}) {}
"""


def test_go_definitions(atlas):
    records = defs(atlas, "main.go", GO_SOURCE)
    assert brief(records, "name", "kind", "signature", "line", "end_line") == [
        ("a", "variable", "var a", 7, 7),
        ("b", "variable", "var b", 7, 7),
        ("grouped", "variable", "var grouped", 9, 12),
        ("x", "variable", "var x", 9, 12),
        ("y", "variable", "var y", 9, 12),
        ("Server", "struct", "type Server struct", 14, 14),
        ("Reader", "interface", "type Reader interface", 15, 15),
        ("Celsius", "type", "type Celsius type", 16, 16),
        ("A", "struct", "type A struct", 17, 20),
        ("main", "function", "func main()", 22, 24),
        ("Start", "method", "func (s *Server) Start() error", 26, 26),
        ("f", "function", "func f(v interface", 28, 28),
    ]
    assert all(r["parent"] is None for r in records)


@pytest.mark.parametrize("name", ["notes.txt", "Makefile", ".py", "archive.py.bak"])
def test_unknown_suffixes_answer_empty_without_reading(atlas, tmp_path, name):
    # A FIFO would block a reader: it proves the file is never opened.
    path = tmp_path / name
    os.mkfifo(path)
    assert atlas.extract_definitions(str(path)) == []


def test_reading_rules(atlas, tmp_path):
    src = tmp_path / "Main.PY"
    src.write_bytes(b"def f(): pass\n")
    assert [r["name"] for r in atlas.extract_definitions(str(src))] == ["f"]
    assert [r["name"] for r in atlas.extract_definitions(filepath=str(src), source_bytes=None)] == ["f"]
    # Bytes given: the path is never opened.
    assert [r["name"] for r in atlas.extract_definitions(str(tmp_path / "gone.py"), b"def g(): pass")] == ["g"]
    assert atlas.extract_definitions(str(tmp_path / "gone.py")) == []
    folder = tmp_path / "pkg.py"
    folder.mkdir()
    assert atlas.extract_definitions(str(folder)) == []
    fifo = tmp_path / "pipe.py"
    os.mkfifo(fifo)
    assert atlas.extract_definitions(str(fifo)) == []
    assert atlas.extract_definitions(str(src), b"") == []


def test_malformed_utf8_becomes_replacement_character(atlas):
    [record] = atlas.extract_definitions("u.py", b"def f\xff():\n    pass\n")
    assert "\ufffd" in record["signature"]


def test_bad_arguments_reach_the_caller(atlas):
    with pytest.raises(TypeError):
        atlas.extract_definitions(42)
    with pytest.raises(TypeError):
        atlas.extract_definitions("a.py", "text, not bytes")


def test_a_parse_sees_nothing_of_the_one_before(atlas):
    # A file ending inside an f-string left the shared parser's scanner in
    # that state: the next file lost its dedents, and with them its class.
    source = b"class A(B):\n    def f(self):\n        pass\nx = 1\n"
    parser = atlas.get_parser(".py")
    parser.parse(b"f'{x")
    assert [d["name"] for d in atlas.extract_definitions("m.py", source)] == ["A", "f"]
    parser.parse(b"f'{x")
    assert [c.type for c in parser.parse(source).root_node.children] == ["class_definition", "expression_statement"]
