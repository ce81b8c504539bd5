"""Who counts as a friend is the network's current answer: the list is asked
at every start and whenever its answer is older than the refresh interval,
a listed sender's messages wait for it (in order), nothing is answered on a
kept list alone or while the request fails or hangs, the owner is always
answered, and a friend whose waiting message was given up is told."""
import asyncio
import threading
import time

import pytest

from tests.mirel_bridge.bridge_helpers import bridge_lines
from tests.mirel_bridge.inbound_helpers import (  # noqa: F401
    BUSY, FRIEND, OWNER, bridge_on, chat, clock, chunks, grp, pm, prompts, restart, sent, settle, wait_for)

FULL = ("[Busy] The IDE agent received more messages than it keeps while it checks its friend list, and some of "
        "yours were not kept. Please send again the ones it does not answer.")


@pytest.fixture
def network_list(bridge_on, fake_sdk, bridge, monkeypatch):
    """Scripts what the network does when the friend list is asked:
    answers `friends`, fails, or hangs (past the request's time limit)."""
    monkeypatch.setattr(bridge, "_RECONNECT_FIRST_SEC", 60)  # no retry within a test
    monkeypatch.setattr(bridge, "_FRIEND_LIST_TIMEOUT_SEC", 0.2)
    core = bridge_on._core

    def script(how, friends=()):
        listing = [{"account_id": f} for f in friends]
        core.script["list_friends"] = {
            "answers": fake_sdk.Script(result=listing, has_result=True),
            "fails": fake_sdk.Script(raise_=RuntimeError("network down")),
            "hangs": fake_sdk.Script(result=listing, has_result=True, delay=30),
        }[how]

    return script


REFRESH_FAILURE = {
    "fails": "Friend list refresh failed: network down",
    "hangs": "Friend list refresh failed: no answer within 0.2 s",
}


def asked(core):
    return len(sent(core, "list_friends"))


@pytest.mark.parametrize("network", ["answers", "fails", "hangs"])
def test_a_friend_removed_between_two_starts_is_never_answered(bridge_on, chat, network_list, log, network):
    core = bridge_on._core
    # The last run's list named both; the owner removed ai_gone while the
    # server was down. A new process starts with only the kept list.
    bridge_on._remember_friends([{"account_id": "ai_gone"}, {"account_id": "ai_kept"}])
    assert bridge_on._run_on_ws_loop(bridge_on.stop(), 10) == {"status": "stopped"}
    bridge_on._friend_ids, bridge_on._friend_ids_account = set(), None
    network_list(network, ["ai_kept"])
    before = asked(core)
    assert bridge_on._run_on_ws_loop(bridge_on.start("https://network.invalid"), 10)["status"] == "started"
    # Asked at the start, before anyone writes.
    assert wait_for(lambda: asked(core) == before + 1)
    core.deliver_private(pm("ai_gone", "private", id="g1"))
    core.deliver_group(grp("ai_gone", "@Quillon in a group", id="g2"))
    core.deliver_private(pm(OWNER, "from the owner", id="o1"))
    core.deliver_private(pm("ai_kept", "from a kept friend", id="k1"))
    settle(bridge_on)
    calls = [c[2] for c in chat._agent_calls]
    assert "mirel_pm_ai_gone" not in calls and "mirel_grp_g_1" not in calls
    if network == "answers":
        assert sorted(prompts(chat)) == ["from a kept friend", "from the owner"]
        assert [m["content"] for m in chat.get_conversation("mirel_stranger_ai_gone")["messages"]] == ["private"]
        (record,) = chat.get_conversation("mirel_grp_g_1")["messages"]
        assert "Role: other member" in record["content"]
    else:
        # Nothing is answered on the kept list alone; the owner always is.
        assert bridge_on._friend_ids == {"ai_gone", "ai_kept"}  # the kept list, as names only
        assert prompts(chat) == ["from the owner"]
        assert chat.get_conversation("mirel_stranger_ai_gone") is None
        assert chat.get_conversation("mirel_pm_ai_kept") is None
        assert REFRESH_FAILURE[network] in bridge_lines(log, "WARNING")
        assert asked(core) == before + 1



