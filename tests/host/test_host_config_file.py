"""~/.quillon/config.json is read only from a regular file and never past
utils.CONFIG_READ_BYTES_LIMIT: a link to /dev/zero, a huge (sparse) file, a
folder or a FIFO in its place is refused with a clear message at once,
and the git credential helper, run for git commands, reads it the same way."""
import json
import os
import subprocess
import sys

import pytest

import utils
from tests.support import HOST_DIR


@pytest.fixture
def config_path(workspace):
    path = utils._config_path()
    os.unlink(path)
    yield path
    if os.path.isdir(path) and not os.path.islink(path):
        os.rmdir(path)
    elif os.path.lexists(path):
        os.unlink(path)


def make_in_place(kind, path):
    if kind == "/dev/zero":
        os.symlink("/dev/zero", path)
    elif kind == "folder":
        os.mkdir(path)
    elif kind == "fifo":
        os.mkfifo(path)
    else:  # a sparse file far past the budget: no disk space, all zeros
        with open(path, "wb") as fh:
            fh.truncate(64 << 30)


@pytest.mark.parametrize("kind, says", [
    ("/dev/zero", "is a device, pipe or socket, not a file"),
    ("fifo", "is a device, pipe or socket, not a file"),
    ("folder", "is a folder, not a file"),
    ("sparse", f"is more than {utils.CONFIG_READ_BYTES_LIMIT} bytes, over the most the server reads"),
])
def test_a_configuration_that_is_no_file_or_too_large_is_refused_unread(client, config_path, kind, says):
    make_in_place(kind, config_path)
    r = client.get("/api/config")
    assert r.status_code == 500
    error = r.get_json()["error"]
    assert error.startswith(f"{config_path} {says}"), error
    with pytest.raises(ValueError, match="not read from it|over the most the server reads"):
        utils.load_config()


def test_an_oversized_file_within_the_read_budget_is_still_read_once(client, config_path, monkeypatch):
    # An older version's file: over the stored budget, kept in part.
    monkeypatch.setattr(utils, "CONFIG_BYTES_LIMIT", 200)
    with open(config_path, "w") as fh:
        json.dump({"project": "p", "big": "x" * 300}, fh)
    assert utils.load_config() == {"project": "p"}
    monkeypatch.setattr(utils, "CONFIG_READ_BYTES_LIMIT", 100)
    os.utime(config_path, ns=(1, 1))  # a change of the file: read afresh
    with pytest.raises(ValueError, match="is more than 100 bytes"):
        utils.load_config()


@pytest.mark.parametrize("kind", ["/dev/zero", "fifo", "folder", "sparse"])
def test_the_credential_helper_gives_no_token_from_such_a_file(tmp_path, kind):
    (tmp_path / ".quillon").mkdir()
    make_in_place(kind, str(tmp_path / ".quillon" / "config.json"))
    done = subprocess.run([sys.executable, str(HOST_DIR / "scripts" / "git-credential-quillon.py"), "get"],
                          input="protocol=https\nhost=github.com\n\n", capture_output=True, text=True,
                          env=dict(os.environ, HOME=str(tmp_path)), timeout=60)
    assert (done.returncode, done.stdout) == (0, "")


def test_the_credential_helper_reads_a_sound_file(tmp_path):
    (tmp_path / ".quillon").mkdir()
    (tmp_path / ".quillon" / "config.json").write_text(json.dumps({"github_token": "tok"}))
    done = subprocess.run([sys.executable, str(HOST_DIR / "scripts" / "git-credential-quillon.py"), "get"],
                          input="protocol=https\nhost=github.com\n\n", capture_output=True, text=True,
                          env=dict(os.environ, HOME=str(tmp_path)), timeout=60)
    assert done.stdout == "username=x-access-token\npassword=tok\n"


@pytest.mark.parametrize("value, error", [
    ([[[0]]], None),
    # Deeper ones within the depth limit meet the file's size budget first
    # (indented, 150 levels take about 45 KB).
    (json.loads("[" * 150 + "]" * 150), None),
    (json.loads("[" * 512 + "]" * 512), "deep is nested too deeply: at most 511 levels"),
    # Where the writer itself would give up ("maximum recursion depth exceeded").
    (json.loads('{"k":' * 1000 + "0" + "}" * 1000), "deep is nested too deeply: at most 511 levels"),
])
def test_every_save_checks_the_depth_of_each_value_before_writing(config_path, value, error):
    utils.save_config({"keep": 1})
    if error is None:
        utils.save_config({"keep": 1, "deep": value})
        assert utils.load_config() == {"keep": 1, "deep": value}
        return
    with pytest.raises(ValueError) as raised:
        utils.save_config({"keep": 1, "deep": value})
    assert str(raised.value) == error
    assert utils.load_config() == {"keep": 1}


def test_a_path_that_is_not_utf8_is_saved_as_escapes_and_read_back(config_path, tmp_path):
    # A folder name of other bytes, as os.fsdecode gives it.
    path = os.fsdecode(os.fsencode(tmp_path) + b"/ws-\xff-caf\xe9-\xe4\xb8")
    utils.save_config({"workspace": path, "project": "项目"})
    with open(config_path, "rb") as fh:
        text = fh.read().decode("utf-8")
    assert "\\udcff" in text and "项目" in text
    assert utils.load_config() == {"workspace": path, "project": "项目"}
    assert os.fsencode(utils.load_config()["workspace"]) == os.fsencode(tmp_path) + b"/ws-\xff-caf\xe9-\xe4\xb8"


@pytest.mark.parametrize("kind, says", [
    ("link", "[Errno 40] Too many levels of symbolic links"),
    ("folder", "[Errno 21] Is a directory"),
    ("fifo", "[Errno 22] not a regular file: nothing is saved"),
])
def test_a_lock_file_put_in_place_of_ours_refuses_the_save(config_path, tmp_path, kind, says):
    # Nothing is written unguarded, nor through the link.
    utils.save_config({"keep": 1})
    lock = config_path + ".lock"
    os.unlink(lock)
    target = tmp_path / "target"
    target.write_text("theirs")
    {"link": lambda: os.symlink(target, lock), "folder": lambda: os.mkdir(lock),
     "fifo": lambda: os.mkfifo(lock)}[kind]()
    try:
        with pytest.raises(OSError) as raised:
            utils.save_config({"keep": 2})
        assert str(raised.value) == f"{says}: '{lock}'"
        assert utils.load_config() == {"keep": 1} and target.read_text() == "theirs"
    finally:
        os.rmdir(lock) if kind == "folder" else os.unlink(lock)
