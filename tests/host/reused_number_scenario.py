"""One scenario of test_host_reused_numbers.py, run as the first process of
a private pid namespace (`unshare --pid --fork --mount-proc`), where the
next process number can be chosen (ns_last_pid): a Run program ends, a
process of this script takes its number and leads a group of its own (the
decoy), then the program is stopped the way the scenario says. Prints, as
one JSON line, whether the decoy got the number and what became of it.
Everything left in the namespace ends with this script.

    python reused_number_scenario.py SCENARIO FOLDER [session|group]
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "host"))

from tests.support import HostProcess, proc_stat, request_json, wait_for  # noqa: E402

# A server's start-up work (its git sweep) may take a number just as the
# decoy is placed: a program and a decoy are tried again, this many times.
PLACEMENTS = 5


# How the decoy leads its group: in a session of its own (a daemon, a
# kernel, another program) or only a group in ours (a shell job).
DECOY_LEADS = "session"


def place_decoy(number):
    """A process of ours on `number`, leading a group of its own (and a
    session, as DECOY_LEADS says); None (and nothing left running) when
    another process took the number first."""
    with open("/proc/sys/kernel/ns_last_pid", "w") as fh:
        fh.write(str(number - 1))
    if DECOY_LEADS == "session":
        decoy = subprocess.Popen(["sleep", "120"], start_new_session=True)
    else:
        decoy = subprocess.Popen(["sleep", "120"], process_group=0)
    if decoy.pid != number:
        decoy.kill()
        decoy.wait()
        return None
    return decoy


def state(pid):
    fields = proc_stat(pid)
    if fields is None or fields[0] in ("Z", "X"):
        return "ended"
    return "stopped" if fields[0] in ("T", "t") else "running"


def reaped(pid):
    """Reaps `pid`, a process handed to this script as it is the namespace's
    init (a zombie would hold its session's number); True once it is gone."""
    try:
        return os.waitpid(pid, os.WNOHANG)[0] == pid
    except ChildProcessError:
        return True


def decoy_state(decoy):
    if decoy.poll() is not None:
        return f"ended by signal {-decoy.returncode}" if decoy.returncode < 0 else "ended"
    time.sleep(0.2)  # a signal sent just now has arrived
    return state(decoy.pid)


def in_process_ended(stop):
    """A program of the host's registry ends; `stop` then stops it."""
    import utils

    for _ in range(PLACEMENTS):
        proc_id = utils.run_process("echo $$; exec sleep 0.1")
        assert utils._finished[proc_id].wait(30)
        number = int(utils.process_outputs[proc_id][0]["text"])
        decoy = place_decoy(number)
        if decoy is not None:
            break
    else:
        return {"placed": False}
    stop(utils, proc_id)
    return {"placed": True, "decoy": decoy_state(decoy)}


def stop_ended(_folder):
    return in_process_ended(lambda utils, proc_id: utils.stop_process(proc_id, grace=0.5))


def stop_all_ended(_folder):
    # As the exit and the restart do: every program the registry keeps.
    return in_process_ended(
        lambda utils, proc_id: utils.stop_processes(list(utils.running_processes), grace=0.5, drain=0.0))


def member_ended(_folder):
    """The program ends leaving a child in its session, seen when it ended;
    that child ends later, unwatched, and the decoy takes the number before
    the Stop."""
    import utils

    for _ in range(PLACEMENTS):
        proc_id = utils.run_process("sleep 0.3 & echo $!; echo $$")
        assert utils._finished[proc_id].wait(30)
        out = utils.process_outputs[proc_id]
        child, number = int(out[0]["text"]), int(out[1]["text"])
        assert wait_for(lambda: reaped(child))  # handed to this script, the namespace's init
        decoy = place_decoy(number)
        if decoy is not None:
            break
    else:
        return {"placed": False}
    ok = utils.stop_process(proc_id, grace=0.5)
    return {"placed": True, "stopped": ok, "decoy": decoy_state(decoy)}


def grace_outlives_leader(_folder):
    """The Stop's grace goes on after the leader ended (a child that left
    its session ignores SIGTERM); the decoy takes the leader's number
    meanwhile. The child still ends; the decoy is left alone."""
    import utils

    for _ in range(PLACEMENTS):
        proc_id = utils.run_process(
            "setsid sh -c 'trap \"\" TERM; exec sleep 120' & echo $!; echo $$; exec sleep 120")
        out = utils.process_outputs[proc_id]
        assert wait_for(lambda: len(out) >= 2)
        stray, number = int(out[0]["text"]), int(out[1]["text"])
        assert wait_for(lambda: proc_stat(stray) is not None and int(proc_stat(stray)[3]) == stray)
        stopped = []
        stopper = threading.Thread(target=lambda: stopped.append(utils.stop_process(proc_id, grace=3.0)))
        stopper.start()
        assert wait_for(lambda: proc_stat(number) is None)  # the leader ended on SIGTERM, reaped
        decoy = place_decoy(number)
        if decoy is not None:
            break
        stopper.join()
    else:
        return {"placed": False}
    stopper.join(60)
    return {"placed": True, "stopped": stopped, "decoy": decoy_state(decoy), "stray": state(stray)}


def server_ended(folder, end):
    """A real server child: a program ends, the decoy takes its number, and
    `end` ends the server."""
    home = folder / "home"
    (home / ".quillon").mkdir(parents=True)
    (home / "ws").mkdir()
    shutil.copyfile(os.environ["GIT_CONFIG_GLOBAL"], home / ".gitconfig")
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLON_")}
    env.update(HOME=str(home), QUILLON_WORKSPACE=str(home / "ws"), GIT_CONFIG_GLOBAL=str(home / ".gitconfig"))
    server = HostProcess(env, home)
    time.sleep(1.5)  # its start-up git work, which takes numbers, is over
    for _ in range(PLACEMENTS):
        status, reply = request_json(server, "POST", "/api/run/shell", {"command": "echo $$; exec sleep 0.1"})
        assert status == 200, reply
        proc_id = reply["proc_id"]

        def ended():
            _, got = request_json(server, "GET", f"/api/run/output?proc_id={proc_id}&since=0")
            return not got["running"] and got["outputs"]
        assert wait_for(ended)
        _, got = request_json(server, "GET", f"/api/run/output?proc_id={proc_id}&since=0")
        number = int(got["outputs"][0]["text"])
        time.sleep(0.2)  # the request's thread has ended
        decoy = place_decoy(number)
        if decoy is not None:
            break
    else:
        return {"placed": False}
    end(server)
    code = server.proc.wait(timeout=60)
    return {"placed": True, "server": code, "decoy": decoy_state(decoy)}


def listing_leftover(folder):
    """A real server child lists an environment's packages: its pip exits at
    once, leaving a child in a session of its own that holds the output
    pipe; the decoy takes pip's number before the run gives up waiting for
    that output and ends what the run left."""
    home = folder / "home"
    (home / ".quillon").mkdir(parents=True)
    (home / "ws" / "p").mkdir(parents=True)
    # The system's pip, as the listing runs it when no environment is
    # active (an environment's own files are read, never run).
    fakebin = folder / "fakebin"
    fakebin.mkdir()
    pidfile = folder / "pip.pid"
    for name in ("python3", "python", "pip3", "pip"):
        tool = fakebin / name
        tool.write_text(f"#!/bin/sh\necho $$ > '{pidfile}.new'; mv '{pidfile}.new' '{pidfile}'\n"
                        "setsid sleep 3 &\necho '[]'\n")
        tool.chmod(0o755)
    shutil.copyfile(os.environ["GIT_CONFIG_GLOBAL"], home / ".gitconfig")
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLON_")}
    env.update(HOME=str(home), QUILLON_WORKSPACE=str(home / "ws"), GIT_CONFIG_GLOBAL=str(home / ".gitconfig"),
               PATH=f"{fakebin}{os.pathsep}{env['PATH']}")
    server = HostProcess(env, home)
    try:
        time.sleep(1.5)  # its start-up git work, which takes numbers, is over
        assert request_json(server, "POST", "/api/config", {"project": "p"})[0] == 200
        for _ in range(PLACEMENTS):
            if pidfile.exists():
                pidfile.unlink()
            replies = []
            lister = threading.Thread(
                target=lambda: replies.append(request_json(server, "GET", "/api/venv/packages")))
            lister.start()
            assert wait_for(pidfile.exists)
            number = int(pidfile.read_text())
            assert wait_for(lambda: proc_stat(number) is None)  # ended; number free once reaped
            decoy = place_decoy(number)
            lister.join(60)
            if decoy is not None:
                break
        else:
            return {"placed": False}
        return {"placed": True, "reply": replies[0], "decoy": decoy_state(decoy)}
    finally:
        server.stop()


def server_exit(folder):
    return server_ended(folder, lambda server: server.proc.send_signal(signal.SIGTERM))


def server_restart(folder):
    return server_ended(folder, lambda server: request_json(server, "POST", "/api/server/restart"))


SCENARIOS = {
    "stop-ended": stop_ended,
    "stop-all-ended": stop_all_ended,
    "member-ended": member_ended,
    "grace-outlives-leader": grace_outlives_leader,
    "server-exit": server_exit,
    "server-restart": server_restart,
    "listing-leftover": listing_leftover,
}


if __name__ == "__main__":
    assert os.getpid() == 1, "run as the first process of a pid namespace of its own"
    os.environ["QUILLON_WORKSPACE"] = sys.argv[2]
    DECOY_LEADS = sys.argv[3] if len(sys.argv) > 3 else "session"
    result = SCENARIOS[sys.argv[1]](Path(sys.argv[2]))
    print(json.dumps(result), flush=True)
