"""One scenario of test_host_program_tree.py, run as the first process of a
private pid namespace (`unshare --pid --fork --mount-proc`), so whatever a
program leaves behind ends with this script: a real server runs a program
of one of the SHAPES, which leaves a process that escapes its group and
session in its own way and writes that process's number to a file; then
the server ends the program as ENDINGS says. Prints, as one JSON line,
what became of that process.

    python program_tree_scenario.py SHAPE ENDING FOLDER
"""
import json
import os
import shutil
import signal
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from tests.support import HostProcess, proc_stat, request_json, wait_for  # noqa: E402

PY = sys.executable

# Each writes the number of the process that must not outlive the program
# to the file named by $STRAY, once it is where it stays.
SHAPES = {
    # A child that moves to a session of its own after its leader ended.
    "setsid-after-leader": "sh -c 'sleep 0.5; echo $$ > \"$STRAY\"; exec setsid sleep 301' & exit 0",
    # A double fork: the middle process ends at once, the last one leaves
    # the session; the leader lives on.
    "double-fork": "sh -c 'setsid sh -c \"echo \\$\\$ > \\\"$STRAY\\\"; exec sleep 302\" & exit 0'; exec sleep 300",
    # A relay: each process starts the next and ends, moving to a session
    # of its own each time, thirty times over, with no pause between.
    "relay": (f"{PY} -c 'import os, time\n"
              "for hop in range(30):\n"
              "    if os.fork():\n"
              "        os._exit(0)\n"
              "    os.setsid()\n"
              "open(os.environ[\"STRAY\"], \"w\").write(str(os.getpid()))\n"
              "time.sleep(303)\n' & exit 0"),
    # A grandchild of a process that changed its group twice (its own, then
    # its child's), in a session of its own; both above it end.
    "group-twice": (f"{PY} -c 'import os, time\n"
                    "os.setpgid(0, 0)\n"
                    "child = os.fork()\n"
                    "if child == 0:\n"
                    "    os.setpgid(0, 0)\n"
                    "    time.sleep(0.2)\n"
                    "    if os.fork() == 0:\n"
                    "        os.setsid()\n"
                    "        open(os.environ[\"STRAY\"], \"w\").write(str(os.getpid()))\n"
                    "        time.sleep(304)\n"
                    "    os._exit(0)\n"
                    "time.sleep(0.05)\n"
                    "os.setpgid(0, child)\n"
                    "os.waitpid(child, 0)\n' & exit 0"),
    # A program that stops its keeper (which then neither reaps nor
    # reports) and leaves a process in a session of its own.
    "keeper-stopped": "kill -STOP $PPID; setsid sh -c 'echo $$ > \"$STRAY\"; exec sleep 307' & exit 0",
    # A program that makes itself another user in part (its effective user
    # id), so the kernel drops its parent-death signal, and a set-user-ID
    # program, which does the same.
    "seteuid": f"echo $$ > \"$STRAY\"; exec {PY} -c 'import os, time; os.seteuid(65534); time.sleep(305)'",
    "setuid-program": "echo $$ > \"$STRAY\"; exec \"$SETUID_SLEEP\" 306",
}


def state(pid):
    fields = proc_stat(pid)
    return "ended" if fields is None or fields[0] in ("Z", "X") else "running"


def _effective_user(pid):
    try:
        with open(f"/proc/{pid}/status") as fh:
            return next(int(line.split()[2]) for line in fh if line.startswith("Uid:"))
    except (OSError, StopIteration, IndexError, ValueError):
        return None


def reap_orphans():
    """This script is the namespace's init: what is handed to it is reaped."""
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                return
        except ChildProcessError:
            return


def main(shape, ending, folder):
    home = folder / "home"
    (home / ".quillon").mkdir(parents=True)
    (home / "ws").mkdir()
    shutil.copyfile(os.environ["GIT_CONFIG_GLOBAL"], home / ".gitconfig")
    stray_file = folder / "stray"
    setuid_sleep = folder / "sleep-as-nobody"
    shutil.copyfile(shutil.which("sleep"), setuid_sleep)
    os.chown(setuid_sleep, 65534, 65534)
    os.chmod(setuid_sleep, 0o4755)
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLON_")}
    env.update(HOME=str(home), QUILLON_WORKSPACE=str(home / "ws"), GIT_CONFIG_GLOBAL=str(home / ".gitconfig"),
               STRAY=str(stray_file), SETUID_SLEEP=str(setuid_sleep))
    server = HostProcess(env, home)
    try:
        status, reply = request_json(server, "POST", "/api/run/shell", {"command": SHAPES[shape]})
        assert status == 200, reply
        proc_id = reply["proc_id"]
        assert wait_for(lambda: stray_file.exists() and stray_file.read_text().strip())
        stray = int(stray_file.read_text())
        if shape in ("seteuid", "setuid-program"):
            # Its credentials have changed (and its parent-death signal is gone).
            assert wait_for(lambda: _effective_user(stray) == 65534)
        else:
            # Where it stays: a session of its own, what started it ended.
            assert wait_for(lambda: proc_stat(stray) is not None and int(proc_stat(stray)[3]) == stray)
            assert wait_for(lambda: not request_json(server, "GET", f"/api/run/output?proc_id={proc_id}")[1]["running"]
                            or shape in ("double-fork", "keeper-stopped"))
        before = state(stray)
        result = {"before": before}
        if ending == "stop":
            result["reply"] = request_json(server, "POST", "/api/run/stop", {"proc_id": proc_id})[1]
        elif ending == "exit":
            server.proc.send_signal(signal.SIGTERM)
            result["server"] = server.proc.wait(timeout=60)
        elif ending == "restart":
            request_json(server, "POST", "/api/server/restart")
            result["server"] = server.proc.wait(timeout=60)
        elif ending == "killed":
            server.proc.kill()
            result["server"] = server.proc.wait(timeout=60)
        wait_for(lambda: (reap_orphans(), state(stray))[1] == "ended", timeout=10)
        result["stray"] = state(stray)
        return result
    finally:
        if server.proc.poll() is None:
            server.stop()


if __name__ == "__main__":
    assert os.getpid() == 1, "run as the first process of a pid namespace of its own"
    print(json.dumps(main(sys.argv[1], sys.argv[2], Path(sys.argv[3]))), flush=True)
