import gc
import os
import signal
import threading
import time

import pytest

import utils
from tests.support import proc_stat, wait_for  # noqa: F401

pytestmark = [pytest.mark.skipif(utils.IS_WINDOWS, reason="POSIX shell commands"),
              pytest.mark.usefixtures("registry_cleanup")]


def pid_dead(pid):
    fields = proc_stat(pid)
    return fields is None or fields[0] == "Z"  # a zombie is dead too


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


# Children that left the program's group: found by their session or by
# their parent, ended too, one ignoring SIGTERM forced after the grace.
@pytest.mark.parametrize("cmd", [
    "setsid sleep 60 & echo $!; wait",  # a session of its own, its parent waits
    "setsid sh -c 'trap \"\" TERM; exec sleep 60' & echo $!; wait",
    # a group of its own in the program's session
    "python3 -c 'import os, time; os.setpgid(0, 0); time.sleep(60)' & echo $!; wait",
    "sh -c 'setsid sleep 60 & echo $!; exec sleep 60' & wait",  # a grandchild
])
def test_stop_process_ends_children_that_left_the_group(cmd):
    pid = utils.run_process(cmd)
    out = utils.process_outputs[pid]
    assert wait_for(lambda: len(out) >= 1)
    child = int(out[0]["text"])
    assert wait_for(lambda: proc_stat(child) is not None and int(proc_stat(child)[2]) != utils._popen[pid].pid)
    try:
        started = time.monotonic()
        assert utils.stop_process(pid, grace=0.3) is True
        assert time.monotonic() - started < 5
        assert wait_for(lambda: pid_dead(child), timeout=3)
    finally:
        if not pid_dead(child):  # started by this test's program
            os.kill(child, 9)