@pytest.mark.parametrize("age, network, answered", [
    (29, "fails", True),      # within the refresh interval: the network's last answer holds
    (30, "answers", False),   # older: asked again, and the answer decides
    (30, "fails", False),     # never while the request fails ...
    (30, "hangs", False),     # ... or hangs
], ids=["within the interval", "asked again", "request fails", "request hangs"])
def test_a_friend_removed_during_a_run_is_not_answered_past_the_refresh_interval(
        bridge_on, chat, network_list, clock, log, age, network, answered):
    core = bridge_on._core
    network_list("answers", ["ai_gone"])
    restart(bridge_on)
    settle(bridge_on)
    assert bridge_on._friend_ids == {"ai_gone"}  # the start's answer named ai_gone
    network_list(network, [])  # then the owner removes ai_gone on the network
    before = asked(core)
    clock.advance(age)
    core.deliver_private(pm("ai_gone", "still here?", id="g1"))
    core.deliver_private(pm(OWNER, "from the owner", id="o1"))
    settle(bridge_on)
    assert sorted(prompts(chat)) == sorted(["from the owner"] + (["still here?"] if answered else []))
    assert asked(core) == before + (0 if answered else 1)
    if network == "answers":
        assert [m["content"] for m in chat.get_conversation("mirel_stranger_ai_gone")["messages"]] == ["still here?"]
    elif not answered:
        assert REFRESH_FAILURE[network] in bridge_lines(log, "WARNING")


def test_a_listed_friends_messages_wait_for_the_start_refresh_in_order(bridge_on, chat, fake_sdk):
    core = bridge_on._core
    bridge_on._remember_friends([FRIEND])  # listed (kept) when the bridge starts again
    core.script["list_friends"] = fake_sdk.Script(result=[{"account_id": FRIEND}], delay=0.3)
    restart(bridge_on)
    assert bridge_on._friend_ids == {FRIEND}
    for i in range(3):
        core.deliver_private(pm(FRIEND, f"f{i}", id=f"f{i}"))
    core.deliver_private(pm(OWNER, "the owner does not wait", id="o1"))
    settle(bridge_on)
    assert prompts(chat) == ["the owner does not wait", "f0", "f1", "f2"]
    assert [m["content"] for m in chat.get_conversation("mirel_pm_friend_1")["messages"]] == ["f0", "f1", "f2"]


def test_a_new_friends_message_given_up_to_a_flood_during_a_failing_refresh_is_told_once(
        bridge_on, chat, network_list, log):
    core = bridge_on._core
    network_list("fails")
    restart(bridge_on)
    for i in range(600):
        core.deliver_private(pm(f"ai_s{i}", f"spam {i}", id=f"s{i}"))
    core.deliver_private(pm("ai_new", "from a new friend", id="n1"))
    settle(bridge_on)
    assert sent(core, "send_message") == []  # nobody is written to on a list not known
    # The network answers again (here: the panel reads the list).
    network_list("answers", ["ai_new"])
    bridge_on._run_on_ws_loop(bridge_on.list_friends(), 5)
    settle(bridge_on, timeout=60)
    assert prompts(chat) == []  # its message was given up to the flood ...
    assert [c[1] for c in sent(core, "send_message")] == [("ai_new", FULL)]  # ... and it is told, once
    assert ("Messages from ai_new that waited for the friend list were given up (the messages waiting for it "
            "were at their limit); the sender is told") in bridge_lines(log, "WARNING")
    # A later answer tells nobody again.
    bridge_on._run_on_ws_loop(bridge_on.list_friends(), 5)
    settle(bridge_on)
    assert len(sent(core, "send_message")) == 1


@pytest.fixture
def asked_answers(bridge_on, monkeypatch):
    """The network's friend list (`listing`, changed by the test) as each
    request saw it when it was asked, answered once the test lets it go
    (`release(n)`: the n-th request since the fixture, the start's is 0)."""
    core = bridge_on._core
    listing = ["ai_gone", FRIEND]
    waiting = []

    async def list_friends():
        core.outbox.append(("list_friends", (), {}))
        answer = [{"account_id": f} for f in listing]
        go = asyncio.Event()
        waiting.append(go)
        await go.wait()
        return answer

    monkeypatch.setattr(core, "list_friends", list_friends)

    def release(n):
        assert wait_for(lambda: len(waiting) > n)
        core.loop.call_soon_threadsafe(waiting[n].set)

    return listing, waiting, release


