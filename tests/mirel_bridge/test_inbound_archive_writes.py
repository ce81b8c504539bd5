"""An archive write that fails is said, naming the conversation, and costs
nothing already stored: a full disk, and a conversation id longer than the
store's file names (a 300-byte account or group id)."""
import errno
import json

import pytest

from tests.mirel_bridge.bridge_helpers import bridge_lines
from tests.mirel_bridge.inbound_helpers import (  # noqa: F401
    OWNER, bridge_on, chat, grp, pm, prompts, settle)

DISK_FULL = "[Errno 28] No space left on device"


def test_a_full_disk_is_said_for_every_conversation_and_corrupts_nothing(bridge_on, chat, home, monkeypatch, log):
    bridge_on._remember_friends([])  # the list is known: strangers are archived at once
    core = bridge_on._core
    core.deliver_private(pm(OWNER, "stored before", id="o1"))
    core.deliver_private(pm("ai_x", "stored before", id="x1"))
    settle(bridge_on)
    before = {c: chat.get_conversation(c) for c in ("mirel_pm_owner_1", "mirel_stranger_ai_x")}
    ledger = home / ".quillon" / "mirel" / "archives.json"
    ledger_before = ledger.read_text()

    def full(conv_id, data):
        raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(chat, "save_conversation", full)
    core.deliver_private(pm(OWNER, "during the full disk", id="o2"))
    core.deliver_private(pm("ai_x", "during the full disk", id="x2"))
    core.deliver_group(grp("ai_x", "chatter", id="g1"))
    settle(bridge_on)
    warnings = bridge_lines(log, "WARNING")
    for conv in ("mirel_pm_owner_1", "mirel_stranger_ai_x", "mirel_grp_g_1"):
        assert f"Archive of {conv} not written (1 record): {DISK_FULL}" in warnings
    assert prompts(chat) == ["stored before", "during the full disk"]  # the owner is answered all the same
    assert {c: chat.get_conversation(c) for c in before} == before
    assert chat.get_conversation("mirel_grp_g_1") is None
    assert ledger.read_text() == ledger_before  # nothing counted that was not stored
    json.loads(ledger_before)


# "mirel_stranger_" is 15 bytes and "mirel_pm_" 9: a conversation id of 250
# bytes makes a file name of 255 with ".json", the most the store holds.
@pytest.mark.parametrize("sender, written", [
    ("s" * 235, True),
    ("s" * 236, False),
    ("\u00e9" * 117, True),    # 234 bytes
    ("\u00e9" * 118, False),   # 236 bytes
    ("s" * 300, False),
], ids=["250 bytes", "251 bytes", "two-byte characters, 249", "two-byte characters, 251", "300-byte id"])
def test_a_strangers_id_too_long_for_a_file_name_is_refused_with_a_warning(bridge_on, chat, log, sender, written):
    bridge_on._remember_friends([])
    bridge_on._core.deliver_private(pm(sender, "hello", id="l1"))
    settle(bridge_on)
    conv = "mirel_stranger_" + sender
    size = len(conv.encode())
    refused = [line for line in bridge_lines(log, "WARNING") if line.startswith("Archive")]
    if written:
        assert [m["content"] for m in chat.get_conversation(conv)["messages"]] == ["hello"]
        assert refused == []
    else:
        assert chat.get_conversation(conv) is None
        label = conv[:64] + f"... ({size} bytes)"
        assert refused == [f"Archive record for {label} not written: its id is {size} bytes, more than the "
                           "conversation store's file names hold (250)"]


def test_a_friend_with_a_300_byte_id_is_answered_and_its_archive_refused_with_a_warning(bridge_on, chat, fake_sdk,
                                                                                       log):
    long_friend = "f" * 300
    bridge_on._remember_friends([{"account_id": long_friend}])
    core = bridge_on._core
    core.script["get_group_messages"] = fake_sdk.Script(result=[{"content": "earlier", "from_id": "ai_x"}])
    core.deliver_private(pm(long_friend, "hello", id="l1"))
    core.deliver_group(grp(OWNER, "in a long group", group="g" * 300, id="l2"))
    settle(bridge_on)
    assert sorted(prompts(chat)) == ["hello", "in a long group"]
    warnings = bridge_lines(log, "WARNING")
    assert ("Archive record for mirel_pm_" + "f" * 55 + "... (309 bytes) not written: its id is 309 bytes, more "
            "than the conversation store's file names hold (250)") in warnings
    assert ("[MIREL] Group history of mirel_grp_" + "g" * 54 + "... (310 bytes) not copied: its id is 310 bytes, "
            "more than the conversation store's file names hold (250)") in warnings
