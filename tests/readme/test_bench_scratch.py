"""Benchmarks leave nothing behind: the HOME and workspace a benchmark makes
in the temporary folder go when it ends, also what it made read-only."""
import os
import subprocess
import sys

import pytest

from tests.support import ROOT

# Each with the smallest work that still runs it through.
BENCHES = {
    "mirel_flood.py": ["--rounds", "1", "--flood", "5", "--archived", "10"],
    "run_stream.py": ["--lines", "100", "--ticks", "2", "--runs", "1", "--line-mb", "1", "--rounds", "1"],
}


def run_with_temp(tmp_path, argv):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    return subprocess.run([sys.executable, *argv], env=env, cwd=str(ROOT), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=600)


@pytest.mark.parametrize("bench", list(BENCHES))
def test_a_benchmark_removes_its_scratch_folder(tmp_path, bench):
    done = run_with_temp(tmp_path, [str(ROOT / "bench" / bench), *BENCHES[bench]])
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
    assert list(tmp_path.iterdir()) == []


SCRATCH = """
import os, sys
sys.path.insert(0, sys.argv[1])
from tests.support import scratch_folder
path = scratch_folder()
os.makedirs(os.path.join(path, "ws", "repo", ".git", "objects"))
open(os.path.join(path, "ws", "repo", ".git", "objects", "pack"), "w").close()
os.chmod(os.path.join(path, "ws", "repo", ".git", "objects"), 0o500)
os.symlink("/", os.path.join(path, "ws", "root-link"))
print(path)
"""


def test_the_scratch_folder_goes_with_what_was_made_read_only(tmp_path):
    done = run_with_temp(tmp_path, ["-c", SCRATCH, str(ROOT)])
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().startswith(str(tmp_path)) and list(tmp_path.iterdir()) == []
