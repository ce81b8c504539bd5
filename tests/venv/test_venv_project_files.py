"""GET /api/venv/packages on project files a cloned repository may hold:
far larger than any real one (read up to 4 MiB, `kProjectFileBytes`, never
past it) or nested far deeper (more than 512 arrays and objects open at
once reads as not JSON). The listing answers, empty, and the server stays
up."""
import json

import pytest

import utils

PROJECT_FILE_BYTES = 4 << 20


def _store(**keys):
    config = utils.load_config()
    config.update(keys)
    utils.save_config(config)


def padded(text, size):
    data = text.encode()
    return data + b" " * (size - len(data))


@pytest.mark.parametrize("extra, listed", [(0, True), (1, False)])
def test_cargo_toml_budget(client, project, extra, listed):
    (project / "Cargo.toml").write_bytes(
        padded('[dependencies]\nserde = "1.0"\n', PROJECT_FILE_BYTES + extra))
    _store(venv_path=str(project))
    unread = {"error": "Cargo.toml could not be read; the packages were not read"}
    assert client.get("/api/venv/packages").get_json() == {
        "project_type": "rust", "packages": [{"name": "serde", "version": "1.0"}] if listed else [],
        **({} if listed else unread)}


@pytest.mark.parametrize("extra, listed", [(0, True), (1, False)])
def test_package_json_fallback_budget(client, project, fake_bin, extra, listed):
    (project / "node_modules").mkdir()
    (project / "package.json").write_bytes(
        padded(json.dumps({"dependencies": {"react": "^18.2.0"}}), PROJECT_FILE_BYTES + extra))
    fake_bin("npm", "echo 'not json'")
    _store(venv_path=str(project / "node_modules"))
    unread = {"error": "neither npm list nor package.json gave a package list; the packages were not read"}
    assert client.get("/api/venv/packages").get_json() == {
        "project_type": "node",
        "packages": [{"name": "react", "version": "^18.2.0"}] if listed else [],
        **({} if listed else unread)}


@pytest.mark.parametrize("depth", [513, 10_000, 50_000, 200_000])
@pytest.mark.parametrize("where", ["version", "elsewhere"])
def test_deep_package_json_and_npm_listing(client, project, fake_bin, tmp_path, depth, where):
    deep = "[" * depth + "]" * depth
    if where == "version":
        text = '{"dependencies": {"react": ' + deep + "}}"
    else:
        text = '{"dependencies": {"react": "^18.2.0"}, "x": ' + deep + "}"
    (project / "node_modules").mkdir()
    (project / "package.json").write_text(text)
    listing = tmp_path / "listing.json"
    listing.write_text(text.replace('"^18.2.0"', '{"version": "18.2.0"}'))
    fake_bin("npm", f"cat '{listing}'")
    _store(venv_path=str(project / "node_modules"))
    r = client.get("/api/venv/packages")
    assert (r.status_code, r.get_json()) == (200, {
        "project_type": "node", "packages": [],
        "error": "neither npm list nor package.json gave a package list; the packages were not read"})


def test_package_json_at_the_depth_budget_lists(client, project, fake_bin):
    version = json.loads("[" * 510 + "]" * 510)
    (project / "node_modules").mkdir()
    (project / "package.json").write_text(json.dumps({"dependencies": {"react": version}}))
    fake_bin("npm", "exit 1")
    _store(venv_path=str(project / "node_modules"))
    assert client.get("/api/venv/packages").get_json() == {
        "project_type": "node", "packages": [{"name": "react", "version": version}]}


def test_go_listing_past_the_old_output_cap_lists_its_first_entries(client, project, fake_bin):
    # `go list` output is read as it arrives, whatever its length: past the
    # entry budget the rest is read and dropped, and the reply says so.
    (project / "go.mod").write_text("module x\n")
    fake_bin("go", "yes 'golang.org/x/text v0.14.0' | head -c 17000000")
    _store(venv_path=str(project))
    reply = client.get("/api/venv/packages").get_json()
    assert len(reply.pop("packages")) == 10_000
    assert reply == {"project_type": "go", "truncated": True}
