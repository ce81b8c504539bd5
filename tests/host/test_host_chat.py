import json
import os

import pytest
from flask import Flask

import utils
from routes import chat


@pytest.fixture
def store(tmp_path, monkeypatch):
    monkeypatch.setattr(utils, "CONFIG_DIR", str(tmp_path / "cfg"))
    return tmp_path / "cfg" / "conversations"


def listed(app):
    with app.app_context():
        return chat.list_conversations().get_json()["conversations"]


def test_save_whole_conversation_then_get(store):
    conv = {"id": "ignored", "title": "MIREL: bob", "messages": [{"role": "user", "content": "hi"}]}
    chat.save_conversation("mirel_pm_bob", conv)
    got = chat.get_conversation("mirel_pm_bob")
    assert got["id"] == "mirel_pm_bob" and got["title"] == "MIREL: bob"
    assert got["messages"] == [{"role": "user", "content": "hi"}]
    assert got["created_at"] and got["updated_at"] and "cut_time" in got
    assert list(got)[:3] == ["id", "title", "messages"]


def test_save_list_creates_then_replaces_messages(store):
    chat.save_conversation("mirel_grp_g1", [{"role": "user", "content": "one"}])
    first = chat.get_conversation("mirel_grp_g1")
    assert list(first) == ["id", "title", "messages", "created_at", "updated_at", "cut_time"]
    assert first["messages"] == [{"role": "user", "content": "one"}]

    msgs = first["messages"] + [{"role": "user", "content": "two"}]
    chat.save_conversation("mirel_grp_g1", msgs)
    second = chat.get_conversation("mirel_grp_g1")
    assert [m["content"] for m in second["messages"]] == ["one", "two"]
    assert second["created_at"] == first["created_at"] and second["title"] == first["title"]
    assert second["updated_at"] >= first["updated_at"]


def test_extending_the_returned_record_in_place_and_saving_it(store):
    chat.save_conversation("c1", [{"role": "user", "content": "a"}])
    conv = chat.get_conversation("c1")
    conv["messages"].append({"role": "user", "content": "b"})
    chat.save_conversation("c1", conv)
    assert [m["content"] for m in chat.get_conversation("c1")["messages"]] == ["a", "b"]


def test_list_returns_json_reply_with_every_conversation(store):
    app = Flask("t")
    assert listed(app) == []
    chat.save_conversation("mirel_pm_a", [{"role": "user", "content": "x"}])
    chat.save_conversation("other", {"title": "t", "messages": []})
    (store / "broken.json").write_text("{nope")
    convs = listed(app)
    assert sorted(c["id"] for c in convs) == ["mirel_pm_a", "other"]
    by_id = {c["id"]: c for c in convs}
    assert by_id["mirel_pm_a"]["messages"] == [{"role": "user", "content": "x"}]


def test_delete(store):
    chat.save_conversation("gone", [])
    assert chat.delete_conversation("gone") is True
    assert chat.get_conversation("gone") is None
    assert chat.delete_conversation("gone") is False


@pytest.mark.parametrize("bad", ["../escape", "a/b", "a\\b", "..", ".", "", "x..y", None, 5])
def test_bad_ids_are_never_found_and_never_written(store, tmp_path, bad):
    (tmp_path / "escape.json").write_text(json.dumps({"id": "escape"}))
    assert chat.get_conversation(bad) is None
    assert chat.delete_conversation(bad) is False
    with pytest.raises(ValueError):
        chat.save_conversation(bad, [])
    assert (tmp_path / "escape.json").exists()
    assert not store.exists() or os.listdir(store) == []


def test_agent_loop_yields_scripted_events(monkeypatch):
    events = [{"type": "text", "content": "héllo"}, {"type": "done"}]
    monkeypatch.setattr(chat, "_fake_agent_events", events)
    monkeypatch.setattr(chat, "_agent_calls", [])
    out = list(chat.run_agent_loop_stream("prompt", {"model": "m"}, conv_id="c9"))
    assert [json.loads(o[len("data: "):]) for o in out] == events
    assert all(o.startswith("data: ") and o.endswith("\n\n") for o in out)
    assert chat._agent_calls == [("prompt", {"model": "m"}, "c9")]


@pytest.mark.parametrize("lock_file", ["held by another saver", "a folder in its place"])
def test_an_agent_run_never_waits_for_or_fails_on_the_stores_lock_file(store, monkeypatch, lock_file):
    # The run counts itself in memory only: another server saving a
    # conversation, or an unusable lock file, is nothing to it.
    import fcntl
    import threading

    monkeypatch.setattr(chat, "_fake_agent_events", [{"type": "done"}])
    monkeypatch.setattr(chat, "_agent_calls", [])
    path = os.path.join(utils.CONFIG_DIR, "conversations.lock")
    os.makedirs(utils.CONFIG_DIR)
    fd = None
    if lock_file == "a folder in its place":
        os.mkdir(path)
    else:
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)  # its own open file: excludes this process's saves too
    out, failed = [], []

    def run():
        try:
            out.extend(chat.run_agent_loop_stream("p", {}, conv_id="c1"))
        except Exception as e:  # noqa: BLE001 - shown below
            failed.append(e)

    runner = threading.Thread(target=run)
    runner.start()
    try:
        runner.join(5)
        ended = not runner.is_alive()
    finally:
        if fd is not None:
            os.close(fd)
        runner.join(10)
    assert ended and not failed and out == ['data: {"type": "done"}\n\n']


def test_agent_loop_can_fail_midway(monkeypatch):
    monkeypatch.setattr(chat, "_fake_agent_events", [{"type": "text", "content": "a"}, RuntimeError("agent died")])
    gen = chat.run_agent_loop_stream("p", {})
    assert next(gen).startswith("data: ")
    with pytest.raises(RuntimeError, match="agent died"):
        next(gen)


def test_llm_config_is_a_copy(monkeypatch):
    monkeypatch.setattr(chat, "_fake_llm_config", {"model": "m", "max_context": 1000})
    cfg = chat._get_main_agent_llm_config()
    cfg["model"] = "changed"
    assert chat._get_main_agent_llm_config() == {"model": "m", "max_context": 1000}


@pytest.mark.parametrize("reply, expected", [
    ("a summary", {"choices": [{"message": {"role": "assistant", "content": "a summary"}}]}),
    (None, {}),
])
def test_call_llm_api(monkeypatch, reply, expected):
    monkeypatch.setattr(chat, "_fake_llm_reply", reply)
    monkeypatch.setattr(chat, "_llm_calls", [])
    msgs = [{"role": "user", "content": "x"}]
    assert chat._call_llm_api(msgs, {"max_tokens": 2048}, stream=False) == expected
    assert chat._llm_calls == [(msgs, {"max_tokens": 2048}, False)]
