import os
import threading
import time

import pytest

import utils
from support import wait_for  # noqa: F401

pytestmark = [pytest.mark.skipif(utils.IS_WINDOWS, reason="POSIX shell commands"),
              pytest.mark.usefixtures("registry_cleanup")]


def pid_dead(pid):
    try:
        with open(f"/proc/{pid}/stat") as fh:
            return fh.read().rsplit(")", 1)[1].split()[0] == "Z"  # a zombie is dead too
    except FileNotFoundError:
        return True


@pytest.mark.parametrize("cmd, items, code", [
    ("printf 'a\\nb\\n'; exit 3", [("stdout", "a\n"), ("stdout", "b\n")], 3),
    ("echo oops >&2", [("stderr", "oops\n")], 0),
    ("printf 'no newline'; exit 1", [("stdout", "no newline")], 1),
    ("true", [], 0),
])
def test_run_process_records_output_and_exit(tmp_path, cmd, items, code):
    pid = utils.run_process(cmd, cwd=str(tmp_path))
    assert isinstance(pid, str) and pid
    info = utils.running_processes[pid]
    assert info["cmd"] == cmd and info["cwd"] == str(tmp_path)
    assert abs(info["start_time"] - time.time()) < 10
    assert wait_for(lambda: not info["running"])
    assert info["exit_code"] == code
    assert [(o["type"], o["text"]) for o in utils.process_outputs[pid]] == items
    assert utils._verify_process_state(pid) is False


def test_run_process_runs_in_cwd(tmp_path):
    pid = utils.run_process("pwd", cwd=str(tmp_path))
    assert wait_for(lambda: not utils.running_processes[pid]["running"])
    assert utils.process_outputs[pid][0]["text"].strip() == os.path.realpath(tmp_path)


class _SlowList:
    """Output list whose appends lag, like a reader thread behind a fast writer."""

    def __init__(self, target):
        self.target = target

    def append(self, item):
        time.sleep(0.01)
        self.target.append(item)


def test_output_is_complete_when_state_turns_false(monkeypatch):
    pump = utils._pump
    monkeypatch.setattr(utils, "_pump", lambda stream, kind, out: pump(stream, kind, _SlowList(out)))
    pid = utils.run_process("sleep 0.3; seq 1 50")
    assert utils._verify_process_state(pid) is True
    deadline = time.monotonic() + 10
    while utils._verify_process_state(pid) and time.monotonic() < deadline:
        pass
    assert len(utils.process_outputs[pid]) == 50
    assert utils.running_processes[pid]["exit_code"] == 0


def test_failure_to_start_raises_and_registers_nothing(tmp_path):
    before = set(utils.running_processes)
    with pytest.raises(OSError):
        utils.run_process("true", cwd=str(tmp_path / "missing"))
    assert set(utils.running_processes) == before


@pytest.mark.parametrize("cmd", [
    "sleep 60 & echo $!; wait",
    "trap '' TERM; sleep 60 & echo $!; wait",  # ignores SIGTERM: needs the SIGKILL
])
def test_stop_process_kills_whole_group(cmd):
    pid = utils.run_process(cmd)
    out = utils.process_outputs[pid]
    assert wait_for(lambda: len(out) >= 1)
    child = int(out[0]["text"])
    assert utils._verify_process_state(pid) is True
    started = time.monotonic()
    assert utils.stop_process(pid, grace=1.0) is True
    assert time.monotonic() - started < 8
    assert wait_for(lambda: pid_dead(child), timeout=3)
    assert utils._verify_process_state(pid) is False
    info = utils.running_processes[pid]
    assert info["running"] is False and info["exit_code"] is not None


def test_unknown_ids(monkeypatch):
    monkeypatch.setitem(utils.process_outputs, "orphan", [{"type": "stdout", "text": "x"}])
    assert utils._verify_process_state("orphan") is False
    assert utils._verify_process_state("no-such-id") is False
    assert utils.stop_process("no-such-id") is False


def test_run_process_from_many_threads_gives_distinct_ids():
    ids, lock = [], threading.Lock()

    def start():
        pid = utils.run_process("true")
        with lock:
            ids.append(pid)

    threads = [threading.Thread(target=start) for _ in range(10)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(set(ids)) == 10
    assert all(pid in utils.running_processes and pid in utils.process_outputs for pid in ids)
    assert wait_for(lambda: all(not utils.running_processes[p]["running"] for p in ids))


def test_output_memory_is_bounded_and_positions_stay_absolute(monkeypatch, registry_cleanup):
    """A million lines: the count and positions cover every line, but only a
    bounded tail is kept in memory."""
    monkeypatch.setattr(utils, "OUTPUT_TAIL_LIMIT", 1000)
    pid = utils.run_process("seq 1 1000000")
    assert utils._finished[pid].wait(120)
    out = utils.process_outputs[pid]
    assert len(out) == 1_000_000
    assert 1000 <= len(list(out)) <= 1250 and out.first == 1_000_000 - len(list(out))
    assert out[-1]["text"] == "1000000\n" and out[999_999]["text"] == "1000000\n"
    assert [o["text"] for o in out[999_998:]] == ["999999\n", "1000000\n"]
    with pytest.raises(IndexError):
        out[0]


def test_readers_are_told_what_was_dropped(client, monkeypatch, registry_cleanup):
    monkeypatch.setattr(utils, "OUTPUT_TAIL_LIMIT", 8)
    pid = utils.run_process("seq 1 20")
    assert utils._finished[pid].wait(30)
    first = utils.process_outputs[pid].first
    assert 0 < first <= 12
    r = client.get("/api/run/output", query_string={"proc_id": pid, "since": "0"})
    body = r.get_json()
    assert body["since"] == 20 and body["dropped"] == first
    assert [o["text"] for o in body["outputs"]] == [f"{i}\n" for i in range(first + 1, 21)]
    assert list(body) == ["outputs", "since", "running", "dropped"]
    r = client.get("/api/run/output", query_string={"proc_id": pid, "since": "18"})
    assert "dropped" not in r.get_json() and len(r.get_json()["outputs"]) == 2
    r = client.get("/api/run/output/stream", query_string={"proc_id": pid})
    text = b"".join(r.response).decode()
    r.close()
    assert text.startswith(f'event: dropped\ndata: {{"dropped": {first}}}\n\n')
    assert text.endswith('event: exit\ndata: {"exit_code": 0}\n\n')
