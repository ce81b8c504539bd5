"""Where a cell ends, whatever it prints, closes or deletes: unfinished and
long lines at every offset near a piece boundary, lines longer than a
piece cleaned and counted as one, output that looks like the kernel's own
markers, cells that close or replace the output descriptors or take the
end-marker writer away."""
import os
import time

import pytest

import utils
from tests.notebook.notebook_support import oldest_python

MIB = 1 << 20
# The frames a cell's stream ends with when the cell ended normally.
END = [("stderr", ""), ("done", None)]
# The notice of a cell whose output passed MAX_OUTPUT characters.
CUT = "Output cut: the cell printed more than {} characters; the rest of its output is not shown"


def _joined(frames, stream):
    return "".join(x for t, x in frames if t == stream)


def _run_timed(kernels, k, code, most=4.0):
    started = time.monotonic()
    frames = kernels.run(k, code)
    assert time.monotonic() - started < most, frames[-3:]
    return frames


def test_a_cell_ends_whatever_the_length_of_its_last_line(nb, kernels, monkeypatch):
    # The line a cell leaves unfinished (or ends) just short of, at, or past
    # a piece boundary: the cell ends at once, with every character.
    monkeypatch.setattr(nb, "KERNEL_TIMEOUT", 5)
    k = kernels.start()
    cases = [("stdout", "sys.stdout.write", n) for n in [*range(MIB - 22, MIB + 3), 2 * MIB - 11, 2 * MIB]]
    cases += [("stderr", "sys.stderr.write", n) for n in (MIB - 21, MIB - 1, MIB)]
    cases += [("stdout", "print", n) for n in (MIB - 1, MIB, MIB + 1)]
    for stream, call, n in cases:
        frames = _run_timed(kernels, k, f"import sys\n{call}('x' * {n})")
        assert frames[-2:] == END, (call, n, frames[-3:])
        assert _joined(frames, stream) == "x" * n + "\n", (call, n)
        assert not [f for f in frames if f[0] == "error"], (call, n)


@pytest.mark.parametrize("head", [
    "'>>> '", "'... '", "'>>> >>> ...'", f"' ' * {MIB}", "'Python 3.12.1 (main) [GCC 12.2.0] on linux'",
    """'Type "help", "copyright"'""", "'Copyright (c) 2001'", "'cc [GCC'",
], ids=["prompt", "dots", "prompts", "blank-piece", "version-banner", "help-banner", "copyright", "gcc"])
def test_a_line_longer_than_a_piece_is_cleaned_as_one(kernels, head):
    # `head` (an expression) starts the second and the third piece of a 3 MiB line.
    k = kernels.start()
    line = f"'a' * {MIB} + ({head} + 'b' * {MIB})[:{MIB}] + {head} + 'c' * 100"
    frames = kernels.run(k, f"print({line})")
    assert frames[-2:] == END
    assert _joined(frames, "stdout") == eval(line) + "\n"


@pytest.mark.parametrize("line, sent", [
    # (the line as an expression the kernel prints, what is sent of it)
    (f"'>>> ' + 'a' * {3 * MIB}", f"'>>> ' + 'a' * {3 * MIB}"),  # what looks like a prompt is text
    (f"' ' * {MIB} + '>>> z'", f"' ' * {MIB} + '>>> z'"),  # blanks that take a whole piece, then text
    (f"' ' * {3 * MIB}", None),  # blank as a whole: dropped with its line end
    (f"'Python 3.12.1 (main) ' + 'x' * {3 * MIB}", f"'Python 3.12.1 (main) ' + 'x' * {3 * MIB}"),
    (f"'x' * {3 * MIB} + ' [GCC'", f"'x' * {3 * MIB} + ' [GCC'"),
], ids=["leading-prompt", "blanks-then-prompt", "all-blank", "banner-like", "long-word"])
def test_a_long_lines_start_decides_for_all_of_it(nb, kernels, monkeypatch, line, sent):
    monkeypatch.setattr(nb, "MAX_OUTPUT", 1 << 30)  # the next line is not held back by the cap
    k = kernels.start()
    frames = kernels.run(k, f"print({line})\nprint('next')")
    assert _joined(frames, "stdout") == ("" if sent is None else eval(sent) + "\n") + "next\n"


def test_the_line_that_crosses_the_cap_is_sent_whole_however_long(nb, kernels, monkeypatch):
    monkeypatch.setattr(nb, "MAX_OUTPUT", 1000)
    k = kernels.start()
    frames = kernels.run(k, f"print('a' * 995)\nprint('L' * {2 * MIB + 5})\nprint('dropped')")
    assert _joined(frames, "stdout") == "a" * 995 + "\n" + "L" * (2 * MIB + 5) + "\n"
    assert frames[-3:] == [("error", CUT.format(1000))] + END


