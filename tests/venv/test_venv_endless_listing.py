"""A listing tool that prints without end, on a real server child: the
server reads at most kPackageOutputBytes (64 MiB) of it, ends it and
answers its first entries cut. It read on until the 30 s time limit, a
core busy all along, and then answered no packages at all."""
import os

import pytest

from tests.support import private_host
from tests.venv.test_venv_package_budgets import ENTRIES, activate, packages, write_tool


@pytest.mark.parametrize("tool, body, path, kind, last", [
    ("go", "yes 'm v1'", "go", "go", {"name": "m", "version": "v1"}),
    ("python3", """printf '['; yes '{"name": "p", "version": "1.0"},'""", None, "python",
     {"name": "p", "version": "1.0"}),
])
def test_a_listing_with_no_end_answers_its_first_entries(tmp_path, monkeypatch, tool, body, path,
                                                        kind, last):
    fake = tmp_path / "fakebin"
    fake.mkdir()
    write_tool(fake, tool, body)
    monkeypatch.setenv("PATH", f"{fake}{os.pathsep}{os.environ['PATH']}")
    host = private_host(tmp_path)
    try:
        (tmp_path / "home" / "ws" / "go").mkdir(parents=True)
        (tmp_path / "home" / "ws" / "go" / "go.mod").write_text("module x\n")
        activate(host, path)
        status, reply = packages(host)
        assert status == 200
        assert (len(reply["packages"]), reply["packages"][-1]) == (ENTRIES, last)
        assert (reply["project_type"], reply["truncated"]) == (kind, True)
    finally:
        host.stop()
