"""Running cells in real python3 kernels: state, output frames, time-out,
output cap, magics, the interpreter choice and undecodable output."""
import os
import sys
import time

import pytest

import utils
from tests.notebook.notebook_support import REAL_PYTHON


def test_state_persists_and_frames_are_exact(kernels):
    k = kernels.start()
    assert kernels.run(k, "x = 41") == [("stderr", ""), ("done", None)]
    assert kernels.run(k, "print(x + 1)") == [("stdout", "42\n"), ("stderr", ""), ("done", None)]
    assert kernels.run(k, "print('hello')\n'bare expression'") == [
        ("stdout", "hello\n"), ("stderr", ""), ("done", None)]
    assert kernels.run(k, "") == [("stderr", ""), ("done", None)]


def test_stderr_tracebacks_and_unicode(kernels):
    k = kernels.start()
    out = kernels.output(k, "import sys\nprint('名字 é')\nprint('warn', file=sys.stderr)\n1/0")
    # The two streams are read apart: only the order within each is fixed.
    assert [x for t, x in out if t == "stdout"] == ["名字 é\n"]
    err = [x for t, x in out if t == "stderr"]
    assert err[:2] == ["warn\n", "Traceback (most recent call last):\n"]
    assert err[-1] == "ZeroDivisionError: division by zero\n"


def test_output_printed_just_before_the_end_is_never_lost(kernels):
    # Each cell's last stdout line must arrive in its own stream, not the next one's.
    k = kernels.start()
    for i in range(40):
        assert kernels.output(k, f"print({i})") == [("stdout", f"{i}\n")]
    assert kernels.output(k, "print('no newline', end='')") == [("stdout", "no newline\n")]


@pytest.mark.parametrize("closing", [
    "import sys\nsys.stdout.close()",
    "import os\nos.close(1)",
    "import sys\nsys.stderr.close()",
    "import os\nos.close(2)",
    # The end marker's writer was bound when the kernel started.
    "import os\nos.write = os.fstat = None",
])
def test_a_cell_that_closes_a_stream_ends_at_once(nb, kernels, monkeypatch, closing):
    k = kernels.start()
    monkeypatch.setattr(nb, "KERNEL_TIMEOUT", 8)
    for code in ("print('before')\n" + closing, "x = 1", "import os\nos.write(2, b'still here\\n')"):
        started = time.monotonic()
        frames = kernels.run(k, code)
        assert time.monotonic() - started < 3, frames
        assert frames[-1] == ("done", None) and not [f for f in frames if f[0] == "error"], frames
        if code.startswith("print"):
            assert ("stdout", "before\n") in frames


def test_end_marker_never_lands_in_a_file_that_took_over_stdout(nb, kernels, monkeypatch, workspace):
    k = kernels.start()
    monkeypatch.setattr(nb, "KERNEL_TIMEOUT", 8)
    kernels.output(k, "import os\nos.close(1)\nf = open('took_fd_1.txt', 'w')\nassert f.fileno() == 1")
    kernels.output(k, "f.close()")
    assert (workspace / "took_fd_1.txt").read_text() == ""


@pytest.mark.parametrize("reading", [
    "input('name? ')",
    "import sys\nsys.stdin.readline()",
    "import sys\nsys.__stdin__.read()",
    "import sys\nsys.stdin.buffer.read(1)",
    "import sys\nfor line in sys.stdin:\n    pass",
])
def test_a_cell_that_reads_input_fails_at_once_and_eats_no_command(nb, kernels, monkeypatch, reading):
    k = kernels.start()
    monkeypatch.setattr(nb, "KERNEL_TIMEOUT", 8)
    started = time.monotonic()
    out = kernels.output(k, reading + "\nprint('not reached')")
    assert time.monotonic() - started < 3, out
    assert [x for t, x in out if t == "stderr"][-1] == "EOFError: input is not available in notebook cells\n"
    assert ("stdout", "not reached\n") not in out
    assert kernels.output(k, "print('next')") == [("stdout", "next\n")]


# Lines a cell prints that look like the interpreter's prompts or banner:
# the kernel writes neither (its prompts are empty, it starts quiet).
PROMPT_LIKE = [
    ">>> 1 + 1", "... continued", "...", ">>>", ">>> >>> >>> ", "... ...   indented", ">>>x", "....",
    "  >>> indented", "Python 3.12.1 (main) [GCC 12.2.0] on linux", 'Type "help" for more', "Copyright 2024",
]


