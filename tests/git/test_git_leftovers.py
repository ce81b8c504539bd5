"""The private settings a git run gets (a URL's token among them) live where
only the user can list them, and a start removes what a server killed
during a run left there."""
import os
import stat
import subprocess
import sys

from tests.support import HOST_DIR


def test_a_start_removes_the_settings_a_killed_server_left(tmp_path):
    private = tmp_path / ".quillon" / "git-private"
    private.mkdir(parents=True)
    private.chmod(0o700)
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True,
                          text=True, check=True)
    left = private / f"settings-{gone.stdout.strip()}-Ab12Cd"
    left.write_text('[url "http://TOKEN@h/"]\n\tinsteadOf = http://h/\n')
    mine = private / "notes.txt"
    mine.write_text("not the server's\n")
    code = "import sys; sys.path.insert(0, sys.argv[1]); import routes.git"
    done = subprocess.run([sys.executable, "-c", code, str(HOST_DIR)], capture_output=True, text=True,
                          timeout=60, env=dict(os.environ, HOME=str(tmp_path)))
    assert done.returncode == 0, done.stderr
    assert not left.exists()
    assert mine.read_text() == "not the server's\n"
    assert stat.S_IMODE(private.stat().st_mode) == 0o700
