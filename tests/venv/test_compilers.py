"""GET /api/compilers with fake tools: only the fake folder is on PATH."""
import time


def test_probes_list_answering_tools_in_table_order(client, fake_bin, venv_mod, monkeypatch):
    monkeypatch.setenv("PATH", str(fake_bin.dir))
    fake_bin("python3", "echo 'Python 3.12.1'")
    fake_bin("go", "printf '\\n  go version go1.22.1 linux/amd64  \\nmore\\n'")
    fake_bin("cargo", "echo 'cargo 1.80.0'")
    fake_bin("rustc", "echo 'rustc broken' >&2; exit 1")
    fake_bin("lua", "echo 'Lua 5.4.6' >&2")  # version on stderr only
    fake_bin("ruby", "sleep 30")             # hangs: left out at the time limit
    fake_bin("bash", "printf 'GNU bash, version 5.2.15  \\nCopyright\\n'")
    monkeypatch.setitem(venv_mod._TIMEOUTS, "probe", 0.5)
    start = time.monotonic()
    r = client.get("/api/compilers")
    elapsed = time.monotonic() - start
    assert r.status_code == 200
    assert r.get_json() == {"compilers": [
        {"id": "python3", "name": "Python 3", "version": "Python 3.12.1"},
        # leading blank lines go; the first line keeps its trailing blanks
        {"id": "go", "name": "Go", "version": "go version go1.22.1 linux/amd64  "},
        {"id": "go run", "name": "Go Run", "version": "go version go1.22.1 linux/amd64  "},
        {"id": "cargo run", "name": "Cargo Run", "version": "cargo 1.80.0"},
        {"id": "lua", "name": "Lua", "version": ""},
        {"id": "bash", "name": "Bash", "version": "GNU bash, version 5.2.15  "},
    ]}
    assert elapsed < 5  # the hanging probe costs its own time limit, not the sum
    assert sorted(fake_bin.calls()).count("go version") == 1


def test_no_tools_at_all(client, fake_bin, monkeypatch):
    monkeypatch.setenv("PATH", str(fake_bin.dir))
    assert client.get("/api/compilers").get_json() == {"compilers": []}


def test_windows_probes_cmd_instead_of_bash(client, fake_bin, venv_mod, monkeypatch):
    monkeypatch.setenv("PATH", str(fake_bin.dir))
    monkeypatch.setattr(venv_mod, "IS_WINDOWS", True)
    fake_bin("cmd", "echo 'Microsoft Windows [Version 10.0]'")
    fake_bin("bash", "echo bash")
    assert client.get("/api/compilers").get_json() == {"compilers": [
        {"id": "cmd", "name": "CMD", "version": "Microsoft Windows [Version 10.0]"}]}