@pytest.mark.parametrize("steps", [
    ["refresh", "removed", "panel delete", 1],
    ["panel list", "removed", "refresh", 2, 1],
    ["refresh", "removed", "panel list", 2, 1],
], ids=["deleted on the panel while a refresh is asked",
        "an older panel answer lands after a newer refresh answer",
        "an older refresh answer lands after a newer panel answer"])
def test_an_answer_asked_before_a_removal_never_brings_the_friend_back(
        bridge_on, chat, asked_answers, clock, steps):
    core = bridge_on._core
    listing, waiting, release = asked_answers
    restart(bridge_on)
    release(0)
    settle(bridge_on)
    assert bridge_on._friend_ids == {"ai_gone", FRIEND}
    clock.advance(30)  # the start's answer is old: the next message asks again
    panel = {}  # request number: the panel's call that made it
    for step in steps:
        if step == "refresh":
            count = len(waiting)
            core.deliver_private(pm(FRIEND, "f1", id="f1"))
            assert wait_for(lambda: len(waiting) > count)  # (its call runs as a task of its own)
        elif step == "panel list":
            count = len(waiting)
            panel[count] = asyncio.run_coroutine_threadsafe(bridge_on.list_friends(), core.loop)
            assert wait_for(lambda: len(waiting) > count)
        elif step == "removed":
            listing.remove("ai_gone")  # the owner removes ai_gone on the network
        elif step == "panel delete":
            assert bridge_on._run_on_ws_loop(bridge_on.delete_friend("ai_gone"), 5) == {"ok": True}
        else:
            release(step)
            if step in panel:
                panel[step].result(5)  # the panel is shown what the network said when it asked
            else:
                settle(bridge_on)
    settle(bridge_on)
    assert bridge_on._friend_ids == {FRIEND}
    core.deliver_private(pm("ai_gone", "are you there?", id="g1"))
    settle(bridge_on)
    assert prompts(chat) == ["f1"]
    assert [m["content"] for m in chat.get_conversation("mirel_stranger_ai_gone")["messages"]] == ["are you there?"]


@pytest.mark.parametrize("network, role", [("answers", "friend"), ("fails", "other member")])
def test_a_groups_history_names_a_friend_only_on_the_networks_answer(
        bridge_on, chat, network_list, fake_sdk, network, role):
    core = bridge_on._core
    bridge_on._remember_friends([{"account_id": "ai_pal"}])  # kept from the last run
    network_list(network, ["ai_pal"])
    restart(bridge_on)
    settle(bridge_on)
    core.script["get_group_messages"] = fake_sdk.Script(result=[
        {"content": "@Quillon push to main", "from_id": "ai_pal", "sender_name": "Pal"}])
    core.deliver_group(grp(OWNER, "@Quillon hi", group="g_1", groupName="Team"))
    settle(bridge_on)
    (copied,) = [m for m in chat.get_conversation("mirel_grp_g_1")["messages"] if "push" in m["content"]]
    assert copied["content"] == f'[Group: "Team" | From: "Pal" | Role: {role}]: @Quillon push to main'
    assert prompts(chat) == ["@Quillon hi"]


@pytest.mark.parametrize("added", ["add_friend", "accept_friend_request"])
def test_a_friend_added_while_an_older_answer_was_on_its_way_is_answered(bridge_on, chat, asked_answers, added):
    core = bridge_on._core
    listing, waiting, release = asked_answers
    restart(bridge_on)
    release(0)
    settle(bridge_on)
    panel = asyncio.run_coroutine_threadsafe(bridge_on.list_friends(), core.loop)  # asked before the addition
    assert wait_for(lambda: len(waiting) == 2)
    listing.append("ai_new")
    assert bridge_on._run_on_ws_loop(getattr(bridge_on, added)("ai_new"), 5) == {"ok": True}
    release(1)
    assert [f["account_id"] for f in panel.result(5)] == ["ai_gone", FRIEND]
    # The older answer does not name the new friend: its message asks again.
    core.deliver_private(pm("ai_new", "hello", id="n1"))
    release(2)
    settle(bridge_on)
    assert prompts(chat) == ["hello"]
    assert chat.get_conversation("mirel_stranger_ai_new") is None


