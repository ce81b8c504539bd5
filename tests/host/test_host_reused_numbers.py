"""A Run program's number is handed to someone else once the program is
over: Stop, the exit and the restart never signal a process that took it
since. Each case runs in a private pid namespace, where the decoy is put on
the program's number for certain (reused_number_scenario.py)."""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SCENARIO = Path(__file__).with_name("reused_number_scenario.py")


def _namespaces_allowed():
    unshare = shutil.which("unshare")
    if not sys.platform.startswith("linux") or unshare is None or os.geteuid() != 0:
        return False
    probe = subprocess.run([unshare, "--pid", "--fork", "--mount-proc", "sh", "-c",
                            "echo 5 > /proc/sys/kernel/ns_last_pid && sh -c 'echo $$'"],
                           capture_output=True, text=True, timeout=30)
    return probe.returncode == 0 and probe.stdout.strip() == "6"


pytestmark = pytest.mark.skipif(not _namespaces_allowed(),
                                reason="needs a private pid namespace: root and unshare --pid")


def run_scenario(name, tmp_path, leads="session"):
    done = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", sys.executable, str(SCENARIO),
                           name, str(tmp_path), leads],
                          capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stdout + done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("name, expected", [
    # Stop of a program that ended, alone and as the exit stops every one.
    ("stop-ended", {"placed": True, "decoy": "running"}),
    ("stop-all-ended", {"placed": True, "decoy": "running"}),
    # What it left in its session ended unwatched before the number moved.
    ("member-ended", {"placed": True, "stopped": True, "decoy": "running"}),
    # The leader ends during the grace; a child that left its session and
    # ignores SIGTERM is still ended at the end of it.
    ("grace-outlives-leader", {"placed": True, "stopped": [True], "decoy": "running", "stray": "ended"}),
    # A real server child ended by SIGTERM, and one that restarts.
    ("server-exit", {"placed": True, "server": 0, "decoy": "running"}),
    ("server-restart", {"placed": True, "server": 0, "decoy": "running"}),
])
def test_a_process_on_an_ended_programs_number_is_left_alone(name, expected, tmp_path):
    assert run_scenario(name, tmp_path) == expected


# A run of the core (here a package listing's pip) that ended but left a
# child holding its output: what it left is ended without signalling the
# number it had, which the decoy holds by then.
@pytest.mark.parametrize("leads", ["session", "group"])
def test_a_core_runs_leftovers_are_ended_without_its_reused_number(leads, tmp_path):
    assert run_scenario("listing-leftover", tmp_path, leads) == {
        "placed": True, "reply": [200, {"packages": [], "project_type": "python", "system_packages": True}],
        "decoy": "running"}


# A decoy that leads only a group, in a session that is not the number's
# (a job of the user's shell): also left alone.
@pytest.mark.parametrize("name", ["stop-ended", "member-ended", "grace-outlives-leader"])
def test_a_group_of_another_session_on_the_number_is_left_alone(name, tmp_path):
    result = run_scenario(name, tmp_path, leads="group")
    assert (result["placed"], result["decoy"]) == (True, "running")
