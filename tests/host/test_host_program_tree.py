"""Nothing of a Run program is left once it is stopped, the server exits or
restarts, or the server is killed outright, whatever the program did to
leave its group and session (a double fork, setsid before or after its
first process ended, a relay of processes each starting the next, a group
changed twice, its keeper stopped) or its credentials. Each case runs in a private pid
namespace (program_tree_scenario.py), where nothing a failing case leaves
outlives it."""
import json
import subprocess
import sys
from pathlib import Path

import pytest

from tests.host.test_host_reused_numbers import _namespaces_allowed

SCENARIO = Path(__file__).with_name("program_tree_scenario.py")

pytestmark = pytest.mark.skipif(not _namespaces_allowed(),
                                reason="needs a private pid namespace: root and unshare --pid")


def run_scenario(shape, ending, tmp_path):
    done = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", sys.executable, str(SCENARIO),
                           shape, ending, str(tmp_path)],
                          capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stdout + done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


ENDED = {
    "stop": {"before": "running", "reply": {"ok": True}, "stray": "ended"},
    "exit": {"before": "running", "server": 0, "stray": "ended"},
    "restart": {"before": "running", "server": 0, "stray": "ended"},
}


@pytest.mark.parametrize("ending", ["stop", "exit", "restart"])
@pytest.mark.parametrize("shape", ["setsid-after-leader", "double-fork", "relay", "group-twice",
                                   "keeper-stopped"])
def test_what_a_program_started_is_ended_with_it(shape, ending, tmp_path):
    assert run_scenario(shape, ending, tmp_path) == ENDED[ending]


# A server killed outright: each program's keeper gets the parent-death
# signal and kills its program, a program whose credentials changed (which
# the kernel's own signal no longer reaches) and what escaped its session too.
@pytest.mark.parametrize("shape", ["seteuid", "setuid-program", "double-fork", "setsid-after-leader"])
def test_a_server_killed_outright_leaves_nothing_of_a_program(shape, tmp_path):
    assert run_scenario(shape, "killed", tmp_path) == {"before": "running", "server": -9, "stray": "ended"}