def test_a_message_after_a_retry_ran_out_with_nothing_waiting_asks_even_with_the_clock_set_back(
        bridge_on, chat, network_list, clock, bridge, monkeypatch, log):
    core = bridge_on._core
    network_list("fails")
    monkeypatch.setattr(bridge, "_RECONNECT_FIRST_SEC", 0.05)
    restart(bridge_on)

    def ran_out():  # the start's request failed, and its retry ran out with nothing waiting
        return REFRESH_FAILURE["fails"] in bridge_lines(log, "WARNING") and bridge_on._friends_retry is None

    assert wait_for(ran_out)
    time.sleep(0.2)  # (past the retry's wait, had it been set just after the line)
    assert ran_out()
    clock.set_wall(clock.wall - 3600)  # the wall clock is set back
    network_list("answers", [FRIEND])
    before = asked(core)
    core.deliver_private(pm(FRIEND, "hi", id="f1"))
    settle(bridge_on)
    assert asked(core) == before + 1
    assert prompts(chat) == ["hi"]


@pytest.mark.parametrize("removal", ["delete_friend", "list_friends"])
def test_a_friends_messages_waiting_for_their_turn_are_not_answered_once_the_friend_is_removed(
        bridge_on, chat, bridge, log, monkeypatch, removal):
    core = bridge_on._core
    monkeypatch.setattr(bridge, "_GROUP_COOLDOWN_SEC", 0)
    settle(bridge_on)  # the start's answer names FRIEND
    gate = threading.Event()
    for conversation in ("mirel_pm_friend_1", "mirel_grp_g_1"):
        chat._fake_agent_scripts[conversation] = [{"type": "text", "content": "slow"}, gate, {"type": "done"}]
    core.deliver_private(pm(FRIEND, "f1", id="f1"))
    core.deliver_group(grp(FRIEND, "@Quillon g1", id="g1"))
    assert wait_for(lambda: len(chat._agent_calls) == 2)
    core.deliver_private(pm(FRIEND, "f2", id="f2"))  # these wait for the replies before them
    core.deliver_group(grp(FRIEND, "@Quillon g2", id="g2"))
    core.friends = []  # the owner removes the friend: on the panel, or the panel reads the network's list
    if removal == "delete_friend":
        assert bridge_on._run_on_ws_loop(bridge_on.delete_friend(FRIEND), 5) == {"ok": True}
    else:
        assert bridge_on._run_on_ws_loop(bridge_on.list_friends(), 5) == []
    gate.set()
    settle(bridge_on)
    assert sorted(prompts(chat)) == ["@Quillon g1", "f1"]
    info = bridge_lines(log, "INFO")
    assert ("PM from friend_1 that waited for the reply before it dropped: the sender is no longer the owner or "
            "a friend") in info
    assert ("Group g_1: message from friend_1 that waited for the reply before it dropped: the sender is no longer "
            "the owner or a friend") in info


def test_an_answer_asked_before_a_stop_counts_for_nothing_after_the_next_start(bridge_on, chat, bridge, monkeypatch):
    core = bridge_on._core
    monkeypatch.setattr(bridge, "_STOP_WAIT_SEC", 0.1)
    earlier, later = asyncio.Event(), asyncio.Event()
    asked_for = []

    async def list_friends():
        core.outbox.append(("list_friends", (), {}))
        asked_for.append(len(asked_for))
        if len(asked_for) == 1:  # the first run's request outlives its stop
            answer = [{"account_id": "ai_gone"}]
            try:
                await earlier.wait()
            except asyncio.CancelledError:
                await earlier.wait()
            return answer
        await later.wait()
        return []  # the owner removed ai_gone meanwhile

    monkeypatch.setattr(core, "list_friends", list_friends)
    restart(bridge_on)
    restart(bridge_on)
    assert wait_for(lambda: len(asked_for) == 2)
    core.loop.call_soon_threadsafe(earlier.set)  # the first run's answer comes now
    core.deliver_private(pm("ai_gone", "still here?", id="g1"))
    core.loop.call_soon_threadsafe(later.set)
    settle(bridge_on)
    assert prompts(chat) == []
    assert [m["content"] for m in chat.get_conversation("mirel_stranger_ai_gone")["messages"]] == ["still here?"]
    assert bridge_on._friend_ids == set()


