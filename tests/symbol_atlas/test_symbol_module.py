"""Loading, the parser registry, the node helpers and the calling
convention of routes.symbol_atlas."""
import textwrap

import pytest

from tests.symbol_atlas.atlas_helpers import run_child


def test_module_tables(atlas):
    assert atlas._HAS_TREE_SITTER is True
    assert list(atlas._LANGUAGE_CACHE) == ["python", "javascript", "typescript", "go"]
    assert all(list(v) == ["parser"] for v in atlas._LANGUAGE_CACHE.values())
    assert list(atlas._SOURCE_EXTENSIONS.items()) == [
        (".py", "python"), (".js", "javascript"), (".mjs", "javascript"), (".cjs", "javascript"),
        (".jsx", "javascript"), (".ts", "typescript"), (".tsx", "typescript"), (".go", "go")]
    assert atlas._SKIP_DIRS == {".git", "__pycache__", "node_modules", ".venv", "venv", ".idea", ".vscode",
                                "dist", "build", ".next", ".quillon"}
    assert atlas._LANGUAGE_PARSERS == {}
    assert isinstance(atlas.project_index, atlas.ProjectIndex)


def test_get_parser(atlas):
    py = atlas.get_parser(".py")
    assert py is atlas._LANGUAGE_CACHE["python"]["parser"]
    assert atlas.get_parser(".ts") is atlas.get_parser(".tsx")
    js = atlas.get_parser(".js")
    assert all(atlas.get_parser(ext) is js for ext in (".mjs", ".cjs", ".jsx"))
    for ext in (".PY", "py", "", ".rb"):
        assert atlas.get_parser(ext) is None


def test_node_helpers(atlas):
    source = b"class A(B): pass\nasync def f(): pass\ndef g(): pass\n"
    root = atlas.get_parser(".py").parse(source).root_node
    cls, afn, fn = root.children
    name = atlas._get_descendant_by_type(cls, "identifier")
    assert atlas._node_text(name, source) == "A"
    assert atlas._get_child_by_type(cls, "identifier") == name
    assert atlas._get_child_by_type(cls, "block").type == "block"
    assert atlas._get_child_by_type(afn, "async").type == "async"
    assert atlas._get_child_by_type(fn, "async") is None
    assert atlas._get_descendant_by_type(cls, "nothing") is None
    assert atlas._node_start_line(cls) == 1 and atlas._node_start_line(fn) == 3
    assert (fn.start_point, fn.start_byte, fn.parent == root, root.parent) == ((2, 0), 37, True, None)


def test_descendant_search_is_preorder(atlas):
    source = b"x = (a + b) * c\n"
    root = atlas.get_parser(".py").parse(source).root_node
    assert atlas._node_text(atlas._get_descendant_by_type(root, "identifier"), source) == "x"
    rhs = atlas._get_descendant_by_type(root, "binary_operator")
    assert atlas._node_text(atlas._get_descendant_by_type(rhs, "identifier"), source) == "a"


def test_string_and_comment_test(atlas):
    source = b"s = f'{name}'\nname\n# note\n"
    root = atlas.get_parser(".py").parse(source).root_node
    inner = atlas._get_descendant_by_type(atlas._get_descendant_by_type(root, "interpolation"), "identifier")
    assert atlas._is_inside_string_or_comment(inner) is True
    plain = root.children[1].children[0]
    assert atlas._is_inside_string_or_comment(plain) is False
    comment = atlas._get_descendant_by_type(root, "comment")
    assert atlas._is_inside_string_or_comment(comment) is False


def test_node_text_replaces_malformed_bytes(atlas):
    source = b"x = '\xff\xfe'\n"
    root = atlas.get_parser(".py").parse(source).root_node
    assert atlas._node_text(root, source) == "x = '\ufffd\ufffd'\n"


def test_nodes_keep_their_tree_alive(atlas):
    node = atlas.get_parser(".go").parse(b"package p\nfunc f() {}\n").root_node.children[1]
    import gc
    gc.collect()
    assert node.type == "function_declaration" and node.children[1].type == "identifier"