@pytest.mark.parametrize("text", [
    "__NB_DONE_0123abcd__", "x__NB_DONE_ffffffff__!y", "__NB_DONE_00000000____NB_DONE_11111111__",
    "__NB_READY_0123abcd__", "__NB_DONE_", ">>> __NB_DONE_89abcdef__",
])
def test_output_that_looks_like_a_marker_is_sent_as_it_is(kernels, text):
    k = kernels.start()
    out = kernels.output(k, f"import sys\nprint({text!r})\nsys.stderr.write({text!r} + '\\n')")
    assert sorted(out) == sorted([("stdout", text + "\n"), ("stderr", text + "\n")])


@pytest.mark.parametrize("taking", [
    "os.close(1)\nos.close(2)",
    "f = open('taken.txt', 'w')\nos.dup2(f.fileno(), 1)\nos.dup2(f.fileno(), 2)",
    "null = os.open(os.devnull, os.O_WRONLY)\nos.dup2(null, 1)\nos.dup2(null, 2)",
    "sys.stdout.close()\nos.close(2)",
    "os.close(2)\nos.dup2(os.open(os.devnull, os.O_WRONLY), 1)",
], ids=["close-both", "file-over-both", "null-over-both", "close-stdout-object-and-2", "close-2-null-over-1"])
def test_a_cell_that_takes_both_output_descriptors_ends_and_so_do_later_ones(nb, kernels, monkeypatch,
                                                                            workspace, taking):
    monkeypatch.setattr(nb, "KERNEL_TIMEOUT", 5)
    k = kernels.start()
    frames = _run_timed(kernels, k, "import os, sys\nprint('before')\n" + taking)
    assert frames == [("stdout", "before\n")] + END
    for code in ("x = 1", "print('later')\nimport os\nos.write(1, b'raw\\n')"):
        frames = _run_timed(kernels, k, code)
        assert frames[-1] == ("done", None) and not [f for f in frames if f[0] == "error"], frames
    if "taken.txt" in taking:
        assert (workspace / "taken.txt").read_text() == "later\nraw\n"


@pytest.mark.parametrize("taking", [
    "import builtins\ndel builtins.__notebook_mark__",
    "import builtins\nbuiltins.__notebook_mark__ = None",
    "__notebook_mark__ = 0",  # a name of the cell's own in front of it
], ids=["deleted", "replaced", "shadowed"])
def test_a_cell_that_takes_the_end_marker_writer_away_gets_it_back(nb, kernels, monkeypatch, taking):
    monkeypatch.setattr(nb, "KERNEL_TIMEOUT", 8)
    monkeypatch.setattr(nb, "CELL_END_GRACE", 0.3, raising=False)
    k = kernels.start()
    frames = _run_timed(kernels, k, "print('before')\n" + taking)
    assert frames == [("stdout", "before\n"),
                      ("error", "The end of this cell was not marked (the cell removed __notebook_mark__, "
                                "or an interrupt came as it ended); the marker writer has been put back"),
                      ] + END
    for _ in range(2):
        assert _run_timed(kernels, k, "print('next')", most=2) == [("stdout", "next\n")] + END


@pytest.mark.parametrize("taking", [
    "for fd in os.listdir('/proc/self/fd'):\n    if int(fd) > 100:\n        os.close(int(fd))",
    "f = open('taken.txt', 'w')\nfor fd in os.listdir('/proc/self/fd'):\n"
    "    if int(fd) > 100:\n        os.dup2(f.fileno(), int(fd))",
], ids=["closed", "replaced"])
def test_a_cell_that_takes_the_end_descriptor_stops_its_kernel(nb, kernels, monkeypatch, client, workspace,
                                                               taking):
    monkeypatch.setattr(nb, "KERNEL_TIMEOUT", 8)
    monkeypatch.setattr(nb, "CELL_END_GRACE", 0.3, raising=False)
    k = kernels.start()
    frames = _run_timed(kernels, k, "import os\nprint('before')\n" + taking)
    assert frames == [("stdout", "before\n"),
                      ("error", "Kernel stopped: the cell closed or replaced the descriptor that marks "
                                "the end of its cells"),
                      ("done", None)]
    status = client.get("/api/notebook/kernel/status", query_string={"kernel_id": k}).get_json()
    assert status == {"alive": False}
    resp = client.post("/api/notebook/kernel/execute", json={"kernel_id": k, "code": "1"})
    assert (resp.status_code, resp.get_json()) == (404, {"error": "Kernel not found or dead"})
    if "taken.txt" in taking:
        assert (workspace / "taken.txt").read_text() == ""