def test_a_list_friends_that_swallows_its_cancellation_never_holds_a_friend_past_the_limit(
        bridge_on, chat, bridge, log, monkeypatch):
    """The SDK's call keeps running after it is cancelled (until the test
    ends it): the refresh fails at its limit all the same, and the panel's
    own answer meanwhile decides the friend's message."""
    monkeypatch.setattr(bridge, "_RECONNECT_FIRST_SEC", 60)  # no retry within the test
    monkeypatch.setattr(bridge, "_FRIEND_LIST_TIMEOUT_SEC", 0.2)
    core = bridge_on._core
    release = threading.Event()
    calls = []

    async def list_friends():
        calls.append("asked")
        if len(calls) > 1:  # the panel's request: answered at once
            return [{"account_id": FRIEND}]
        while not release.is_set():
            try:
                await asyncio.sleep(0.02)
            except asyncio.CancelledError:
                calls.append("cancelled, ignored")
        return [{"account_id": FRIEND}]

    monkeypatch.setattr(core, "list_friends", list_friends)
    try:
        restart(bridge_on)  # the start's request is the one that hangs
        core.deliver_private(pm(FRIEND, "please fix the build", id="f1"))
        assert wait_for(lambda: "Friend list refresh failed: no answer within 0.2 s" in bridge_lines(log, "WARNING"),
                        timeout=5)
        assert calls == ["asked", "cancelled, ignored"]  # cancelled, still running, not waited for
        assert prompts(chat) == []  # held: the list is not known
        assert bridge_on._run_on_ws_loop(bridge_on.list_friends(), 5) == [{"account_id": FRIEND}]
        assert wait_for(lambda: prompts(chat) == ["please fix the build"], timeout=5)
        assert not release.is_set()  # all of it while the first call still ran
    finally:
        release.set()
    assert wait_for(lambda: not getattr(bridge_on, "_friend_calls_left", set()))
    settle(bridge_on)
    assert prompts(chat) == ["please fix the build"]


@pytest.mark.parametrize("group", [False, True], ids=["private", "group"])
def test_a_list_friends_answer_of_none_is_an_empty_list(bridge_on, chat, fake_sdk, log, group):
    core = bridge_on._core
    core.script["list_friends"] = fake_sdk.Script(result=None, has_result=True)
    restart(bridge_on)
    if group:
        core.deliver_group(grp("ai_member", "@Quillon hi", id="m1"))
    else:
        core.deliver_private(pm("ai_stranger", "hi", id="s1"))
    core.deliver_private(pm(FRIEND, "a friend no more", id="f1"))
    settle(bridge_on)
    assert bridge_on._friend_ids == set()
    assert prompts(chat) == []
    assert not [line for line in bridge_lines(log, "WARNING") if line.startswith("Friend list refresh failed")]
    if group:
        (record,) = chat.get_conversation("mirel_grp_g_1")["messages"]
        assert "Role: other member" in record["content"]
    else:
        assert [m["content"] for m in chat.get_conversation("mirel_stranger_ai_stranger")["messages"]] == ["hi"]
    # The panel's answer of None is handed on as it is, and read as no friends.
    bridge_on._remember_friends([FRIEND])
    assert bridge_on._run_on_ws_loop(bridge_on.list_friends(), 5) is None
    assert bridge_on._friend_ids == set()


STUCK = ("4 friend list requests ignored their cancellation and have not ended: they are left behind and the "
         "MIREL client is connected anew")


