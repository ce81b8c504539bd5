"""A stranger's flood on a started bridge: new ids while the friend list is
first asked and a group whose conversation already holds 3,000 archived
messages; the archive's budgets per conversation and in all."""
import json

from tests.mirel_bridge.inbound_helpers import (  # noqa: F401
    FRIEND, OWNER, bridge_on, chat, grp, pm, prompts, settle)


def archived(chat, conv_id):
    """The records the bridge archived in a group's conversation."""
    return [m for m in chat.get_conversation(conv_id)["messages"]
            if isinstance(m, dict) and m.get("metadata", {}).get("source") == "mirel_group"]


def seed_group(chat, n):
    meta = {"source": "mirel_group", "from_id": "ai_old", "group_id": "g_1", "mentioned": False,
            "sender_name": "ai_old", "role": "other member"}
    old = [{"role": "user", "content": f'[Group: "g_1" | From: "ai_old" | Role: other member]: old {i}',
            "time": "2024-01-01T00:00:00", "metadata": meta} for i in range(n)]
    chat.save_conversation("mirel_grp_g_1", [{"role": "assistant", "content": "an agent turn"}] + old)


def test_a_strangers_flood_never_costs_a_friends_message(bridge_on, chat, fake_sdk, bridge, monkeypatch):
    monkeypatch.setattr(bridge, "_ARCHIVE_FLUSH_SEC", 0.1)
    seed_group(chat, 3000)
    writes = []
    save = chat.save_conversation
    monkeypatch.setattr(chat, "save_conversation", lambda conv_id, data: (writes.append(conv_id), save(conv_id, data)))
    core = bridge_on._core
    # The first refresh after the start takes a while; the flood comes meanwhile.
    core.script["list_friends"] = fake_sdk.Script(result=[{"account_id": FRIEND}, {"account_id": "ai_new"}],
                                                  delay=0.3)
    for i in range(150):
        core.deliver_group(grp(f"ai_s{i}", f"noise {i}"))
        core.deliver_private(pm(f"ai_p{i}", f"spam {i}"))
    core.deliver_private(pm("ai_new", "from a new friend"))
    core.deliver_group(grp(FRIEND, "@Quillon and me?"))
    core.deliver_group(grp(OWNER, "@Quillon and the owner"))
    settle(bridge_on)
    assert sorted(prompts(chat)) == ["@Quillon and me?", "@Quillon and the owner", "from a new friend"]
    # The group's archive keeps its newest records within budget; the agent's turn stays.
    kept = archived(chat, "mirel_grp_g_1")
    assert len(kept) == 200
    assert [m["content"].split("]: ", 1)[1] for m in kept[-2:]] == ["noise 148", "noise 149"]
    assert chat.get_conversation("mirel_grp_g_1")["messages"][0] == {"role": "assistant", "content": "an agent turn"}
    # Written in batches, not once per message.
    assert writes.count("mirel_grp_g_1") <= 10
    assert [m["content"] for m in chat.get_conversation("mirel_pm_ai_p149_stranger")["messages"]] == ["spam 149"]


def test_one_strangers_archive_keeps_its_newest_within_budget(bridge_on, chat, home):
    bridge_on._remember_friends([FRIEND])  # the list is known: strangers are archived at once
    core = bridge_on._core
    for i in range(250):
        core.deliver_private(pm("ai_s", f"spam {i}"))
    settle(bridge_on)
    msgs = chat.get_conversation("mirel_pm_ai_s_stranger")["messages"]
    assert [m["content"] for m in msgs] == [f"spam {i}" for i in range(50, 250)]
    # The ledger of all archives, kept across restarts, counts it.
    ledger = json.loads((home / ".quillon" / "mirel" / "archives.json").read_text())
    ((conv_id, kind, messages, size),) = ledger["conversations"]
    assert (conv_id, kind, messages) == ("mirel_pm_ai_s_stranger", "stranger", 200)
    assert 200 * 40 < size < 200 * 120


def test_all_archives_together_stay_within_budget(bridge_on, chat, home):
    # 256 conversations archived before (the most kept), the oldest a real one.
    chat.save_conversation("mirel_pm_ai_old_stranger", {"title": "MIREL (not a friend): old", "messages": [
        {"role": "user", "content": "old words", "time": "2024-01-01T00:00:00"}]})
    rows = [["mirel_pm_ai_old_stranger", "stranger", 1, 60]]
    rows += [[f"mirel_pm_ai_{i}_stranger", "stranger", 1, 60] for i in range(255)]
    folder = home / ".quillon" / "mirel"
    (folder / "archives.json").write_text(json.dumps({"conversations": rows}))
    bridge_on._remember_friends([FRIEND])
    bridge_on._core.deliver_private(pm("ai_newcomer", "hello"))
    settle(bridge_on)
    assert chat.get_conversation("mirel_pm_ai_newcomer_stranger") is not None
    assert chat.get_conversation("mirel_pm_ai_old_stranger") is None  # the least recently written went
    ledger = json.loads((folder / "archives.json").read_text())["conversations"]
    assert len(ledger) == 256 and ledger[-1][0] == "mirel_pm_ai_newcomer_stranger"
    assert "mirel_pm_ai_old_stranger" not in [row[0] for row in ledger]
