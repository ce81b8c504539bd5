"""Shared bits of the inbound suites: a scripted host chat module, a started
bridge with an owner and the fake SDK's friend, and waiting for the
dispatch tasks the handlers start."""
import asyncio
import json
import re
import time

import pytest

OWNER = "owner_1"
FRIEND = "friend_1"  # on the fake SDK's friend list


class FakeTime:
    """The bridge module's `time` in a test: `advance(s)` lets s seconds
    pass (the wall and the steady clock move together); `set_wall` moves
    only the wall clock, as setting the system's clock does."""

    strftime = staticmethod(time.strftime)

    def __init__(self, wall=1_000_000.0):
        self.wall, self.steady = wall, 5_000.0

    def time(self):
        return self.wall

    def monotonic(self):
        return self.steady

    def advance(self, seconds):
        self.wall += seconds
        self.steady += seconds

    def set_wall(self, wall):
        self.wall = wall


@pytest.fixture
def clock(bridge, monkeypatch):
    now = FakeTime()
    monkeypatch.setattr(bridge, "time", now)
    return now


@pytest.fixture
def chat(monkeypatch):
    from routes import chat as chat_mod
    import utils

    monkeypatch.setattr(chat_mod, "_fake_llm_config", {"model": "m"})
    monkeypatch.setattr(chat_mod, "_fake_agent_events", [{"type": "text", "content": "ok"}, {"type": "done"}])
    monkeypatch.setattr(chat_mod, "_fake_agent_scripts", {})
    monkeypatch.setattr(chat_mod, "_fake_agent_call_error", None)
    for name in ("_agent_calls", "_agent_threads", "_agent_closed"):
        monkeypatch.setattr(chat_mod, name, [])
    for name in ("_agent_running", "_agent_peak"):
        monkeypatch.setattr(chat_mod, name, {})
    store = __import__("pathlib").Path(utils.CONFIG_DIR) / "conversations"
    for f in store.glob("mirel_*.json") if store.exists() else []:
        f.unlink()
    yield chat_mod
    for f in store.glob("mirel_*.json") if store.exists() else []:
        f.unlink()


@pytest.fixture
def bridge_on(started, chat, bridge, monkeypatch):
    """A started bridge whose owner is OWNER, with a slow keep-alive and
    archives written as soon as the loop is free."""
    started._owner_account_id = OWNER
    monkeypatch.setattr(bridge, "_KEEPALIVE_SEC", 30)
    monkeypatch.setattr(bridge, "_ARCHIVE_FLUSH_SEC", 0, raising=False)
    # The start's friend-list request has ended: what a test scripts next is
    # for the requests it causes.
    settle(started)
    return started


def restart(svc):
    """Stops and starts the bridge again: the start asks the network for the
    friend list at once, with whatever the test scripted for it now."""
    assert svc._run_on_ws_loop(svc.stop(), 10) == {"status": "stopped"}
    assert svc._run_on_ws_loop(svc.start("https://network.invalid"), 10)["status"] == "started"


def settle(svc, timeout=10):
    """Waits until every task the handlers started (replies, notices, the
    friend-list refresh, the archive's write) has ended."""
    async def drain():
        deadline = time.monotonic() + timeout
        while svc._inbound_tasks and time.monotonic() < deadline:
            await asyncio.wait(set(svc._inbound_tasks), timeout=deadline - time.monotonic())
        return not svc._inbound_tasks

    assert svc._run_on_ws_loop(drain(), timeout + 5), "dispatch tasks still running"


def wait_for(predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return False


def chunks(core):
    """(type, content) of every stream chunk sent, in order."""
    return [(c[1][1], c[1][2]) for c in core.outbox if c[0] == "send_stream_chunk"]


def sent(core, method):
    return [c for c in core.outbox if c[0] == method]


def grp(sender, content, group="g_1", **extra):
    data = {"from": sender, "groupId": group, "content": content}
    data.update(extra)
    return data


def pm(sender, content="hello", **extra):
    data = {"from": sender, "content": content}
    data.update(extra)
    return data


def event(kind, **fields):
    return "data: " + json.dumps(dict(type=kind, **fields))


def prompts(chat):
    """The message text of each agent run, in order."""
    return [c[0].split("]: ", 1)[1] for c in chat._agent_calls]


GENERIC_ERROR = "[Error] The IDE agent could not process this message."
BUSY = ("[Busy] The IDE agent is still working on your earlier messages. Please wait for its replies, then send "
        "this one again.")
MSG_ID = re.compile(r"^msg_\d{13}_[0-9a-f]{6}$")
