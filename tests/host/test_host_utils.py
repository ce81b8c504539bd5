import io
import json
import os
import shlex
import socket
import stat
import subprocess
import sys
import threading
import time

import pytest
from flask import Flask, jsonify

import utils

HOST_DIR = os.path.dirname(os.path.abspath(utils.__file__))


@pytest.fixture
def config_dir(tmp_path, monkeypatch):
    d = tmp_path / "cfg"
    monkeypatch.setattr(utils, "CONFIG_DIR", str(d))
    return d


# ------------------------------------------------------------ handle_error

def _app_with(*views):
    app = Flask("t")
    for rule, view in views:
        app.add_url_rule(rule, view_func=utils.handle_error(view))
    return app


def test_handle_error_keeps_name_so_endpoints_do_not_collide(config_dir):
    def git_status():
        return jsonify({"ok": True})

    def git_log():
        return jsonify({"log": []})

    assert utils.handle_error(git_status).__name__ == "git_status"
    app = _app_with(("/a", git_status), ("/b", git_log))  # would raise on an endpoint clash
    client = app.test_client()
    assert client.get("/a").get_json() == {"ok": True}
    assert client.get("/b").get_json() == {"log": []}


def test_handle_error_turns_exception_into_json_500_and_logs_handler(config_dir):
    def explode():
        raise RuntimeError("disk on fire")

    resp = _app_with(("/x", explode)).test_client().get("/x")
    assert resp.status_code == 500
    assert resp.get_json() == {"error": "disk on fire"}
    assert "explode" in utils._log_buffer[-1]["text"]
    assert "disk on fire" in (config_dir / "server.log").read_text()


@pytest.mark.parametrize("reply, status, body", [
    (lambda: (jsonify({"error": "nope"}), 404), 404, {"error": "nope"}),
    (lambda: jsonify({"a": 1}), 200, {"a": 1}),
    (lambda: ({"made": "dict"}, 201), 201, {"made": "dict"}),
])
def test_handle_error_passes_replies_through(reply, status, body):
    def view():
        return reply()

    resp = _app_with(("/r", view)).test_client().get("/r")
    assert (resp.status_code, resp.get_json()) == (status, body)

# ------------------------------------------------------------ configuration


def test_load_config_missing_file_gives_fresh_empty_dicts(config_dir):
    first = utils.load_config()
    assert first == {}
    first["x"] = 1
    assert utils.load_config() == {}


def test_save_then_load_round_trip_keeps_values_and_order(config_dir):
    cfg = {"workspace": "/w", "github_token": "ghp_secret", "nested": {"k": ["é", 1, None]}, "a": True}
    utils.save_config(cfg)
    loaded = utils.load_config()
    assert loaded == cfg
    assert list(loaded) == list(cfg)


def test_saved_config_is_private_and_leaves_no_temp_file(config_dir):
    utils.save_config({"github_token": "t"})
    assert stat.S_IMODE(os.stat(config_dir / "config.json").st_mode) == 0o600
    assert stat.S_IMODE(os.stat(config_dir).st_mode) == 0o700
    assert sorted(os.listdir(config_dir)) == ["config.json", "config.json.lock"]  # the lock file stays


def test_save_replaces_file_instead_of_rewriting_it(config_dir):
    utils.save_config({"v": 1})
    old_view = config_dir / "old-link"
    os.link(config_dir / "config.json", old_view)
    utils.save_config({"v": 2})
    # An in-place rewrite would show through the hard link too.
    assert json.loads(old_view.read_text()) == {"v": 1}
    assert utils.load_config() == {"v": 2}


def test_failed_save_keeps_previous_config_and_no_temp(config_dir):
    utils.save_config({"v": 1})
    with pytest.raises(TypeError):
        utils.save_config({"v": {1, 2}})
    assert utils.load_config() == {"v": 1}
    assert sorted(os.listdir(config_dir)) == ["config.json", "config.json.lock"]  # the lock file stays