@pytest.mark.parametrize("stream", ["stdout", "stderr"])
def test_prompt_and_banner_looking_lines_arrive_byte_for_byte(kernels, stream):
    k = kernels.start()
    code = "import sys\n" + "".join(f"print({line!r}, file=sys.{stream})\n" for line in PROMPT_LIKE)
    assert kernels.output(k, code) == [(stream, line + "\n") for line in PROMPT_LIKE]


def test_blank_lines_are_left_out(kernels):
    k = kernels.start()
    out = kernels.output(k, "print()\nprint('   ')\nprint(' x ')")
    assert out == [("stdout", " x \n")]


def test_time_out_interrupts_and_the_next_cell_gets_only_its_own_output(nb, kernels, monkeypatch):
    k = kernels.start()
    monkeypatch.setattr(nb, "KERNEL_TIMEOUT", 1)
    frames = kernels.run(k, "import time\nprint('start')\ntime.sleep(30)")
    assert frames == [("stdout", "start\n"), ("error", "Execution timed out after 1s"), ("done", None)]
    monkeypatch.setattr(nb, "KERNEL_TIMEOUT", 120)
    # The interrupt's traceback belongs to the cell that timed out.
    assert kernels.output(k, "print('after')") == [("stdout", "after\n")]


def test_an_abandoned_cells_rest_reaches_no_later_cell(kernels, client):
    k = kernels.start()
    resp = client.post("/api/notebook/kernel/execute",
                       json={"kernel_id": k, "code": "import time\nprint('first')\ntime.sleep(0.3)\n"
                                                     "print('late')\nran_to_its_end = True"})
    assert resp.status_code == 200
    assert b"first" in next(iter(resp.response))
    resp.close()  # the browser went away after the first frame
    assert kernels.output(k, "print('next', ran_to_its_end)") == [("stdout", "next True\n")]


CUT = "Output cut: the cell printed more than {} characters; the rest of its output is not shown"


@pytest.mark.parametrize("stream", ["stdout", "stderr"])
def test_output_cap_sends_the_crossing_line_then_says_the_rest_was_cut(nb, kernels, monkeypatch, stream):
    k = kernels.start()
    monkeypatch.setattr(nb, "MAX_OUTPUT", 100)
    frames = kernels.run(k, f"import sys\nfor i in range(50):\n    print('x' * 10, file=sys.{stream})")
    assert frames == [(stream, "x" * 10 + "\n")] * 10 + [("error", CUT.format(100)), ("stderr", ""), ("done", None)]
    # Under the cap: no notice.
    assert kernels.run(k, "print('x' * 10)") == [("stdout", "x" * 10 + "\n"), ("stderr", ""), ("done", None)]


def test_invalid_byte_in_output_does_not_stop_the_reader(kernels):
    k = kernels.start()
    code = "import os, sys\nos.write(1, b'ok \\xff\\n')\nos.write(2, b'err \\xfe\\n')\nprint('after')"
    out = kernels.output(k, code)
    assert sorted(out) == sorted([("stdout", "ok \ufffd\n"), ("stderr", "err \ufffd\n"), ("stdout", "after\n")])
    assert kernels.output(k, "print('still reading')") == [("stdout", "still reading\n")]


def test_writefile_magic_writes_relative_to_the_kernel_folder(kernels, workspace):
    (workspace / "nb").mkdir()
    k = kernels.start(cwd="nb")
    body = "first\nit's \"quoted\" \\n\n"
    out = kernels.output(k, "%%writefile data/out.txt\n" + body)
    target = workspace / "nb" / "data" / "out.txt"
    assert target.read_text() == body
    assert out == [("stdout", f"Wrote data/out.txt ({len(body.encode())} bytes)\n")]
    assert kernels.output(k, "%%writefile  ") == [
        ("stdout", "%%writefile requires a filename: %%writefile path/to/file\n")]


def test_bash_magic_keeps_backslashes_and_triple_quotes(kernels):
    k = kernels.start()
    out = kernels.output(k, "%%bash\nprintf '%s\\n' 'a\\nb' '\"\"\"q\"\"\"'\necho \"$0\"")
    assert out == [("stdout", "a\\nb\n"), ("stdout", '"""q"""\n'), ("stdout", "/bin/bash\n")]