def _running_with_argument(arg):
    """The live processes with `arg` among their arguments."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as fh:
                    argv = fh.read().split(b"\0")
            except OSError:
                continue
            if arg.encode() in argv and not pid_dead(int(entry)):
                found.append(int(entry))
    return found


def test_stop_process_ends_the_children_a_program_keeps_starting():
    # It ignores SIGTERM and starts children in sessions of their own as
    # fast as it can: those started after the stop's last look must not be
    # handed to init as it is killed, and run on.
    mark = f"300.{os.getpid()}"  # the children's argument: ours alone
    pid = utils.run_process(f"trap '' TERM; echo go; while :; do setsid sleep {mark} & done")
    assert wait_for(lambda: len(utils.process_outputs[pid]) >= 1)
    time.sleep(0.2)  # a few hundred children
    try:
        assert utils.stop_process(pid, grace=0.3) is True
        assert wait_for(lambda: _running_with_argument(mark) == [], timeout=3), len(_running_with_argument(mark))
    finally:
        for child in _running_with_argument(mark):  # started by this test's program
            os.kill(child, signal.SIGKILL)


def test_stop_processes_gives_one_grace_to_all():
    ids = [utils.run_process("trap '' TERM; sleep 60 & echo $!; wait") for _ in range(4)]
    assert wait_for(lambda: all(len(utils.process_outputs[i]) >= 1 for i in ids))
    children = [int(utils.process_outputs[i][0]["text"]) for i in ids]
    started = time.monotonic()
    assert utils.stop_processes(ids, grace=0.5) == ids
    took = time.monotonic() - started
    assert 0.5 <= took < 2.0, took  # not 4 graces one after another
    assert all(pid_dead(child) for child in children)
    assert all(utils.running_processes[i]["running"] is False for i in ids)


def test_without_the_run_module_programs_start_and_stop_through_subprocess(monkeypatch):
    monkeypatch.setattr(utils, "_native_starter", False)
    pid = utils.run_process("echo out; echo err >&2; exit 3")
    assert wait_for(lambda: not utils.running_processes[pid]["running"])
    assert utils.running_processes[pid]["exit_code"] == 3
    assert sorted((o["type"], o["text"]) for o in utils.process_outputs[pid]) == [
        ("stderr", "err\n"), ("stdout", "out\n")]
    pid = utils.run_process("trap '' TERM; setsid sh -c 'trap \"\" TERM; exec sleep 60' & echo $!; sleep 60")
    assert wait_for(lambda: len(utils.process_outputs[pid]) >= 1)
    child = int(utils.process_outputs[pid][0]["text"])
    assert utils.stop_process(pid, grace=0.3) is True
    assert wait_for(lambda: pid_dead(child), timeout=3)
    # Killed: by the KILL itself, or, as a program's children are killed
    # before it, by the shell's own report of its child's kill (128 + 9)
    # when it ended before its own KILL arrived.
    assert utils.running_processes[pid]["exit_code"] in (-signal.SIGKILL, 128 + signal.SIGKILL)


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


# Under the sanitizers the allocator holds freed memory in quarantine, so
# the resident size says nothing about what the registry keeps.
MEASURES_RSS = not os.environ.get("SANITIZER_PRELOAD")


def rss_bytes():
    """The resident size of this process now, as the kernel counts it."""
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def finished(pid, timeout=120):
    assert utils._finished[pid].wait(timeout)
    return utils.process_outputs[pid]


def test_million_line_run_is_kept_whole_and_compact(registry_cleanup):
    gc.collect()
    before = rss_bytes()
    out = finished(utils.run_process("seq 1 1000000"))
    assert len(out) == 1_000_000 and out.first == 0
    # About 7 MB of text: the log's own figure and the process's both stay
    # near it instead of ~300 bytes per line.
    assert out.kept_bytes < 16 << 20
    gc.collect()
    assert not MEASURES_RSS or rss_bytes() - before < 64 << 20
    assert out[0] == {"type": "stdout", "text": "1\n"}
    assert out[-1] == {"type": "stdout", "text": "1000000\n"}
    assert [o["text"] for o in out[499_999:500_001]] == ["500000\n", "500001\n"]


def test_output_memory_is_bounded_and_positions_stay_absolute(monkeypatch, registry_cleanup):
    """A million lines over a small byte budget: the count and positions
    cover every line, only a tail within the budget is kept."""
    monkeypatch.setattr(utils, "OUTPUT_BYTES_LIMIT", 64 << 10, raising=False)
    out = finished(utils.run_process("seq 1 1000000"))
    assert len(out) == 1_000_000
    assert 0 < out.kept_bytes <= 64 << 10
    kept = list(out)
    assert 2000 < len(kept) < 20_000 and out.first == 1_000_000 - len(kept)
    assert kept[0]["text"] == f"{out.first + 1}\n"
    assert out[-1]["text"] == "1000000\n" and out[999_999]["text"] == "1000000\n"
    assert [o["text"] for o in out[999_998:]] == ["999999\n", "1000000\n"]
    # A slice reaching before the kept tail holds the kept part only.
    assert out[out.first - 5:out.first + 2] == kept[:2]
    with pytest.raises(IndexError):
        out[0]


def test_ended_processes_share_one_output_budget(monkeypatch, registry_cleanup):
    """Several large runs that ended hold no more than the budget for all
    ended processes together, by the registry's figures and the process's."""
    monkeypatch.setattr(utils, "OUTPUT_BYTES_LIMIT", 1 << 20, raising=False)
    monkeypatch.setattr(utils, "ENDED_OUTPUT_BYTES_LIMIT", 3 << 20, raising=False)
    gc.collect()
    before = rss_bytes()
    pids = [utils.run_process("seq 1 300000") for _ in range(6)]
    outs = [finished(pid) for pid in pids]
    assert all(len(out) == 300_000 for out in outs)
    gc.collect()
    assert not MEASURES_RSS or rss_bytes() - before < 40 << 20
    ended = [out for pid, out in utils.process_outputs.items() if utils._finished[pid].is_set()]
    assert sum(out.kept_bytes for out in ended) <= 3 << 20
    assert all(out.kept_bytes <= 1 << 20 for out in outs)
    # The output that is kept is each run's newest, positions unchanged.
    for out in outs:
        if out.kept_bytes:
            assert out[-1]["text"] == "300000\n" and out.first > 0


@pytest.mark.parametrize("limit, printed, pieces", [
    (10, "a" * 25, ["a" * 10, "a" * 10, "a" * 5]),
    (10, "a" * 9 + "\n", ["a" * 9 + "\n"]),
    (10, "a" * 10 + "\n", ["a" * 10, "\n"]),
    (10, "a" * 25 + "\nb\n", ["a" * 10, "a" * 10, "a" * 5 + "\n", "b\n"]),
    # Cut at a character, never inside one: each piece is whole text.
    (10, "é" * 6 + "\n", ["é" * 5, "é\n"]),
    (9, "é" * 6, ["é" * 4, "é" * 2]),
    (10, "ab" + "€" * 4, ["ab" + "€" * 2, "€" * 2]),
])
def test_long_lines_arrive_in_pieces(monkeypatch, registry_cleanup, tmp_path, limit, printed,
                                     pieces):
    monkeypatch.setattr(utils, "OUTPUT_LINE_LIMIT", limit, raising=False)
    (tmp_path / "out.txt").write_text(printed, encoding="utf-8")
    out = finished(utils.run_process("cat out.txt", cwd=str(tmp_path)))
    assert [o["text"] for o in out] == pieces


def test_huge_line_without_newline_is_cut_as_it_arrives(monkeypatch, registry_cleanup):
    """20 MB without a line end: pieces of the limit, nothing lost, and the
    reader never holds more than one piece of it."""
    monkeypatch.setattr(utils, "OUTPUT_LINE_LIMIT", 4096, raising=False)
    monkeypatch.setattr(utils, "OUTPUT_BYTES_LIMIT", 64 << 20, raising=False)
    out = finished(utils.run_process("head -c 20000000 /dev/zero | tr '\\0' x; echo; echo next"))
    texts = [o["text"] for o in out]
    assert len(texts) == 20_000_000 // 4096 + 2
    assert all(t == "x" * 4096 for t in texts[:-3])
    assert "".join(texts) == "x" * 20_000_000 + "\nnext\n"


def test_log_used_as_a_list():
    log = utils.OutputLog(limit=1 << 20)
    log.append({"type": "stdout", "text": "a\n"})
    log.extend([{"type": "stderr", "text": "ü\n"}, {"type": "info", "text": "c"}])
    assert len(log) == 3 and log.first == 0
    assert log[1] == {"type": "stderr", "text": "ü\n"} and log[-1]["type"] == "info"
    assert log[1:] == [{"type": "stderr", "text": "ü\n"}, {"type": "info", "text": "c"}]
    assert log[::2] == [log[0], log[2]] and log[5:] == [] and log[-2:-1] == [log[1]]
    assert list(log) == log[:]
    with pytest.raises(IndexError):
        log[3]
    with pytest.raises(TypeError):
        log.append({"type": "stdout", "text": "x", "extra": 1})
    log.append({"type": "stdout", "text": "lone \udcff"})  # kept as given, as a list would
    assert log[-1]["text"] == "lone \udcff"


def test_readers_are_told_what_was_dropped(client, monkeypatch, registry_cleanup):
    monkeypatch.setattr(utils, "OUTPUT_BYTES_LIMIT", 2048, raising=False)
    out = finished(utils.run_process("seq 1 2000"))
    first = out.first
    assert 0 < first < 2000
    r = client.get("/api/run/output", query_string={"proc_id": pid_of(out), "since": "0"})
    body = r.get_json()
    assert body["since"] == 2000 and body["dropped"] == first
    assert [o["text"] for o in body["outputs"]] == [f"{i}\n" for i in range(first + 1, 2001)]
    assert list(body) == ["outputs", "since", "running", "dropped"]
    r = client.get("/api/run/output", query_string={"proc_id": pid_of(out), "since": "1998"})
    assert "dropped" not in r.get_json() and len(r.get_json()["outputs"]) == 2
    r = client.get("/api/run/output/stream", query_string={"proc_id": pid_of(out)})
    text = b"".join(r.response).decode()
    r.close()
    assert text.startswith(
        f'event: dropped\ndata: {{"dropped": {first}}}\n\n'
        f'event: stdout\ndata: {{"type": "stdout", "text": "{first + 1}\\n"}}\n\n')
    assert text.endswith('event: exit\ndata: {"exit_code": 0}\n\n')
    assert text.count("event: stdout\n") == 2000 - first


def test_output_shed_after_the_end_is_reported_as_dropped(client, monkeypatch, registry_cleanup):
    monkeypatch.setattr(utils, "ENDED_OUTPUT_BYTES_LIMIT", 0, raising=False)
    out = finished(utils.run_process("seq 1 100"))
    pid = pid_of(out)
    assert len(out) == 100 and out.first == 100 and out.kept_bytes == 0
    body = client.get("/api/run/output", query_string={"proc_id": pid, "since": "40"}).get_json()
    assert body == {"outputs": [], "since": 100, "running": False, "dropped": 60}
    r = client.get("/api/run/output/stream", query_string={"proc_id": pid, "since": "-10"})
    text = b"".join(r.response).decode()
    r.close()
    assert text == ('event: dropped\ndata: {"dropped": 10}\n\n'
                    'event: exit\ndata: {"exit_code": 0}\n\n')


def pid_of(out):
    return next(pid for pid, log in utils.process_outputs.items() if log is out)


# A program may signal its keeper (its $PPID) at once: its start does not
# wait on the keeper's word. Killed, the keeper takes the program's first
# process along; stopped, the program runs and Stop continues the keeper.
@pytest.mark.parametrize("cmd, ended_alone, code", [
    ("echo hi; kill -9 $PPID; exec sleep 30", True, -1),
    ("echo hi; kill -STOP $PPID; echo after", False, 0),
])
def test_a_program_that_signals_its_keeper_at_once_starts(cmd, ended_alone, code):
    for _ in range(5):  # the first command races the start
        pid = utils.run_process(cmd)
        out = utils.process_outputs[pid]
        assert wait_for(lambda: len(out) >= 1)
        assert out[0]["text"] == "hi\n"
        if ended_alone:
            assert wait_for(lambda: not utils.running_processes[pid]["running"])
        else:  # its last word said before Stop (whose TERM would find it still running)
            assert wait_for(lambda: len(out) >= 2)
            assert out[1]["text"] == "after\n"
        assert utils.stop_process(pid, grace=0.3) is True
        assert utils.running_processes[pid]["exit_code"] == code
