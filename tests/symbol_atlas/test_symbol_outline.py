"""File outlines per language."""
import textwrap

import pytest

EMPTY = {"imports": [], "classes": [], "functions": [], "variables": []}


def outline(atlas, name, source):
    return atlas.get_file_structure(name, textwrap.dedent(source).encode())


def test_python_outline(atlas):
    source = """\
    import os, sys
    from x import (
        a,
        b,
    )
    from __future__ import annotations
    MAX_SIZE = 10
    lower = 1
    class K(Base, mod.C, metaclass=M):
        LIMIT = 1
        async def run(self, x=1):
            pass
        @property
        def hidden(self): pass
        class Inner: pass
    def a(): pass
    def f(a) -> int:
        import json
    @decorated
    def g(): pass
    """
    result = outline(atlas, "m.py", source)
    assert list(result) == ["imports", "classes", "functions", "variables"]
    assert result["imports"] == [{"line": 1, "text": "import os, sys"},
                                 {"line": 2, "text": "from x import (\n    a,\n    b,\n)"}]
    assert result["classes"] == [{"line": 9, "text": "class K(Base, mod.C)", "name": "K"}]
    assert result["functions"] == [
        {"line": 11, "text": "  async def run(self, x=1)", "parent": "K"},
        {"line": 16, "text": "def a()", "parent": None},
        {"line": 17, "text": "def f(a)", "parent": None},
    ]
    assert result["variables"] == [{"line": 7, "text": "MAX_SIZE"}]


def test_python_outline_order_and_cuts(atlas):
    result = outline(atlas, "o.py", "def a(): pass\nclass K:\n    def m1(self): pass\n    def m2(self): pass\n"
                                    "def b(): pass\nimport " + ", ".join(f"module{i}" for i in range(20)) + "\n")
    assert [f["text"].strip() for f in result["functions"]] == ["def a()", "def m1(self)", "def m2(self)", "def b()"]
    assert len(result["imports"][0]["text"]) == 100


@pytest.mark.parametrize("name, source", [("e.py", ""), ("c.js", "// only a comment\n"), ("p.go", "package p\n")])
def test_empty_outlines(atlas, name, source):
    assert outline(atlas, name, source) == EMPTY


def test_javascript_outline(atlas):
    source = """\
    import fs from 'fs';
    export function build(opts) { return 1 }
    export var limit = 5;
    export { a, b };
    class Store extends Base {
      static async load(path) {}
      get size() { return 1 }
      save() {}
      ['computed']() {}
    }
    async function main() {}
    var a = 1, twice = (n) => n * 2, inc = n => n + 1, { p, q } = obj;
    let skipped = 1;
    var h = function (x, y) {};
    """
    result = outline(atlas, "s.js", source)
    assert result["imports"] == [
        {"line": 1, "text": "import fs from 'fs';"},
        {"line": 2, "text": "export function build(opts) { return 1 }"},
        {"line": 3, "text": "export var limit = 5;"},
        {"line": 4, "text": "export { a, b };"},
    ]
    assert result["classes"] == [{"line": 5, "text": "class Store", "name": "Store"}]
    assert result["functions"] == [
        {"line": 2, "text": "function build(opts)", "parent": None},
        {"line": 6, "text": "  static load(path)", "parent": "Store"},
        {"line": 7, "text": "  get size()", "parent": "Store"},
        {"line": 8, "text": "  save()", "parent": "Store"},
        {"line": 11, "text": "async function main()", "parent": None},
        {"line": 12, "text": "twice(n)", "parent": None},
        {"line": 12, "text": "inc()", "parent": None},
        {"line": 14, "text": "h(x, y)", "parent": None},
    ]
    assert result["variables"] == [{"line": 3, "text": "limit", "parent": None},
                                   {"line": 12, "text": "a", "parent": None}]


def test_typescript_outline(atlas):
    source = """\
    abstract class Repo<T> {
      count: number = 0;
      find(id: string) {}
    }
    interface Shape { area(): number }
    type Id = string;
    """
    result = outline(atlas, "r.ts", source)
    assert result["classes"] == [{"line": 1, "text": "class Repo", "name": "Repo"},
                                 {"line": 5, "text": "interface Shape", "name": "Shape"},
                                 {"line": 6, "text": "type_alias Id", "name": "Id"}]
    assert result["functions"] == [{"line": 3, "text": "  find(id: string)", "parent": "Repo"}]
    assert result["variables"] == [{"line": 2, "text": "  count", "parent": "Repo"}]


def test_go_outline(atlas):
    source = """\
    package main

    import (
    \t"fmt"
    \t"os"
    )

    type Point struct { X, Y int }
    type Reader interface { Read() }
    type ID int
    type Handler func(int) error
    type List[T any] struct { items []T }
    type (
    \tA struct{}
    \tB int
    )

    var a, b int
    var (
    \tx, err = f()
    \tz string
    )
    const C = 1

    func (s *Server) Start() error { return nil }
    func main() { var inner = 1 }
    """
    result = outline(atlas, "m.go", source)
    assert result["imports"] == [{"line": 3, "text": 'import (\n\t"fmt"\n\t"os"\n)'}]
    assert [(c["text"], c["name"], c["line"]) for c in result["classes"]] == [
        ("struct Point", "Point", 8), ("interface Reader", "Reader", 9), ("type ID", "ID", 10),
        ("type Handler", "Handler", 11), ("struct List", "List", 12), ("struct A", "A", 13)]
    assert result["functions"] == [{"line": 25, "text": "func (s *Server) Start() error", "parent": None},
                                   {"line": 26, "text": "func main()", "parent": None}]
    assert result["variables"] == [{"line": 18, "text": "a"}, {"line": 18, "text": "b"},
                                   {"line": 20, "text": "x"}, {"line": 20, "text": "err"},
                                   {"line": 21, "text": "z"}]


def test_answers_none_or_outline(atlas, tmp_path):
    assert atlas.get_file_structure(str(tmp_path / "a.pyw"), b"x") is None
    assert atlas.get_file_structure(str(tmp_path / "missing.py")) is None
    assert atlas.get_file_structure(str(tmp_path / "missing.py"), b"") == EMPTY
    assert outline(atlas, "u.py", "")["imports"] == []
    bad = atlas.get_file_structure("u.js", b"import x from '\xff\xfe';\n")
    assert bad["imports"][0]["text"] == "import x from '\ufffd\ufffd';"
