"""Kernel lifecycle over the routes: start, interrupt, restart, stop,
status, a kernel killed from outside, the reaper, request checks, and no
descriptor or zombie growth over many start/stop cycles."""
import os
import signal
import threading
import time

import pytest

from tests.notebook.notebook_support import REAL_PYTHON, parse_frames
from tests.support import proc_stat, wait_for


def _post(client, route, body=None, **kw):
    resp = client.post(f"/api/notebook/kernel/{route}", json=body, **kw)
    return resp.status_code, resp.get_json()


def _status(client, kernel_id):
    return client.get("/api/notebook/kernel/status", query_string={"kernel_id": kernel_id}).get_json()


def _children():
    """Pids whose parent is this process (zombies included)."""
    me = os.getpid()
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        fields = proc_stat(name)
        if fields and int(fields[1]) == me:
            out.append((int(name), fields[0]))
    return out


def test_ids_status_and_stop(kernels, client):
    a, b = kernels.start(), kernels.start()
    assert a != b and all(len(k) == 8 and int(k, 16) >= 0 and k == k.lower() for k in (a, b))
    assert _status(client, a) == {"alive": True}
    assert _post(client, "stop", {"kernel_id": a}) == (200, {"status": "stopped"})
    assert _post(client, "stop", {"kernel_id": a}) == (404, {"error": "Kernel not found"})
    assert _status(client, a) == {"alive": False}
    assert _post(client, "interrupt", {"kernel_id": a}) == (404, {"error": "Kernel not found"})
    assert _post(client, "restart", {"kernel_id": a}) == (404, {"error": "Kernel not found"})
    resp = client.post("/api/notebook/kernel/execute", json={"kernel_id": a, "code": "1"})
    assert (resp.status_code, resp.get_json()) == (404, {"error": "Kernel not found or dead"})
    assert _status(client, b) == {"alive": True}


def test_interrupt_a_sleeping_cell_and_busy_refusal(kernels, client, tmp_path):
    k = kernels.start()
    result = {}
    marker = tmp_path / "sleeping"

    def run():
        result["frames"] = kernels.run(
            k, f"import time\nprint('sleeping')\nopen({str(marker)!r}, 'w').close()\ntime.sleep(30)")

    worker = threading.Thread(target=run)
    worker.start()
    assert wait_for(marker.exists)
    resp = client.post("/api/notebook/kernel/execute", json={"kernel_id": k, "code": "print(2)"})
    assert (resp.status_code, resp.get_json()) == (409, {"error": "Kernel is busy running another cell"})
    assert _post(client, "interrupt", {"kernel_id": k}) == (200, {"status": "interrupted"})
    worker.join(10)
    frames = result["frames"]
    # The streams are read apart: a loaded machine can pass on the
    # interrupt's traceback (stderr) before the line printed earlier on stdout.
    assert [f for f in frames if f[0] == "stdout"] == [("stdout", "sleeping\n")]
    assert frames[-1] == ("done", None)
    assert ("stderr", "KeyboardInterrupt\n") in frames
    assert kernels.output(k, "print('free again')") == [("stdout", "free again\n")]


def _execute_in_thread(client, body):
    result = {}

    def run():
        resp = client.post("/api/notebook/kernel/execute", json=body)
        result["reply"] = (resp.status_code, resp.get_json() if resp.status_code != 200 else None)
        resp.close()

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    return worker, result


BIG_CELL = "big = '" + "a" * (2 << 20) + "'\nprint(len(big))"


def test_a_kernel_busy_with_an_earlier_cell_takes_nothing_of_a_big_one(nb, kernels, client, monkeypatch):
    monkeypatch.setattr(nb, "CELL_WRITE_TIMEOUT", 0.5, raising=False)
    k = kernels.start()
    resp = client.post("/api/notebook/kernel/execute",
                       json={"kernel_id": k, "code": "import time\nprint('busy')\ntime.sleep(5)"})
    next(iter(resp.response))
    resp.close()  # the browser went away; the kernel sleeps on
    started = time.monotonic()
    worker, result = _execute_in_thread(client, {"kernel_id": k, "code": BIG_CELL})
    worker.join(3)
    try:
        assert result.get("reply") == (409, {"error": "Kernel is busy with an earlier cell and did not take "
                                                      "this one in time; nothing of it was run"})
        assert time.monotonic() - started < 3
    finally:
        _post(client, "interrupt", {"kernel_id": k})
        worker.join(30)
    # Usable, and nothing of the refused cell reached it.
    out = kernels.output(k, "print('after')")
    assert ("stdout", "after\n") in out and not [x for t, x in out if "Error" in x and "Interrupt" not in x]
    assert kernels.output(k, "print('big' in globals())") == [("stdout", "False\n")]