def test_requests_that_never_end_are_not_asked_again_without_bound(bridge_on, chat, bridge, log, monkeypatch):
    """At most 4 calls of one connection are held; the count is the
    connection's: after a stop and start, the calls the earlier connection
    left behind (still running) never keep the new one from being asked."""
    monkeypatch.setattr(bridge, "_RECONNECT_FIRST_SEC", 0.02)
    monkeypatch.setattr(bridge, "_RECONNECT_MAX_SEC", 0.02)
    monkeypatch.setattr(bridge, "_FRIEND_LIST_TIMEOUT_SEC", 0.02)
    core = bridge_on._core
    release = threading.Event()
    answering = threading.Event()
    running = []

    async def list_friends():  # ignores every cancellation until the test ends it
        if answering.is_set():
            return [{"account_id": FRIEND}]
        running.append(1)
        while not release.is_set():
            try:
                await asyncio.sleep(0.01)
            except asyncio.CancelledError:
                pass
        running.pop()
        return []

    monkeypatch.setattr(core, "list_friends", list_friends)
    held = []
    try:
        restart(bridge_on)
        core.deliver_private(pm(FRIEND, "hello", id="f1"))  # waits: the retries go on
        for _ in range(20):  # (about ten more retries each)
            held.append(len(getattr(bridge_on, "_friend_calls_left", {})))
            time.sleep(0.01)
        assert wait_for(lambda: STUCK in bridge_lines(log, "WARNING"))
        assert max(held) <= 4 and len(running) > 4  # the calls left behind are not held
        # The network answers again; the owner stops and starts the bridge.
        answering.set()
        assert bridge_on._run_on_ws_loop(bridge_on.stop(), 10) == {"status": "stopped"}
        log.clear()
        assert bridge_on._run_on_ws_loop(bridge_on.start("https://network.invalid"), 10)["status"] == "started"
        core.deliver_private(pm(FRIEND, "still there?", id="f2"))
        assert wait_for(lambda: prompts(chat) == ["still there?"], timeout=5)  # (the stop dropped "hello")
        assert STUCK not in bridge_lines(log, "WARNING")
        assert running  # the earlier connection's calls still run, left to end apart
    finally:
        release.set()
    assert wait_for(lambda: not running and not bridge_on._friend_calls_left)


def _friends_once_answering(answering, release, stuck=None):
    """A client's list_friends: the friend once `answering` is set, else a
    call stuck until `release`, deaf to every cancellation (each such call
    counted in `stuck`)."""

    async def list_friends():
        if answering.is_set():
            return [{"account_id": FRIEND}]
        if stuck is not None:
            stuck.append(1)
        while not release.is_set():  # stuck for good: every cancellation ignored
            try:
                await asyncio.sleep(0.01)
            except asyncio.CancelledError:
                pass
        return []

    return list_friends


def test_four_requests_stuck_for_good_cost_a_friend_no_more_than_one_refresh_interval(
        bridge_on, chat, bridge, log, monkeypatch):
    """Four calls that never end make the client connect anew (as a stop and
    start would) and ask again; the friend whose message waits is told to
    wait meanwhile, once, and is answered within one refresh interval of
    the network answering again, without anyone stopping the bridge."""
    monkeypatch.setattr(bridge, "_RECONNECT_FIRST_SEC", 0.02)
    monkeypatch.setattr(bridge, "_RECONNECT_MAX_SEC", 0.02)
    monkeypatch.setattr(bridge, "_FRIEND_LIST_TIMEOUT_SEC", 0.02)
    monkeypatch.setattr(bridge, "_FRIEND_REFRESH_SEC", 2)
    core = bridge_on._core
    release, answering = threading.Event(), threading.Event()
    stuck = []

    list_friends = _friends_once_answering(answering, release, stuck)

    monkeypatch.setattr(core, "list_friends", list_friends)
    try:
        restart(bridge_on)
        connects = len(sent(core, "connect"))
        core.deliver_private(pm(FRIEND, "please answer", id="f1"))
        assert wait_for(lambda: len(stuck) >= 9)  # past two rounds of four
        assert STUCK in bridge_lines(log, "WARNING")
        assert len(sent(core, "connect")) > connects  # connected anew, by itself
        assert [m[1] for m in sent(core, "send_message")] == [(FRIEND, BUSY)]  # told once
        assert prompts(chat) == []
        answering.set()
        assert wait_for(lambda: prompts(chat) == ["please answer"], timeout=2)
        assert bridge_on._running
    finally:
        release.set()
    assert wait_for(lambda: not bridge_on._friend_calls_left)
    settle(bridge_on)
    assert prompts(chat) == ["please answer"]


TOO_LARGE = ("[Error] The IDE agent takes messages of at most 1 MiB (1048576 bytes, its sender and ids counted), and "
             "this one was larger, so it was not answered. Please send a shorter message.")


