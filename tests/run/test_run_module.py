"""Loading routes.run: blueprint, bound names, module state, the route
table, and QUILLON_PORT read once when the module loads."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import utils
from tests.support import HOST_DIR
from tests.run.run_exec_support import run  # noqa: F401

HOST_NAMES = ["handle_error", "load_config", "WORKSPACE", "shlex_quote", "run_process",
              "stop_process", "running_processes", "process_outputs", "_verify_process_state",
              "IS_WINDOWS", "get_default_compiler", "get_file_type"]

ROUTES = [
    ("/api/run/detect", "GET", "detect_project"),
    ("/api/run/npm-install", "POST", "run_npm_install"),
    ("/api/run/npm-script", "POST", "run_npm_script"),
    ("/api/run/execute", "POST", "execute_code"),
    ("/api/run/shell", "POST", "execute_shell"),
    ("/api/run/stop", "POST", "stop_execution"),
    ("/api/run/kill-port", "POST", "kill_port"),
    ("/api/run/processes", "GET", "list_processes"),
    ("/api/run/output", "GET", "get_output"),
    ("/api/run/output/stream", "GET", "stream_output"),
    ("/api/run/config", "GET", "get_run_config"),
    ("/api/run/config", "POST", "set_run_config"),
]


def test_blueprint_doc_and_state(run):
    assert run.bp.name == "run" and run.bp.import_name == "routes.run"
    assert run.bp.url_prefix is None
    assert run.__doc__ == "\nQuillon - Execution / Run API routes.\n"
    assert isinstance(run._port_retry_tried, set)
    assert isinstance(run._RUN_FILE_CONFIG, dict)
    lock = run._RUN_FILE_CONFIG_LOCK
    assert lock.acquire(blocking=False)
    assert not lock.acquire(blocking=False)  # not reentrant
    lock.release()


def test_host_names_are_the_hosts_own(run):
    for name in HOST_NAMES:
        assert getattr(run, name) is getattr(utils, name), name


def test_route_table(app, run):
    rules = [(r.rule, m, r.endpoint) for r in app.url_map.iter_rules()
             if r.rule.startswith("/api/run/") for m in r.methods - {"HEAD", "OPTIONS"}]
    assert rules == [(rule, method, f"run.{name}") for rule, method, name in ROUTES]
    for _, _, name in ROUTES:
        # Every handler but the stream's goes through the host's handle_error.
        assert hasattr(getattr(run, name), "__wrapped__") == (name != "stream_output"), name


def test_wrong_method_is_refused(client):
    assert client.post("/api/run/processes").status_code == 405
    assert client.get("/api/run/stop").status_code == 405


LOAD = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, sys.argv[1])
    from flask import Flask
    import routes.run as run
    app = Flask("probe")
    app.register_blueprint(run.bp)
    rules = [r.rule for r in app.url_map.iter_rules() if r.rule.startswith("/api/run/")]
    print(json.dumps({"port": run._IDE_PORT, "routes": len(rules)}))
""")


@pytest.mark.parametrize("value, port, complaint", [
    (None, 12345, False),
    ("8080", 8080, False),
    (" 8080\\n", 8080, False),
    ("+8080", 8080, False),
    ("-1", 12345, True),   # read as the host reads it: outside 1..65535 is the default
    ("70000", 12345, True),
    ("8_080", 8080, False),  # Python's int(), as the host's
    ("abc", 12345, True),
    ("", 12345, False),  # unset or empty is the default, as the host reads it
    ("  ", 12345, False),
    ("80.5", 12345, True),
    ("+-5", 12345, True),
    ("\udcff80", 12345, True),  # the byte 0xff, then 80: not UTF-8
])
def test_ide_port_read_at_load(tmp_path, value, port, complaint):
    env = {k: v for k, v in os.environ.items() if k != "QUILLON_PORT"}
    if value is not None:
        env["QUILLON_PORT"] = value.replace("\\n", "\n")
    done = subprocess.run([sys.executable, "-c", LOAD, str(HOST_DIR)], env=env, cwd=str(tmp_path),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    *notes, last = done.stdout.splitlines()
    # A setting that is no integer must not cost the user every run route.
    assert json.loads(last) == {"port": port, "routes": 12}
    assert any("QUILLON_PORT" in line and "12345" in line for line in notes) == complaint