def test_a_kernel_that_stops_reading_mid_cell_is_ended(nb, kernels, client, monkeypatch):
    monkeypatch.setattr(nb, "CELL_WRITE_TIMEOUT", 0.5, raising=False)
    k = kernels.start()
    pid = nb._kernel_pid(k)
    # The kernel is at its prompt, then stops without anyone noticing.
    kernels.output(k, "import os, signal, threading\n"
                      "threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGSTOP)).start()")
    assert wait_for(lambda: open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] == "T")
    worker, result = _execute_in_thread(client, {"kernel_id": k, "code": BIG_CELL})
    worker.join(5)
    try:
        assert result.get("reply") == (500, {"error": "Kernel stopped: it did not take the whole cell in time"})
    finally:
        if worker.is_alive():  # still blocked: the kernel is ours and unreaped
            os.kill(pid, signal.SIGKILL)
        worker.join(30)
    assert _status(client, k) == {"alive": False}
    assert _post(client, "interrupt", {"kernel_id": k}) == (404, {"error": "Kernel not found"})


def test_starts_past_the_kernel_cap_are_refused_and_start_nothing(nb, kernels, client, monkeypatch):
    monkeypatch.setattr(nb, "MAX_KERNELS", 2, raising=False)
    kernels.stop_all()
    first, second = kernels.start(), kernels.start()
    ids, children = set(nb._kernel_ids()), {p for p, _ in _children()}
    refused = (429, {"error": "Too many kernels running (the limit is 2); stop one to start another"})
    assert _post(client, "start", {}) == refused
    assert set(nb._kernel_ids()) == ids and {p for p, _ in _children()} == children
    # A restart replaces a kernel: not one more.
    assert _post(client, "restart", {"kernel_id": first})[0] == 200
    # A kernel that ended no longer counts; a stopped one neither.
    os.kill(nb._kernel_pid(first), signal.SIGKILL)
    assert wait_for(lambda: _status(client, first) == {"alive": False})
    third = kernels.start()
    assert _post(client, "start", {}) == refused
    assert _post(client, "stop", {"kernel_id": second})[0] == 200
    kernels.start()
    assert third in nb._kernel_ids()


def test_restart_keeps_the_id_and_folder_and_loses_state(kernels, client, workspace):
    (workspace / "nb").mkdir()
    k = kernels.start(cwd="nb")
    kernels.output(k, "x = 1")
    assert _post(client, "restart", {"kernel_id": k}) == (200, {"status": "restarted", "kernel_id": k})
    out = kernels.output(k, "import os\nprint(os.getcwd())\nprint(x)")
    assert [x for t, x in out if t == "stdout"] == [str(workspace / "nb") + "\n"]
    assert [x for t, x in out if t == "stderr"][-1] == "NameError: name 'x' is not defined\n"


