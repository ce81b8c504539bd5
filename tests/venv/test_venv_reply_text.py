"""Replies carry text the core took from the file system as it stands:
bytes that are not UTF-8 (a folder name) arrive as U+FFFD, never as a
server error."""
import os


def test_environment_with_a_name_that_is_not_utf8_is_listed(client, project):
    name = os.fsdecode(b"env-\xff\xfe")
    folder = project / name
    folder.mkdir()
    (folder / "pyvenv.cfg").write_text("home = /usr/bin\n")
    r = client.get("/api/venv/list")
    assert r.status_code == 200
    shown = "env-\ufffd\ufffd"
    assert r.get_json()["venvs"] == [
        {"path": shown, "full_path": str(project) + "/" + shown, "name": shown, "active": False}]
