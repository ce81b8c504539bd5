"""File and folder names that are not UTF-8 are taken as the file system
gives them (lone surrogates on the Python side, as os.fsdecode makes them),
never a 500."""
import os

import pytest

import utils
from tests.run.run_exec_support import output_text, ports, reap_started, run, wait_ended  # noqa: F401

pytestmark = pytest.mark.skipif(utils.IS_WINDOWS, reason="POSIX byte names")


@pytest.fixture
def odd_project(workspace, run, monkeypatch):
    """A project folder whose name holds the byte 0xe9 (Latin-1 é), with a
    Python file whose name holds 0xff."""
    folder = os.path.join(os.fsencode(workspace), b"caf\xe9")
    os.mkdir(folder)
    with open(os.path.join(folder, b"m\xff.py"), "w") as fh:
        fh.write("print('hi')\n")
    config = {"workspace": str(workspace), "project": os.fsdecode(b"caf\xe9")}
    monkeypatch.setattr(run, "load_config", lambda: dict(config))
    return os.fsdecode(os.path.realpath(folder))


def test_detect(client, odd_project):
    r = client.get("/api/run/detect")
    assert r.status_code == 200, r.get_json()
    body = r.get_json()
    assert body["project_dir"] == odd_project
    assert body["type"] == "python" and body["entry_files"] == [os.fsdecode(b"m\xff.py")]


def test_execute_and_shell_run_in_the_folder(client, odd_project, ports):
    r = client.post("/api/run/execute", json={"code": "import os; print(len(os.getcwd()))",
                                              "compiler": "python3"})
    assert r.status_code == 200, r.get_json()
    assert r.get_json()["cwd"] == odd_project
    assert output_text(client, r.get_json()["proc_id"]) == f"{len(os.fsencode(odd_project))}\n"
    assert os.path.exists(os.path.join(os.fsencode(odd_project), b".quillon_tmp.py"))
    r = client.post("/api/run/shell", json={"command": "ls"})
    assert (r.status_code, r.get_json()["cwd"]) == (200, odd_project)
