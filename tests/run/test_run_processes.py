"""Process list, stop and output polling against the host's real registry."""
import time

import pytest

import utils
from tests.run.run_exec_support import reap_started, run, wait_ended, wait_for  # noqa: F401


def listed(client, proc_id):
    r = client.get("/api/run/processes")
    assert r.status_code == 200
    entries = [p for p in r.get_json()["processes"] if p["id"] == proc_id]
    assert len(entries) == 1
    return entries[0]


def test_real_process_listed_then_ended(client):
    pid = utils.run_process("sleep 30", cwd=utils.WORKSPACE)
    entry = listed(client, pid)
    assert list(entry) == ["id", "running", "cwd", "cmd", "exit_code", "uptime", "start_time"]
    assert entry["running"] is True and entry["cmd"] == "sleep 30" and entry["exit_code"] is None
    assert entry["cwd"] == utils.WORKSPACE and entry["uptime"].endswith("s")
    r = client.post("/api/run/stop", json={"proc_id": pid})
    assert (r.status_code, r.get_json()) == (200, {"ok": True})
    wait_ended(pid)
    entry = listed(client, pid)
    assert entry["running"] is False and entry["exit_code"] is not None


@pytest.mark.parametrize("age, text, next_second", [
    (3725, "1h 2m 5s", "1h 2m 6s"), (3600, "1h 0m 0s", "1h 0m 1s"), (65, "1m 5s", "1m 6s"),
    (60, "1m 0s", "1m 1s"), (59, "59s", "1m 0s"), (7, "7s", "8s"), (0, "0s", "1s"),
    (90061, "25h 1m 1s", "25h 1m 2s"),
])
def test_uptime_text(client, fake_entries, age, text, next_second):
    start = time.time() - age - 0.2
    fake_entries("fake-age", {"start_time": start, "cmd": "x", "cwd": "/c", "exit_code": 0})
    entry = listed(client, "fake-age")
    assert entry["uptime"] in (text, next_second)  # a slow listing may cross a second
    assert entry["start_time"] == pytest.approx(start)
    assert entry["exit_code"] == 0 and entry["running"] is False


@pytest.mark.parametrize("length, shown", [(120, 120), (121, 123), (400, 123)])
def test_long_commands_shortened_by_characters(client, fake_entries, length, shown):
    cmd = ("é" * length)
    fake_entries("fake-cmd", {"cmd": cmd})
    entry = listed(client, "fake-cmd")
    assert len(entry["cmd"]) == shown
    assert entry["cmd"] == (cmd if length <= 120 else cmd[:120] + "...")


@pytest.mark.parametrize("start", [None, 0])
def test_record_without_fields(client, fake_entries, start):
    fake_entries("fake-bare", {} if start is None else {"start_time": start})
    assert listed(client, "fake-bare") == {
        "id": "fake-bare", "running": False, "cwd": "", "cmd": "", "exit_code": None,
        "uptime": "", "start_time": start}


@pytest.mark.parametrize("record", [["running", True], "sleep 30", 7], ids=repr)
def test_record_that_is_not_an_object_lists_as_one_that_says_nothing(client, fake_entries, record):
    fake_entries("fake-odd", record)
    assert listed(client, "fake-odd") == {
        "id": "fake-odd", "running": False, "cwd": "", "cmd": "", "exit_code": None,
        "uptime": "", "start_time": None}


@pytest.mark.parametrize("body", [{}, {"proc_id": ""}, {"proc_id": "nope"}, {"proc_id": 5},
                                  {"proc_id": None}, {"proc_id": []}, {"proc_id": {}}])
def test_stop_of_nothing(client, body):
    r = client.post("/api/run/stop", json=body)
    assert (r.status_code, r.get_json()) == (200, {"ok": False})


@pytest.mark.parametrize("kwargs, error", [
    ({"data": "not json", "content_type": "application/json"}, "Request body must be a JSON object"),
    ({"data": '{"proc_id": "x"}', "content_type": "text/plain"}, "Request body must be a JSON object"),
    ({"data": "x"}, "Request body must be a JSON object"),
    ({"json": [1]}, "Request body must be a JSON object"),
    ({"data": "[" * 20_000 + "]" * 20_000, "content_type": "application/json"}, "Request body is not valid JSON"),
    ({"json": {"proc_id": ["a"]}}, "proc_id must be text"),
    ({"json": {"proc_id": [1]}}, "proc_id must be text"),
    ({"json": {"proc_id": {"a": 1}}}, "proc_id must be text"),
])
def test_stop_with_unusable_body_is_400(client, kwargs, error):
    r = client.post("/api/run/stop", **kwargs)
    assert (r.status_code, r.get_json()) == (400, {"error": error})


ITEMS = [{"type": "stdout", "text": f"{i}\n"} for i in range(5)]


@pytest.mark.parametrize("since, want", [
    ("0", ITEMS), (None, ITEMS), ("5", []), ("9", []), ("-2", ITEMS[3:]), ("-9", ITEMS),
    (" +3 ", ITEMS[3:]), ("99999999999999999999999", []),
])
def test_output_slices(client, fake_entries, since, want):
    fake_entries("fake-out", {"running": True}, list(ITEMS))
    query = {"proc_id": "fake-out"}
    if since is not None:
        query["since"] = since
    r = client.get("/api/run/output", query_string=query)
    assert r.status_code == 200
    assert r.get_json() == {"outputs": want, "since": 5, "running": False}
    assert list(r.get_json()) == ["outputs", "since", "running"]


