"""GET /api/venv/packages with fake package tools on PATH."""
import json
import time

import pytest

import utils
from tests.venv.venv_helpers import stored


def _store(**keys):
    config = utils.load_config()
    config.update(keys)
    utils.save_config(config)


@pytest.mark.parametrize("value", ["$(touch PWNED)", "; touch PWNED", "`touch PWNED`",
                                   "x && touch PWNED", "x | touch PWNED"])
def test_a_hostile_venv_path_runs_no_command(client, project, fake_bin, value):
    folder = project / value
    (folder / "bin").mkdir(parents=True)
    _store(venv_path=str(folder))
    reply = client.get("/api/venv/packages").get_json()
    assert reply == {"packages": [], "error": "the environment holds no site-packages folder; the packages were not read"}
    assert not list(project.rglob("PWNED")) and not (project.parent / "PWNED").exists()


def test_an_environment_is_read_by_path_even_with_spaces(client, project, fake_bin):
    env = project / "my env"
    (env / "bin").mkdir(parents=True)
    info = env / "lib" / "python3.12" / "site-packages" / "six-1.16.0.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: six\nVersion: 1.16.0\n\n")
    _store(venv_path=str(env))
    reply = client.get("/api/venv/packages").get_json()
    assert reply == {"packages": [{"name": "six", "version": "1.16.0"}], "project_type": "python"}


def test_system_case_takes_the_first_attempt_that_prints_a_list(client, project, fake_bin):
    fake_bin("python3", "echo '{\"not\": \"a list\"}'")
    fake_bin("python", "exit 1")
    fake_bin("pip3", "echo 'WARNING: a notice'; echo '[{\"name\": \"a\", \"version\": \"1\"}]'")
    _store(venv_path=str(project / "gone"))
    reply = client.get("/api/venv/packages").get_json()
    assert reply == {"packages": [{"name": "a", "version": "1"}], "project_type": "python",
                     "system_packages": True}
    assert fake_bin.calls() == ["python3 -m pip list --format=json",
                                "python -m pip list --format=json", "pip3 list --format=json"]
    assert stored()["venv_path"] == str(project / "gone")  # left as stored


def test_system_case_gives_up_quietly(client, project, fake_bin):
    for name in ("python3", "python", "pip3", "pip"):
        fake_bin(name, "exit 1")
    assert client.get("/api/venv/packages").get_json() == {
        "packages": [], "system_packages": True,
        "error": "no pip of the system printed a package list; the packages were not read"}


def test_go_modules(client, project, fake_bin):
    (project / "go.mod").write_text("module example.com/app\n")
    (project / "Cargo.toml").write_text("[dependencies]\nx = \"1\"\n")
    fake_bin("go", "printf 'example.com/app\\n\\ngolang.org/x/text v0.14.0\\n"
                   "github.com/a/b v1.0.0 => ../b v0.0.0\\n'")
    _store(venv_path=str(project))
    reply = client.get("/api/venv/packages").get_json()
    assert reply == {"project_type": "go", "packages": [
        {"name": "example.com/app", "version": "unknown"},
        {"name": "golang.org/x/text", "version": "v0.14.0"},
        {"name": "github.com/a/b", "version": "v1.0.0"}]}
    assert fake_bin.calls() == ["go list -m all"]


def test_go_failure_is_an_empty_go_list(client, project, fake_bin):
    (project / "go.mod").write_text("module x\n")
    fake_bin("go", "echo 'a v1'; exit 1")
    _store(venv_path=str(project))
    assert client.get("/api/venv/packages").get_json() == {
        "packages": [], "project_type": "go",
        "error": "go list -m all printed no module list; the packages were not read"}


def test_cargo_dependencies(client, project):
    (project / "Cargo.toml").write_text(
        "[package]\nname = \"app\"\n\n[dependencies]\nserde = \"1.0\"\n"
        "tokio = { version = \"1\" }\n\n[dev-dependencies]\ncriterion = \"0.5\"\n")
    _store(venv_path=str(project))
    assert client.get("/api/venv/packages").get_json() == {"project_type": "rust", "packages": [
        {"name": "serde", "version": "1.0"}, {"name": "tokio", "version": "{ version = \"1\" }"}]}
    (project / "Cargo.toml").write_bytes(b"[dependencies]\nx = \"\xff\"\n")
    assert client.get("/api/venv/packages").get_json() == {
        "packages": [], "project_type": "rust", "error": "Cargo.toml could not be read; the packages were not read"}
    (project / "Cargo.toml").write_text("[package]\nname = \"app\"\n")  # read: no dependencies
    assert client.get("/api/venv/packages").get_json() == {"packages": [], "project_type": "rust"}