def test_concurrent_restarts_leave_one_kernel(nb, kernels, client):
    k = kernels.start()
    before = {pid for pid, _ in _children()}
    replies = []
    threads = [threading.Thread(target=lambda: replies.append(_post(client, "restart", {"kernel_id": k})))
               for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert replies == [(200, {"status": "restarted", "kernel_id": k})] * 3
    new = {pid for pid, _ in _children()} - before
    assert new == {nb._kernel_pid(k)}, "a restart left a kernel running outside the registry"


def test_kernel_killed_from_outside(nb, kernels, client):
    k = kernels.start()
    pid = nb._kernel_pid(k)
    os.kill(pid, signal.SIGKILL)
    resp = client.post("/api/notebook/kernel/execute", json={"kernel_id": k, "code": "print(1)"})
    if resp.status_code == 500:
        assert resp.get_json() == {"error": "Kernel process died"}
    else:
        frames = parse_frames(resp.get_data())
        assert frames[-2:] == [("error", "Kernel process exited unexpectedly"), ("done", None)]
    assert _status(client, k) == {"alive": False}
    nb._reap_dead_kernels()
    assert k not in nb._kernel_ids()
    assert pid not in {p for p, _ in _children()}, "the dead kernel is left as a zombie"


def test_cell_that_ends_the_kernel(nb, kernels, client):
    k = kernels.start()
    frames = kernels.run(k, "print('bye')\nimport os\nos._exit(3)")
    # Lines still queued at the death go out as they are (bare prompts among them).
    assert [(t, x) for t, x in frames if not (t == "stderr" and set(x.split()) == {">>>"})] == [
        ("stdout", "bye\n"), ("error", "Kernel process exited unexpectedly"), ("done", None)]
    assert k not in nb._kernel_ids()


def test_reaper_thread_sweeps_dead_kernels(nb, kernels, client, monkeypatch):
    monkeypatch.setattr(nb, "REAPER_INTERVAL", 0.05)
    nb._reap_dead_kernels()  # nothing to do on a healthy registry
    k = kernels.start()
    # The running reaper may still sleep its earlier interval; a start sweeps too.
    os.kill(nb._kernel_pid(k), signal.SIGKILL)
    assert wait_for(lambda: _status(client, k) == {"alive": False})
    kernels.start()
    assert k not in nb._kernel_ids()


def test_kernel_ignoring_term_is_killed(nb, kernels, client):
    k = kernels.start()
    kernels.output(k, "import signal\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)")
    pid = nb._kernel_pid(k)
    nb._STOP_GRACE = 0.2
    started = time.monotonic()
    assert _post(client, "stop", {"kernel_id": k}) == (200, {"status": "stopped"})
    assert time.monotonic() - started < 3
    assert pid not in {p for p, _ in _children()}


@pytest.mark.parametrize("body, want", [
    ({"cwd": "../.."}, (400, {"error": "Folder must be inside the workspace"})),
    ({"cwd": "/etc"}, (400, {"error": "Folder must be inside the workspace"})),
    ({"cwd": 5}, (400, {"error": "cwd must be text"})),
    (["x"], (400, {"error": "Request body must be a JSON object"})),
])
def test_start_refusals(kernels, client, body, want):
    assert _post(client, "start", body) == want


def _fake_venv_python(folder, script):
    """A project environment whose python3 is `script` (a shell script)."""
    venv = folder / ".venv"
    (venv / "bin").mkdir(parents=True)
    (venv / "pyvenv.cfg").write_text("home = /usr\n")
    python = venv / "bin" / "python3"
    python.write_text("#!/bin/sh\n" + script)
    python.chmod(0o755)


def test_start_waits_for_a_slow_kernel_and_drops_what_it_printed_on_the_way(kernels, workspace):
    # An interpreter that takes its time and talks while it starts (a
    # wrapper, a noisy site hook).
    _fake_venv_python(workspace / "slow", f"sleep 1\necho noise; echo noise >&2\nexec {REAL_PYTHON} \"$@\"\n")
    k = kernels.start(cwd="slow")
    assert kernels.output(k, "print('first')") == [("stdout", "first\n")]


def test_a_kernel_that_exits_at_once_reports_its_code_and_error(kernels, client, workspace):
    _fake_venv_python(workspace / "broken", "echo boom >&2\nexit 3\n")
    status, reply = _post(client, "start", {"cwd": "broken"})
    assert (status, reply) == (500, {"error": "Kernel process exited immediately (code=3, method=posix_spawn): boom\n"})


BROKEN_INTERPRETERS = [
    ("python3\x00", None, "Cannot start kernel process: NUL byte in its command or folder"),
    ("SCRIPT", "echo boom >&2\nexit 3\n",
     "Kernel process exited immediately (code=3, method=posix_spawn): boom\n"),
]


@pytest.mark.parametrize("python, script, error", BROKEN_INTERPRETERS, ids=["nul-byte", "exits-at-once"])
def test_kernels_that_cannot_start_answer_500_and_keep_nothing(nb, kernels, client, workspace, monkeypatch,
                                                               python, script, error):
    k = kernels.start()
    pid = nb._kernel_pid(k)
    if script is not None:
        python = str(workspace / "broken.sh")
        (workspace / "broken.sh").write_text("#!/bin/sh\n" + script)
        (workspace / "broken.sh").chmod(0o755)
    monkeypatch.setattr(nb, "_resolve_python_bin", lambda cwd="": (python, None))
    ids = set(nb._kernel_ids())
    assert _post(client, "start", {}) == (500, {"error": error})
    assert set(nb._kernel_ids()) == ids
    # The old kernel is ended first; the one that should replace it fails.
    assert _post(client, "restart", {"kernel_id": k}) == (500, {"error": error})
    assert _status(client, k) == {"alive": False} and nb._kernel_pid(k) == pid


@pytest.mark.parametrize("cwd, error", [
    ("missing", "Folder does not exist"),
    ("missing/deeper", "Folder does not exist"),
    ("a_file", "Not a folder"),
])
def test_start_in_a_folder_that_is_not_there_is_a_plain_400(nb, kernels, client, workspace, cwd, error):
    (workspace / "a_file").write_text("x")
    children = {p for p, _ in _children()}
    assert _post(client, "start", {"cwd": cwd}) == (400, {"error": error})
    assert _post(client, "start", {"cwd": str(workspace / cwd)}) == (400, {"error": error})
    assert {p for p, _ in _children()} == children


def test_a_folder_behind_too_many_links_is_called_so(nb, kernels, client, workspace):
    # 45 links in a row, past what the system follows, as the git routes say.
    (workspace / "nb").mkdir()
    for i in range(45):
        os.symlink(f"l{i + 1}" if i < 44 else "nb", workspace / f"l{i}")
    for cwd in ("l0", "l0/deeper"):
        want = (400, {"error": f"Folder path has too many symbolic links: {cwd}"})
        assert _post(client, "start", {"cwd": cwd}) == want
    # A folder that has become such a chain since its kernel started.
    (workspace / "was").mkdir()
    k = kernels.start(cwd="was")
    pid = nb._kernel_pid(k)
    (workspace / "was").rmdir()
    os.symlink("l0", workspace / "was")
    want = (400, {"error": "Folder path has too many symbolic links: was"})
    assert _post(client, "restart", {"kernel_id": k}) == want
    assert nb._kernel_pid(k) == pid and _status(client, k) == {"alive": True}


def test_restart_in_a_folder_removed_since_keeps_the_kernel(nb, kernels, client, workspace):
    (workspace / "nb").mkdir()
    k = kernels.start(cwd="nb")
    pid = nb._kernel_pid(k)
    (workspace / "nb").rmdir()
    assert _post(client, "restart", {"kernel_id": k}) == (400, {"error": "Folder does not exist"})
    assert nb._kernel_pid(k) == pid and _status(client, k) == {"alive": True}


@pytest.mark.parametrize("route, missing", [
    ("interrupt", (404, {"error": "Kernel not found"})),
    ("restart", (404, {"error": "Kernel not found"})),
    ("stop", (404, {"error": "Kernel not found"})),
    ("execute", (404, {"error": "Kernel not found or dead"})),
])
def test_lenient_bodies_and_id_types(kernels, client, route, missing):
    for data in (None, "", "null", "false", "0", "[]", "{}", "{not json"):
        resp = client.post(f"/api/notebook/kernel/{route}", data=data, content_type="application/json")
        assert (resp.status_code, resp.get_json()) == missing, data
    assert _post(client, route, {"kernel_id": 12}) == missing
    assert _post(client, route, {"kernel_id": {"a": 1}}) == (400, {"error": "kernel_id must be text"})
    assert _post(client, route, "abc") == (400, {"error": "Request body must be a JSON object"})


def test_status_reads_the_query_only(kernels, client):
    k = kernels.start()
    assert client.get("/api/notebook/kernel/status").get_json() == {"alive": False}
    assert client.get("/api/notebook/kernel/status", json={"kernel_id": k}).get_json() == {"alive": False}
    assert _status(client, k) == {"alive": True}


def test_no_descriptor_or_zombie_growth_over_start_stop_cycles(nb, kernels, client):
    def fds():
        return len(os.listdir("/proc/self/fd"))

    kernels.stop_all()
    base_fds, base_children = fds(), len(_children())
    for _ in range(50):
        k = kernels.start()
        assert _post(client, "stop", {"kernel_id": k})[0] == 200
    # The readers close their ends once they see the end of their streams.
    assert wait_for(lambda: fds() <= base_fds, timeout=10), (base_fds, fds())
    assert len(_children()) == base_children


def test_no_descriptor_growth_over_many_cells(kernels, client):
    def fds():
        return len(os.listdir("/proc/self/fd"))

    k = kernels.start()
    kernels.output(k, "print(0)")
    base = fds()
    for i in range(30):
        assert kernels.output(k, f"print({i})") == [("stdout", f"{i}\n")]
    # An abandoned stream lets its descriptors go with its response too,
    # once the kernel's reader has let go of the cell (which it does when
    # the cell has run; a loaded machine may take a moment).
    resp = client.post("/api/notebook/kernel/execute", json={"kernel_id": k, "code": "print('x')"},
                       buffered=False)
    next(iter(resp.response))
    resp.close()
    del resp
    assert wait_for(lambda: fds() <= base, timeout=10), (base, fds())