@pytest.mark.parametrize("content", ["{not json", "[1, 2]", ""])
def test_corrupt_config_raises(config_dir, content):
    config_dir.mkdir()
    (config_dir / "config.json").write_text(content)
    with pytest.raises(ValueError):
        utils.load_config()


@pytest.fixture
def config_reads(config_dir, monkeypatch):
    """How many times the configuration file has been read and parsed."""
    reads = []
    real = utils._read_config
    monkeypatch.setattr(utils, "_read_config", lambda path: reads.append(path) or real(path))
    return reads


def _age(path, seconds=10):
    old = time.time() - seconds
    os.utime(path, (old, old))


def test_config_is_read_once_per_change(config_dir, config_reads):
    utils.save_config({"workspace": "/w/one", "nested": {"k": [1]}})
    path = config_dir / "config.json"
    _age(path)
    for _ in range(50):
        config = utils.load_config()
        assert config == {"workspace": "/w/one", "nested": {"k": [1]}}
        config["workspace"] = "changed by a caller"  # a fresh dict each time
    assert len(config_reads) == 1
    # A change is seen at once, also an edit in place of the same size.
    path.write_text(json.dumps({"workspace": "/w/two", "nested": {"k": [1]}}))
    assert utils.load_config()["workspace"] == "/w/two"
    # Again within the same tick of the file system's clock: not missed.
    path.write_text(json.dumps({"workspace": "/w/six", "nested": {"k": [1]}}))
    assert utils.load_config()["workspace"] == "/w/six"
    utils.save_config({"workspace": "/w/ten"})
    assert utils.load_config() == {"workspace": "/w/ten"}
    path.unlink()
    assert utils.load_config() == {}


def test_a_corrupt_file_is_parsed_once_per_change_too(config_dir, config_reads):
    config_dir.mkdir()
    path = config_dir / "config.json"
    path.write_text("[" * 100_000)
    _age(path)
    for _ in range(5):
        with pytest.raises(ValueError):
            utils.load_config()
    assert len(config_reads) == 1


def test_an_oversized_file_is_read_once_without_what_is_past_the_budget(config_dir, config_reads, capfd):
    """A file an older version let grow (one member of any size was stored
    whole) is read once, without the members past the budget, and one line
    says so; the next save stores what was kept."""
    config_dir.mkdir()
    path = config_dir / "config.json"
    stored = {"workspace": "/w", "big": "b" * 300_000, "github_token": "ghp_t",
              "x" * 100 + "long name": [1] * 5000, "project": "p"}
    path.write_text(json.dumps(stored))
    _age(path)
    kept = {"workspace": "/w", "github_token": "ghp_t", "project": "p"}
    for _ in range(20):
        assert utils.load_config() == kept
    assert len(config_reads) == 1
    size = path.stat().st_size
    line = (f"[host] {path} is {size} bytes, over the configuration's limit of 65536: read once, "
            f"without 'big', '{'x' * 40}...'; the next configuration change stores it within the limit")
    assert capfd.readouterr().out.splitlines() == [line]
    assert [e["text"] for e in utils._log_buffer].count(line) == 1
    utils.save_config(utils.load_config())
    assert json.loads(path.read_text()) == kept


def test_a_fifo_in_place_of_the_file_is_unreadable_not_a_wait(config_dir):
    # The read holds the cache's lock: waiting there for a writer would
    # hold every later configuration read, and every route with it.
    config_dir.mkdir()
    path = config_dir / "config.json"
    os.mkfifo(path)
    outcome = []

    def read():
        try:
            utils.load_config()
        except Exception as e:  # noqa: BLE001 - the test looks at what came
            outcome.append(type(e))

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(timeout=5)
    waited = reader.is_alive()
    if waited:  # release the waiting reader before failing
        os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
        reader.join(timeout=5)
    assert (waited, outcome) == (False, [ValueError])