def test_npm_list_then_the_manifest(client, project, fake_bin):
    (project / "node_modules").mkdir()
    (project / "package.json").write_text(json.dumps(
        {"dependencies": {"react": "^18.2.0"}, "devDependencies": {"jest": "^29.0.0"}}))
    npm_json = json.dumps({"name": "app", "dependencies": {"react": {"version": "18.2.0"}}})
    fake_bin("npm", f"echo '{npm_json}'; exit 1")  # non-zero, but its JSON counts
    _store(venv_path=str(project / "node_modules"))
    assert client.get("/api/venv/packages").get_json() == {
        "packages": [{"name": "react", "version": "18.2.0"}], "project_type": "node"}
    assert fake_bin.calls() == ["npm list --json --depth=0"]

    fake_bin("npm", "echo 'not json'")
    assert client.get("/api/venv/packages").get_json() == {"project_type": "node", "packages": [
        {"name": "react", "version": "^18.2.0"}, {"name": "jest", "version": "^29.0.0"}]}


def _environment(project, *tools):
    env = project / "env"
    (env / "bin").mkdir(parents=True)
    for name, script in tools:
        path = env / "bin" / name
        path.write_text(f"#!/bin/sh\necho \"{name} $*\" >> '{project / 'calls.log'}'\n{script}\n")
        path.chmod(0o755)
    _store(venv_path=str(env))
    return env


def test_an_environment_whose_tools_hang_is_listed_at_once(client, project):
    _environment(project, ("pip", "sleep 60"), ("pip3", "sleep 60"), ("python3", "sleep 60"),
                 ("python", "sleep 60"))
    (project / "env" / "lib" / "python3.9" / "site-packages").mkdir(parents=True)
    start = time.monotonic()
    assert client.get("/api/venv/packages").get_json() == {"packages": [], "project_type": "python"}
    assert time.monotonic() - start < 5
    assert not (project / "calls.log").exists()


def test_system_pips_stop_at_the_first_that_hangs(client, project, fake_bin, venv_mod, monkeypatch):
    fake_bin("python3", "sleep 60")
    fake_bin("python", "echo '[]'")
    monkeypatch.setitem(venv_mod._TIMEOUTS, "listing", 0.5)
    assert client.get("/api/venv/packages").get_json() == {
        "packages": [], "system_packages": True,
        "error": "pip list did not finish within 0.5 s; the packages were not read"}
    assert fake_bin.calls() == ["python3 -m pip list --format=json"]


@pytest.mark.parametrize("printed", ['{"odd": true}', '"text"', "null", "3"])
def test_a_system_pip_that_prints_no_list_is_passed_over(client, project, fake_bin, printed):
    fake_bin("python3", f"echo '{printed}'")
    fake_bin("python", """echo '[{"name": "six", "version": "1.16.0"}]'""")
    assert client.get("/api/venv/packages").get_json() == {
        "packages": [{"name": "six", "version": "1.16.0"}], "project_type": "python",
        "system_packages": True}
    assert fake_bin.calls() == ["python3 -m pip list --format=json", "python -m pip list --format=json"]


@pytest.mark.parametrize("printed, listed", [
    # npm's error report alone (a project it cannot list): the manifest is read.
    ('{"error": {"code": "ERESOLVE", "summary": "unable to resolve"}}',
     [{"name": "react", "version": "^18.2.0"}]),
    # A listing with problems is still npm's listing.
    ('{"error": {"code": "ELSPROBLEMS"}, "dependencies": {"react": {"version": "18.2.0"}}}',
     [{"name": "react", "version": "18.2.0"}]),
])
def test_npm_error_report_reads_the_manifest(client, project, fake_bin, printed, listed):
    (project / "node_modules").mkdir()
    (project / "package.json").write_text(json.dumps({"dependencies": {"react": "^18.2.0"}}))
    fake_bin("npm", f"echo '{printed}'; exit 1")
    _store(venv_path=str(project / "node_modules"))
    assert client.get("/api/venv/packages").get_json() == {"packages": listed, "project_type": "node"}


def test_pip_items_that_are_no_packages_are_passed_over(client, project, fake_bin):
    fake_bin("python3", """echo '[5, null, {"name": [1]}, {"version": "2"}, """
                        """{"name": "six", "version": "1.16.0"}]'""")
    assert client.get("/api/venv/packages").get_json() == {
        "packages": [{"name": "six", "version": "1.16.0"}], "project_type": "python",
        "system_packages": True}