@pytest.mark.parametrize("call, message", [
    (lambda a: a.get_parser(), "get_parser() takes exactly 1 positional argument (0 given)"),
    (lambda a: a.extract_definitions(), "extract_definitions() takes at least 1 positional argument (0 given)"),
    (lambda a: a.extract_definitions("a", None, 3),
     "extract_definitions() takes at most 2 positional arguments (3 given)"),
    (lambda a: a._walk_for_references(1, 2, 3), "_walk_for_references() takes at least 4 positional arguments (3 given)"),
    (lambda a: a._init_parsers(x=1), "_init_parsers() takes no keyword arguments"),
    (lambda a: a._init_parsers(1, 2), "_init_parsers() takes no arguments (2 given)"),
    (lambda a: a.find_references_ast("a", "b", filepath="c"),
     "find_references_ast() got multiple values for keyword argument 'filepath'"),
    (lambda a: a.get_file_structure("a.py", text=b""), "get_file_structure() got an unexpected keyword argument 'text'"),
    (lambda a: a._node_text(source_bytes=b""), "_node_text() takes exactly 2 positional arguments (0 given)"),
    (lambda a: a.find_references_ast("a.py", source_bytes=b""),
     "find_references_ast() takes at least 2 positional arguments (1 given)"),
    (lambda a: a.project_index.index_project(), "index_project() takes at least 2 positional arguments (1 given)"),
    (lambda a: a.project_index.remove_file("a", "b"), "remove_file() takes exactly 2 positional arguments (3 given)"),
    (lambda a: a.ProjectIndex(1), "__init__() takes exactly 1 positional argument (2 given)"),
])
def test_calling_convention(atlas, call, message):
    with pytest.raises(TypeError) as e:
        call(atlas)
    assert str(e.value) == message


def test_keywords_and_defaults(atlas):
    assert atlas.extract_definitions(filepath="x.py", source_bytes=b"def f(): pass") == \
        atlas.extract_definitions("x.py", b"def f(): pass")
    assert atlas._init_parsers() is None
    assert list(atlas._LANGUAGE_CACHE) == ["python", "javascript", "typescript", "go"]


def test_properties_are_read_only(atlas):
    with pytest.raises(AttributeError):
        atlas.ProjectIndex().file_count = 3


def test_loaded_once_per_process():
    result = run_child(textwrap.dedent("""
        import sys, importlib
        import routes.symbol_atlas as first
        index = first.project_index
        del sys.modules["routes.symbol_atlas"]
        again = importlib.import_module("routes.symbol_atlas")
        print(again is first, again.project_index is index)
    """))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "True True\n"


NO_GRAMMAR = """
import sys
sys.modules["tree_sitter_go"] = None  # the package is missing
import routes.symbol_atlas as a
index = a.ProjectIndex()
print(a._HAS_TREE_SITTER, a._LANGUAGE_CACHE, a.get_parser(".py"), a.extract_definitions("x.py", b"def f(): pass"),
      a.find_references_ast("x.py", "f", b"f()"), a.get_file_structure("x.py", b""),
      index.index_file("x.py", b"def f(): pass"), index.file_count)
"""


def test_without_grammar_packages_every_query_answers_empty():
    result = run_child(NO_GRAMMAR)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "False {} None [] [] None [] 1\n"


@pytest.mark.parametrize("package, entry, printed, languages", [
    ("tree_sitter_typescript", "language_typescript", "[AST] Failed to initialize parsers: grammar is broken\n",
     ["python", "javascript"]),
    ("tree_sitter_python", "language", "[AST] Failed to initialize parsers: grammar is broken\n", []),
])
def test_a_failing_grammar_is_one_line(tmp_path, package, entry, printed, languages):
    fake = tmp_path / package
    fake.mkdir()
    (fake / "__init__.py").write_text(f"def {entry}():\n    raise RuntimeError('grammar is broken')\n")
    result = run_child(textwrap.dedent("""
        import routes.symbol_atlas as a
        print(list(a._LANGUAGE_CACHE), a.get_parser(".ts"), a.get_parser(".go"))
        a._init_parsers()
        print(list(a._LANGUAGE_CACHE))
    """), extra_path=tmp_path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines(keepends=True)
    assert lines[0] == printed
    assert lines[1] == f"{languages} None None\n"
    # An empty registry is tried again (and fails again); a partial one is kept.
    if languages:
        assert lines[2:] == [f"{languages}\n"]
    else:
        assert lines[2:] == [printed, "[]\n"]


def test_only_a_readable_language_becomes_a_language(atlas):
    import ctypes
    import struct

    with pytest.raises(TypeError):
        atlas.Language(object())
    # A language definition starts with its ABI version; 15 is newer than
    # the runtime reads.
    definition = ctypes.create_string_buffer(struct.pack("I", 15) + bytes(252))
    new_capsule = ctypes.pythonapi.PyCapsule_New
    new_capsule.restype = ctypes.py_object
    new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    capsule = new_capsule(ctypes.addressof(definition), b"tree_sitter.Language", None)
    with pytest.raises(ValueError) as e:
        atlas.Language(capsule)
    assert str(e.value) == "Incompatible Language version 15. Must be between 13 and 14"