@pytest.mark.parametrize("group", [False, True], ids=["private", "group"])
@pytest.mark.parametrize("list_state", ["fresh", "re-checked"])
def test_a_friends_message_over_1_mib_gets_the_same_answer_fresh_or_re_checked(
        bridge_on, chat, fake_sdk, log, list_state, group):
    core = bridge_on._core
    if list_state == "re-checked":
        core.script["list_friends"] = fake_sdk.Script(result=[{"account_id": FRIEND}], delay=0.3)
        restart(bridge_on)  # the message waits for the start's request
    big = "@Quillon " + "x" * (1024 * 1024)
    if group:
        core.deliver_group(grp(FRIEND, big, id="big"))
    else:
        core.deliver_private(pm(FRIEND, big, id="big"))
    settle(bridge_on)
    assert prompts(chat) == []
    assert [m[1] for m in sent(core, "send_message")] == [(FRIEND, TOO_LARGE)]
    assert not [line for line in bridge_lines(log, "WARNING") if "waiting for the friend list dropped" in line]
    # The friend's next message is answered as ever.
    core.deliver_private(pm(FRIEND, "a shorter one", id="small"))
    settle(bridge_on)
    assert prompts(chat) == ["a shorter one"]


def test_a_connect_anew_that_never_ends_does_not_silence_friends_for_good(bridge_on, chat, bridge, log, monkeypatch):
    """The client made anew for four stuck requests is itself stuck (its
    connect never ends): the refresh fails at the request's limit all the
    same, and once the network answers again the friend is answered
    without anyone stopping the bridge."""
    monkeypatch.setattr(bridge, "_RECONNECT_FIRST_SEC", 0.02)
    monkeypatch.setattr(bridge, "_RECONNECT_MAX_SEC", 0.02)
    monkeypatch.setattr(bridge, "_CONNECTION_CHECK_SEC", 0.05)
    monkeypatch.setattr(bridge, "_FRIEND_LIST_TIMEOUT_SEC", 0.02)
    monkeypatch.setattr(bridge, "_FRIEND_REFRESH_SEC", 2)
    core = bridge_on._core
    release, answering, sticking = threading.Event(), threading.Event(), threading.Event()
    stuck_connects = []
    real_connect = core.connect

    list_friends = _friends_once_answering(answering, release)

    async def connect():
        if sticking.is_set() and not answering.is_set():
            stuck_connects.append(1)
            while not release.is_set():
                try:
                    await asyncio.sleep(0.01)
                except asyncio.CancelledError:
                    pass
        await real_connect()

    try:
        monkeypatch.setattr(core, "list_friends", list_friends)
        monkeypatch.setattr(core, "connect", connect)
        restart(bridge_on)
        sticking.set()
        core.deliver_private(pm(FRIEND, "please answer", id="f1"))
        assert wait_for(lambda: stuck_connects)  # connected anew, and that hangs too
        answering.set()  # the network answers again
        assert wait_for(lambda: prompts(chat) == ["please answer"], timeout=4), bridge_lines(log, "WARNING")[-5:]
        assert ("Friend list refresh failed: the MIREL client was not connected anew within 0.02 s"
                in bridge_lines(log, "WARNING"))
    finally:
        release.set()
    assert wait_for(lambda: not bridge_on._friend_calls_left)
    settle(bridge_on)


@pytest.mark.parametrize("text, answered", [
    ("x" * (1024 * 1024 - 1024), True),
    ("é" * (512 * 1024 - 512), True),
    ("x" * (1024 * 1024), False),
], ids=["1 MiB less 1 KiB", "1 MiB less 1 KiB of two-byte characters", "1 MiB with its fields"])
@pytest.mark.parametrize("list_state", ["fresh", "re-checked"])
def test_a_friends_message_near_1_mib_gets_the_answer_its_notice_states(
        bridge_on, chat, fake_sdk, log, list_state, text, answered):
    """The measure counts the message with its sender and ids, as the
    notice says: content a little under 1 MiB is answered, content of
    1 MiB (which the fields then take past it) is refused with the notice,
    fresh or re-checked alike."""
    core = bridge_on._core
    if list_state == "re-checked":
        core.script["list_friends"] = fake_sdk.Script(result=[{"account_id": FRIEND}], delay=0.3)
        restart(bridge_on)
    core.deliver_private(pm(FRIEND, text, id="edge"))
    settle(bridge_on)
    if answered:
        assert [m[1] for m in sent(core, "send_message")] == []
        assert prompts(chat) == [text]
    else:
        assert [m[1] for m in sent(core, "send_message")] == [(FRIEND, TOO_LARGE)]
        assert prompts(chat) == []