def test_save_refuses_a_configuration_past_its_limit(config_dir):
    utils.save_config({"v": 1})
    with pytest.raises(ValueError, match=r"^The configuration would be 70\d\d\d bytes, over its limit of 65536$"):
        utils.save_config({"v": "x" * 70_000})
    assert utils.load_config() == {"v": 1}
    assert sorted(os.listdir(config_dir)) == ["config.json", "config.json.lock"]  # the lock file stays


def test_concurrent_saves_never_corrupt(config_dir):
    errors = []

    def writer(n):
        try:
            for i in range(40):
                utils.save_config({"writer": n, "i": i, "pad": "x" * 2000})
                utils.load_config()  # a reader never sees a half-written file
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    final = utils.load_config()
    assert final["i"] == 39 and final["writer"] in range(8)
    assert sorted(os.listdir(config_dir)) == ["config.json", "config.json.lock"]  # the lock file stays

# ---------------------------------------------------------------- server log


def test_log_write_appends_entry_and_file_line(config_dir):
    utils.log_write("hello log")
    entry = utils._log_buffer[-1]
    assert entry["text"] == "hello log" and isinstance(entry["time"], str) and entry["time"]
    assert "hello log" in (config_dir / "server.log").read_text().splitlines()[-1]


def test_log_buffer_trimmed_in_place(config_dir, monkeypatch):
    monkeypatch.setattr(utils, "_LOG_MAX", 5)
    buf = utils._log_buffer
    for i in range(12):
        utils.log_write(f"line {i}")
    assert utils._log_buffer is buf
    assert [e["text"] for e in buf] == [f"line {i}" for i in range(7, 12)]


def test_log_write_waits_for_log_lock(config_dir):
    marker = f"blocked {time.time()}"
    with utils._log_lock:
        t = threading.Thread(target=utils.log_write, args=(marker,))
        t.start()
        time.sleep(0.2)
        assert all(e["text"] != marker for e in utils._log_buffer)
    t.join(2)
    assert utils._log_buffer[-1]["text"] == marker


def test_log_write_survives_unwritable_log_folder(tmp_path, monkeypatch):
    blocker = tmp_path / "file"
    blocker.write_text("")
    monkeypatch.setattr(utils, "CONFIG_DIR", str(blocker / "sub"))
    utils.log_write("still kept")
    assert utils._log_buffer[-1]["text"] == "still kept"

@pytest.mark.parametrize("kind", ["fifo", "fifo with a reader", "link"])
def test_log_write_never_blocks_on_nor_writes_to_what_is_not_its_file(config_dir, kind):
    config_dir.mkdir()
    log = config_dir / "server.log"
    target = config_dir / "target"
    target.write_text("theirs\n")
    reader = None
    if kind == "link":
        log.symlink_to(target)
    else:
        os.mkfifo(log)
        if kind == "fifo with a reader":
            reader = os.open(log, os.O_RDONLY | os.O_NONBLOCK)
    writer = threading.Thread(target=utils.log_write, args=("not for a fifo",), daemon=True)
    try:
        writer.start()
        writer.join(5)
        assert not writer.is_alive(), "log_write blocked on the log"
        assert utils._log_buffer[-1]["text"] == "not for a fifo"  # the in-memory log keeps it
        if reader is not None:
            assert os.read(reader, 100) == b""  # nothing was written into the FIFO
        assert target.read_text() == "theirs\n"
        assert log.is_symlink() == (kind == "link")
    finally:
        if reader is None and kind != "link":
            os.close(os.open(log, os.O_RDONLY | os.O_NONBLOCK))  # frees a writer that did block
        if reader is not None:
            os.close(reader)


def _log_texts(*paths):
    return [line.split("] ", 1)[1] for path in paths if path.exists() for line in path.read_text().splitlines()]


