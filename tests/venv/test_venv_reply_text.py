"""Replies carry text the core took from the file system as it stands:
bytes that are not UTF-8 (a folder name) never become a server error."""
import os

from tests.venv.venv_helpers import stored


def _venv(folder):
    (folder / "bin").mkdir(parents=True)
    (folder / "pyvenv.cfg").write_text("home = /usr/bin\n")
    (folder / "bin" / "python3").write_text("")


def test_environment_with_a_name_that_is_not_utf8_is_not_listed(client, project):
    # A request names a folder in UTF-8 only: listed as "env-\ufffd\ufffd" it
    # could be activated under no spelling, so it is left out of the list.
    _venv(project / os.fsdecode(b"env-\xff\xfe"))
    _venv(project / "env-ok")
    r = client.get("/api/venv/list")
    assert r.status_code == 200
    assert r.get_json()["venvs"] == [
        {"path": "env-ok", "full_path": str(project / "env-ok"), "name": "env-ok", "active": False}]
    for spelling in ["env-\ufffd\ufffd", "env-\udcff\udcfe"]:
        r = client.post("/api/venv/activate", json={"path": spelling})
        assert r.status_code == 400, spelling
    assert "venv_path" not in stored()
