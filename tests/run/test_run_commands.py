"""Compile-and-run command lines: the tables, and the lines run for real with
the compilers this machine has."""
import pathlib
import shlex

import pytest

import utils
from tests.run.run_exec_support import have, reap_started, run, wait_ended  # noqa: F401

EXT_CASES = [
    ("python3", ".py"), ("python", ".py"), ("node", ".js"), ("go", ".go"), ("go run", ".go"),
    ("rustc", ".rs"), ("g++", ".cpp"), ("gcc", ".c"), ("clang++", ".cpp"), ("clang", ".c"),
    ("java", ".java"), ("bash", ".sh"), ("cargo run", ".py"), ("make", ".py"), ("ruby", ".py"),
    ("lua", ".py"), ("cmd", ".py"), ("Python3", ".py"), ("", ".py"), (None, ".py"),
]


@pytest.mark.parametrize("compiler, ext", EXT_CASES)
def test_temp_file_ext(run, compiler, ext):
    assert run._get_temp_file_ext(compiler) == ext
    assert run._get_temp_file_ext(compiler=compiler) == ext


SRC = "/w/my src.py"
Q = shlex.quote(SRC)
CMD_CASES = [
    ("python3", "a b", f"python3 {Q} a b", None),
    ("python", "", f"python {Q} ", None),
    ("node", "--x", f"node {Q} --x", None),
    ("bash", "$HOME | cat", f"bash {Q} $HOME | cat", None),
    ("go", "1", f"go run {Q} 1", None),
    ("go run", "1", f"go run {Q} 1", None),
    ("cargo run", "", "cargo run ", None),
    ("make", "", "make ", None),
    ("rustc", "x", f"rustc {Q} -o /p/.quillon_tmp_rust && /p/.quillon_tmp_rust x",
     "/p/.quillon_tmp_rust"),
    ("g++", "a b", f"g++ -std=c++17 {Q} -o /p/.quillon_tmp_cpp && /p/.quillon_tmp_cpp a b",
     "/p/.quillon_tmp_cpp"),
    ("clang++", "", f"clang++ -std=c++17 {Q} -o /p/.quillon_tmp_cpp && /p/.quillon_tmp_cpp ",
     "/p/.quillon_tmp_cpp"),
    ("gcc", "", f"gcc -std=c11 {Q} -o /p/.quillon_tmp_cpp && /p/.quillon_tmp_cpp ",
     "/p/.quillon_tmp_cpp"),
    ("clang", "", f"clang -std=c11 {Q} -o /p/.quillon_tmp_cpp && /p/.quillon_tmp_cpp ",
     "/p/.quillon_tmp_cpp"),
    ("java", "", f"java {Q} ", None),
    ("ruby", "-w", f"ruby {Q} -w", None),
    ("cmd", "", f"cmd {Q} ", None),
    ("G++", "", f"G++ {Q} ", None),
    # An id is one program name, never shell syntax.
    ("python3; rm -rf ~", "", f"'python3; rm -rf ~' {Q} ", None),
]


@pytest.mark.parametrize("compiler, args, line, exe", CMD_CASES)
def test_build_compile_and_run_cmd(run, compiler, args, line, exe):
    assert run._build_compile_and_run_cmd(compiler, SRC, args, "/p") == (line, exe)
    assert run._build_compile_and_run_cmd(compiler=compiler, source_file=SRC, args=args,
                                          cwd="/p") == (line, exe)


def test_executable_name_on_windows(run, monkeypatch):
    monkeypatch.setattr(run, "IS_WINDOWS", True)
    line, exe = run._build_compile_and_run_cmd("gcc", "s.c", "", "/p")
    assert exe == "/p/.quillon_tmp_cpp.exe"
    assert line == "gcc -std=c11 s.c -o /p/.quillon_tmp_cpp.exe && /p/.quillon_tmp_cpp.exe "


def test_args_are_formatted_as_text(run):
    assert run._build_compile_and_run_cmd("make", "s", 5, "/p") == ("make 5", None)


HELLO = {
    "python3": 'import sys\nprint("hello", *sys.argv[1:])\n',
    "node": 'console.log(["hello", ...process.argv.slice(2)].join(" "))\n',
    "bash": 'echo hello "$@"\n',
    "gcc": '#include <stdio.h>\nint main(int c, char** v) {\n  printf("hello");\n'
           '  for (int i = 1; i < c; i++) printf(" %s", v[i]);\n  printf("\\n");\n}\n',
    "clang": None,  # same as gcc
    "g++": '#include <iostream>\nint main(int c, char** v) {\n  std::cout << "hello";\n'
           '  for (int i = 1; i < c; i++) std::cout << " " << v[i];\n  std::cout << "\\n";\n}\n',
    "clang++": None,  # same as g++
    "rustc": 'fn main() {\n  let a: Vec<String> = std::env::args().skip(1).collect();\n'
             '  if a.is_empty() { println!("hello"); } else { println!("hello {}", a.join(" ")); }\n}\n',
    "go": 'package main\nimport ("fmt"; "os"; "strings")\n'
          'func main() { fmt.Println(strings.TrimSpace("hello " + strings.Join(os.Args[1:], " "))) }\n',
}
PROGRAM = {"go": "go", "rustc": "rustc", "gcc": "gcc", "clang": "clang", "g++": "g++",
           "clang++": "clang++", "node": "node", "bash": "bash", "python3": "python3"}


@pytest.mark.parametrize("compiler", list(PROGRAM))
def test_lines_run_with_real_compilers(run, tmp_path, compiler):
    if not have(PROGRAM[compiler]):
        pytest.skip(f"{PROGRAM[compiler]} is not installed or not usable here")
    source = HELLO[compiler] or HELLO["gcc" if compiler == "clang" else "g++"]
    folder = tmp_path / "a folder"
    folder.mkdir()
    src = folder / (".quillon_tmp" + run._get_temp_file_ext(compiler))
    src.write_text(source)
    line, exe = run._build_compile_and_run_cmd(compiler, str(src), "one 'two words'", str(folder))
    pid = utils.run_process(line, cwd=str(folder))
    wait_ended(pid, timeout=120)
    text = "".join(o["text"] for o in utils.process_outputs[pid])
    assert utils.running_processes[pid]["exit_code"] == 0, text
    assert text.splitlines()[-1] == "hello one two words"
    if exe is not None:
        assert pathlib.Path(exe).is_file()


def test_failed_compile_does_not_run_the_old_executable(run, tmp_path):
    if not have("gcc"):
        pytest.skip("gcc is not installed")
    src = tmp_path / ".quillon_tmp.c"
    src.write_text(HELLO["gcc"])
    line, _ = run._build_compile_and_run_cmd("gcc", str(src), "", str(tmp_path))
    pid = utils.run_process(line, cwd=str(tmp_path))
    wait_ended(pid, timeout=120)
    src.write_text("int main( {\n")
    pid = utils.run_process(line, cwd=str(tmp_path))
    wait_ended(pid, timeout=120)
    assert utils.running_processes[pid]["exit_code"] != 0
    assert "hello" not in "".join(o["text"] for o in utils.process_outputs[pid])
