"""A reply slot, once taken, is given back whatever fails before its reply
is under way, and a message whose id the bridge cannot keep as it later
needs it is refused before any slot is taken: one odd message costs that
message, never its sender's, its group's or everyone's later replies."""
import threading

import pytest

from tests.mirel_bridge.bridge_helpers import bridge_lines
from tests.mirel_bridge.inbound_helpers import (  # noqa: F401
    FRIEND, OWNER, bridge_on, chat, grp, pm, prompts, settle, wait_for)

# More digits than the interpreter writes out as text (its limit is 4,300).
HUGE_ID = 10 ** 5000


def deliver(core, group, sender, content, **extra):
    if group:
        core.deliver_group(grp(sender, "@Quillon " + content, **extra))
    else:
        core.deliver_private(pm(sender, content, **extra))


def answered_after(bridge_on, chat, group, before):
    """The sender's next message and the owner's (another conversation, with
    one reply allowed in all) are both answered."""
    core = bridge_on._core
    deliver(core, group, FRIEND, "next", id="n1")
    core.deliver_private(pm(OWNER, "owner's", id="o1"))
    assert wait_for(lambda: len(prompts(chat)) == len(before) + 2, timeout=5), prompts(chat)
    settle(bridge_on)
    assert [p.removeprefix("@Quillon ") for p in prompts(chat)[len(before):]] == ["next", "owner's"]


@pytest.mark.parametrize("group", [False, True], ids=["private", "group"])
@pytest.mark.parametrize("extra", [{"id": HUGE_ID}, {"data": {"messageId": -HUGE_ID}}], ids=["id", "nested negative"])
def test_an_id_that_cannot_be_written_as_text_is_refused_before_anything_is_taken(
        bridge_on, chat, bridge, monkeypatch, log, group, extra):
    monkeypatch.setattr(bridge, "_REPLY_RUNNING_MAX", 1, raising=False)
    deliver(bridge_on._core, group, FRIEND, "huge id", **extra)
    settle(bridge_on)
    assert prompts(chat) == []
    where = "Group g_1: message from" if group else "PM from"
    assert f"{where} {FRIEND} dropped: its message id cannot be read as text" in bridge_lines(log, "WARNING")
    assert not [line for line in bridge_lines(log, "ERROR") if "error:" in line]
    assert bridge_on._processed_msg_ids == set()  # nothing kept of it
    answered_after(bridge_on, chat, group, [])


class FailsOnce:
    """Raises at the first call whose first argument matches, then does what
    `real` does."""

    def __init__(self, real, match=lambda *a: True):
        self.real, self.match, self.failed = real, match, False

    def __call__(self, *args, **kwargs):
        if not self.failed and self.match(*args):
            self.failed = True
            raise RuntimeError("step failed")
        return self.real(*args, **kwargs)


class FailingLogger:
    def __init__(self, real, prefix):
        self.real = real
        self.info = FailsOnce(real.info, lambda text, *a: str(text).startswith(prefix))

    def __getattr__(self, name):
        return getattr(self.real, name)


class FailingSet(set):
    def __init__(self, items=(), fail=True):
        super().__init__(items)
        self.fail = fail

    def add(self, item):
        if self.fail:
            self.fail = False
            raise RuntimeError("step failed")
        super().add(item)


class FailingDict(dict):
    def __init__(self, items=()):
        super().__init__(items)
        self.fail = True

    def __setitem__(self, key, value):
        if self.fail:
            self.fail = False
            raise RuntimeError("step failed")
        super().__setitem__(key, value)


class FailingLock:
    def __init__(self):
        self.real, self.failed = threading.Lock(), False

    def acquire(self, *args):
        if not self.failed:
            self.failed = True
            raise RuntimeError("step failed")
        return self.real.acquire(*args)

    def release(self):
        self.real.release()


def break_step(step, svc, bridge, monkeypatch, group):
    if step == "the decision's log line":
        prefix = "Inbound group msg" if group else "Inbound PM"
        monkeypatch.setattr(bridge, "logger", FailingLogger(bridge.logger, prefix))
    elif step == "the seen ids":
        svc._processed_msg_ids = FailingSet(svc._processed_msg_ids)
    elif step == "the group's reply times":
        svc._group_rate_lock = FailingLock()
    elif step == "the agent's dispatch":
        svc._dispatch_to_agent_loop_async = FailsOnce(svc._dispatch_to_agent_loop_async)
    elif step == "the message's archive":
        svc._trusted_archived = FailingDict(svc._trusted_archived)
    elif step == "scheduling the reply":
        svc._inbound_tasks = FailingSet(svc._inbound_tasks)


STEPS = ["the decision's log line", "the seen ids", "the agent's dispatch", "scheduling the reply"]


@pytest.mark.parametrize("group,step", [(False, s) for s in STEPS + ["the message's archive"]] +
                         [(True, s) for s in STEPS + ["the group's reply times"]])
def test_every_step_after_the_slot_is_taken_gives_it_back_when_it_fails(
        bridge_on, chat, bridge, monkeypatch, log, group, step):
    monkeypatch.setattr(bridge, "_REPLY_RUNNING_MAX", 1, raising=False)
    break_step(step, bridge_on, bridge, monkeypatch, group)
    deliver(bridge_on._core, group, FRIEND, "lost", id="l1")
    settle(bridge_on)
    failure = ("on_group_msg error: " if group else "on_private_msg error: ") + "step failed"
    assert failure in bridge_lines(log, "ERROR")
    assert prompts(chat) == []
    answered_after(bridge_on, chat, group, [])


def test_a_waiting_reply_that_fails_to_start_costs_no_other_waiting_message(bridge_on, chat, bridge, monkeypatch, log):
    """One reply at a time: the owner's message and the friend's second wait
    for the friend's first. The owner's reply then fails to start: its
    slot is given back, and the friend's second, which could start, is
    answered, not dropped without a word."""
    monkeypatch.setattr(bridge, "_REPLY_RUNNING_MAX", 1, raising=False)
    gate = threading.Event()
    chat._fake_agent_scripts["mirel_pm_friend_1"] = [{"type": "text", "content": "slow"}, gate, {"type": "done"}]
    core = bridge_on._core
    try:
        core.deliver_private(pm(FRIEND, "first", id="f1"))
        assert wait_for(lambda: prompts(chat) == ["first"])
        core.deliver_private(pm(OWNER, "owner's", id="o1"))
        core.deliver_private(pm(FRIEND, "second", id="f2"))
        bridge_on._dispatch_to_agent_loop_async = FailsOnce(bridge_on._dispatch_to_agent_loop_async,
                                                            lambda *a: a[0] == OWNER)
    finally:
        chat._fake_agent_scripts.pop("mirel_pm_friend_1")
        gate.set()
    assert wait_for(lambda: len(prompts(chat)) == 2, timeout=5), prompts(chat)
    settle(bridge_on)
    assert prompts(chat) == ["first", "second"]
    assert "on_private_msg error: step failed" in bridge_lines(log, "ERROR")