def test_shell_escape_fills_in_kernel_values(kernels):
    k = kernels.start()
    out = kernels.output(k, "name = 'world'\nfor i in range(2):\n    !echo hi {name} {i}\n!")
    assert out == [("stdout", "hi world 0\n"), ("stdout", "hi world 1\n")]


@pytest.mark.parametrize("reading, printed", [
    ("!cat", []),
    ("%%bash\nread x; echo \"[$x]\"", [("stdout", "[]\n")]),
    ("%%bash\nread x; read y; echo \"[$x][$y]\"", [("stdout", "[][]\n")]),
    ("import subprocess\nsubprocess.run(['head', '-c', '5'])", []),
    ("import os\nos.system('cat')", []),
    ("import os\nprint(repr(os.read(0, 100)))", [("stdout", "b''\n")]),
    ("import os\nos.close(0)", []),
], ids=["bang", "bash", "bash-two-lines", "subprocess", "os.system", "fd-0", "closed-fd-0"])
def test_programs_a_cell_starts_read_no_command_lines(nb, kernels, monkeypatch, reading, printed):
    # The kernel's input carries the cells: what a cell runs reads end-of-file
    # there, and the next cell runs normally.
    k = kernels.start()
    monkeypatch.setattr(nb, "KERNEL_TIMEOUT", 3)
    started = time.monotonic()
    assert kernels.output(k, reading) == printed
    assert kernels.output(k, "print('next cell')") == [("stdout", "next cell\n")]
    assert time.monotonic() - started < 2.5


def _fake_venv(folder):
    (folder / "bin").mkdir(parents=True)
    (folder / "pyvenv.cfg").write_text("home = /usr\n")
    os.symlink(REAL_PYTHON, folder / "bin" / "python3")
    return folder


def test_interpreter_comes_from_the_projects_environment(kernels, workspace):
    venv = _fake_venv(workspace / "proj" / ".venv")
    k = kernels.start(cwd="proj")
    out = kernels.output(k, "import os, sys\nprint(sys.executable)\nprint(os.environ['VIRTUAL_ENV'])\n"
                            "print(os.environ['PATH'].split(os.pathsep)[0])")
    assert out == [("stdout", str(venv / "bin" / "python3") + "\n"), ("stdout", str(venv) + "\n"),
                   ("stdout", str(venv / "bin") + "\n")]


def test_configured_venv_path_wins(kernels, workspace):
    _fake_venv(workspace / "proj" / ".venv")
    chosen = _fake_venv(workspace / "envs" / "chosen")
    utils.save_config({"workspace": str(workspace), "venv_path": str(chosen)})
    k = kernels.start(cwd="proj")
    assert kernels.output(k, "import os\nprint(os.environ.get('VIRTUAL_ENV'))") == [
        ("stdout", str(chosen) + "\n")]


def test_kernel_environment_and_folder(kernels, workspace):
    (workspace / "sub").mkdir()
    k = kernels.start(cwd=str(workspace / "sub"))
    out = kernels.output(k, "import os\nprint(os.getcwd())\nprint(repr(os.environ['PYTHONSTARTUP']))\n"
                            "print(os.environ['PYTHONDONTWRITEBYTECODE'])\nprint(os.getsid(0) == os.getpid())")
    assert out == [("stdout", str(workspace / "sub") + "\n"), ("stdout", "''\n"), ("stdout", "1\n"),
                   ("stdout", "True\n")]


def test_routes_use_the_module_functions_a_host_replaces(nb, kernels, monkeypatch, workspace):
    calls = []
    real = nb._resolve_python_bin

    def choose(cwd=""):
        calls.append(cwd)
        return real(cwd)

    monkeypatch.setattr(nb, "_resolve_python_bin", choose)
    monkeypatch.setattr(nb, "_preprocess_colab_magic", lambda code: "print('rewritten')")
    k = kernels.start()
    assert calls == [os.path.realpath(str(workspace))]
    assert kernels.output(k, "print('original')") == [("stdout", "rewritten\n")]


@pytest.mark.parametrize("timeout, max_output", [
    (1e300, 10**30), (float("nan"), float("inf")), ("x", None), (-1, 10**6)])
def test_any_setting_a_host_writes_still_runs_cells(nb, kernels, monkeypatch, timeout, max_output):
    k = kernels.start()
    monkeypatch.setattr(nb, "KERNEL_TIMEOUT", timeout)
    monkeypatch.setattr(nb, "MAX_OUTPUT", max_output)
    assert kernels.output(k, "print('ok')") == [("stdout", "ok\n")]