@pytest.mark.parametrize("since", ["abc", "", "1.5"])
def test_output_with_unusable_since_is_400(client, fake_entries, since):
    fake_entries("fake-out", None, list(ITEMS))
    r = client.get("/api/run/output", query_string={"proc_id": "fake-out", "since": since})
    assert (r.status_code, r.get_json()) == (400, {"error": "since must be an integer"})


def test_output_of_unknown_or_listless_process(client, fake_entries):
    fake_entries("fake-nolist", {"running": True})
    for proc_id in ("", "nope", "fake-nolist"):
        r = client.get("/api/run/output", query_string={"proc_id": proc_id})
        assert r.get_json() == {"outputs": [], "since": 0, "running": False}


def test_polling_a_real_process_gets_every_line_once(client):
    pid = utils.run_process("for i in $(seq 1 300); do echo line$i; done; sleep 0.2; echo end",
                            cwd=utils.WORKSPACE)
    seen, since, running = [], 0, True
    deadline = time.monotonic() + 30
    while (running or since < len(utils.process_outputs[pid])) and time.monotonic() < deadline:
        body = client.get("/api/run/output", query_string={"proc_id": pid, "since": since}).get_json()
        seen += [o["text"] for o in body["outputs"]]
        since, running = body["since"], body["running"]
    assert seen == [f"line{i}\n" for i in range(1, 301)] + ["end\n"]
    assert running is False


def test_a_client_that_polls_until_running_is_false_gets_every_item(client, run, monkeypatch,
                                                                   fake_entries):
    """Only the page that holds the last item says the process ended: a
    client that stops at the first `running: false` loses nothing."""
    monkeypatch.setattr(run, "_OUTPUT_PAGE_BYTES", 1000, raising=False)
    items = [{"type": "stdout", "text": f"line {i:04d}\n"} for i in range(300)]
    fake_entries("fake-ended", {"exit_code": 0}, items)
    seen, since, pages = [], 0, []
    while True:
        body = client.get("/api/run/output",
                          query_string={"proc_id": "fake-ended", "since": since}).get_json()
        pages.append((body["running"], body.get("more", False)))
        seen += body["outputs"]
        since = body["since"]
        if body["running"] is False:
            break
    assert seen == items
    assert pages[-1] == (False, False) and all(p == (True, True) for p in pages[:-1])
    assert len(pages) > 5


@pytest.mark.parametrize("text", ["\ufffd" * 400, "\x01" * 400, "\U0001f600" * 200, '"\\' * 300])
def test_output_page_is_bounded_in_bytes_of_the_reply(client, run, monkeypatch, fake_entries, text):
    # Undecodable bytes (U+FFFD), control characters, characters beyond the
    # basic plane and quotes take several bytes each in the reply's JSON.
    monkeypatch.setattr(run, "_OUTPUT_PAGE_BYTES", 10_000, raising=False)
    items = [{"type": "stdout", "text": text} for _ in range(200)]
    fake_entries("fake-wide", {"exit_code": 0}, items)
    seen, since = [], 0
    while True:
        r = client.get("/api/run/output", query_string={"proc_id": "fake-wide", "since": since})
        body = r.get_json()
        assert len(r.get_data()) <= 10_000 + 100  # the page and the other members
        seen += body["outputs"]
        since = body["since"]
        if not body.get("more"):
            break
    assert seen == items


def test_output_poll_answers_a_page_at_a_time(client, run, monkeypatch, fake_entries):
    """A poll's answer holds a bounded page: `since` names the first item
    not sent and `more` says the rest is ready; polling on gets every item
    exactly once."""
    monkeypatch.setattr(run, "_OUTPUT_PAGE_BYTES", 1000, raising=False)
    items = [{"type": "stdout", "text": f"line {i:04d}\n"} for i in range(300)]
    fake_entries("fake-pages", {"exit_code": 0}, items)
    body = client.get("/api/run/output", query_string={"proc_id": "fake-pages"}).get_json()
    assert list(body) == ["outputs", "since", "running", "more"]
    assert body["more"] is True and body["since"] == len(body["outputs"]) < 300
    seen, since, answers = [], 0, 0
    while True:
        r = client.get("/api/run/output", query_string={"proc_id": "fake-pages", "since": since})
        body = r.get_json()
        answers += 1
        seen += body["outputs"]
        assert len(r.get_data()) <= 1000 + 100
        since = body["since"]
        if not body.get("more"):
            break
    assert seen == items and since == 300 and answers > 5
    # A page never splits an item: one larger than the page goes alone.
    items.append({"type": "stdout", "text": "z" * 5000})
    body = client.get("/api/run/output",
                      query_string={"proc_id": "fake-pages", "since": 300}).get_json()
    assert body["outputs"] == [items[-1]] and body["since"] == 301 and "more" not in body