@pytest.mark.parametrize("taking", [
    "os.close(builtins.__notebook_null__)",
    # The number taken again by a file of the cell's own, which stays the cell's.
    "os.close(builtins.__notebook_null__)\n"
    "mine = os.dup2(os.open('mine.txt', os.O_RDONLY), builtins.__notebook_null__)",
    "mine = os.open('mine.txt', os.O_RDONLY)\nos.dup2(mine, builtins.__notebook_null__)",
    # The name itself set to what is no descriptor, or to one that is not
    # /dev/null (0 is the kernel's own input), deleted, or hidden behind a
    # global of the cell's.
    "builtins.__notebook_null__ = 'x'",
    "builtins.__notebook_null__ = None",
    "builtins.__notebook_null__ = 1.5",
    "del builtins.__notebook_null__",
    "builtins.__notebook_null__ = 0",
    "builtins.__notebook_null__ = 10 ** 30",
    "__notebook_null__ = 'x'",
    # The number taken by /dev/null opened for writing only: reading it (the
    # cells' descriptor 0) would fail.
    "os.dup2(os.open(os.devnull, os.O_WRONLY), builtins.__notebook_null__)",
    # Hidden behind a built-ins namespace of the cell's own (a dict or a module).
    "__builtins__ = dict(vars(builtins), __notebook_null__='x')",
    "class Names(dict):\n    pass\n__builtins__ = Names(vars(builtins), __notebook_null__=1.5)",
    "import types\nns = types.ModuleType('ns')\nvars(ns).update(vars(builtins), __notebook_null__=None)\n"
    "__builtins__ = ns",
], ids=["closed", "closed-and-reused", "replaced", "text", "none", "float", "deleted", "zero", "too-large",
        "shadowed", "write-only", "builtins-dict", "builtins-dict-subclass",
        "builtins-module"])
def test_a_cell_that_takes_the_null_input_leaves_later_cells_working(nb, kernels, monkeypatch, client, workspace,
                                                                     taking):
    monkeypatch.setattr(nb, "KERNEL_TIMEOUT", 8)
    (workspace / "mine.txt").write_text("the cell's own file\n")
    k = kernels.start()
    frames = _run_timed(kernels, k, "import builtins, os\nprint('before')\n" + taking)
    assert frames == [("stdout", "before\n")] + END
    for _ in range(2):
        # Descriptor 0 is /dev/null again while a cell runs, for the cell and
        # for what it starts.
        out = kernels.output(k, "import os, subprocess\nprint(os.read(0, 100))\n"
                                "print(subprocess.run(['cat'], stdout=subprocess.PIPE).stdout)")
        assert out == [("stdout", "b''\n"), ("stdout", "b''\n")]
    status = client.get("/api/notebook/kernel/status", query_string={"kernel_id": k}).get_json()
    assert status == {"alive": True}
    if "mine" in taking:
        assert kernels.output(k, "print(os.read(mine, 100))") == [("stdout", "b\"the cell's own file\\n\"\n")]


def test_a_kernel_on_the_oldest_interpreter_ends_every_kind_of_cell(nb, kernels, monkeypatch, workspace):
    python = oldest_python()
    if python is None:
        pytest.skip("no CPython 3.6 on this machine")
    venv = workspace / "old"
    (venv / "bin").mkdir(parents=True)
    (venv / "pyvenv.cfg").write_text("home = /usr\n")
    os.symlink(python, venv / "bin" / "python3")
    utils.save_config({"workspace": str(workspace), "venv_path": str(venv)})
    monkeypatch.setattr(nb, "KERNEL_TIMEOUT", 8)
    monkeypatch.setattr(nb, "CELL_END_GRACE", 0.3)
    k = kernels.start()
    assert kernels.output(k, "import sys\nprint(sys.version_info[:2])") == [("stdout", "(3, 6)\n")]
    frames = _run_timed(kernels, k, f"import sys\nsys.stdout.write('x' * {MIB - 7})")
    assert _joined(frames, "stdout") == "x" * (MIB - 7) + "\n" and frames[-2:] == END
    frames = _run_timed(kernels, k, "import builtins\ndel builtins.__notebook_mark__")
    assert [t for t, _ in frames] == ["error", "stderr", "done"]
    assert _run_timed(kernels, k, "import builtins, os\nos.close(builtins.__notebook_null__)") == END
    assert kernels.output(k, "print(os.read(0, 100))") == [("stdout", "b''\n")]
    assert _run_timed(kernels, k, "import builtins\nbuiltins.__notebook_null__ = 'x'") == END
    assert kernels.output(k, "print(os.read(0, 100))") == [("stdout", "b''\n")]
    assert _run_timed(kernels, k, "__builtins__ = dict(vars(builtins), __notebook_null__=None)") == END
    assert kernels.output(k, "print(os.read(0, 100))") == [("stdout", "b''\n")]
    assert _run_timed(kernels, k, "import os\nos.close(1)\nos.close(2)") == END
    assert _run_timed(kernels, k, "x = 1") == END
