"""Loading routes.notebook: blueprint, routes, constants, the reaper thread,
and the pure helpers (magic rewrite, output cleaning)."""
import threading

import pytest

ROUTES = [
    ("/api/notebook/kernel/start", "POST", "kernel_start"),
    ("/api/notebook/kernel/execute", "POST", "kernel_execute"),
    ("/api/notebook/kernel/interrupt", "POST", "kernel_interrupt"),
    ("/api/notebook/kernel/restart", "POST", "kernel_restart"),
    ("/api/notebook/kernel/stop", "POST", "kernel_stop"),
    ("/api/notebook/kernel/status", "GET", "kernel_status"),
]


def test_blueprint_routes_and_constants(nb, app):
    assert nb.bp.name == "notebook" and nb.bp.import_name == "routes.notebook"
    assert nb.bp.url_prefix is None
    assert nb.__doc__ == ("Quillon - Notebook kernel management API.\n"
                          "Provides persistent Python REPL kernels for .ipynb code cell execution.")
    rules = [(r.rule, sorted(r.methods - {"HEAD", "OPTIONS"}), r.endpoint)
             for r in app.url_map.iter_rules() if r.rule.startswith("/api/notebook/")]
    assert rules == [(rule, [method], f"notebook.{name}") for rule, method, name in ROUTES]
    assert (nb.KERNEL_TIMEOUT, nb.MAX_OUTPUT, nb.REAPER_INTERVAL) == (120, 524288, 60)
    assert nb._REPL_PROMPT_RE.pattern == r"^(?:>>>|\.\.\.) ?"
    assert nb._REPL_BANNER_RE.match("Python 3.12.1 (main)")


def test_exactly_one_daemon_reaper_thread(nb):
    def reapers():
        return [t for t in threading.enumerate() if t.name == "notebook-zombie-reaper"]

    assert len(reapers()) == 1 and reapers()[0].daemon
    assert nb._REAPER_STARTED is True
    nb._start_reaper_thread()
    assert len(reapers()) == 1


@pytest.mark.parametrize("text, want", [
    ("hello\n", "hello\n"),
    # The kernel writes no prompt and no banner: lines like them are output.
    (">>> >>> 42\n", ">>> >>> 42\n"),
    ("... x\n", "... x\n"),
    (">>> >>> >>> \n", ">>> >>> >>> \n"),
    ("   \n", ""),
    ("Python 3.12.0 (main, Oct 2 2023) [GCC 12.2.0] on linux\n",
     "Python 3.12.0 (main, Oct 2 2023) [GCC 12.2.0] on linux\n"),
])
def test_clean_repl_output(nb, text, want):
    assert nb._clean_repl_output(text) == want
    assert nb._clean_repl_output(text, "stderr") == want


@pytest.mark.parametrize("code", [
    "%%writefile a/b.txt\nx = 'it''s'\n\\n\"\"\"",
    "%%bash\necho 'a\\nb' \"\"\"x\"\"\" '''y'''\n",
    "!echo {name} 'q' \"d\"\nfor i in range(2):\n    !ls\n",
    "plain = 1\n",
    "",
])
def test_magic_rewrite_compiles(nb, code):
    program = nb._preprocess_colab_magic(code)
    compile(program, "<cell>", "exec")
    if "%%" not in code and "!" not in code:
        assert program == code


def test_bash_body_reaches_the_script_unchanged(nb):
    body = "echo 'a\\nb'\necho \"\"\"q\"\"\"\n"
    program = nb._preprocess_colab_magic("%%bash\n" + body)
    head, last = program.rsplit("\n", 1)
    assert last == 'subprocess.run(_script, shell=True, executable="/bin/bash")'
    namespace = {}
    exec(head, namespace)
    assert namespace["_script"] == body.strip()


def test_resolve_python_bin_reads_the_configuration(nb, workspace):
    import utils

    venv = workspace / "proj" / ".venv"
    (venv / "bin").mkdir(parents=True)
    (venv / "pyvenv.cfg").write_text("home = /usr\n")
    (venv / "bin" / "python3").write_text("")
    assert nb._resolve_python_bin(str(workspace / "proj")) == (str(venv / "bin" / "python3"), str(venv))
    utils.save_config({"workspace": str(workspace), "project": "proj"})
    assert nb._resolve_python_bin() == (str(venv / "bin" / "python3"), str(venv))
    utils.save_config({"workspace": str(workspace)})
    python, env = nb._resolve_python_bin(cwd="")
    assert env is None and python.endswith(("python3", "python"))


def test_interpreter_exits_promptly_with_kernels_and_the_reaper_running(tmp_path):
    import os
    import subprocess
    import sys
    import time

    from tests.support import HOST_DIR, wait_for

    script = (
        "import sys\n"
        f"sys.path.insert(0, {str(HOST_DIR)!r})\n"
        "import quillon_server\n"
        "app = quillon_server.create_app()\n"
        "client = app.test_client()\n"
        "import routes.notebook as nb\n"
        "kernel_id = client.post('/api/notebook/kernel/start', json={}).get_json()['kernel_id']\n"
        "print(nb._kernel_pid(kernel_id), flush=True)\n"
    )
    env = dict(os.environ, HOME=str(tmp_path), QUILLON_WORKSPACE=str(tmp_path / "ws"))
    started = time.monotonic()
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert time.monotonic() - started < 20
    pid = int(done.stdout.strip().splitlines()[-1])

    def gone():
        try:
            with open(f"/proc/{pid}/stat") as fh:
                return fh.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            return True

    # The kernel reads the end of its input once the server is gone, and exits.
    assert wait_for(gone, timeout=10)



REAPER_AT_EXIT = """
import atexit, sys, threading, time
sys.path.insert(0, {host!r})
import quillon_server
quillon_server.create_app()
import routes.notebook as nb
{body}
"""

# The exit hooks close the process's gate: the reaper stops sweeping and
# never takes the GIL again, so the interpreter finalizes with it stopped.
JOINED = """
nb.REAPER_INTERVAL = 0.005
nb._REAPER_STARTED = False
nb._start_reaper_thread()  # a reaper that wakes every 5 ms
time.sleep(0.05)
atexit._run_exitfuncs()  # what the interpreter runs first when it exits
atexit._clear()
time.sleep(0.05)
print("reaper stopped", flush=True)
"""

# A reaper waking every 5 ms while the interpreter exits the ordinary way
# and spends a while finalizing: it must not want the GIL meanwhile.
STILL_RUNNING = """
nb.REAPER_INTERVAL = 0.005
nb._REAPER_STARTED = False
nb._start_reaper_thread()
time.sleep(0.05)

class SlowToGo:
    def __del__(self):
        end = time.monotonic() + 0.2
        while time.monotonic() < end:
            time.sleep(0.001)

nb.slow_to_go = SlowToGo()
print("reaper left running", flush=True)
"""


@pytest.mark.parametrize("body, last_line", [(JOINED, "reaper stopped"), (STILL_RUNNING, "reaper left running")])
def test_the_server_exits_cleanly_with_the_reaper(tmp_path, body, last_line):
    import os
    import subprocess
    import sys

    from tests.support import HOST_DIR

    env = dict(os.environ, HOME=str(tmp_path), QUILLON_WORKSPACE=str(tmp_path / "ws"))
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", REAPER_AT_EXIT.format(host=str(HOST_DIR), body=body)],
                              env=env, capture_output=True, text=True, timeout=60)
        assert "terminate called" not in done.stderr and done.returncode == 0, (done.returncode, done.stderr)
        assert done.stdout.splitlines()[-1] == last_line