def test_the_log_file_keeps_its_budget_and_its_newest_lines(config_dir, monkeypatch):
    monkeypatch.setattr(utils, "SERVER_LOG_BYTES_LIMIT", 1000)
    for i in range(200):
        utils.log_write(f"entry {i:03d}")
    log, previous = config_dir / "server.log", config_dir / "server.log.1"
    assert log.stat().st_size <= 1000 and previous.stat().st_size <= 1000
    assert stat.S_IMODE(log.stat().st_mode) == 0o600
    # The two files hold the newest lines, without a gap.
    texts = _log_texts(previous, log)
    assert texts[-1] == "entry 199"
    assert texts == [f"entry {i:03d}" for i in range(200 - len(texts), 200)]
    assert len(texts) > 1000 // 30


def test_a_write_past_the_budget_keeps_its_newest_part(config_dir, monkeypatch):
    monkeypatch.setattr(utils, "SERVER_LOG_BYTES_LIMIT", 100)
    config_dir.mkdir()
    assert utils.append_server_log(b"".join(b"line %02d\n" % i for i in range(50)))
    assert (config_dir / "server.log").read_bytes() == b"".join(b"line %02d\n" % i for i in range(38, 50))


@pytest.mark.parametrize("kind", ["folder", "link"])
def test_a_previous_log_that_is_not_ours_is_never_replaced(config_dir, monkeypatch, kind):
    monkeypatch.setattr(utils, "SERVER_LOG_BYTES_LIMIT", 200)
    config_dir.mkdir()
    previous = config_dir / "server.log.1"
    target = config_dir / "target"
    target.write_text("theirs\n")
    if kind == "folder":
        previous.mkdir()
    else:
        previous.symlink_to(target)
    for i in range(50):
        utils.log_write(f"entry {i:03d}")
    # The log stays within its budget: what does not fit is not written.
    assert (config_dir / "server.log").stat().st_size <= 200
    assert previous.is_dir() if kind == "folder" else previous.is_symlink()
    assert target.read_text() == "theirs\n"


def test_start_up_rotates_a_log_past_its_budget(config_dir, monkeypatch):
    monkeypatch.setattr(utils, "SERVER_LOG_BYTES_LIMIT", 1000)
    config_dir.mkdir()
    old = "".join(f"old {i}\n" for i in range(500))
    (config_dir / "server.log").write_text(old)
    utils.start_server_log()
    assert (config_dir / "server.log.1").read_text() == old
    assert (config_dir / "server.log").read_text() == ""
    utils.start_server_log()  # within its budget now: left as it is
    assert (config_dir / "server.log.1").read_text() == old


def test_the_log_stream_appends_whole_lines(monkeypatch):
    appended = []
    monkeypatch.setattr(utils, "append_server_log", appended.append)
    stream = utils._ServerLogStream(io.StringIO())
    print("one", "two", file=stream)  # four writes, one line
    assert stream.write("three\nfo") == 8
    assert appended == [b"one two\n", b"three\n"]
    stream.flush()
    assert appended[-1] == b"fo"
    stream.flush()  # nothing left to write
    assert len(appended) == 3


# ------------------------------------------------------------ platform facts


@pytest.mark.parametrize("value, port", [
    ("8080", 8080), (" 9000 ", 9000), ("abc", 12345), ("", 12345), ("0", 12345), ("70000", 12345), (None, 12345),
])
def test_env_port(value, port):
    assert utils._env_port(value) == port


def test_import_reads_environment_and_creates_workspace(tmp_path):
    ws = tmp_path / "ws" / "deep"
    env = dict(os.environ, HOME=str(tmp_path), QUILLON_WORKSPACE=str(ws),
               QUILLON_PORT="8081", QUILLON_HOST="0.0.0.0")
    env.pop("TERMUX_VERSION", None)
    env["PREFIX"] = "/data/data/com.termux/files/usr"
    code = ("import json, utils; print(json.dumps([utils.CONFIG_DIR, utils.WORKSPACE, utils.PORT, "
            "utils.HOST, utils.IS_TERMUX, utils.SERVER_DIR]))")
    out = subprocess.run([sys.executable, "-c", code], cwd=HOST_DIR, env=env,
                         capture_output=True, text=True, timeout=60, check=True).stdout
    assert json.loads(out) == [str(tmp_path / ".quillon"), str(ws), 8081, "0.0.0.0", True, HOST_DIR]
    assert ws.is_dir()


