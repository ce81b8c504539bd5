"""git_cmd with a stand-in git on PATH whose answer is larger than any real
one: the run is ended at the output budget and reported as cut, never as a
complete (and silently shortened) answer."""
import os
import shutil
import stat


def test_output_past_the_budget_fails_like_a_time_out(gitmod, tmp_path, monkeypatch):
    fake = tmp_path / "bin"
    fake.mkdir()
    git = fake / "git"
    git.write_text(f"#!/bin/sh\n'{shutil.which('yes')}' '+a line of a huge diff' | "
                   f"'{shutil.which('head')}' -c 200000000\n")
    git.chmod(git.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setenv("PATH", f"{fake}{os.pathsep}{os.environ['PATH']}")
    assert gitmod.git_cmd("log -p", cwd=str(tmp_path), timeout=60) == {
        "ok": False, "stdout": "", "stderr": "Command output exceeded 128 MiB and was cut off", "code": -1}
