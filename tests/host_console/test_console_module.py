"""Loading routes.host_console: blueprint, bound host names, start time and
version, the route table, and what a host without a needed name does."""
import json
import os
import subprocess
import sys
import textwrap

import utils
from tests.support import HOST_DIR

HOST_NAMES = ["handle_error", "load_config", "WORKSPACE", "SERVER_DIR", "PORT", "HOST",
              "CONFIG_DIR", "running_processes", "_log_buffer", "_log_lock", "log_write"]

ROUTES = [
    ("/api/health", "GET", "health_check", False),
    ("/api/config", "GET", "get_config", True),
    ("/api/config", "POST", "update_config", True),
    ("/api/server/status", "GET", "server_status", True),
    ("/api/server/restart", "POST", "server_restart", True),
    ("/api/server/logs", "POST", "server_logs", True),
    ("/api/server/logs/stream", "GET", "server_logs_stream", False),
    ("/api/system/info", "GET", "system_info", False),
    ("/api/platform/info", "GET", "platform_info", True),
]


def test_blueprint_state_and_host_names(console):
    assert console.bp.name == "host_console" and console.bp.import_name == "routes.host_console"
    assert console.bp.url_prefix is None
    assert console.SERVER_VERSION == "2.0.0"
    assert isinstance(console.SERVER_START_TIME, float)
    for name in HOST_NAMES:
        assert getattr(console, name) is getattr(utils, name), name


def test_route_table(app, console):
    rules = [(r.rule, m, r.endpoint) for r in app.url_map.iter_rules()
             if r.endpoint.startswith("host_console.") for m in r.methods - {"HEAD", "OPTIONS"}]
    assert rules == [(rule, method, f"host_console.{name}") for rule, method, name, _ in ROUTES]
    for _, _, name, wrapped in ROUTES:
        assert hasattr(getattr(console, name), "__wrapped__") == wrapped, name


def test_methods_reach_their_own_handler(client):
    assert client.post("/api/health").status_code == 405
    assert client.get("/api/server/restart").status_code == 405
    assert client.get("/api/server/logs").status_code == 405
    assert "github_token_set" in client.get("/api/config").get_json()
    assert client.post("/api/config", json=[]).status_code == 400


LOAD = textwrap.dedent("""
    import json, sys, time
    sys.path.insert(0, sys.argv[1])
    import utils
    if sys.argv[2] != "-":
        delattr(utils, sys.argv[2])
    before = time.time()
    try:
        import routes.host_console as hc
    except ImportError as e:
        print(json.dumps({"error": str(e)}))
    else:
        print(json.dumps({"started": before <= hc.SERVER_START_TIME <= time.time(), "port": hc.PORT}))
""")


def _load(tmp_path, missing="-", port="8080"):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLON_") or k == "QUILLON_HOST_DIR"}
    env.update(HOME=str(tmp_path), QUILLON_PORT=port, QUILLON_WORKSPACE=str(tmp_path / "ws"))
    done = subprocess.run([sys.executable, "-c", LOAD, str(HOST_DIR), missing], env=env,
                          cwd=str(tmp_path), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def test_load_records_the_start_time_and_the_port(tmp_path):
    assert _load(tmp_path) == {"started": True, "port": 8080}


def test_a_host_without_log_write_fails_the_whole_load(tmp_path):
    assert _load(tmp_path, missing="log_write") == {"error": "cannot import name 'log_write' from 'utils'"}