@pytest.mark.parametrize("through", ["/", "link"])
def test_a_root_workspace_from_the_environment_is_not_served(tmp_path, through):
    if through == "link":
        os.symlink("/", tmp_path / "to-root")
        through = str(tmp_path / "to-root")
    env = dict(os.environ, HOME=str(tmp_path), QUILLON_WORKSPACE=through)
    code = "import utils; print(utils.WORKSPACE); print(utils.SETTING_PROBLEMS)"
    out = subprocess.run([sys.executable, "-c", code], cwd=HOST_DIR,
                         env=env, capture_output=True, text=True, timeout=60, check=True).stdout
    # An importer gets the default; the server refuses to start on it.
    default = str(tmp_path / "quillon-workspace")
    problem = f"QUILLON_WORKSPACE {through} is the root folder: the server never serves from there"
    assert out.splitlines() == [default, repr([problem])]


def test_display_addresses_local_only_by_default(monkeypatch):
    monkeypatch.setattr(utils, "HOST", "127.0.0.1")
    assert utils.get_display_addresses() == [("127.0.0.1", socket.AF_INET, "local")]
    monkeypatch.setattr(utils, "HOST", "::1")
    assert utils.get_display_addresses() == [("::1", socket.AF_INET6, "local")]


def test_display_addresses_for_all_interfaces(monkeypatch):
    monkeypatch.setattr(utils, "HOST", "0.0.0.0")
    addrs = utils.get_display_addresses()
    assert addrs[0] == ("127.0.0.1", socket.AF_INET, "local")
    assert all(len(a) == 3 and a[1] in (socket.AF_INET, socket.AF_INET6) for a in addrs)
    assert len({a[0] for a in addrs}) == len(addrs)


@pytest.mark.parametrize("windows, shell_env, shell, compiler", [
    (False, "/usr/bin/zsh", "zsh", "python3"),
    (False, None, "bash", "python3"),
    (True, "/usr/bin/zsh", "cmd", "python"),
])
def test_default_shell_and_compiler(monkeypatch, windows, shell_env, shell, compiler):
    monkeypatch.setattr(utils, "IS_WINDOWS", windows)
    if shell_env is None:
        monkeypatch.delenv("SHELL", raising=False)
    else:
        monkeypatch.setenv("SHELL", shell_env)
    assert utils.get_default_shell() == shell
    assert utils.get_default_compiler() == compiler


@pytest.mark.parametrize("path, kind", [
    ("a/b/main.py", "python"), ("App.TSX", "typescript"), ("x.go", "go"), ("lib.cc", "cpp"),
    ("README.md", "markdown"), ("Makefile", "makefile"), ("noext", "text"), ("weird.zzz", "text"),
])
def test_get_file_type(path, kind):
    assert utils.get_file_type(path) == kind


@pytest.mark.parametrize("text", ["plain", "with space", "it's", "$HOME `id`", 'a"b\\c', "", "new\nline", "é*?"])
def test_shlex_quote_is_one_shell_word(text):
    quoted = utils.shlex_quote(text)
    assert shlex.split(quoted) == [text]
    echoed = subprocess.run(["/bin/sh", "-c", "printf %s " + quoted], capture_output=True, timeout=10).stdout
    assert echoed.decode("utf-8") == text


def test_platform_texts_are_short_strings():
    for value in (utils.PLATFORM_NAME, utils.PLATFORM_DETAIL):
        assert isinstance(value, str) and 0 < len(value) < 200
    assert isinstance(utils.IS_WINDOWS, bool) and isinstance(utils.IS_MACOS, bool) and isinstance(utils.IS_TERMUX, bool)
